/*
 * Serves test films from a shared folder, making each with ffmpeg when the folder lacks it. A
 * recipe is written out as unambiguous text, hashed together with ffmpeg's version into a file
 * name, and handed to Keep with a function that can make the film. Keep alone touches the folder:
 * a set guarded by a mutex tracks the names this process has taken, and a file lock orders the
 * processes. Where the folder cannot serve, the film is made straight at the requested path.
 */
#include "media/testfilms/kept.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>

#include "base/crypto.h"
#include "base/process.h"

namespace salverin::media::testfilms {

namespace {

namespace fs = std::filesystem;

// Builds the recipe text. Put("size", "64x48") appends "size=5:64x48;", and the length keeps a
// value that itself contains ";" or "=" from passing for further fields.
struct Fields {
  std::string out;
  void Put(std::string_view name, const std::string& value) {
    out += name;
    out += '=';
    out += std::to_string(value.size());
    out += ':';
    out += value;
    out += ';';
  }
  void List(std::string_view name, const std::vector<std::string>& values) {
    // The count goes first, so {"-a", "b"} and {"-ab"} differ, and so does an empty list from a
    // missing one.
    Put(name, std::to_string(values.size()));
    for (const auto& v : values) Put(name, v);
  }
};

base::Status RunFFmpeg(const base::Context& ctx, std::vector<std::string> args,
                       const std::string& path) {
  // args is this function's own copy, so adding the output leaves the caller's recipe unchanged.
  args.push_back(path);
  auto out = base::Run(ctx, {.program = "ffmpeg", .args = std::move(args)});
  if (!out) return out.error();
  if (!out->status.Success()) {
    return base::Error("ffmpeg " + out->status.String() + ": " + out->err_tail);
  }
  return base::Ok();
}

// Writes the kept film `name` to path, made by make (given the path to write) where the folder
// does not hold it yet; made straight to path when this process took it before or the folder
// cannot be written.
base::Status Keep(const std::string& folder, const std::string& name, const std::string& path,
                  const std::function<base::Status(const std::string&)>& make) {
  // Without a version line the name could not tell films of different ffmpegs apart, so nothing is
  // kept.
  if (folder.empty() || FFmpegVersion().empty()) return make(path);
  static std::mutex mu;
  static std::set<std::string> taken;
  {
    std::lock_guard lock(mu);
    // The name counts as taken from here on, even if a later step fails. The mutex is released
    // before the slow work, so threads making different films do not wait for each other.
    if (!taken.insert(name).second) return make(path);
  }
  const fs::path kept = fs::path(folder) / name;
  std::error_code ec;
  fs::create_directories(folder, ec);
  // The error of create_directories is not looked at; this test covers a folder that could not be
  // made as well as one that is read-only.
  if (::access(folder.c_str(), W_OK) != 0) return make(path);
  // Tests that run side by side and want the same film wait for the one that makes it.
  const std::string lock_path = (fs::path(folder) / ("." + name + ".lock")).string();
  // O_CLOEXEC keeps the ffmpeg child from holding the descriptor, and with it the lock, beyond
  // this function. If the open fails, the work goes on without a lock.
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock >= 0) (void)::flock(lock, LOCK_EX);
  // Closing the descriptor releases the lock on every return path, so it is held through the
  // making and the copying.
  struct Unlock {
    int fd;
    ~Unlock() {
      if (fd >= 0) ::close(fd);
    }
  } unlock{lock};
  // Looked up only once the lock is held: a process that waited finds the film the previous holder
  // put in place.
  if (!fs::exists(kept, ec)) {
    // Made under a name of its own (the extension last, as ffmpeg picks the container by it),
    // then put in place whole.
    static std::atomic<int> seq{0};
    // The process id separates processes and the counter separates calls within one. The part lies
    // in the same folder as the kept film, so the rename stays on one file system and no reader
    // sees half a film.
    const fs::path part = fs::path(folder) / ("." + std::to_string(::getpid()) + "-" +
                                              std::to_string(seq++) + "-" + name);
    if (auto st = make(part.string()); !st) {
      fs::remove(part, ec);
      return st;
    }
    fs::rename(part, kept, ec);
    if (ec) {
      fs::remove(part, ec);
      return make(path);
    }
  }
  fs::copy_file(kept, path, fs::copy_options::overwrite_existing, ec);
  if (ec) return base::Error("copy " + kept.string() + " to " + path + ": " + ec.message());
  return base::Ok();
}

// Whether every input of the command line is a lavfi source (the format given since the input
// before it is lavfi's).
bool ReadsNoFile(const std::vector<std::string>& args) {
  // "-f" applies to the next input only, so the format is cleared after each "-i": in "-f lavfi -i
  // sine -i a.mkv" the second input has no format and the answer is false.
  std::string format;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-f") format = args[i + 1];
    if (args[i] == "-i") {
      if (format != "lavfi") return false;
      format.clear();
    }
  }
  return true;
}

}  // namespace

const std::string& KeptFolder() {
#ifdef KAVRIN_KEPT_FILMS
  static const std::string kFolder = KAVRIN_KEPT_FILMS;
#else
  // An empty folder makes Keep run ffmpeg for every film.
  static const std::string kFolder;
#endif
  return kFolder;
}

std::string RecipeText(const Film& f, const std::string& extension) {
  Fields r;
  r.Put("ext", extension);
  r.Put("container", f.container);
  r.Put("video", f.video);
  r.Put("picture", f.picture);
  r.Put("size", f.size);
  r.Put("rate", f.rate);
  r.Put("seconds", std::to_string(f.seconds));
  r.List("video_args", f.video_args);
  // The counts of audio and subtitle tracks mark where each group ends, as both use the names
  // "language" and "title".
  r.Put("audio", std::to_string(f.audio.size()));
  for (const auto& a : f.audio) {
    r.Put("tone", a.tone);
    r.Put("codec", a.codec);
    r.Put("channels", std::to_string(a.channels));
    r.Put("language", a.language);
    r.Put("title", a.title);
    r.Put("default", a.is_default ? "1" : "0");
    r.Put("forced", a.forced ? "1" : "0");
  }
  r.Put("audio_offset_s", std::to_string(f.audio_offset_s));
  r.Put("subtitles", std::to_string(f.subtitles.size()));
  for (const auto& s : f.subtitles) {
    r.Put("language", s.language);
    r.Put("title", s.title);
    r.Put("default", s.is_default ? "1" : "0");
    r.Put("forced", s.forced ? "1" : "0");
    r.Put("text", s.text);
  }
  r.List("chapters", f.chapters);
  r.Put("rotate", std::to_string(f.rotate));
  r.Put("faststart", f.faststart ? "1" : "0");
  r.List("codec_args", f.codec_args);
  return r.out;
}

std::string RecipeText(const std::vector<std::string>& args, const std::string& extension) {
  Fields r;
  r.Put("ext", extension);
  // The field name "ffmpeg" stands where a film's recipe has "container", so the two kinds of text
  // never coincide.
  r.List("ffmpeg", args);
  return r.out;
}

const std::string& FFmpegVersion() {
  // ffmpeg is asked once per process; a failure is remembered too, as the empty string.
  static const std::string kVersion = [] {
    auto out = base::Run(base::Context::Background(), {.program = "ffmpeg", .args = {"-version"}});
    if (!out || !out->status.Success()) return std::string();
    return out->out.substr(0, out->out.find('\n'));
  }();
  return kVersion;
}

std::string KeptName(const Film& film, const std::string& extension) {
  // The extension stays outside the hash as well, so the kept file's name ends as the output's
  // does. Another ffmpeg version gives another name, and older films are simply not matched.
  return base::Sha256Hex(FFmpegVersion() + "\n" + RecipeText(film, extension)) + extension;
}

std::string KeptName(const std::vector<std::string>& args, const std::string& extension) {
  return base::Sha256Hex(FFmpegVersion() + "\n" + RecipeText(args, extension)) + extension;
}

base::Status MakeKept(const base::Context& ctx, const std::string& folder, const Film& film,
                      const std::string& path) {
  const std::string extension = fs::path(path).extension().string();
  // Keep chooses the target: a part file in the folder, or path itself. It calls the function
  // before it returns, so capturing by reference holds.
  return Keep(folder, KeptName(film, extension), path,
              [&](const std::string& to) { return Make(ctx, film, to); });
}

base::Status MakeKept(const base::Context& ctx, const Film& film, const std::string& path) {
  return MakeKept(ctx, KeptFolder(), film, path);
}

base::Status RunKept(const base::Context& ctx, const std::string& folder,
                     const std::vector<std::string>& args, const std::string& path) {
  auto run = [&](const std::string& to) { return RunFFmpeg(ctx, args, to); };
  if (!ReadsNoFile(args)) return run(path);
  const std::string extension = fs::path(path).extension().string();
  // The output path is not in args, so the same command line with two paths of one extension
  // shares one kept film.
  return Keep(folder, KeptName(args, extension), path, run);
}

base::Status RunKept(const base::Context& ctx, const std::vector<std::string>& args,
                     const std::string& path) {
  return RunKept(ctx, KeptFolder(), args, path);
}

}  // namespace salverin::media::testfilms
