// The files the file route opened for direct-play sessions: a session (the "s" value of a
// "play=1" request) reads every later range from the file it opened first, whatever is put in
// its place or wherever the file is moved meanwhile (the farm puts a converted film where the
// original was and moves the original away), until it has been idle for `idle` or held for
// `life`. At most `most` are held at once: the one idle longest goes first.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kavrin::worker {

class PlayedFiles {
 public:
  using Clock = std::chrono::steady_clock;

  // An open file of a session; closed once no session holds it and no reply reads it.
  struct File {
    File(int fd, std::string path, const struct stat& st) : fd(fd), path(std::move(path)), st(st) {}
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    int fd;
    std::string path;
    struct stat st;
  };

  explicit PlayedFiles(std::chrono::seconds idle = std::chrono::minutes(30),
                       std::chrono::seconds life = std::chrono::hours(6), size_t most = 64)
      : idle_(idle), life_(life), most_(most) {}

  // The file the session opened at key (the file route's path), or null.
  std::shared_ptr<const File> Find(std::string_view key, std::string_view session,
                                   Clock::time_point now = Clock::now());
  // Holds f for the session unless it holds a file at key already; the one it holds now.
  std::shared_ptr<const File> Keep(std::string_view key, std::string_view session,
                                   std::shared_ptr<const File> f,
                                   Clock::time_point now = Clock::now());
  // Lets go of the files idle or held too long.
  void Sweep(Clock::time_point now = Clock::now());
  size_t Size();

 private:
  struct Held {
    std::shared_ptr<const File> file;
    Clock::time_point opened, used;
  };
  bool Live(const Held& h, Clock::time_point now) const {
    return now - h.used < idle_ && now - h.opened < life_;
  }
  static std::string Key(std::string_view key, std::string_view session);

  std::chrono::seconds idle_, life_;
  size_t most_;
  std::mutex mu_;
  std::map<std::string, Held, std::less<>> held_;
};

}  // namespace kavrin::worker
