#include "salverin/api/runs/selection.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <iterator>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>

#include "base/cpus.h"
#include "base/tasks.h"
#include "salverin/api/runs/runs.h"
#include "salverin/api/settle/settle.h"

namespace salverin::api::runs {

void SortByClaimOrder(std::vector<store::Workflow>& workflows) {
  std::stable_sort(workflows.begin(), workflows.end(),
                   [](const store::Workflow& a, const store::Workflow& b) {
                     if (a.priority != b.priority) return a.priority > b.priority;
                     return a.name < b.name;
                   });
}

// Decoding a probe record for selection: the fields the rules match on, read from the record's
// text without building its document. A record decodes here exactly when it decodes whole (same
// members, same types, same failures); a record whose form this reader does not follow (a
// repeated member, streams given as an object, an HDR entry that is not an object, a whole
// number given with a fraction) is decoded whole instead.
namespace {

namespace probe = media::probe;

// What a member's value must be for the whole decode to take it (null is always taken).
enum class ProbeWant : uint8_t { kText, kFlag, kNumber, kStreams, kHDR };

// The fields kept; the others are only checked.
enum class ProbeKeep : uint8_t {
  kNone,
  kDuration,
  kSize,
  kKind,
  kCodec,
  kHeight,
  kBitRate,
  kLanguage,
  kTransfer,
};

struct ProbeMember {
  std::string_view key;
  ProbeWant want;
  ProbeKeep keep = ProbeKeep::kNone;
};

constexpr ProbeMember kInfoMembers[] = {
    {"container", ProbeWant::kText},  {"duration_s", ProbeWant::kNumber, ProbeKeep::kDuration},
    {"start_s", ProbeWant::kNumber},  {"size_bytes", ProbeWant::kNumber, ProbeKeep::kSize},
    {"bit_rate", ProbeWant::kNumber}, {"streams", ProbeWant::kStreams},
};

constexpr ProbeMember kStreamMembers[] = {
    {"index", ProbeWant::kNumber},
    {"codec_type", ProbeWant::kText, ProbeKeep::kKind},
    {"codec_name", ProbeWant::kText, ProbeKeep::kCodec},
    {"width", ProbeWant::kNumber},
    {"height", ProbeWant::kNumber, ProbeKeep::kHeight},
    {"bit_rate", ProbeWant::kNumber, ProbeKeep::kBitRate},
    {"channels", ProbeWant::kNumber},
    {"channel_layout", ProbeWant::kText},
    {"language", ProbeWant::kText, ProbeKeep::kLanguage},
    {"default", ProbeWant::kFlag},
    {"start_s", ProbeWant::kNumber},
    {"pix_fmt", ProbeWant::kText},
    {"color_primaries", ProbeWant::kText},
    {"color_transfer", ProbeWant::kText, ProbeKeep::kTransfer},
    {"color_space", ProbeWant::kText},
    {"hdr10", ProbeWant::kHDR},
    {"codec_tag", ProbeWant::kText},
    {"profile", ProbeWant::kText},
    {"level", ProbeWant::kNumber},
    {"frame_rate", ProbeWant::kNumber},
    {"bit_depth", ProbeWant::kNumber},
    {"dolby_vision", ProbeWant::kFlag},
    {"dv_profile", ProbeWant::kNumber},
    {"sample_rate", ProbeWant::kNumber},
    {"title", ProbeWant::kText},
    {"forced", ProbeWant::kFlag},
    {"sdh", ProbeWant::kFlag},
    {"attached_pic", ProbeWant::kFlag},
    {"visual_impaired", ProbeWant::kFlag},
    {"descriptions", ProbeWant::kFlag},
    {"commentary", ProbeWant::kFlag},
    {"clean_effects", ProbeWant::kFlag},
    {"dub", ProbeWant::kFlag},
    {"original", ProbeWant::kFlag},
    {"karaoke", ProbeWant::kFlag},
};

constexpr ProbeMember kHDRMembers[] = {
    {"master_display", ProbeWant::kText},
    {"max_cll", ProbeWant::kNumber},
    {"max_fall", ProbeWant::kNumber},
};

static_assert(std::size(kStreamMembers) <= 64);

// A scalar value as the reader meets it.
struct ProbeValue {
  enum Kind : uint8_t { kNull, kBool, kInteger, kUnsigned, kFloat, kString } kind;
  bool flag = false;
  int64_t integer = 0;
  uint64_t whole = 0;
  double real = 0;
  const std::string* text = nullptr;
};

class SelectionReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  enum class Outcome : uint8_t { kDecoded, kNone, kWhole };

  Outcome Read(const std::string& record, probe::MediaInfo& out) {
    info_ = &out;
    const bool parsed = nlohmann::json::sax_parse(record, this);
    if (outcome_ != Outcome::kDecoded) return outcome_;
    // A record that does not parse, is not an object or has a member of the wrong type decodes
    // to nothing.
    if (!parsed || !object_ || fails_) return Outcome::kNone;
    return Outcome::kDecoded;
  }

  bool null() override { return Value({.kind = ProbeValue::kNull}); }
  bool boolean(bool v) override { return Value({.kind = ProbeValue::kBool, .flag = v}); }
  bool number_integer(number_integer_t v) override {
    return Value({.kind = ProbeValue::kInteger, .integer = v});
  }
  bool number_unsigned(number_unsigned_t v) override {
    return Value({.kind = ProbeValue::kUnsigned, .whole = v});
  }
  bool number_float(number_float_t v, const string_t& /*text*/) override {
    return Value({.kind = ProbeValue::kFloat, .real = v});
  }
  bool string(string_t& v) override { return Value({.kind = ProbeValue::kString, .text = &v}); }
  bool binary(binary_t& /*v*/) override { return Whole(); }

  bool start_object(std::size_t /*n*/) override {
    if (stack_.empty()) {
      if (started_) return Whole();
      started_ = object_ = true;
      stack_.push_back({.at = At::kInfo});
      return true;
    }
    Frame& f = stack_.back();
    switch (f.at) {
      case At::kSkip:
        ++f.depth;
        return true;
      case At::kStreams:
        info_->streams.emplace_back();
        stack_.push_back({.at = At::kStream});
        return true;
      case At::kInfo:
      case At::kStream:
      case At::kHDR: {
        const ProbeMember* m = f.pending;
        f.pending = nullptr;
        if (m == nullptr) return Skip();
        if (m->want == ProbeWant::kHDR) {
          info_->streams.back().hdr10 = probe::HDR10Static{};
          stack_.push_back({.at = At::kHDR});
          return true;
        }
        // Streams given as an object are taken in the order of their names.
        if (m->want == ProbeWant::kStreams) return Whole();
        return Fails() && Skip();
      }
    }
    return Whole();
  }

  bool start_array(std::size_t /*n*/) override {
    if (stack_.empty()) {
      started_ = true;
      return None();
    }
    Frame& f = stack_.back();
    switch (f.at) {
      case At::kSkip:
        ++f.depth;
        return true;
      case At::kStreams:
        // A stream that is not an object is a stream of no known field.
        info_->streams.emplace_back();
        return Skip();
      case At::kInfo:
      case At::kStream:
      case At::kHDR: {
        const ProbeMember* m = f.pending;
        f.pending = nullptr;
        if (m == nullptr) return Skip();
        if (m->want == ProbeWant::kStreams) {
          stack_.push_back({.at = At::kStreams});
          return true;
        }
        if (m->want == ProbeWant::kHDR) return Whole();
        return Fails() && Skip();
      }
    }
    return Whole();
  }

  bool end_object() override { return End(); }
  bool end_array() override { return End(); }

  bool key(string_t& k) override {
    Frame& f = stack_.back();
    if (f.at == At::kSkip) return true;
    std::span<const ProbeMember> members =
        f.at == At::kInfo     ? std::span<const ProbeMember>(kInfoMembers)
        : f.at == At::kStream ? std::span<const ProbeMember>(kStreamMembers)
                              : std::span<const ProbeMember>(kHDRMembers);
    f.pending = nullptr;
    for (size_t i = 0; i < members.size(); ++i) {
      if (members[i].key != k) continue;
      // A repeated member: the whole decode takes the last one.
      if (f.seen & (uint64_t{1} << i)) return Whole();
      f.seen |= uint64_t{1} << i;
      f.pending = &members[i];
      break;
    }
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& /*ex*/) override {
    return false;
  }

 private:
  enum class At : uint8_t { kInfo, kStreams, kStream, kHDR, kSkip };
  struct Frame {
    At at;
    int depth = 0;  // kSkip: the containers open inside the skipped one
    uint64_t seen = 0;
    const ProbeMember* pending = nullptr;
  };

  bool Whole() {
    outcome_ = Outcome::kWhole;
    return false;
  }
  bool None() {
    outcome_ = Outcome::kNone;
    return false;
  }
  // A member of the wrong type fails the whole decode, unless it is repeated later: the reading
  // goes on to see.
  bool Fails() {
    fails_ = true;
    return true;
  }
  bool Skip() {
    stack_.push_back({.at = At::kSkip});
    return true;
  }
  bool End() {
    Frame& f = stack_.back();
    if (f.at == At::kSkip && f.depth > 0) {
      --f.depth;
      return true;
    }
    stack_.pop_back();
    return true;
  }

  // A whole number as the whole decode converts it; false for a fraction, whose conversion this
  // reader does not repeat.
  template <typename T>
  static bool WholeNumber(const ProbeValue& v, T& out) {
    switch (v.kind) {
      case ProbeValue::kBool:
        out = static_cast<T>(v.flag);
        return true;
      case ProbeValue::kInteger:
        out = static_cast<T>(v.integer);
        return true;
      case ProbeValue::kUnsigned:
        out = static_cast<T>(v.whole);
        return true;
      default:
        return false;
    }
  }

  static double RealNumber(const ProbeValue& v) {
    switch (v.kind) {
      case ProbeValue::kBool:
        return static_cast<double>(v.flag);
      case ProbeValue::kInteger:
        return static_cast<double>(v.integer);
      case ProbeValue::kUnsigned:
        return static_cast<double>(v.whole);
      default:
        return v.real;
    }
  }

  bool Value(const ProbeValue& v) {
    if (stack_.empty()) {
      // A record that is a single value decodes to nothing.
      started_ = true;
      return None();
    }
    Frame& f = stack_.back();
    if (f.at == At::kSkip) return true;
    if (f.at == At::kStreams) {
      info_->streams.emplace_back();
      return true;
    }
    const ProbeMember* m = f.pending;
    f.pending = nullptr;
    if (m == nullptr || v.kind == ProbeValue::kNull) return true;
    const bool number = v.kind == ProbeValue::kBool || v.kind == ProbeValue::kInteger ||
                        v.kind == ProbeValue::kUnsigned || v.kind == ProbeValue::kFloat;
    switch (m->want) {
      case ProbeWant::kText:
        if (v.kind != ProbeValue::kString) return Fails();
        break;
      case ProbeWant::kFlag:
        if (v.kind != ProbeValue::kBool) return Fails();
        break;
      case ProbeWant::kNumber:
        if (!number) return Fails();
        break;
      case ProbeWant::kStreams:
        // A single value stands for one stream of no known field.
        info_->streams.emplace_back();
        return true;
      case ProbeWant::kHDR:
        return Whole();
    }
    probe::Stream* s = f.at == At::kStream ? &info_->streams.back() : nullptr;
    switch (m->keep) {
      case ProbeKeep::kNone:
        return true;
      case ProbeKeep::kDuration:
        info_->duration_s = RealNumber(v);
        return true;
      case ProbeKeep::kSize:
        return WholeNumber(v, info_->size_bytes) || Whole();
      case ProbeKeep::kKind:
        s->kind = *v.text;
        return true;
      case ProbeKeep::kCodec:
        s->codec = *v.text;
        return true;
      case ProbeKeep::kHeight:
        return WholeNumber(v, s->height) || Whole();
      case ProbeKeep::kBitRate:
        return WholeNumber(v, s->bit_rate) || Whole();
      case ProbeKeep::kLanguage:
        s->language = *v.text;
        return true;
      case ProbeKeep::kTransfer:
        s->color_transfer = *v.text;
        return true;
    }
    return true;
  }

  probe::MediaInfo* info_ = nullptr;
  std::vector<Frame> stack_;
  bool started_ = false;
  bool object_ = false;
  bool fails_ = false;
  Outcome outcome_ = Outcome::kDecoded;
};

}  // namespace

std::optional<media::probe::MediaInfo> SelectionMediaInfo(const store::File& file) {
  if (file.media_info_json.empty()) return std::nullopt;
  probe::MediaInfo info;
  SelectionReader reader;
  switch (reader.Read(file.media_info_json, info)) {
    case SelectionReader::Outcome::kDecoded:
      return info;
    case SelectionReader::Outcome::kNone:
      return std::nullopt;
    case SelectionReader::Outcome::kWhole:
      break;
  }
  std::optional<probe::MediaInfo> whole = FileMediaInfo(file);
  if (!whole) return std::nullopt;
  return SelectionFields(*whole);
}

media::probe::MediaInfo SelectionFields(const media::probe::MediaInfo& info) {
  media::probe::MediaInfo out;
  out.duration_s = info.duration_s;
  out.size_bytes = info.size_bytes;
  out.streams.reserve(info.streams.size());
  for (const media::probe::Stream& s : info.streams) {
    media::probe::Stream& o = out.streams.emplace_back();
    o.kind = s.kind;
    o.codec = s.codec;
    o.height = s.height;
    o.bit_rate = s.bit_rate;
    o.language = s.language;
    o.color_transfer = s.color_transfer;
    if (s.hdr10) o.hdr10 = media::probe::HDR10Static{};
  }
  return out;
}

namespace {

// At most this many threads decode probe data; DecodeMediaInfo hands them this many files at a
// time, and decodes fewer than two such chunks on the calling thread.
constexpr size_t kMaxDecoders = 8;
constexpr size_t kDecodeChunk = 1000;

void DecodeAll(std::span<ScannedFile> files, ProbeFields fields) {
  for (ScannedFile& f : files) {
    f.info = fields == ProbeFields::kSelection ? SelectionMediaInfo(f.file) : FileMediaInfo(f.file);
  }
}

// Decodes the spans handed to it on a few threads (the usable cores, at most kMaxDecoders),
// started as work comes, while the caller goes on; the spans must stay valid until Finish.
class MediaInfoDecoder {
 public:
  explicit MediaInfoDecoder(ProbeFields fields)
      : fields_(fields), threads_(std::min(kMaxDecoders, base::UsableCPUs())) {}
  MediaInfoDecoder(const MediaInfoDecoder&) = delete;
  MediaInfoDecoder& operator=(const MediaInfoDecoder&) = delete;
  ~MediaInfoDecoder() { Close(); }

  void Add(std::span<ScannedFile> files) {
    bool start = false;
    {
      std::lock_guard lock(mu_);
      queue_.push_back(files);
      if (started_ < threads_ && started_ < queue_.size() + busy_) {
        ++started_;
        start = true;
      }
    }
    if (start) tasks_.Go([this] { Run(); });
    cv_.notify_one();
  }

  // Returns once every span handed in is decoded; rethrows what a decode threw.
  void Finish() {
    Close();
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    tasks_.Wait();
  }

  void Run() {
    for (;;) {
      std::span<ScannedFile> files;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return;
        files = queue_.front();
        queue_.pop_front();
        ++busy_;
      }
      try {
        DecodeAll(files, fields_);
      } catch (...) {
        std::lock_guard lock(mu_);
        if (!failure_) failure_ = std::current_exception();
        queue_.clear();
      }
      std::lock_guard lock(mu_);
      --busy_;
    }
  }

  const ProbeFields fields_;
  const size_t threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::span<ScannedFile>> queue_;  // guarded by mu_
  size_t started_ = 0;                        // guarded by mu_
  size_t busy_ = 0;                           // guarded by mu_
  bool closed_ = false;                       // guarded by mu_
  std::exception_ptr failure_;                // guarded by mu_; read after the threads end
  base::Tasks tasks_;                         // last: joined before the rest goes
};

}  // namespace

void DecodeMediaInfo(std::vector<ScannedFile>& files, ProbeFields fields) {
  if (files.size() < 2 * kDecodeChunk) return DecodeAll(files, fields);
  MediaInfoDecoder decoder(fields);
  for (size_t begin = 0; begin < files.size(); begin += kDecodeChunk) {
    decoder.Add(std::span(files).subspan(begin, std::min(kDecodeChunk, files.size() - begin)));
  }
  decoder.Finish();
}

base::Result<std::vector<LibraryScan>> LoadLibraryScans(const base::Context& ctx,
                                                        const LibraryScanRepos& st,
                                                        std::string_view library_id,
                                                        ProbeFields fields) {
  auto libs = st.libraries->List(ctx);
  if (!libs) return base::Wrap(libs.error(), "list libraries");
  std::vector<LibraryScan> out;
  for (store::Library& lib : *libs) {
    if (!library_id.empty() && lib.id != library_id) continue;
    auto scan = st.scans->GetLatestCompletedForLibrary(ctx, lib.id);
    if (!scan) return base::Wrap(scan.error(), fmt::format("find scan for library {}", lib.id));
    if (!*scan) continue;
    LibraryScan ls;
    ls.scan_id = (*scan)->id;
    auto view = store::ViewOfScan(ctx, *st.scans, **scan);
    if (!view) return base::Wrap(view.error(), fmt::format("find scan for library {}", lib.id));
    ls.view = std::move(*view);
    // Each page is decoded while the next ones are read; a scan of one page is decoded here.
    std::list<std::vector<ScannedFile>> pages;
    MediaInfoDecoder decoder(fields);
    std::string after;
    size_t total = 0;
    for (;;) {
      auto page = st.files->ListScanViewAfter(ctx, ls.view, after, kScanFilesPage);
      if (!page) return base::Wrap(page.error(), fmt::format("list files of scan {}", ls.scan_id));
      if (!page->empty()) after = page->back().rel_path;
      const bool last = static_cast<int64_t>(page->size()) < kScanFilesPage;
      std::vector<ScannedFile>& files = pages.emplace_back();
      files.reserve(page->size());
      for (store::File& f : *page) files.push_back({.file = std::move(f), .info = {}});
      total += files.size();
      if (last && pages.size() == 1) {
        DecodeAll(files, fields);
      } else {
        decoder.Add(files);
      }
      if (last) break;
    }
    decoder.Finish();
    ls.files.reserve(total);
    for (std::vector<ScannedFile>& files : pages) {
      std::move(files.begin(), files.end(), std::back_inserter(ls.files));
    }
    ls.library = std::move(lib);
    out.push_back(std::move(ls));
  }
  return out;
}

namespace {

std::string LibraryFilePath(std::string_view folder, std::string_view rel) {
  if (folder.empty()) return std::string(rel);
  if (folder.back() == '/') return fmt::format("{}{}", folder, rel);
  return fmt::format("{}/{}", folder, rel);
}

}  // namespace

bool MatchesFile(const store::File& file, const media::probe::MediaInfo* info,
                 std::string_view library_path, const rules::TranscodeRule& rule) {
  if (!rules::RuleMismatch(file, info, rule).empty()) return false;
  const std::string source = LibraryFilePath(library_path, file.rel_path);
  return rules::FinalPath(source, file.rel_path, rule.transcode.container, rule.placement)
      .has_value();
}

NotYetRunCount NotYetRun(const store::Library& library, std::string_view /*scan_id*/,
                         const std::vector<ScannedFile>& files, const std::set<std::string>* ran,
                         const rules::TranscodeRule& rule) {
  NotYetRunCount out;
  for (const ScannedFile& sf : files) {
    const bool ran_on = ran != nullptr && ran->contains(sf.file.id);
    if (!ran_on && sf.file.role == settle::kInProgress &&
        sf.file.role_reason == settle::kReasonChanged) {
      // A file that changed since the last scan is taken once a scan finds it unchanged: counted
      // when the rule would take it then.
      store::File settled = sf.file;
      settled.role = settle::kOriginal;
      settled.role_reason.clear();
      if (MatchesFile(settled, sf.info ? &*sf.info : nullptr, library.path, rule) ||
          (!sf.info && rules::RuleMismatch(settled, nullptr, rule) == rules::kNotProbedReason)) {
        ++out.settling;
      }
      continue;
    }
    if (!sf.info && !ran_on &&
        rules::RuleMismatch(sf.file, nullptr, rule) == rules::kNotProbedReason) {
      ++out.not_probed;
      continue;
    }
    if (!MatchesFile(sf.file, sf.info ? &*sf.info : nullptr, library.path, rule)) continue;
    ++out.matches;
    if (ran != nullptr && ran->contains(sf.file.id)) continue;
    out.file_ids.push_back(sf.file.id);
    out.bytes += sf.file.size;
  }
  return out;
}

}  // namespace salverin::api::runs
