// For tests: a stand-in HDHomeRun device on loopback. It answers the discovery, lineup, scan
// status, tuner status and scan start requests, and streams each channel as an MPEG-TS that
// ffmpeg makes while the test runs (H.264 or MPEG-2 video, AC-3 or AAC audio); a channel whose
// audio is "AC4" carries the AC-4 sample's frames looped beside the video, marked in the PMT as
// a broadcaster marks AC-4 (a registration descriptor "AC-4"). Include only from tests.
//
//   auto dev = testing::Device::Start({.channels = {{.number = "5.1", .name = "Five"}}});
//   lineup = hdhomerun::Discover(ctx, {(*dev)->BaseURL()});
//   (*dev)->Unplug();  // every stream ends and the device answers nothing more
//
// Each stream holds one of the device's tuners while it runs; a tune with every tuner held (or
// occupied by Occupy) is refused with 503 and "X-HDHomeRun-Error: 805 All Tuners In Use".
#pragma once

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/http/http.h"
#include "base/net/net.h"
#include "base/process.h"
#include "media/hdhomerun/hdhomerun.h"

namespace salverin::media::hdhomerun::testing {

// A channel of the stand-in's lineup.
struct FakeChannel {
  std::string number;
  std::string name;
  // The lineup's codecs. The stream's video is MPEG-2 for "MPEG2", else H.264; its audio AAC
  // for "AAC", the looped AC-4 sample for "AC4", none for "", else AC-3. An empty video makes
  // the channel audio only in the lineup.
  std::string video = "H264";
  std::string audio = "AC3";
  int hd = 1;
  int drm = 0;
  // What the tuner streaming the channel reports.
  int strength = 91;
  int quality = 95;
  int symbol = 100;
  // Set: a tune of the channel is refused with 503 and this "X-HDHomeRun-Error".
  std::string refuse;
  // A tuner streaming the channel never reports it in the status document.
  bool hidden = false;
  // How the channel's stream goes wrong, after `fault_after` seconds of a good stream: "drop"
  // ends it (the connection closes), "stall" sends nothing more while keeping the connection
  // open, "garbage" sends bytes that are no transport stream from the start. Empty: none.
  std::string fault;
  int fault_after = 0;
  // When set, the fault of each tune of the channel in turn ("" for a good stream), in place of
  // `fault`, starting again from the first after the last.
  std::vector<std::string> faults;
};

struct DeviceOptions {
  std::string id = "1053C0DE";
  std::string name = "Stand-in tuner";
  std::string model = "HDTC-2US";
  int tuners = 2;
  std::vector<FakeChannel> channels;
  // The discovery document names the lineup's address; false leaves "LineupURL" out.
  bool lineup_url = true;
  std::string ffmpeg = "ffmpeg";
  // The AC-4 transport stream that "AC4" channels loop.
  std::string ac4_sample;
  // How long a stream runs before it ends by itself.
  int seconds = 120;
  // The 320x180 test picture's frame rate.
  int fps = 25;
  // How long a tuner stays held after its stream ended, as a real device notices a closed
  // connection only after a while.
  std::chrono::milliseconds free_after{0};
  // The address the device listens on (any of this machine's, e.g. a private one in a network
  // namespace of the test's).
  std::string host = "127.0.0.1";
};

class Device {
 public:
  static uint32_t Crc32(const uint8_t* d, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
      c ^= static_cast<uint32_t>(d[i]) << 24;
      for (int k = 0; k < 8; k++) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    }
    return c;
  }

  // Gives the private-data entry of ffmpeg's PMT (PID 0x1000) the registration descriptor
  // "AC-4", in place, as the device does for its AC-4 channels (also for benchmarks that make
  // such a stream themselves).
  static void MarkAC4(char* raw) {
    auto* p = reinterpret_cast<uint8_t*>(raw);
    const int pid = ((p[1] & 0x1F) << 8) | p[2];
    if (p[0] != 0x47 || pid != 0x1000 || !(p[1] & 0x40) || (p[3] & 0x30) != 0x10) return;
    const size_t start = 5 + p[4];
    if (start + 12 > 188 || p[start] != 2) return;
    const size_t len = ((p[start + 1] & 0x0F) << 8) | p[start + 2];
    if (start + 3 + len + 6 > 188) return;
    const size_t crc_at = start + 3 + len - 4;
    size_t at = start + 12 + (((p[start + 10] & 0x0F) << 8) | p[start + 11]);
    std::vector<uint8_t> sec(p + start, p + at);
    bool marked = false;
    while (at + 5 <= crc_at) {
      const size_t es = ((p[at + 3] & 0x0F) << 8) | p[at + 4];
      std::vector<uint8_t> entry(p + at, p + at + 5 + es);
      if (p[at] == 0x06 && !marked) {
        const uint8_t reg[6] = {0x05, 0x04, 'A', 'C', '-', '4'};
        entry.insert(entry.end(), reg, reg + 6);
        entry[3] = static_cast<uint8_t>(0xF0 | ((es + 6) >> 8));
        entry[4] = static_cast<uint8_t>((es + 6) & 0xFF);
        marked = true;
      }
      sec.insert(sec.end(), entry.begin(), entry.end());
      at += 5 + es;
    }
    if (!marked) return;
    const size_t new_len = sec.size() - 3 + 4;
    sec[1] = static_cast<uint8_t>((sec[1] & 0xF0) | (new_len >> 8));
    sec[2] = static_cast<uint8_t>(new_len & 0xFF);
    const uint32_t crc = Crc32(sec.data(), sec.size());
    for (int s = 24; s >= 0; s -= 8) sec.push_back(static_cast<uint8_t>(crc >> s));
    std::fill(p + start, p + 188, 0xFF);
    std::copy(sec.begin(), sec.end(), p + start);
  }

  static base::Result<std::unique_ptr<Device>> Start(DeviceOptions o) {
    auto l = base::net::Listen(o.host + ":0");
    if (!l) return l.error();
    std::unique_ptr<Device> d(new Device(std::move(o)));
    d->base_ = "http://" + (*l)->Addr();
    d->server_ = std::make_unique<base::http::Server>(
        [dev = d.get()](base::http::ResponseWriter& w, base::http::Request& r) {
          dev->Serve(w, r);
        });
    d->serving_ =
        std::thread([srv = d->server_.get(), lis = std::move(*l)] { (void)srv->Serve(*lis); });
    return d;
  }

  ~Device() { Unplug(); }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // "http://<host>:<port>".
  const std::string& BaseURL() const { return base_; }
  std::string StreamURL(std::string_view number) const {
    return base_ + "/auto/v" + std::string(number);
  }

  // The scan status the device reports from now on.
  void SetScan(ScanStatus s) {
    std::lock_guard l(mu_);
    scan_ = std::move(s);
  }
  // The sources of the scan starts received, in order.
  std::vector<std::string> ScanStarts() {
    std::lock_guard l(mu_);
    return scan_starts_;
  }
  // How many requests for the path ("/discover.json", "/auto/v5.1") arrived.
  int Requests(const std::string& path) {
    std::lock_guard l(mu_);
    auto it = requests_.find(path);
    return it == requests_.end() ? 0 : it->second;
  }
  // How many tuners are streaming now.
  int Streaming() {
    std::lock_guard l(mu_);
    int n = 0;
    for (const auto& t : tuners_) n += t.streaming ? 1 : 0;
    return n;
  }
  // Shows tuner i as tuned to the guide number by someone else ("" frees it again).
  void Occupy(int i, std::string number) {
    std::lock_guard l(mu_);
    tuners_.at(static_cast<size_t>(i)).occupied = std::move(number);
  }
  // Ends every stream and stops answering, as a device taken off the network does.
  void Unplug() {
    stop_();
    if (server_) server_->Close();
    if (serving_.joinable()) serving_.join();
    server_.reset();
  }

 private:
  struct TunerState {
    bool streaming = false;
    std::string channel;   // the guide number streamed
    std::string occupied;  // held by someone else
  };

  explicit Device(DeviceOptions o) : o_(std::move(o)) {
    tuners_.resize(static_cast<size_t>(std::max(o_.tuners, 0)));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    stop_ = cancel;
  }

  static void Answer(base::http::ResponseWriter& w, const nlohmann::json& j) {
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(j.dump());
  }

  const FakeChannel* Find(std::string_view number) const {
    for (const auto& c : o_.channels) {
      if (c.number == number) return &c;
    }
    return nullptr;
  }

  void Serve(base::http::ResponseWriter& w, base::http::Request& r) {
    const std::string& path = r.url.path;
    {
      std::lock_guard l(mu_);
      requests_[path]++;
    }
    if (path == "/discover.json") {
      nlohmann::json j{{"FriendlyName", o_.name},
                       {"ModelNumber", o_.model},
                       {"DeviceID", o_.id},
                       {"TunerCount", o_.tuners}};
      if (o_.lineup_url) j["LineupURL"] = base_ + "/lineup.json";
      return Answer(w, j);
    }
    if (path == "/lineup.json") {
      nlohmann::json j = nlohmann::json::array();
      for (const auto& c : o_.channels) {
        nlohmann::json e{
            {"GuideNumber", c.number}, {"GuideName", c.name}, {"URL", StreamURL(c.number)}};
        if (!c.video.empty()) e["VideoCodec"] = c.video;
        if (!c.audio.empty()) e["AudioCodec"] = c.audio;
        if (c.hd != 0) e["HD"] = c.hd;
        if (c.drm != 0) e["DRM"] = c.drm;
        j.push_back(e);
      }
      return Answer(w, j);
    }
    if (path == "/lineup_status.json") {
      std::lock_guard l(mu_);
      nlohmann::json j{{"ScanInProgress", scan_.scanning ? 1 : 0},
                       {"ScanPossible", scan_.possible ? 1 : 0},
                       {"Progress", scan_.progress},
                       {"Found", scan_.found}};
      if (!scan_.source.empty()) j["Source"] = scan_.source;
      return Answer(w, j);
    }
    if (path == "/status.json") {
      std::lock_guard l(mu_);
      nlohmann::json j = nlohmann::json::array();
      for (size_t i = 0; i < tuners_.size(); i++) {
        nlohmann::json e{{"Resource", "tuner" + std::to_string(i)}};
        const auto& t = tuners_[i];
        const FakeChannel* c = t.streaming ? Find(t.channel) : nullptr;
        if (c != nullptr && !c->hidden) {
          e["VctNumber"] = c->number;
          e["SignalStrengthPercent"] = c->strength;
          e["SignalQualityPercent"] = c->quality;
          e["SymbolQualityPercent"] = c->symbol;
        } else if (!t.occupied.empty()) {
          e["VctNumber"] = t.occupied;
          e["SignalStrengthPercent"] = 80;
          e["SignalQualityPercent"] = 80;
          e["SymbolQualityPercent"] = 80;
        }
        j.push_back(e);
      }
      return Answer(w, j);
    }
    if (path == "/lineup.post" && r.method == "POST") {
      auto q = r.url.Query();
      std::lock_guard l(mu_);
      if (q.Get("scan") == "start") {
        scan_starts_.push_back(q.Get("source"));
        scan_.scanning = true;
      }
      w.WriteHeader(200);
      return;
    }
    if (path.starts_with("/auto/v")) return Stream(w, r, path.substr(7));
    w.WriteHeader(404);
  }

  void Refuse(base::http::ResponseWriter& w, std::string_view why) {
    w.Headers().Set("X-HDHomeRun-Error", why);
    w.WriteHeader(503);
  }

  void Stream(base::http::ResponseWriter& w, base::http::Request& r, const std::string& number) {
    const FakeChannel* c = Find(number);
    if (c == nullptr) {
      w.Headers().Set("X-HDHomeRun-Error", "801 Unknown Channel");
      w.WriteHeader(404);
      return;
    }
    if (!c->refuse.empty()) return Refuse(w, c->refuse);
    size_t tuner = 0;
    {
      std::lock_guard l(mu_);
      for (; tuner < tuners_.size(); tuner++) {
        if (!tuners_[tuner].streaming && tuners_[tuner].occupied.empty()) break;
      }
      if (tuner == tuners_.size()) return Refuse(w, "805 All Tuners In Use");
      tuners_[tuner].streaming = true;
      tuners_[tuner].channel = number;
    }
    FakeChannel tuned = *c;
    if (!c->faults.empty()) {
      std::lock_guard l(mu_);
      tuned.fault = c->faults[static_cast<size_t>(tunes_[number]++) % c->faults.size()];
    }
    c = &tuned;
    w.Headers().Set("Content-Type", "video/mpeg");
    w.WriteHeader(200);
    (void)w.Flush();
    auto [ctx, cancel] = base::WithCancel(ctx_);
    auto gone = r.Ctx().OnCancel([cancel] { cancel(); });
    if (c->fault == "garbage") {
      Garbage(w, ctx);
    } else if (c->fault == "stall" && c->fault_after == 0) {
      (void)ctx.Sleep(std::chrono::seconds(o_.seconds));
    } else if (c->audio == "AC4" && c->video.empty()) {
      LoopSample(w, ctx);
    } else {
      RunFFmpeg(w, ctx, *c);
    }
    cancel();
    if (o_.free_after.count() > 0) std::this_thread::sleep_for(o_.free_after);
    std::lock_guard l(mu_);
    tuners_[tuner].streaming = false;
    tuners_[tuner].channel.clear();
  }

  void RunFFmpeg(base::http::ResponseWriter& w, const base::Context& ctx, const FakeChannel& c) {
    std::string fps = std::to_string(o_.fps);
    base::Command cmd{.program = o_.ffmpeg,
                      .args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f",
                               "lavfi", "-i", "testsrc2=size=320x180:rate=" + fps}};
    const bool ac4 = c.audio == "AC4";
    if (ac4) {
      // The sample's AC-4 frames, looped with their time stamps carried on, copied as the data
      // stream ffmpeg takes them for.
      cmd.args.insert(cmd.args.end(), {"-stream_loop", "-1", "-i", o_.ac4_sample, "-map", "0:v",
                                       "-map", "1:d", "-c:d", "copy"});
    } else if (!c.audio.empty()) {
      cmd.args.insert(cmd.args.end(),
                      {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"});
    }
    cmd.args.insert(cmd.args.end(), {"-t", std::to_string(o_.seconds)});
    if (c.video == "MPEG2") {
      cmd.args.insert(cmd.args.end(), {"-c:v", "mpeg2video", "-b:v", "800k"});
    } else {
      cmd.args.insert(cmd.args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-tune",
                                       "zerolatency", "-pix_fmt", "yuv420p"});
    }
    cmd.args.insert(cmd.args.end(), {"-g", fps});
    if (!c.audio.empty() && !ac4) {
      cmd.args.insert(cmd.args.end(), {"-c:a", c.audio == "AAC" ? "aac" : "ac3", "-b:a", "96k"});
    }
    cmd.args.insert(cmd.args.end(), {"-f", "mpegts", "-muxdelay", "0", "pipe:1"});
    auto p = base::Process::Start(ctx, std::move(cmd));
    if (!p) return;
    std::vector<char> buf(64 << 10);
    std::string pending;
    const auto fault_at = base::Now() + std::chrono::seconds(c.fault_after);
    for (;;) {
      auto n = (*p)->Read(buf.data(), buf.size());
      if (!n || *n == 0 || ctx.Done()) break;
      if (!c.fault.empty() && base::Now() >= fault_at) {
        if (c.fault == "stall") (void)ctx.Sleep(std::chrono::seconds(o_.seconds));
        break;
      }
      std::string_view out(buf.data(), *n);
      if (ac4) {
        pending.append(buf.data(), *n);
        size_t whole = pending.size() - pending.size() % 188;
        for (size_t at = 0; at < whole; at += 188) MarkAC4(pending.data() + at);
        if (!w.Write(std::string_view(pending.data(), whole)) || !w.Flush()) break;
        pending.erase(0, whole);
        continue;
      }
      if (!w.Write(out) || !w.Flush()) break;
    }
    (*p)->Kill();
    (void)(*p)->Wait();
  }

  // Bytes that are no transport stream (no sync byte where one belongs), about 2 Mbit/s.
  void Garbage(base::http::ResponseWriter& w, const base::Context& ctx) {
    std::string chunk(25 << 10, '\0');
    uint32_t x = 2463534242u;
    auto end = base::Now() + std::chrono::seconds(o_.seconds);
    while (!ctx.Done() && base::Now() < end) {
      for (char& b : chunk) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<char>(x == 0x47 ? 0 : x & 0xFF);
      }
      for (size_t at = 0; at < chunk.size(); at += 188) {
        if (chunk[at] == 0x47) chunk[at] = 0;
      }
      if (!w.Write(chunk) || !w.Flush()) return;
      if (!ctx.Sleep(std::chrono::milliseconds(100))) return;
    }
  }

  // An audio-only AC-4 channel: the sample's bytes again and again, at about the pace of its
  // 0.72 s of audio.
  void LoopSample(base::http::ResponseWriter& w, const base::Context& ctx) {
    std::ifstream in(o_.ac4_sample, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string sample = ss.str();
    if (sample.empty()) return;
    auto end = base::Now() + std::chrono::seconds(o_.seconds);
    while (!ctx.Done() && base::Now() < end) {
      if (!w.Write(sample) || !w.Flush()) return;
      if (!ctx.Sleep(std::chrono::milliseconds(720))) return;
    }
  }

  DeviceOptions o_;
  std::string base_;
  std::unique_ptr<base::http::Server> server_;
  std::thread serving_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc stop_;
  std::mutex mu_;
  std::vector<TunerState> tuners_;
  ScanStatus scan_;
  std::vector<std::string> scan_starts_;
  std::map<std::string, int> requests_;
  std::map<std::string, int> tunes_;  // by guide number, for FakeChannel::faults
};

}  // namespace salverin::media::hdhomerun::testing
