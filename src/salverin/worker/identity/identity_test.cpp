/*
 * Pins down how a worker gets its identity: from a hardware listing, a machine ID, a network
 * address, or a host name with a number behind it when those give nothing. The plain functions are
 * checked on fixed input, where an empty result means that no ID could be had. Resolver is driven
 * through Sources callbacks with short retry times, to show that Wait polls, settles on one answer
 * and gives way to cancellation. The last test uses the host's real sources.
 */
#include "salverin/worker/identity/identity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace salverin::worker::identity {
namespace {

// A listing as "ioreg -rd1 -c IOPlatformExpertDevice" prints it (shortened).
constexpr std::string_view kIoreg =
    R"(+-o J314sAP  <class IOPlatformExpertDevice, id 0x100000214, registered>
    {
      "IOPolledInterface" = "AppleARMWatchdogTimerHibernateHandler is not serializable"
      "IOPlatformSerialNumber" = "C02XL0GYJGH5"
      "IOPlatformUUID" = "8E1A2B3C-4D5E-6F70-8192-A3B4C5D6E7F8"
      "IOPlatformUUID" = "00000000-0000-0000-0000-000000000000"
    }
)";

TEST(IdentityTest, HardwareID) {
  struct Case {
    std::string name;
    std::string listing;
    std::string want;
  };
  // The ID is the first twelve hex digits, hyphens dropped and letters lowered:
  // "8E1A2B3C-4D5E-..." gives "8e1a2b3c4d5e". "8E1A-2B3C-4D5" has eleven digits and gives nothing,
  // as does a G in twelfth place. The listing's second, all-zero UUID must not replace the first.
  const Case cases[] = {
      {"upper case with hyphens", std::string(kIoreg), "8e1a2b3c4d5e"},
      {"no uuid line", "    \"IOPlatformSerialNumber\" = \"C02\"\n", ""},
      {"no equals sign", "    \"IOPlatformUUID\" \"8E1A2B3C-4D5E\"\n", ""},
      {"short after hyphens", "  \"IOPlatformUUID\" = \"8E1A-2B3C-4D5\"\n", ""},
      {"not hexadecimal", "  \"IOPlatformUUID\" = \"8E1A2B3C-4D5G-6F70\"\n", ""},
      {"bare key is not the quoted key", "  IOPlatformUUID = \"8E1A2B3C4D5E6F\"\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HardwareID(c.listing), c.want) << c.name;
}

TEST(IdentityTest, MachineIDIsSaltedAndStable) {
  std::string a = MachineID("4c4c4544004b4a10804cb4c04f4e5631\n");
  EXPECT_EQ(a.size(), 12u);
  EXPECT_EQ(a, MachineID("4c4c4544004b4a10804cb4c04f4e5631"));
  // The machine ID itself never shows through.
  EXPECT_NE(a, "4c4c4544004b");
  // The two inputs differ in their last digit alone, so the ID must depend on more than the
  // leading characters.
  EXPECT_NE(a, MachineID("4c4c4544004b4a10804cb4c04f4e5632"));
  // Blank input must give no ID, since one derived from it would be the same on every host with a
  // blank file.
  EXPECT_EQ(MachineID(" \n"), "");
}

Interface If(std::string name, std::string mac, bool up = true, bool loopback = false) {
  return Interface{std::move(name), up, loopback, std::move(mac)};
}

TEST(IdentityTest, InterfaceChoice) {
  // The lengths are given because an address may hold zero bytes; without them the second string
  // would end after two bytes.
  const std::string real("\x3c\x7c\x3f\x12\xab\xcd", 6);
  const std::string other("\x52\x54\x00\x01\x02\x03", 6);
  struct Case {
    std::string name;
    std::vector<Interface> ifaces;
    std::string want;
  };
  // A bridge named br0 is accepted while br-5f3e is passed over. Addresses are written out in
  // full, so eight bytes give sixteen digits.
  const Case cases[] = {
      {"virtual and placeholder interfaces are passed over",
       {If("lo", std::string(6, '\0'), true, true), If("docker0", other), If("veth12ab", other),
        If("br-5f3e", other), If("virbr0", other), If("eth9", std::string("\x02\0\0\0\0\0", 6)),
        If("wlan0", std::string(6, '\0')), If("br0", real), If("eth0", other)},
       "3c7c3f12abcd"},
      {"down interfaces are passed over",
       {If("eth0", other, false), If("eth1", real)},
       "3c7c3f12abcd"},
      {"no hardware address", {If("tun0", ""), If("eth1", real)}, "3c7c3f12abcd"},
      {"eight-byte address",
       {If("ib0", std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8))},
       "0102030405060708"},
      {"nothing usable", {If("lo", "", true, true), If("docker0", other)}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(InterfaceID(c.ifaces), c.want) << c.name;
}

TEST(IdentityTest, FallbackForm) {
  EXPECT_EQ(FallbackID("studio", 0x1a), "studio-001a");
  EXPECT_EQ(FallbackID("studio", 0xffff), "studio-ffff");
  EXPECT_EQ(FallbackID("", 7), "worker-0007");
}

TEST(IdentityTest, FallbackAfterTheWaitIsKept) {
  std::atomic<int> lookups{0};
  // With a lookup every 100 ms, a 300 ms wait has room for the three lookups expected below. No
  // random source is set, so only the form of the number can be checked.
  Sources s{.platform =
                [&] {
                  lookups++;
                  return std::string();
                },
            .interfaces = [] { return base::Result<std::vector<Interface>>(base::Errorf("no")); },
            .hostname = [] { return std::string("studio"); },
            .retry = std::chrono::milliseconds(100)};
  Resolver r(s);
  std::string id = r.Wait(base::Context::Background(), std::chrono::milliseconds(300));
  ASSERT_EQ(id.size(), std::string("studio-0000").size()) << id;
  EXPECT_TRUE(id.starts_with("studio-")) << id;
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 7), std::string::npos) << id;
  EXPECT_GE(lookups.load(), 3);
  int before = lookups.load();
  // The fallback is settled by the first Wait: a second one returns it without asking the platform
  // again, however long its limit.
  EXPECT_EQ(r.Wait(base::Context::Background(), std::chrono::seconds(120)), id);
  EXPECT_EQ(lookups.load(), before);
}

TEST(IdentityTest, SourceThatAppearsLaterIsUsed) {
  std::atomic<int> calls{0};
  Sources s{.platform = [&] { return ++calls >= 3 ? std::string("8e1a2b3c4d5e") : ""; },
            .retry = std::chrono::milliseconds(10)};
  Resolver r(s);
  EXPECT_EQ(r.Wait(base::Context::Background(), std::chrono::seconds(120)), "8e1a2b3c4d5e");
}

TEST(IdentityTest, CancellationGivesTheFallbackAtOnce) {
  // A fixed number makes the fallback exact, and the empty host name turns its first part into
  // "worker".
  Sources s{.hostname = [] { return std::string(); }, .random = [] { return uint16_t{0xbeef}; }};
  Resolver r(s);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread t([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  // Without the cancellation this would wait two minutes.
  EXPECT_EQ(r.Wait(ctx, std::chrono::seconds(120)), "worker-beef");
  // The thread uses locals of this test, and destroying a thread that is still joinable ends the
  // program.
  t.join();
}

TEST(IdentityTest, SystemSourcesGiveAnID) {
  std::string id = Wait(base::Context::Background(), std::chrono::seconds(3));
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(Wait(base::Context::Background(), std::chrono::seconds(3)), id);
}

}  // namespace
}  // namespace salverin::worker::identity
