/*
 * Builds ffmpeg argument lists, takes AC-4 streams out of 188-byte transport packets and feeds
 * pipes from background threads. Stripper::Strip drops packets by PID and hands the PMT to
 * RewritePMT, which rebuilds the section and seals it with Crc32. AsyncWriter::Write and the Loop
 * thread share the queue, its byte count, the closed flag and the error under one mutex and one
 * condition variable. Finish has to come before Wait, or the thread has no reason to end.
 */
#include "media/ac4/convert/pipes.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace salverin::media::ac4::convert {

namespace {

// Entry i is the register after byte i has gone through eight shift steps: for i = 1 the set bit
// reaches the top after seven shifts, and the eighth gives 0x04C11DB7.
const std::array<uint32_t, 256>& CrcTable() {
  static const std::array<uint32_t, 256> kTable = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i << 24;
      for (int k = 0; k < 8; k++) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
      t[i] = c;
    }
    return t;
  }();
  return kTable;
}

}  // namespace

std::vector<std::string> Command::Args() const {
  std::vector<std::string> a = {"-hide_banner", "-loglevel", log_level, "-nostdin"};
  if (ts) {
    // ffmpeg applies -itsoffset to the input that follows it, so it stands after pipe:0 and shifts
    // the PCM input alone.
    a.insert(a.end(), {"-copyts", "-f", "mpegts", "-i", "pipe:0", "-itsoffset",
                       fmt::format("{:.6f}", offset)});
  }
  a.insert(a.end(),
           {"-f", "f32le", "-ar", "48000", "-ch_layout", layout, "-i", ts ? "pipe:3" : "pipe:0"});
  // The question mark makes the mapping optional, so a stream without video does not fail.
  if (ts) a.insert(a.end(), {"-map", "0:v?", "-c:v", "copy"});
  a.insert(a.end(), {"-map", ts ? "1:a" : "0:a", "-c:a", codec});
  if (!bitrate.empty() && !codec.starts_with("pcm_")) a.insert(a.end(), {"-b:a", bitrate});
  if (!language.empty()) a.insert(a.end(), {"-metadata:s:a:0", "language=" + language});
  a.insert(a.end(), {"-f", format});
  if (!output.empty()) {
    a.insert(a.end(), {"-y", output});
  } else {
    a.push_back("pipe:1");
  }
  return a;
}

std::string FFmpegLayout(std::string_view layout) {
  if (layout == "mono") return "mono";
  if (layout == "stereo") return "stereo";
  // ffmpeg's plain 5.0 and 5.1 place the surrounds at the back; the side variants match Ls and Rs.
  if (layout == "5.0") return "5.0(side)";
  if (layout == "5.1") return "5.1(side)";
  return std::string(layout);
}

std::string DefaultBitrate(size_t channels) {
  switch (channels) {
    case 1:
      return "96k";
    case 2:
      return "192k";
    case 5:
      return "448k";
    default:
      return "640k";
  }
}

uint32_t Crc32(std::span<const uint8_t> data) {
  const auto& t = CrcTable();
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : data) c = (c << 8) ^ t[((c >> 24) ^ b) & 0xFF];
  return c;
}

std::optional<Packet> RewritePMT(std::span<const uint8_t> pkt, const std::set<int>& drop) {
  if (pkt.size() != 188 || pkt[0] != 0x47) return std::nullopt;
  if (!(pkt[3] & 0x10)) return std::nullopt;
  size_t at = 4;
  // The adaptation field's length byte does not count itself, hence the extra 1.
  if (pkt[3] & 0x20) at += 1 + pkt[4];
  if (at >= 188) return std::nullopt;
  at += 1 + pkt[at];  // pointer_field
  if (at + 12 > 188) return std::nullopt;
  const size_t start = at;
  if (pkt[start] != 2) return std::nullopt;
  const size_t section_len = ((pkt[start + 1] & 0x0F) << 8) | pkt[start + 2];
  // The length counts from behind its own field: nine more header bytes and four of CRC make 13
  // the smallest usable value.
  if (section_len <= 12 || start + 3 + section_len > 188) return std::nullopt;
  const size_t end = start + 3 + section_len;  // CRC included
  const size_t crc_at = end - 4;
  const size_t prog_info = ((pkt[start + 10] & 0x0F) << 8) | pkt[start + 11];
  size_t loop = start + 12 + prog_info;
  if (loop > crc_at) return std::nullopt;

  std::vector<uint8_t> sec(pkt.begin() + static_cast<long>(start),
                           pkt.begin() + static_cast<long>(loop));
  bool dropped = false;
  while (loop + 5 <= crc_at) {
    const int pid = ((pkt[loop + 1] & 0x1F) << 8) | pkt[loop + 2];
    const size_t es_len = ((pkt[loop + 3] & 0x0F) << 8) | pkt[loop + 4];
    const size_t next = loop + 5 + es_len;
    // An entry that runs into the CRC means a damaged section, so the packet is left unchanged.
    if (next > crc_at) return std::nullopt;
    if (drop.contains(pid)) {
      dropped = true;
    } else {
      sec.insert(sec.end(), pkt.begin() + static_cast<long>(loop),
                 pkt.begin() + static_cast<long>(next));
    }
    loop = next;
  }
  if (!dropped) return std::nullopt;
  // The length leaves out the first three bytes and counts the CRC still to come. Dropping one of
  // two entries without descriptors takes sec from 22 to 17 bytes and the length from 23 to 18.
  const size_t new_len = sec.size() - 3 + 4;
  sec[1] = static_cast<uint8_t>((sec[1] & 0xF0) | ((new_len >> 8) & 0x0F));
  sec[2] = static_cast<uint8_t>(new_len & 0xFF);
  const uint32_t crc = Crc32(sec);
  for (int s = 24; s >= 0; s -= 8) sec.push_back(static_cast<uint8_t>(crc >> s));
  Packet out;
  // The section only shrinks, so it fits where the old one stood, and 0xFF stuffing fills the
  // rest.
  out.fill(0xFF);
  std::copy(pkt.begin(), pkt.begin() + static_cast<long>(start), out.begin());
  std::copy(sec.begin(), sec.end(), out.begin() + static_cast<long>(start));
  return out;
}

std::span<const uint8_t> Stripper::Strip(std::span<const uint8_t> pkt) {
  if (pkt.size() != 188) return pkt;
  const int pid = ((pkt[1] & 0x1F) << 8) | pkt[2];
  if (ac4_pids_.contains(pid)) return {};
  // Only a packet with the payload start flag can hold the beginning of the PMT section.
  if (pid == pmt_pid_ && (pkt[1] & 0x40)) {
    if (auto p = RewritePMT(pkt, ac4_pids_)) {
      out_ = *p;
      return out_;
    }
  }
  return pkt;
}

// thread_ is the last member declared, so everything Loop uses is initialised before the thread
// starts.
AsyncWriter::AsyncWriter(int fd) : fd_(fd), thread_([this] { Loop(); }) {}

AsyncWriter::~AsyncWriter() {
  Finish();
  Wait();
}

base::Status AsyncWriter::Write(std::span<const char> data) {
  std::unique_lock lock(mu_);
  // The limit is checked before the chunk is added, so the queue may pass kMaxQueued by one chunk.
  // An error also ends the wait, as nothing would drain the queue any more.
  cv_.wait(lock, [&] { return queued_ <= kMaxQueued || err_.has_value(); });
  if (err_) return *err_;
  if (closed_) return base::Error("write on a closed pipe");
  q_.emplace_back(data.begin(), data.end());
  queued_ += data.size();
  cv_.notify_all();
  return base::Ok();
}

void AsyncWriter::Finish() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void AsyncWriter::Wait() {
  // The check lets Wait run again in the destructor after CloseAll has already joined the thread.
  if (thread_.joinable()) thread_.join();
}

void AsyncWriter::Loop() {
  // ffmpeg going away early must not take this process down with SIGPIPE: block it on this
  // thread and swallow the pending one afterwards.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  bool broken = false;
  for (;;) {
    std::string chunk;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !q_.empty() || closed_; });
      // Leaving only on an empty queue is what gets the remaining chunks written after Finish.
      if (q_.empty()) break;
      chunk = std::move(q_.front());
      q_.pop_front();
    }
    size_t off = 0;
    int err = 0;
    while (off < chunk.size()) {
      // The write runs without the lock, so Write can go on queueing while the pipe is full.
      ssize_t n = ::write(fd_, chunk.data() + off, chunk.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        broken = err == EPIPE;
        break;
      }
      off += static_cast<size_t>(n);
    }
    std::lock_guard lock(mu_);
    // A chunk counts as queued until it has been written, not just until it is taken from the
    // queue.
    queued_ -= chunk.size();
    if (err != 0) {
      err_ = base::Errorf("write: {}", std::strerror(err));
      q_.clear();
      queued_ = 0;
      cv_.notify_all();
      break;
    }
    cv_.notify_all();
  }
  ::close(fd_);
  fd_ = -1;
  if (broken) {
    struct timespec zero = {0, 0};
    // The zero timeout makes this a poll: it takes a pending SIGPIPE and returns at once when
    // there is none.
    while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
    }
  }
}

void CloseAll(std::initializer_list<AsyncWriter*> writers) {
  // All writers are closed before the first wait: a reader that needs the end of one pipe before
  // it drains another would otherwise block the join.
  for (AsyncWriter* w : writers) {
    if (w) w->Finish();
  }
  for (AsyncWriter* w : writers) {
    if (w) w->Wait();
  }
}

}  // namespace salverin::media::ac4::convert
