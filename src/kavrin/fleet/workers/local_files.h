// Direct play from the media worker on this computer without relaying its bytes: the worker
// opens and checks a file as its file route does and hands the open file to the server over a
// local socket (the descriptor itself, with the file's size, time and type); the server then
// sends the player the bytes straight from that file. The worker still decides what may be
// read; a worker on another computer has no such socket and keeps the relay.
//
// The socket is a Unix sequenced-packet socket in the server's data folder. The worker connects
// and introduces itself with its name and the worker token; the server takes only a peer of its
// own user that knows the token. Then, one message each (words separated by one space, the last
// field the rest of the message, whatever its bytes):
//   server → worker  open <id> <play: 0|1> <path>      open path (as the file route's path)
//   worker → server  file <id> <size> <mtime ns> <content type>  with the descriptor attached,
//                    or refused <id> <400|404> <message>  where it refuses
//   server → worker  {"sent": p, "bytes": b, "us": t, "play": true}  what replies of it sent
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/time.h"

namespace kavrin::workers {

// The socket of a data folder.
std::string LocalFilesSocket(std::string_view data_dir);

// An open file a worker handed over, read at any offset; closed with it.
class LocalFile : public base::http::ContentSource {
 public:
  LocalFile(int fd, int64_t size, base::Time mod_time, std::string content_type)
      : fd_(fd), size_(size), mod_time_(mod_time), content_type_(std::move(content_type)) {}
  ~LocalFile() override;
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;

  int64_t Size() const override { return size_; }
  base::Result<size_t> ReadAt(std::span<char> buf, int64_t off) override;
  int Fd() const override { return fd_; }
  base::Time ModTime() const { return mod_time_; }
  // The content type the worker's file route would send.
  const std::string& ContentType() const { return content_type_; }

 private:
  int fd_;
  int64_t size_;
  base::Time mod_time_;
  std::string content_type_;
};

// The worker refused to open the file: the status its file route answers (400, 404) and its
// message, as the payload of the error.
struct Refusal {
  int status = 404;
};
// The refusal's status, or 0 for any other failure (no worker here, the socket failed).
int RefusalStatus(const base::Error& err);

// A question put to a worker over its connection: whether it opens a file for direct play.
// The asker waits for the answer a moment on its thread, reading the connection itself while no
// other thread does, or waits parked (Fd) so that a worker slow to answer holds no thread (its
// answer is then read by another asker or the connection's own reader). Given up unanswered
// (destroyed first), the answer is dropped when it comes, and the ask still counts as
// unanswered.
class LocalAsk {
 public:
  struct State;
  explicit LocalAsk(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~LocalAsk();
  LocalAsk(const LocalAsk&) = delete;
  LocalAsk& operator=(const LocalAsk&) = delete;

  // Waits up to d for the answer: true once it came or the connection was lost.
  bool Wait(base::Duration d);
  // A descriptor that turns readable once the answer came or the connection was lost (owned by
  // the ask); -1 where none can be made.
  int Fd();
  // The answer, once Wait said true or Fd turned readable: the file, an error with the worker's
  // Refusal, or any other failure (no answer yet, the connection lost).
  base::Result<std::shared_ptr<LocalFile>> Take();

 private:
  std::shared_ptr<State> s_;
};

// The server's end: takes the connections of the workers on this computer.
class LocalFiles {
 public:
  // Listens at path (a stale socket there is replaced) for workers that present token.
  static base::Result<std::unique_ptr<LocalFiles>> Listen(std::string path, std::string token);
  // Closes every connection; the asks waiting on one are answered as lost.
  ~LocalFiles();
  LocalFiles(const LocalFiles&) = delete;
  LocalFiles& operator=(const LocalFiles&) = delete;

  // Whether the worker of that name is connected here.
  bool Has(std::string_view worker) const;
  // Asks the worker to open path (the file route's path) for direct play, without waiting for
  // the answer. Fails at once where the worker cannot be asked here now: not connected, its
  // socket takes no more, or it has answered nothing for a while although an ask waits (a
  // stalled worker is not asked again until it answers).
  base::Result<std::unique_ptr<LocalAsk>> Ask(std::string_view worker, std::string_view path,
                                              bool play);
  // Ask, waiting up to wait for the answer: a refusal carries its Refusal; any other failure
  // means the worker cannot be asked here now or did not answer in time.
  base::Result<std::shared_ptr<LocalFile>> Open(std::string_view worker, std::string_view path,
                                                bool play,
                                                base::Duration wait = std::chrono::seconds(5));
  // Tells the worker what a reply of the file sent, for its direct-play meter: what replies of a
  // file sent is summed and told once a second at most.
  void Sent(std::string_view worker, std::string_view path, int64_t bytes, base::Duration took,
            bool play);

  struct Impl;

 private:
  explicit LocalFiles(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The worker's end. What open gives for a path: the opened descriptor (handed over, then closed
// here), its size, time and content type; or an error with a Refusal.
struct Handed {
  int fd = -1;
  int64_t size = 0;
  base::Time mod_time{};
  std::string content_type;
};
struct LocalFilesOptions {
  std::string socket;  // the server's socket
  std::string token;   // the worker token
  std::string name;    // the worker's name
  std::function<base::Result<Handed>(std::string_view path, bool play)> open;
  // What a reply of the file sent (may be null).
  std::function<void(std::string_view path, int64_t bytes, base::Duration took, bool play)> sent;
  base::Duration retry = std::chrono::seconds(1);
  // The ranges of one play come close together: a file open gave is handed over again for keep
  // without opening and checking it once more, while it is what it was (still linked, of the
  // same size and time) and scope (what open's checks depend on besides the file: the folders
  // it may read) gives the same; closed once keep has passed. Zero keeps none.
  base::Duration keep = std::chrono::seconds(2);
  std::function<std::string()> scope;  // may be null
};
// Keeps a connection to the server's socket and answers its requests until ctx ends,
// connecting again (after retry) whenever it is lost or cannot be made.
void ServeLocalFiles(const base::Context& ctx, const LocalFilesOptions& opts);

}  // namespace kavrin::workers
