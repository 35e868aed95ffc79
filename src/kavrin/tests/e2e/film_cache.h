// The films the tests make, kept in a folder the tests of a build share: most tests start from
// the same few recipes (the library every server of the fixture starts with, a series' parts),
// and a film made once is copied for every later test instead of being encoded again.
//
// A test sees what it saw before: its own copy of the file, written when it asks for it. Within
// one test program's process a recipe is served from the folder once only; asked for again (two
// films of one recipe in a single test), it is made afresh, as two Matroska files from one recipe
// differ in their bytes (the muxer's random segment identity) and a test may rely on that.
#pragma once
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include "base/context.h"
#include "base/crypto.h"
#include "base/process.h"
#include "media/testfilms/testfilms.h"

namespace kavrin::e2e::films {

namespace testfilms = salverin::media::testfilms;

// Every field of the recipe, and the output's extension (which names the container when the
// recipe gives its own codec arguments), each field with its name and its length so that no two
// recipes read alike. A field added to the recipe belongs here too.
inline std::string RecipeText(const testfilms::Film& f, const std::string& extension) {
  std::string out;
  auto put = [&out](std::string_view name, const std::string& value) {
    out += name;
    out += '=';
    out += std::to_string(value.size());
    out += ':';
    out += value;
    out += ';';
  };
  auto list = [&](std::string_view name, const std::vector<std::string>& values) {
    put(name, std::to_string(values.size()));
    for (const auto& v : values) put(name, v);
  };
  put("ext", extension);
  put("container", f.container);
  put("video", f.video);
  put("picture", f.picture);
  put("size", f.size);
  put("rate", f.rate);
  put("seconds", std::to_string(f.seconds));
  list("video_args", f.video_args);
  put("audio", std::to_string(f.audio.size()));
  for (const auto& a : f.audio) {
    put("tone", a.tone);
    put("codec", a.codec);
    put("channels", std::to_string(a.channels));
    put("language", a.language);
    put("title", a.title);
    put("default", a.is_default ? "1" : "0");
    put("forced", a.forced ? "1" : "0");
  }
  put("audio_offset_s", std::to_string(f.audio_offset_s));
  put("subtitles", std::to_string(f.subtitles.size()));
  for (const auto& s : f.subtitles) {
    put("language", s.language);
    put("title", s.title);
    put("default", s.is_default ? "1" : "0");
    put("forced", s.forced ? "1" : "0");
    put("text", s.text);
  }
  list("chapters", f.chapters);
  put("rotate", std::to_string(f.rotate));
  put("faststart", f.faststart ? "1" : "0");
  list("codec_args", f.codec_args);
  return out;
}

// The first line of `ffmpeg -version`: a film made by another ffmpeg is made again.
inline const std::string& FFmpegVersion() {
  static const std::string kVersion = [] {
    auto out = base::Run(base::Context::Background(), {.program = "ffmpeg", .args = {"-version"}});
    if (!out || !out->status.Success()) return std::string();
    return out->out.substr(0, out->out.find('\n'));
  }();
  return kVersion;
}

// The name of the recipe's film in the folder.
inline std::string CachedName(const testfilms::Film& film, const std::string& extension) {
  return base::Sha256Hex(FFmpegVersion() + "\n" + RecipeText(film, extension)) + extension;
}

// Writes the film the recipe describes to path: a copy of the one in `folder` when this process
// has not taken that one yet, else (and when there is no folder it may write in) made by ffmpeg.
inline base::Status Make(const base::Context& ctx, const std::string& folder,
                         const testfilms::Film& film, const std::string& path) {
  namespace fs = std::filesystem;
  if (folder.empty() || FFmpegVersion().empty()) return testfilms::Make(ctx, film, path);
  const std::string extension = fs::path(path).extension().string();
  const std::string name = CachedName(film, extension);
  static std::mutex mu;
  static std::set<std::string> taken;
  {
    std::lock_guard lock(mu);
    if (!taken.insert(name).second) return testfilms::Make(ctx, film, path);
  }
  const fs::path kept = fs::path(folder) / name;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (::access(folder.c_str(), W_OK) != 0) return testfilms::Make(ctx, film, path);
  // Tests that run side by side and want the same film wait for the one that makes it.
  const std::string lock_path = (fs::path(folder) / ("." + name + ".lock")).string();
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock >= 0) (void)::flock(lock, LOCK_EX);
  struct Unlock {
    int fd;
    ~Unlock() {
      if (fd >= 0) ::close(fd);
    }
  } unlock{lock};
  if (!fs::exists(kept, ec)) {
    // Made under a name of its own, then put in place whole.
    static std::atomic<int> seq{0};
    const fs::path part = fs::path(folder) / ("." + std::to_string(::getpid()) + "-" +
                                              std::to_string(seq++) + "-" + name);
    if (auto st = testfilms::Make(ctx, film, part.string()); !st) {
      fs::remove(part, ec);
      return st;
    }
    fs::rename(part, kept, ec);
    if (ec) {
      fs::remove(part, ec);
      return testfilms::Make(ctx, film, path);
    }
  }
  fs::copy_file(kept, path, fs::copy_options::overwrite_existing, ec);
  if (ec) return base::Error("copy " + kept.string() + " to " + path + ": " + ec.message());
  return base::Ok();
}

}  // namespace kavrin::e2e::films
