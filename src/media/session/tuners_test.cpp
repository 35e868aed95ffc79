#include "media/session/tuners.h"

#include <gtest/gtest.h>

namespace salverin::media::session {
namespace {

std::string Refusal(std::string_view host) {
  return "tuner host " + std::string(host) +
         " is not on this computer or the local network (a loopback, private or link-local "
         "address, or a name ending in .local); add it to TUNER_HOSTS to use it";
}

TEST(AllowedTunerURLTest, Rule) {
  struct Case {
    std::string address;
    std::vector<std::string> allowed;
    std::string want;  // the address taken, or the error
  } cases[] = {
      // On this computer.
      {"127.0.0.1:5004", {}, "http://127.0.0.1:5004"},
      {"127.8.9.10", {}, "http://127.8.9.10"},
      {"[::1]:5004", {}, "http://[::1]:5004"},
      {"LocalHost", {}, "http://localhost"},
      // On the local network, in the form TunerURL gives.
      {"10.0.0.5", {}, "http://10.0.0.5"},
      {"172.16.0.1", {}, "http://172.16.0.1"},
      {"172.31.255.254", {}, "http://172.31.255.254"},
      {"http://u@192.168.1.9:80/lineup.json", {}, "http://192.168.1.9"},
      {"169.254.3.4", {}, "http://169.254.3.4"},
      {"[fe80::1]", {}, "http://[fe80::1]"},
      {"[FD12:3456::7]", {}, "http://[fd12:3456::7]"},
      {"[::ffff:192.168.1.9]", {}, "http://[::ffff:192.168.1.9]"},
      {"HDHR-1053C0DE.local", {}, "http://hdhr-1053c0de.local"},
      {"hdhr.local.", {}, "http://hdhr.local."},
      // Elsewhere, or not an address of a machine at all.
      {"8.8.8.8", {}, Refusal("8.8.8.8")},
      {"172.32.0.1", {}, Refusal("172.32.0.1")},
      {"172.15.255.255", {}, Refusal("172.15.255.255")},
      {"100.64.0.1", {}, Refusal("100.64.0.1")},
      {"0.0.0.0", {}, Refusal("0.0.0.0")},
      {"224.0.0.251", {}, Refusal("224.0.0.251")},
      {"[2001:db8::1]", {}, Refusal("2001:db8::1")},
      {"[::ffff:8.8.8.8]", {}, Refusal("::ffff:8.8.8.8")},
      {"[::]", {}, Refusal("::")},
      // A name is judged by its text, never by what it resolves to.
      {"tuner.example.com", {}, Refusal("tuner.example.com")},
      {"hdhomerun", {}, Refusal("hdhomerun")},
      {"local", {}, Refusal("local")},
      {"hdhr.local.example.com", {}, Refusal("hdhr.local.example.com")},
      {"localhost.example.com", {}, Refusal("localhost.example.com")},
      // Allowed by name, without case, whatever the port.
      {"Tuner.Example.com:5004", {"tuner.EXAMPLE.com"}, "http://tuner.example.com:5004"},
      {"tuner.example.com", {"tuner.example.com."}, "http://tuner.example.com"},
      {"tuner.example.com", {"other.example.com"}, Refusal("tuner.example.com")},
      {"sub.tuner.example.com", {"tuner.example.com"}, Refusal("sub.tuner.example.com")},
      // Allowed by address, compared by value.
      {"203.0.113.7", {"203.0.113.7"}, "http://203.0.113.7"},
      {"203.0.113.7", {"203.0.113.70"}, Refusal("203.0.113.7")},
      {"[2001:DB8:0:0::1]:81", {"2001:db8::1"}, "http://[2001:db8:0:0::1]:81"},
      {"[2001:db8::1]", {"[2001:0db8::0001]"}, "http://[2001:db8::1]"},
      {"[::ffff:203.0.113.7]", {"203.0.113.7"}, "http://[::ffff:203.0.113.7]"},
      {"203.0.113.7", {"::ffff:203.0.113.7"}, "http://203.0.113.7"},
      // An address that is no tuner address is refused as such, allowed or not.
      {"ftp://10.0.0.5", {}, R"(tuner address "ftp://10.0.0.5" is not a host or http URL)"},
      {" ", {" "}, "empty tuner address"},
  };
  for (const auto& c : cases) {
    auto got = AllowedTunerURL(c.address, c.allowed);
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.address;
    if (!got && c.want.starts_with("tuner host ")) {
      EXPECT_TRUE(base::Is(got.error(), ErrTunerNotAllowed)) << c.address;
    }
  }
}

TEST(TunerHostsTest, Entries) {
  struct Case {
    std::string text, want;  // want: the hosts joined by " ", or the error
  } cases[] = {
      {"", ""},
      {" , ,", ""},
      {" Tuner.Example.com,, 203.0.113.7 ", "tuner.example.com 203.0.113.7"},
      {"2001:DB8::1,[2001:db8::2],http://[2001:db8::3]:5004/x",
       "2001:db8::1 2001:db8::2 2001:db8::3"},
      {"http://u@tuner.example.com:5004/lineup.json,tuner.example.com", "tuner.example.com"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"a b", R"(TUNER_HOSTS: tuner address "a b" is not a host or http URL)"},
      {"ok.example.com,rtsp://x",
       R"(TUNER_HOSTS: tuner address "rtsp://x" is not a host or http URL)"},
  };
  for (const auto& c : cases) {
    auto got = TunerHosts(c.text);
    std::string text;
    if (got) {
      for (const auto& h : *got) text += (text.empty() ? "" : " ") + h;
    } else {
      text = got.error().Message();
    }
    EXPECT_EQ(text, c.want) << c.text;
  }
  // What TunerHosts reads is what the rule allows.
  auto hosts = TunerHosts("Tuner.Example.com, 2001:db8::1");
  ASSERT_TRUE(hosts);
  EXPECT_TRUE(AllowedTunerURL("http://tuner.example.com:5004", *hosts));
  EXPECT_TRUE(AllowedTunerURL("[2001:db8:0::1]", *hosts));
  EXPECT_FALSE(AllowedTunerURL("[2001:db8::2]", *hosts));
}

}  // namespace
}  // namespace salverin::media::session
