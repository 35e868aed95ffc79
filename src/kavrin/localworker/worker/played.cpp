/*
 * Keeps open files by session and path so that later reads of a play get the same descriptor. Find
 * and Keep refresh an entry's idle time, and they and Sweep drop entries that are no longer Live.
 * Dropping an entry gives up one shared reference; the descriptor closes with the last one, so a
 * reader that still holds the file is not cut off.
 */
#include "kavrin/localworker/worker/played.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

namespace kavrin::worker {

PlayedFiles::File::~File() {
  if (fd >= 0) ::close(fd);
}

// The newline keeps the two parts apart: without it session "a" with key "bc" and session "ab"
// with key "c" would share an entry.
std::string PlayedFiles::Key(std::string_view key, std::string_view session) {
  std::string out(session);
  out += '\n';
  out += key;
  return out;
}

std::shared_ptr<const PlayedFiles::File> PlayedFiles::Find(std::string_view key,
                                                           std::string_view session,
                                                           Clock::time_point now) {
  std::shared_ptr<const File> gone;  // closed after the lock
  std::lock_guard lock(mu_);
  auto it = held_.find(Key(key, session));
  if (it == held_.end()) return nullptr;
  if (!Live(it->second, now)) {
    gone = std::move(it->second.file);
    held_.erase(it);
    return nullptr;
  }
  // Only used moves; opened stays, so steady reading can't outlast life_.
  it->second.used = now;
  return it->second.file;
}

std::shared_ptr<const PlayedFiles::File> PlayedFiles::Keep(std::string_view key,
                                                           std::string_view session,
                                                           std::shared_ptr<const File> f,
                                                           Clock::time_point now) {
  // Declared before the lock and so destroyed after it: the files' close calls run with mu_ free.
  std::vector<std::shared_ptr<const File>> gone;
  std::lock_guard lock(mu_);
  std::string k = Key(key, session);
  // A live entry wins over f, which is then not held here; callers must go on with the returned
  // file, not the one they passed.
  if (auto it = held_.find(k); it != held_.end()) {
    if (Live(it->second, now)) {
      it->second.used = now;
      return it->second.file;
    }
    gone.push_back(std::move(it->second.file));
    held_.erase(it);
  }
  // Expired entries go first, so a live one is given up only if the map is still full.
  if (held_.size() >= most_) {
    for (auto it = held_.begin(); it != held_.end();) {
      if (Live(it->second, now)) {
        ++it;
      } else {
        gone.push_back(std::move(it->second.file));
        it = held_.erase(it);
      }
    }
  }
  // The empty test matters when most_ is 0: min_element would return end(), which must not be
  // dereferenced.
  if (!held_.empty() && held_.size() >= most_) {
    auto idlest = std::min_element(held_.begin(), held_.end(), [](const auto& a, const auto& b) {
      return a.second.used < b.second.used;
    });
    gone.push_back(std::move(idlest->second.file));
    held_.erase(idlest);
  }
  held_.emplace(std::move(k), Held{.file = f, .opened = now, .used = now});
  return f;
}

void PlayedFiles::Sweep(Clock::time_point now) {
  std::vector<std::shared_ptr<const File>> gone;
  std::lock_guard lock(mu_);
  for (auto it = held_.begin(); it != held_.end();) {
    if (Live(it->second, now)) {
      ++it;
    } else {
      gone.push_back(std::move(it->second.file));
      it = held_.erase(it);
    }
  }
}

// Expired entries count until a call drops them.
size_t PlayedFiles::Size() {
  std::lock_guard lock(mu_);
  return held_.size();
}

}  // namespace kavrin::worker
