/*
 * Turns the first subtitle stream of a media file into timed text by running ffmpeg and tesseract
 * as child processes. ffmpeg writes DVD subtitles in Matroska form to a temporary folder; each
 * block is then decoded, cropped, enlarged and given its times. Pictures are collected into
 * batches, written as PNG files and recognised together, and the cleaned text goes to the caller's
 * callback batch by batch, so some cues may already be delivered when a later step fails. The
 * language listing is kept in the runner behind a mutex and shared by later calls.
 */
#include "media/ocr/ocr.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <png.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

#include "base/env.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "media/ffexec/ffexec.h"

namespace salverin::media::ocr {
namespace {

using std::chrono::seconds;

// How long the language listing may take.
constexpr seconds kListTimeout{30};
// tesseract's own threads only slow it down on a busy computer (several times over, measured);
// batches already keep one process busy.
constexpr const char* kOneThread = "OMP_THREAD_LIMIT=1";
// The longest a cue lasts.
constexpr base::Duration kMaxCue = seconds(10);

// Maps each subtitle language tag to the name of tesseract's data, inverting the rows below, so
// both "ger" and "de" give "deu". The map is built on first use and never freed, so it stays valid
// even while other statics are destroyed at exit.
const std::map<std::string, std::string, std::less<>>& LanguageTable() {
  static const auto* table = [] {
    auto* t = new std::map<std::string, std::string, std::less<>>;
    const std::pair<const char*, std::vector<const char*>> rows[] = {
        {"eng", {"en", "eng"}},        {"spa", {"es", "spa"}},
        {"fra", {"fr", "fre", "fra"}}, {"deu", {"de", "ger", "deu"}},
        {"ita", {"it", "ita"}},        {"por", {"pt", "por"}},
        {"nld", {"nl", "dut", "nld"}}, {"swe", {"sv", "swe"}},
        {"dan", {"da", "dan"}},        {"nor", {"no", "nor", "nob", "nb"}},
        {"fin", {"fi", "fin"}},        {"pol", {"pl", "pol"}},
        {"ces", {"cs", "cze", "ces"}}, {"hun", {"hu", "hun"}},
        {"ell", {"el", "gre", "ell"}}, {"tur", {"tr", "tur"}},
        {"rus", {"ru", "rus"}},        {"jpn", {"ja", "jpn"}},
        {"kor", {"ko", "kor"}},        {"chi_sim", {"zh", "chi", "zho"}},
        {"ara", {"ar", "ara"}},        {"heb", {"he", "heb"}},
    };
    for (const auto& [lang, tags] : rows) {
      for (const char* tag : tags) (*t)[tag] = lang;
    }
    return t;
  }();
  return *table;
}

// Removes a folder and all in it when it goes out of scope.
class TempFolder {
 public:
  static base::Result<TempFolder> Make(const std::string& parent) {
    std::string base_dir = parent;
    if (base_dir.empty()) {
      std::error_code ec;
      base_dir = std::filesystem::temp_directory_path(ec).string();
      if (ec) base_dir = "/tmp";
    }
    // mkdtemp replaces the X characters in place, so this string must be writable and afterwards
    // holds the path of the new folder.
    std::string tmpl = base_dir + "/ocr-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      return base::Errorf("mkdirtemp {}: {}", tmpl, std::strerror(errno));
    }
    return TempFolder(std::move(tmpl));
  }
  // Emptying the source's path hands over the duty to delete. Without that, the moved-from object
  // would remove the folder while its new owner still uses it.
  TempFolder(TempFolder&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempFolder& operator=(TempFolder&&) = delete;
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  explicit TempFolder(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

// Writes data to path with mode 0644, whatever the umask.
base::Status WriteFile(const std::string& path, std::string_view data) {
  // Truncation matters because picture names repeat from batch to batch: a shorter PNG must not
  // keep the tail of an earlier one.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Errorf("open {}: {}", path, std::strerror(errno));
  size_t off = 0;
  // write may take only part of the data, so the loop goes on from off until all of it is written;
  // an interrupted call is simply repeated.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may overwrite it before the message is built.
      int e = errno;
      ::close(fd);
      return base::Errorf("write {}: {}", path, std::strerror(e));
    }
    off += static_cast<size_t>(n);
  }
  ::fchmod(fd, 0644);
  if (::close(fd) != 0) return base::Errorf("close {}: {}", path, std::strerror(errno));
  return base::Ok();
}

// Through libpng's simplified interface.
base::Status WritePNG(const std::string& path, const Gray& g) {
  png_image p;
  std::memset(&p, 0, sizeof(p));
  p.version = PNG_IMAGE_VERSION;
  p.width = static_cast<png_uint_32>(g.width);
  p.height = static_cast<png_uint_32>(g.height);
  p.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  // The first call has no buffer and only reports the size needed; the second one encodes. A row
  // stride of 0 means tightly packed rows, which is how Gray lays out its pixels.
  if (!png_image_write_to_memory(&p, nullptr, &size, 0, g.pix.data(), 0, nullptr))
    return base::Errorf("encode {}: {}", path, p.message);
  std::string png(size, '\0');
  if (!png_image_write_to_memory(&p, png.data(), &size, 0, g.pix.data(), 0, nullptr))
    return base::Errorf("encode {}: {}", path, p.message);
  // The second call sets size to the bytes really written, so anything beyond that is cut off.
  png.resize(size);
  return WriteFile(path, png);
}

// One tesseract run over input (a picture or a list of pictures); its standard output.
base::Result<std::string> Tesseract(const base::Context& ctx, std::string_view bin,
                                    const std::string& input, std::string_view lang,
                                    std::string_view config) {
  // "stdout" as the output name makes tesseract print the text instead of creating a file, and
  // page segmentation mode 6 treats the picture as one uniform block of text.
  base::Command cmd{
      .program = std::string(bin),
      .args = {input, "stdout", "-l", std::string(lang), "--psm", "6", "-c", std::string(config)}};
  cmd.env_add = {kOneThread};
  cmd.stderr_tail_bytes = 4096;
  auto out = base::Run(ctx, std::move(cmd));
  if (!out) return base::Wrapf(out.error(), "tesseract");
  if (!out->status.Success()) {
    return base::Errorf("tesseract: {}: {}", out->status.String(),
                        base::text::TrimSpace(out->err_tail));
  }
  return std::move(out->out);
}

// Keeps empty parts, so n separators give n + 1 parts: "a\nb\n" split at "\n" gives "a", "b" and
// "". RecognizeBatch relies on this count. sep must not be empty, or the loop would never end.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  while (true) {
    size_t at = s.find(sep);
    parts.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + sep.size());
  }
}

// The search resumes behind the inserted text, so a replacement that contains from is not replaced
// again. from must not be empty.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// Formats as hours, minutes, seconds and milliseconds: 3,725,042 ms becomes "01:02:05,042".
// Negative times become zero, and fractions of a millisecond are dropped.
std::string SRTTime(base::Duration d) {
  int64_t ms =
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  return fmt::format("{:02d}:{:02d}:{:02d},{:03d}", ms / 3'600'000, ms / 60'000 % 60,
                     ms / 1000 % 60, ms % 1000);
}

}  // namespace

// Trims and lowercases the tag before the lookup, so " FRE " gives "fra". An empty or undetermined
// tag counts as English. A tag outside the table is returned as it is, which lets a tesseract name
// without a row work; whether its data is installed is checked in Runner::Language.
std::string TesseractLanguage(std::string_view tag) {
  std::string t = base::text::ToLowerASCII(base::text::TrimSpace(tag));
  if (t.empty() || t == "und") return "eng";
  const auto& table = LanguageTable();
  if (auto it = table.find(t); it != table.end()) return it->second;
  return t;
}

// TESSERACT_BIN takes precedence over the plain program name. The result is null when no program
// is found, so callers must test it.
std::unique_ptr<Runner> Find(std::string ffmpeg, std::string work_dir, const base::Env& env) {
  std::string name = env.Get("TESSERACT_BIN");
  if (name.empty()) name = "tesseract";
  auto path = base::LookPath(name);
  if (!path) return nullptr;
  return std::make_unique<Runner>(std::move(ffmpeg), *path, std::move(work_dir));
}

std::set<std::string> Runner::Languages(const base::Context& ctx) {
  (void)ctx;  // one caller's cancellation must not decide the answer for every later caller
  // The lock is held during the listing too, so callers arriving together wait for one process
  // instead of each starting their own.
  std::lock_guard lock(languages_mu_);
  if (languages_) return *languages_;
  auto [list_ctx, cancel] = base::WithTimeout(base::Context::Background(), kListTimeout);
  auto out = base::Run(list_ctx,
                       {.program = tesseract_, .args = {"--list-langs"}, .env_add = {kOneThread}});
  cancel();
  // A failed listing is not stored, so the next call tries again; a successful one is kept for the
  // runner's lifetime.
  if (!out || !out->status.Success()) return {};
  std::set<std::string> langs;
  // Names are accepted from both output streams. Lines with a space inside, such as the heading,
  // are no names, and "osd" is data for detecting orientation and script, not a language.
  for (const std::string& text : {out->out, out->err_tail}) {
    for (const std::string& raw : Split(text, "\n")) {
      std::string_view line = base::text::TrimSpace(raw);
      if (line.empty() || line.find(' ') != std::string_view::npos || line == "osd") continue;
      langs.emplace(line);
    }
  }
  languages_ = langs;
  return langs;
}

// A failed listing yields an empty set, so it ends in the same error as a language that is really
// absent.
base::Result<std::string> Runner::Language(const base::Context& ctx, std::string_view tag) {
  std::string lang = TesseractLanguage(tag);
  if (Languages(ctx).contains(lang)) return lang;
  return base::Error(
      fmt::format("{} for {} on this worker", ErrNoLanguageData.Text(), base::Quote(tag)),
      ErrNoLanguageData);
}

// The blank line after the text ends the cue, so text must not contain an empty line itself;
// CleanText's result meets this.
base::Status WriteSRT(const Writer& w, int number, base::Duration start, base::Duration end,
                      std::string_view text) {
  return w(fmt::format("{}\n{} --> {}\n{}\n\n", number, SRTTime(start), SRTTime(end), text));
}

// Crops to the black pixels, enlarges each one to a k by k square and adds a white margin. An ink
// box of 10 by 5 with k = 2 gives a picture of 44 by 34. Returns nothing when there is no ink.
std::optional<Gray> PreparePicture(const Gray& bw, int k) {
  // The box starts inside out, so the first black pixel sets all four edges, and x1 still being -1
  // afterwards means that none was found.
  int x0 = bw.width, y0 = bw.height, x1 = -1, y1 = -1;
  for (int y = 0; y < bw.height; ++y) {
    for (int x = 0; x < bw.width; ++x) {
      if (bw.At(x, y) != 0) continue;
      x0 = std::min(x0, x);
      x1 = std::max(x1, x);
      y0 = std::min(y0, y);
      y1 = std::max(y1, y);
    }
  }
  if (x1 < 0) return std::nullopt;
  constexpr int kMargin = 12;
  int w = (x1 - x0 + 1) * k + 2 * kMargin, h = (y1 - y0 + 1) * k + 2 * kMargin;
  Gray out{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h, 255)};
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      if (bw.At(x, y) != 0) continue;
      for (int dy = 0; dy < k; ++dy) {
        // The box's top left pixel lands at column 12, row 12 of the output; with k = 2 it covers
        // columns and rows 12 and 13.
        size_t row = static_cast<size_t>(kMargin + (y - y0) * k + dy) * w;
        std::fill_n(out.pix.begin() + row + kMargin + (x - x0) * k, k, 0);
      }
    }
  }
  return out;
}

std::string CleanText(std::string_view text) {
  static const RE2 kSpaces("[ \t]+");
  static const RE2 kBarWord(R"re((^|[ \t"'(-])\|((?:'|’)? |(?:'|’)[a-z]))re");
  // Catches a bar standing alone at the end of a line, which the pattern above misses because it
  // needs something after the bar: "am |" becomes "am I".
  static const RE2 kBarAlone(R"re((^|\s)\|(\s|$))re");
  std::string all(text);
  all.erase(std::remove(all.begin(), all.end(), '\f'), all.end());
  std::string out;
  for (std::string line : Split(all, "\n")) {
    ReplaceAll(line, "\u2019", "'");
    ReplaceAll(line, "\u2018", "'");
    ReplaceAll(line, "\u201C", "\"");
    ReplaceAll(line, "\u201D", "\"");
    line = std::string(base::text::TrimSpace(line));
    RE2::GlobalReplace(&line, kSpaces, " ");
    if (line.empty()) continue;
    RE2::GlobalReplace(&line, kBarWord, "\\1I\\2");
    RE2::GlobalReplace(&line, kBarAlone, "\\1I\\2");
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// Returns one text per picture, in batch order. It tries a single run over a list file first,
// since starting tesseract once is cheaper than once per picture.
base::Result<std::vector<std::string>> RecognizeBatch(const base::Context& ctx,
                                                      std::string_view tesseract,
                                                      std::string_view lang, const std::string& dir,
                                                      const std::vector<Pending>& batch) {
  std::vector<std::string> paths;
  std::string list;
  for (size_t i = 0; i < batch.size(); ++i) {
    std::string path = fmt::format("{}/{:03d}.png", dir, i);
    if (auto st = WritePNG(path, batch[i].image); !st) return st.error();
    list += path + "\n";
    paths.push_back(std::move(path));
  }
  std::string list_path = dir + "/list.txt";
  if (auto st = WriteFile(list_path, list); !st) return st.error();
  auto all =
      Tesseract(ctx, tesseract, list_path, lang, fmt::format("page_separator={}", kPageSeparator));
  if (!all) return all.error();
  std::vector<std::string> texts = Split(*all, kPageSeparator);
  // Texts are matched to pictures by position alone, so a differing count makes the split
  // unusable, and every picture is then read in a run of its own.
  if (texts.size() == batch.size()) return texts;
  texts.clear();
  for (const std::string& path : paths) {
    auto one = Tesseract(ctx, tesseract, path, lang, "page_separator=");
    if (!one) return one.error();
    texts.push_back(std::move(*one));
  }
  return texts;
}

// Takes the end from the subpicture's stop time, else from the block's duration, else ten seconds
// after the start. A picture at 10 s with a stop of 4 s and a next block at 12 s lasts from 10 s
// to 12 s. The end can still fall at or before the start, for instance when the duration is
// shorter than the display delay; Convert drops such cues.
CueTimes Timing(const Packet& p, const Subpicture& s, const Packet* next) {
  base::Duration start = p.start + s.start;
  base::Duration limit = start + kMaxCue;
  base::Duration end = limit;
  if (s.has_stop && s.stop > s.start) {
    end = p.start + s.stop;
  } else if (p.duration > base::Duration::zero()) {
    end = p.start + p.duration;
  }
  // A next block with the same or an earlier start is ignored, as it would leave this cue no time
  // at all.
  if (next != nullptr && next->start > start && next->start < end) end = next->start;
  return {start, std::min(end, limit)};
}

// lang goes to tesseract unchanged, so it must be a name such as Runner::Language returns, not a
// raw tag. The temporary folder is removed on every return path.
base::Status Runner::Convert(const base::Context& ctx, std::string_view path, std::string_view lang,
                             const CueFunc& fn) {
  auto tmp = TempFolder::Make(work_dir_);
  if (!tmp) return tmp.error();
  const std::string mks = tmp->Path() + "/dvd.mks";

  // The first subtitle stream, re-encoded as DVD subtitles. ffmpeg's own end fixing
  // (-fix_sub_duration) is not used: it holds each subtitle back until the next one arrives and
  // so loses the last one; Timing ends every cue at the next picture instead.
  base::Command cmd{
      .program = ffmpeg_,
      .args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-protocol_whitelist", "file",
               "-i", salverin::media::ffexec::InputPath(path), "-map", "0:s:0", "-c:s", "dvdsub",
               "-f", "matroska", "-y", mks}};
  cmd.stderr_tail_bytes = salverin::media::ffexec::kStderrTailBytes;
  auto run = base::Run(ctx, std::move(cmd));
  if (!run) return base::Wrapf(run.error(), "convert subtitles");
  if (!run->status.Success()) {
    return base::Errorf("convert subtitles: {}: {}", run->status.String(),
                        base::text::TrimSpace(run->out + run->err_tail));
  }

  auto info = base::fs::Stat(mks);
  if (!info) return info.error();
  if (info->size > kMaxConvertedBytes) {
    return base::Errorf("converted subtitles are too large ({} bytes)", info->size);
  }
  auto file = base::fs::ReadFile(mks);
  if (!file) return file.error();
  // The packets and the codec data are views into the file's bytes, so file must stay alive and
  // unchanged until the last packet is decoded.
  auto mkv = ReadMatroska(*file);
  if (!mkv) return mkv.error();
  IdxInfo idx = ParseIdx(mkv->codec_private);
  // Small frames are doubled to give tesseract larger letters: heights of 480 and 576 get k = 2,
  // 1080 gets 1.
  const int k = idx.height <= 600 ? 2 : 1;

  std::vector<Pending> batch;
  // Recognises the waiting pictures and passes on their cues in order, skipping those without
  // text. An error from the callback stops the conversion.
  auto emit = [&]() -> base::Status {
    if (batch.empty()) return base::Ok();
    auto texts = RecognizeBatch(ctx, tesseract_, lang, tmp->Path(), batch);
    if (!texts) return texts.error();
    for (size_t i = 0; i < batch.size(); ++i) {
      std::string text = CleanText((*texts)[i]);
      if (text.empty()) continue;
      if (auto st = fn(batch[i].start, batch[i].end, text); !st) return st;
    }
    batch.clear();
    return base::Ok();
  };

  const std::vector<Packet>& packets = mkv->packets;
  for (size_t i = 0; i < packets.size(); ++i) {
    const Packet& p = packets[i];
    auto spu = DecodeSPU(p.data, idx.palette);
    // A damaged or empty subpicture costs only its own cue, unlike damage to the Matroska
    // structure, which fails the whole conversion above.
    if (!spu || !spu->picture) continue;
    auto image = PreparePicture(*spu->picture, k);
    if (!image) continue;
    // The following block limits this cue even if it later turns out to hold no usable picture.
    auto [start, end] = Timing(p, *spu, i + 1 < packets.size() ? &packets[i + 1] : nullptr);
    if (start >= end) continue;
    batch.push_back(Pending{start, end, std::move(*image)});
    if (batch.size() == kBatchSize) {
      if (auto st = emit(); !st) return st;
    }
  }
  // The last batch is usually not full, so it still has to be recognised here; with no pictures
  // left this does nothing.
  return emit();
}

}  // namespace salverin::media::ocr
