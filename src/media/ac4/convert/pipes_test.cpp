/*
 * Checks the argument lists, the PMT rewrite, the packet filter and the pipe writer without
 * starting ffmpeg. The PMT helper builds both the input and the expected packets, with the same
 * Crc32 that RewritePMT uses. The writer tests run on real pipes, one with a reader that collects
 * everything and one whose read end is already closed.
 */
#include "media/ac4/convert/pipes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace salverin::media::ac4::convert {
namespace {

std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& a : v) s += (s.empty() ? "" : " ") + a;
  return s;
}

TEST(Command, ArgumentLists) {
  // Each case compares the whole joined command line, so the order of the options is checked too.
  // In the first, two frames at 50 per second are 3600 ticks of 90 kHz, and (900000 - 3600) /
  // 90000 gives 9.96 seconds.
  struct Case {
    const char* name;
    Command cmd;
    std::string want;
  } cases[] = {
      {"tuner stream at 50 frames per second, first PTS 900000, latency 2 frames",
       {.bitrate = "192k", .layout = "stereo", .ts = true, .offset = (900000.0 - 3600) / 90000},
       "-hide_banner -loglevel error -nostdin -copyts -f mpegts -i pipe:0 -itsoffset 9.960000 "
       "-f f32le -ar 48000 -ch_layout stereo -i pipe:3 -map 0:v? -c:v copy -map 1:a -c:a eac3 "
       "-b:a 192k -f mpegts pipe:1"},
      {"raw AC-4",
       {.bitrate = "192k", .layout = "stereo"},
       "-hide_banner -loglevel error -nostdin -f f32le -ar 48000 -ch_layout stereo -i pipe:0 "
       "-map 0:a -c:a eac3 -b:a 192k -f mpegts pipe:1"},
      {"5.1 with the default rate",
       {.bitrate = DefaultBitrate(6), .layout = FFmpegLayout("5.1"), .ts = true},
       "-hide_banner -loglevel error -nostdin -copyts -f mpegts -i pipe:0 -itsoffset 0.000000 "
       "-f f32le -ar 48000 -ch_layout 5.1(side) -i pipe:3 -map 0:v? -c:v copy -map 1:a -c:a eac3 "
       "-b:a 640k -f mpegts pipe:1"},
      {"uncompressed in NUT for the live ladder, with a language, to a file",
       {.codec = "pcm_f32le",
        .format = "nut",
        .bitrate = "192k",
        .layout = "mono",
        .language = "deu",
        .output = "/tmp/x.nut"},
       "-hide_banner -loglevel error -nostdin -f f32le -ar 48000 -ch_layout mono -i pipe:0 "
       "-map 0:a -c:a pcm_f32le -metadata:s:a:0 language=deu -f nut -y /tmp/x.nut"},
  };
  for (const auto& c : cases) EXPECT_EQ(Join(c.cmd.Args()), c.want) << c.name;
  EXPECT_EQ(FFmpegLayout("5.0"), "5.0(side)");
  EXPECT_EQ(DefaultBitrate(1), "96k");
  EXPECT_EQ(DefaultBitrate(5), "448k");
}

// A PMT packet on PID 0x1000 for program 1 with the given (stream_type, PID, descriptors)
// entries.
Packet PMT(std::vector<std::tuple<int, int, std::string>> entries) {
  // Bytes 1 and 2 are placeholders for the section length, filled in once the entries are known.
  std::vector<uint8_t> sec = {0x02, 0xB0, 0x00, 0x00, 0x01, 0xC1,
                              0x00, 0x00, 0xE1, 0x00, 0xF0, 0x00};
  for (const auto& [type, pid, desc] : entries) {
    sec.push_back(static_cast<uint8_t>(type));
    // The PID is split over two bytes below three set bits: 0x101 becomes 0xE1 0x01.
    sec.push_back(static_cast<uint8_t>(0xE0 | (pid >> 8)));
    sec.push_back(static_cast<uint8_t>(pid & 0xFF));
    sec.push_back(static_cast<uint8_t>(0xF0 | (desc.size() >> 8)));
    sec.push_back(static_cast<uint8_t>(desc.size() & 0xFF));
    sec.insert(sec.end(), desc.begin(), desc.end());
  }
  size_t len = sec.size() - 3 + 4;
  sec[1] = static_cast<uint8_t>(0xB0 | (len >> 8));
  sec[2] = static_cast<uint8_t>(len & 0xFF);
  uint32_t crc = Crc32(sec);
  for (int s = 24; s >= 0; s -= 8) sec.push_back(static_cast<uint8_t>(crc >> s));
  Packet p;
  p.fill(0xFF);
  p[0] = 0x47;
  p[1] = 0x50;  // PUSI, PID 0x1000
  p[2] = 0x00;
  p[3] = 0x10;
  p[4] = 0x00;  // pointer_field
  // The section starts at byte 5, behind the pointer field, so its length sits in bytes 6 and 7 of
  // the packet.
  std::copy(sec.begin(), sec.end(), p.begin() + 5);
  return p;
}

TEST(RewritePMT, DropsTheAC4EntriesWithAValidCRC) {
  // The literals are split because a hex escape takes in every hex digit that follows, and the A
  // and C of AC-4 are such digits. The explicit lengths keep the zero byte at the end.
  const std::string ac4_desc = std::string(
                                   "\x05\x04"
                                   "AC-4",
                                   6) +
                               std::string("\x7f\x02\x15\x00", 4);
  const std::string lang = std::string(
      "\x0a\x04"
      "eng\x00",
      6);
  // The dropped entry stands in the middle and has descriptors, so the rewrite must skip by
  // descriptor length and keep the entries on both sides.
  Packet in = PMT({{0x1B, 0x100, ""}, {0x06, 0x101, ac4_desc}, {0x81, 0x102, lang}});
  auto out = RewritePMT(in, {0x101});
  ASSERT_TRUE(out.has_value());
  Packet want = PMT({{0x1B, 0x100, ""}, {0x81, 0x102, lang}});
  // Comparing whole packets covers the header, section length, CRC and stuffing at once.
  EXPECT_EQ(*out, want);
  // The CRC over a section and its CRC is zero.
  size_t len = (((*out)[6] & 0x0F) << 8) | (*out)[7];
  EXPECT_EQ(Crc32(std::span<const uint8_t>(out->data() + 5, 3 + len)), 0u);

  // Nothing to drop, or no usable section: no rewrite.
  EXPECT_FALSE(RewritePMT(want, {0x101}).has_value());
  Packet broken = in;
  // The length becomes 240, and 5 + 3 + 240 is beyond the 188 bytes of the packet.
  broken[7] = 0xF0;  // section length past the packet
  EXPECT_FALSE(RewritePMT(broken, {0x101}).has_value());
  Packet not_pmt = in;
  not_pmt[5] = 0x00;
  EXPECT_FALSE(RewritePMT(not_pmt, {0x101}).has_value());
}

TEST(Stripper, DropsAC4PacketsAndRewritesThePMT) {
  Stripper s(0x1000, {0x101});
  Packet pmt = PMT({{0x1B, 0x100, ""}, {0x06, 0x101, ""}});
  auto out = s.Strip(pmt);
  ASSERT_EQ(out.size(), 188u);
  Packet want = PMT({{0x1B, 0x100, ""}});
  EXPECT_TRUE(std::equal(out.begin(), out.end(), want.begin()));
  Packet audio{};
  audio[0] = 0x47;
  // The low five bits and the next byte give PID 0x101; 0x40 is the payload start flag.
  audio[1] = 0x41;
  audio[2] = 0x01;
  EXPECT_TRUE(s.Strip(audio).empty());
  Packet video = audio;
  video[2] = 0x00;
  // Equal pointers show that the packet is passed on in place and not copied.
  EXPECT_EQ(s.Strip(video).data(), video.data());
}

TEST(AsyncWriter, DeliversInOrderAndReportsAReaderThatWentAway) {
  {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // The writer owns the write end from here on, so the test closes only the read end.
    AsyncWriter w(fds[1]);
    std::string all;
    for (int i = 0; i < 100; i++) {
      std::string chunk(1000 + i, static_cast<char>('a' + i % 26));
      all += chunk;
      ASSERT_TRUE(w.Write(chunk));
    }
    std::string got;
    // Reading starts only after all 104950 bytes have been handed over. That is more than a Linux
    // pipe holds by default, so Write has to queue them without blocking.
    std::thread reader([&] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
    });
    // Closing the write end gives the reader its end of file; joining the reader first would hang.
    CloseAll({&w});
    reader.join();
    ::close(fds[0]);
    EXPECT_EQ(got, all);
  }
  {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    AsyncWriter w(fds[1]);
    base::Status st = base::Ok();
    // The failure shows up on the writer's thread, so early calls may still succeed. A thousand
    // chunks of 64 KiB exceed the 32 MiB limit: after 513 queued chunks Write has to wait, and the
    // error is what wakes it.
    for (int i = 0; i < 1000 && st; i++) st = w.Write(std::string(65536, 'x'));
    EXPECT_FALSE(st);
  }
}

}  // namespace
}  // namespace salverin::media::ac4::convert
