// A file's description read with the FFmpeg libraries, written as ffprobe writes it in JSON: the
// same sections, member names, value types and number forms, with the members ffprobe leaves out
// when their value is unknown left out here too.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/dovi_meta.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/pixdesc.h>
}

#include <fmt/format.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "media/probechild/probechild.h"

namespace salverin::media::probechild {

namespace {

using J = nlohmann::ordered_json;

// Neither reduced nor divided, so a rate the libraries leave unknown, such as "0/0", is still
// written as text.
std::string Rational(AVRational q) { return fmt::format("{}/{}", q.num, q.den); }

// A time as ffprobe writes it: the seconds with six decimals, as text.
std::string Seconds(int64_t ts, AVRational tb) {
  // With a time base of 1/90000, ts 90000 gives "1.000000" and ts 3003 gives "0.033367".
  return fmt::format("{:f}", static_cast<double>(ts) * av_q2d(tb));
}

// The last error line the libraries logged on this thread's probe.
thread_local std::string last_log;

void KeepLog(void* avcl, int level, const char* format, va_list vl) {
  // Higher levels are less severe. The test is needed here because the libraries call a custom
  // callback whatever level av_log_set_level chose.
  if (level > AV_LOG_ERROR) return;
  char line[1024];
  int print_prefix = 1;
  va_list copy;
  // Formatting uses up an argument list, so it works on a copy and leaves the caller's intact.
  va_copy(copy, vl);
  av_log_format_line2(avcl, level, format, copy, line, sizeof line, &print_prefix);
  va_end(copy);
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!text.empty()) last_log = std::move(text);
}

std::string ErrorText(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

// An empty key with AV_DICT_IGNORE_SUFFIX matches each entry, and passing the previous one moves
// on to the next. If a key occurs twice, the later value replaces the earlier. Callers leave the
// member out when the object is empty.
J Tags(const AVDictionary* d) {
  J tags = J::object();
  const AVDictionaryEntry* e = nullptr;
  while ((e = av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX)) != nullptr) tags[e->key] = e->value;
  return tags;
}

J Disposition(int flags) {
  J d = J::object();
  // Bits without a name are skipped, while named ones are written even when unset: flags with just
  // the default bit give "default": 1 and 0 for the rest.
  for (int bit = 0; bit < 32; ++bit) {
    const char* name = av_disposition_to_string(1 << bit);
    if (name != nullptr) d[name] = (flags & (1 << bit)) ? 1 : 0;
  }
  return d;
}

// The members ffprobe writes for mastering display metadata, of a stream or of a frame.
void Mastering(const AVMasteringDisplayMetadata& md, J& e) {
  // The two halves are independent, and a half whose flag is unset holds no usable values. The
  // primaries are stored in the order red, green, blue, each as x and y.
  if (md.has_primaries) {
    e["red_x"] = Rational(md.display_primaries[0][0]);
    e["red_y"] = Rational(md.display_primaries[0][1]);
    e["green_x"] = Rational(md.display_primaries[1][0]);
    e["green_y"] = Rational(md.display_primaries[1][1]);
    e["blue_x"] = Rational(md.display_primaries[2][0]);
    e["blue_y"] = Rational(md.display_primaries[2][1]);
    e["white_point_x"] = Rational(md.white_point[0]);
    e["white_point_y"] = Rational(md.white_point[1]);
  }
  if (md.has_luminance) {
    e["min_luminance"] = Rational(md.min_luminance);
    e["max_luminance"] = Rational(md.max_luminance);
  }
}

// The members ffprobe writes for content light level metadata.
void LightLevel(const AVContentLightMetadata& cl, J& e) {
  e["max_content"] = cl.MaxCLL;
  e["max_average"] = cl.MaxFALL;
}

// Each branch compares the size with the structure it is about to read, since the payload is a
// bare byte buffer. An entry that is too short, or of a type not handled here, keeps its
// "side_data_type" alone.
J SideData(const AVPacketSideData& sd) {
  J e = J::object();
  const char* name = av_packet_side_data_name(sd.type);
  e["side_data_type"] = name != nullptr ? name : "unknown";
  // The matrix is nine 32-bit integers, 36 bytes, stored row by row.
  if (sd.type == AV_PKT_DATA_DISPLAYMATRIX && sd.size >= 9 * 4) {
    const auto* m = reinterpret_cast<const int32_t*>(sd.data);
    std::string text = "\n";
    for (int i = 0; i < 3; ++i) {
      text +=
          fmt::format("{:08d}: {:11d} {:11d} {:11d}\n", i, m[i * 3], m[i * 3 + 1], m[i * 3 + 2]);
    }
    e["displaymatrix"] = text;
    // Whole degrees counterclockwise, from -180 to 180: a matrix that turns the picture 90 degrees
    // clockwise gives -90.
    e["rotation"] = static_cast<int>(std::lround(av_display_rotation_get(m)));
  } else if (sd.type == AV_PKT_DATA_MASTERING_DISPLAY_METADATA &&
             sd.size >= sizeof(AVMasteringDisplayMetadata)) {
    Mastering(*reinterpret_cast<const AVMasteringDisplayMetadata*>(sd.data), e);
  } else if (sd.type == AV_PKT_DATA_CONTENT_LIGHT_LEVEL &&
             sd.size >= sizeof(AVContentLightMetadata)) {
    LightLevel(*reinterpret_cast<const AVContentLightMetadata*>(sd.data), e);
  } else if (sd.type == AV_PKT_DATA_CPB_PROPERTIES && sd.size >= sizeof(AVCPBProperties)) {
    const auto* cpb = reinterpret_cast<const AVCPBProperties*>(sd.data);
    e["max_bitrate"] = cpb->max_bitrate;
    e["min_bitrate"] = cpb->min_bitrate;
    e["avg_bitrate"] = cpb->avg_bitrate;
    e["buffer_size"] = cpb->buffer_size;
    // UINT64_MAX is the library's mark for an unknown delay and is written as -1.
    e["vbv_delay"] =
        cpb->vbv_delay == UINT64_MAX ? int64_t{-1} : static_cast<int64_t>(cpb->vbv_delay);
  } else if (sd.type == AV_PKT_DATA_DOVI_CONF &&
             sd.size >= sizeof(AVDOVIDecoderConfigurationRecord)) {
    const auto* dv = reinterpret_cast<const AVDOVIDecoderConfigurationRecord*>(sd.data);
    e["dv_version_major"] = dv->dv_version_major;
    e["dv_version_minor"] = dv->dv_version_minor;
    e["dv_profile"] = dv->dv_profile;
    e["dv_level"] = dv->dv_level;
    e["rpu_present_flag"] = dv->rpu_present_flag;
    e["el_present_flag"] = dv->el_present_flag;
    e["bl_present_flag"] = dv->bl_present_flag;
    e["dv_bl_signal_compatibility_id"] = dv->dv_bl_signal_compatibility_id;
  }
  return e;
}

// Builds one stream's object from the container's fields and the codec parameters. Members appear
// in the order they are set here, because J keeps insertion order. Most unknown values lead to a
// missing member, so a reader has to expect gaps.
J Stream(const AVFormatContext* fc, const AVStream* st) {
  const AVCodecParameters* par = st->codecpar;
  J s = J::object();
  s["index"] = st->index;
  const AVCodecDescriptor* desc = avcodec_descriptor_get(par->codec_id);
  if (desc != nullptr) {
    s["codec_name"] = desc->name;
    if (desc->long_name != nullptr) s["codec_long_name"] = desc->long_name;
  }
  // A profile the library has no name for is written as its number in text, and an unknown one is
  // left out.
  if (const char* profile = avcodec_profile_name(par->codec_id, par->profile)) {
    s["profile"] = profile;
  } else if (par->profile != FF_PROFILE_UNKNOWN) {
    s["profile"] = std::to_string(par->profile);
  }
  const char* type = av_get_media_type_string(par->codec_type);
  if (type != nullptr) s["codec_type"] = type;
  // The tag is written twice, as characters and as a number: "avc1" is 0x31637661, its first
  // character in the lowest byte. Bytes that do not print appear in brackets, so a zero tag reads
  // "[0][0][0][0]" and "0x0000".
  char tag[AV_FOURCC_MAX_STRING_SIZE] = {};
  av_fourcc_make_string(tag, par->codec_tag);
  s["codec_tag_string"] = tag;
  s["codec_tag"] = fmt::format("0x{:04x}", par->codec_tag);
  if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
    s["width"] = par->width;
    s["height"] = par->height;
    if (const char* pf = av_get_pix_fmt_name(static_cast<AVPixelFormat>(par->format))) {
      s["pix_fmt"] = pf;
    }
    s["level"] = par->level;
    // The libraries have a name for the unspecified value as well, so a test for null would not be
    // enough to leave it out.
    auto named = [&](const char* key, const char* value, bool unspecified) {
      if (value != nullptr && !unspecified) s[key] = value;
    };
    named("color_range", av_color_range_name(par->color_range),
          par->color_range == AVCOL_RANGE_UNSPECIFIED);
    named("color_space", av_color_space_name(par->color_space),
          par->color_space == AVCOL_SPC_UNSPECIFIED);
    named("color_transfer", av_color_transfer_name(par->color_trc),
          par->color_trc == AVCOL_TRC_UNSPECIFIED);
    named("color_primaries", av_color_primaries_name(par->color_primaries),
          par->color_primaries == AVCOL_PRI_UNSPECIFIED);
  } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
    if (const char* sf = av_get_sample_fmt_name(static_cast<AVSampleFormat>(par->format))) {
      s["sample_fmt"] = sf;
    }
    s["sample_rate"] = std::to_string(par->sample_rate);
    s["channels"] = par->ch_layout.nb_channels;
    // An unspecified order tells how many channels there are but not which, so "channels" stands
    // alone then.
    if (par->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) {
      char layout[128] = {};
      if (av_channel_layout_describe(&par->ch_layout, layout, sizeof layout) > 0) {
        s["channel_layout"] = layout;
      }
    }
  } else if (par->codec_type == AVMEDIA_TYPE_SUBTITLE) {
    // Subtitles without a picture size of their own have 0 here, which is not written.
    if (par->width > 0) s["width"] = par->width;
    if (par->height > 0) s["height"] = par->height;
  }
  s["r_frame_rate"] = Rational(st->r_frame_rate);
  s["avg_frame_rate"] = Rational(st->avg_frame_rate);
  s["time_base"] = Rational(st->time_base);
  // AV_NOPTS_VALUE marks an unknown time. Zero is a real start and is written, as 0 and
  // "0.000000".
  if (st->start_time != AV_NOPTS_VALUE) {
    s["start_pts"] = st->start_time;
    s["start_time"] = Seconds(st->start_time, st->time_base);
  }
  if (st->duration != AV_NOPTS_VALUE) {
    s["duration_ts"] = st->duration;
    s["duration"] = Seconds(st->duration, st->time_base);
  }
  // For this and the next two counts 0 means unknown, unlike the times above.
  if (par->bit_rate > 0) s["bit_rate"] = std::to_string(par->bit_rate);
  if (par->bits_per_raw_sample > 0) {
    s["bits_per_raw_sample"] = std::to_string(par->bits_per_raw_sample);
  }
  if (st->nb_frames > 0) s["nb_frames"] = std::to_string(st->nb_frames);
  s["disposition"] = Disposition(st->disposition);
  J tags = Tags(st->metadata);
  if (!tags.empty()) s["tags"] = std::move(tags);
  if (st->nb_side_data > 0) {
    J list = J::array();
    for (int i = 0; i < st->nb_side_data; ++i) list.push_back(SideData(st->side_data[i]));
    s["side_data_list"] = std::move(list);
  }
  (void)fc;
  return s;
}

// The name is the argument as it was passed in, not a path the library may have resolved.
J Format(const AVFormatContext* fc, const std::string& arg) {
  J f = J::object();
  f["filename"] = arg;
  f["nb_streams"] = fc->nb_streams;
  f["nb_programs"] = fc->nb_programs;
  f["format_name"] = fc->iformat->name;
  if (fc->iformat->long_name != nullptr) f["format_long_name"] = fc->iformat->long_name;
  // Times of the whole file are in microseconds, not in a stream's time base: 5000000 gives
  // "5.000000".
  if (fc->start_time != AV_NOPTS_VALUE) f["start_time"] = Seconds(fc->start_time, AV_TIME_BASE_Q);
  if (fc->duration != AV_NOPTS_VALUE) f["duration"] = Seconds(fc->duration, AV_TIME_BASE_Q);
  // Some inputs have no I/O context, and avio_size is negative where the size cannot be told, as
  // with a pipe; "size" is missing in both cases.
  if (fc->pb != nullptr) {
    int64_t size = avio_size(fc->pb);
    if (size >= 0) f["size"] = std::to_string(size);
  }
  if (fc->bit_rate > 0) f["bit_rate"] = std::to_string(fc->bit_rate);
  f["probe_score"] = fc->probe_score;
  J tags = Tags(fc->metadata);
  if (!tags.empty()) f["tags"] = std::move(tags);
  return f;
}

// A file without chapters gives an empty array. Each chapter is measured in its own time base:
// with 1/1000, an end of 90500 is written as that number and as "90.500000".
J Chapters(const AVFormatContext* fc) {
  J list = J::array();
  for (unsigned i = 0; i < fc->nb_chapters; ++i) {
    const AVChapter* c = fc->chapters[i];
    J e = J::object();
    e["id"] = c->id;
    e["time_base"] = Rational(c->time_base);
    e["start"] = c->start;
    e["start_time"] = Seconds(c->start, c->time_base);
    e["end"] = c->end;
    e["end_time"] = Seconds(c->end, c->time_base);
    J tags = Tags(c->metadata);
    if (!tags.empty()) e["tags"] = std::move(tags);
    list.push_back(std::move(e));
  }
  return list;
}

struct Closer {
  // The library call wants the address of the pointer, to clear it; here that is the parameter's
  // own copy. unique_ptr does not call this for null.
  void operator()(AVFormatContext* fc) const { avformat_close_input(&fc); }
};

// Whether the stream is PQ video whose container holds neither the mastering display (its
// primaries and luminance) nor a content light level: the codec's own messages in its first
// frame may, and the probe reads them there, as it would with ffprobe's frame side data.
bool NeedsFirstFrame(const AVStream* st) {
  const AVCodecParameters* par = st->codecpar;
  if (par->codec_type != AVMEDIA_TYPE_VIDEO || par->color_trc != AVCOL_TRC_SMPTE2084) return false;
  for (int i = 0; i < st->nb_side_data; ++i) {
    const AVPacketSideData& sd = st->side_data[i];
    if (sd.type == AV_PKT_DATA_MASTERING_DISPLAY_METADATA &&
        sd.size >= sizeof(AVMasteringDisplayMetadata)) {
      const auto* md = reinterpret_cast<const AVMasteringDisplayMetadata*>(sd.data);
      // One complete entry settles the question. Mastering data with primaries but no luminance
      // does not count, and the search goes on.
      if (md->has_primaries && md->has_luminance) return false;
    } else if (sd.type == AV_PKT_DATA_CONTENT_LIGHT_LEVEL &&
               sd.size >= sizeof(AVContentLightMetadata)) {
      const auto* cl = reinterpret_cast<const AVContentLightMetadata*>(sd.data);
      // One value other than zero is enough: MaxCLL 1000 with MaxFALL 0 counts as present, while
      // two zeros count as absent.
      if (cl->MaxCLL != 0 || cl->MaxFALL != 0) return false;
    }
  }
  return true;
}

// Lists all the side data of the frame, types without a branch here included; those carry just
// their name.
J FrameSideData(const AVFrame* frame) {
  J list = J::array();
  for (int i = 0; i < frame->nb_side_data; ++i) {
    const AVFrameSideData* sd = frame->side_data[i];
    J e = J::object();
    const char* name = av_frame_side_data_name(sd->type);
    e["side_data_type"] = name != nullptr ? name : "unknown";
    if (sd->type == AV_FRAME_DATA_MASTERING_DISPLAY_METADATA &&
        sd->size >= sizeof(AVMasteringDisplayMetadata)) {
      Mastering(*reinterpret_cast<const AVMasteringDisplayMetadata*>(sd->data), e);
    } else if (sd->type == AV_FRAME_DATA_CONTENT_LIGHT_LEVEL &&
               sd->size >= sizeof(AVContentLightMetadata)) {
      LightLevel(*reinterpret_cast<const AVContentLightMetadata*>(sd->data), e);
    }
    list.push_back(std::move(e));
  }
  return list;
}

struct DecoderCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};

// The packets read at most for the first frames: a file whose first frame takes longer is left
// without them.
constexpr int kFirstFramePackets = 2000;

// The side data of the first frame of each stream that NeedsFirstFrame, as ffprobe writes a
// frame's ("stream_index" and "side_data_list"), in one pass over the packets that follow the
// headers.
J FirstFrames(AVFormatContext* fc) {
  // A stream waiting for its first frame. `done` is set when the decoder gave a frame or can give
  // none, and from then on no more packets are sent to it.
  struct Wanted {
    int index;
    std::unique_ptr<AVCodecContext, DecoderCloser> dec;
    bool done = false;
  };
  std::vector<Wanted> wanted;
  for (unsigned i = 0; i < fc->nb_streams; ++i) {
    const AVStream* st = fc->streams[i];
    // A stream whose decoder is missing or does not open is skipped without an error: its entry is
    // absent from the result and the rest of the description stands.
    if (!NeedsFirstFrame(st)) continue;
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (codec == nullptr) continue;
    std::unique_ptr<AVCodecContext, DecoderCloser> dec(avcodec_alloc_context3(codec));
    if (!dec || avcodec_parameters_to_context(dec.get(), st->codecpar) < 0) continue;
    // Decoding with several frame threads holds back output until more packets arrive; with one
    // thread the first frame comes as early as the codec allows.
    dec->thread_count = 1;
    if (avcodec_open2(dec.get(), codec, nullptr) < 0) continue;
    wanted.push_back({static_cast<int>(i), std::move(dec)});
  }
  J frames = J::array();
  if (wanted.empty()) return frames;
  std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  if (!pkt || !frame) return frames;
  // Counts the streams not yet done, so that reading stops as soon as the last one is.
  size_t left = wanted.size();
  // Takes the decoder's first frame once it gives one; a decoder that ended or failed gives none.
  auto take = [&](Wanted& w) {
    int r = avcodec_receive_frame(w.dec.get(), frame.get());
    // The decoder needs more packets first; the stream stays open and take is called again after
    // the next one.
    if (r == AVERROR(EAGAIN)) return;
    // Any other failure falls through and marks the stream done without an entry.
    if (r == 0) {
      frames.push_back(
          J{{"stream_index", w.index}, {"side_data_list", FrameSideData(frame.get())}});
      av_frame_unref(frame.get());
    }
    w.done = true;
    --left;
  };
  // The limit counts packets of all streams, not just the wanted ones, so audio packets lying
  // between the video's use it up too.
  for (int n = 0; n < kFirstFramePackets && left > 0; ++n) {
    // Reading moves fc forward and nothing here seeks back, so a second call would start in the
    // middle of the file.
    if (av_read_frame(fc, pkt.get()) < 0) break;
    for (Wanted& w : wanted) {
      if (w.done || w.index != pkt->stream_index) continue;
      // A packet the decoder refuses is passed over; the next may decode.
      if (avcodec_send_packet(w.dec.get(), pkt.get()) == 0) take(w);
    }
    // Each read hands over a new reference, so the packet is released before the next one, also
    // when no decoder took it.
    av_packet_unref(pkt.get());
  }
  // The frames the decoders still hold once the packets ended.
  for (Wanted& w : wanted) {
    if (w.done) continue;
    // A null packet tells the decoder that no more input comes, after which it gives a held frame
    // or reports its end, and take settles the stream either way. This also runs when the packet
    // limit ended the loop.
    avcodec_send_packet(w.dec.get(), nullptr);
    take(w);
  }
  // Entries were added in the order the decoders delivered: stream 2 may come before stream 0.
  // Sorting makes the order depend on the streams alone.
  std::sort(frames.begin(), frames.end(), [](const J& a, const J& b) {
    return a["stream_index"].get<int>() < b["stream_index"].get<int>();
  });
  return frames;
}

}  // namespace

// Returns the JSON text, or an error with the argument and the library's message when the file
// cannot be opened or its streams cannot be read. Without `chapters` both "chapters" and "frames"
// are missing; with it both are present, though they may be empty arrays.
base::Result<std::string> Describe(const std::string& arg, bool chapters) {
  static std::once_flag once;
  // The log level and callback belong to the whole process, so they are set once and not for each
  // call.
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_ERROR);
    av_log_set_callback(KeepLog);
  });
  last_log.clear();
  AVFormatContext* raw = nullptr;
  int err = avformat_open_input(&raw, arg.c_str(), nullptr, nullptr);
  // A failed open has already freed the context, so ownership is taken after this check.
  if (err < 0) return base::Errorf("{}: {}", arg, ErrorText(err));
  std::unique_ptr<AVFormatContext, Closer> fc(raw);
  // Reads some packets to fill in what the headers lack, such as frame rates or pixel formats, and
  // so has to come before Stream looks at the parameters.
  err = avformat_find_stream_info(fc.get(), nullptr);
  if (err < 0) return base::Errorf("{}: {}", arg, ErrorText(err));
  J out = J::object();
  J streams = J::array();
  for (unsigned i = 0; i < fc->nb_streams; ++i) streams.push_back(Stream(fc.get(), fc->streams[i]));
  out["streams"] = std::move(streams);
  if (chapters) out["chapters"] = Chapters(fc.get());
  out["format"] = Format(fc.get(), arg);
  // The full probe (the one with the chapters) reads the first frames it needs here too, so
  // that no ffprobe runs for them.
  if (chapters) out["frames"] = FirstFrames(fc.get());
  // Tags and file names may hold bytes that are not UTF-8. The replace handler writes a substitute
  // character for them, where the default one would throw and lose the whole description.
  return out.dump(4, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace salverin::media::probechild
