// The stand-in HDHomeRun device as a program of its own, for tests that drive the system from
// outside (the browser tests): it prints its base address on one line, then serves until it is
// sent SIGTERM or SIGINT. A scan started on it runs for two seconds at 50 % before its channels
// are found. Test-only; never installed.
//
//   hdhomerun_standin [--ffmpeg PATH] [--tuners N] [--ac4 FILE]
//
// With --ac4, the lineup also has channel 8.1 "Eight", whose audio is AC-4: a synthetic stereo
// AC-4 broadcast (a tone; the real samples are 7.0, which the decoder refuses), written to FILE
// and looped beside the test picture.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "media/ac4/convert/testing.h"
#include "media/hdhomerun/testing.h"

namespace hdhr = salverin::media::hdhomerun;

int main(int argc, char** argv) {
  hdhr::testing::DeviceOptions o{
      .tuners = 2,
      .channels = {{.number = "5.1", .name = "Five"},
                   {.number = "7.1", .name = "Seven", .video = "MPEG2", .audio = "AAC"},
                   {.number = "9.1", .name = "Nine", .drm = 1}},
      .seconds = 600};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--ffmpeg") o.ffmpeg = argv[i + 1];
    if (std::string(argv[i]) == "--tuners") o.tuners = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--ac4") {
      o.ac4_sample = argv[i + 1];
      std::ofstream(o.ac4_sample, std::ios::binary)
          << salverin::media::ac4::convert::testing::ToneTransportStream(100);
      o.channels.push_back({.number = "8.1", .name = "Eight", .audio = "AC4"});
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto dev = hdhr::testing::Device::Start(o);
  if (!dev) {
    std::fprintf(stderr, "hdhomerun stand-in: %s\n", dev.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", (*dev)->BaseURL().c_str());
  std::fflush(stdout);

  size_t scans = 0;
  auto scan_ends = std::chrono::steady_clock::time_point::max();
  const timespec tick{0, 100'000'000};
  for (;;) {
    if (sigtimedwait(&set, nullptr, &tick) > 0) break;
    size_t now = (*dev)->ScanStarts().size();
    if (now > scans) {
      scans = now;
      (*dev)->SetScan({.scanning = true, .possible = true, .progress = 50, .found = 1});
      scan_ends = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    }
    if (std::chrono::steady_clock::now() >= scan_ends) {
      (*dev)->SetScan({.scanning = false, .possible = true, .progress = 0, .found = 3});
      scan_ends = std::chrono::steady_clock::time_point::max();
    }
  }
  (*dev)->Unplug();
  return 0;
}
