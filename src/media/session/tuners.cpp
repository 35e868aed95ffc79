#include "media/session/tuners.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "media/session/session.h"

namespace salverin::media::session {
namespace {

// The host of an address in TunerURL's form, without the brackets of an IPv6 address.
std::string HostOf(std::string_view url) {
  std::string_view h = url.substr(url.find("://") + 3);
  if (h.starts_with('[')) return std::string(h.substr(1, h.find(']') - 1));
  return std::string(h.substr(0, h.rfind(':')));
}

// A host as the rule compares it (an address in its shortest text, an IPv4 address inside IPv6
// as that IPv4 address, a name in lower case without a final dot) and whether it lies on this
// computer or the local network.
struct Judged {
  std::string key;
  bool local = false;
};

Judged Judge(std::string_view text) {
  std::string host = base::text::ToLowerASCII(base::text::TrimSpace(text));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  in_addr a4{};
  in6_addr a6{};
  bool v4 = inet_pton(AF_INET, host.c_str(), &a4) == 1;
  if (!v4 && inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      std::memcpy(&a4, a6.s6_addr + 12, sizeof a4);
      v4 = true;
    } else {
      char buf[INET6_ADDRSTRLEN] = {};
      inet_ntop(AF_INET6, &a6, buf, sizeof buf);
      // Loopback, unique local (fc00::/7) and link-local (fe80::/10).
      bool local =
          IN6_IS_ADDR_LOOPBACK(&a6) || (a6.s6_addr[0] & 0xfe) == 0xfc || IN6_IS_ADDR_LINKLOCAL(&a6);
      return {buf, local};
    }
  }
  if (v4) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a4, buf, sizeof buf);
    uint32_t v = ntohl(a4.s_addr);
    // Loopback (127/8), private (10/8, 172.16/12, 192.168/16) and link-local (169.254/16).
    bool local = (v >> 24) == 127 || (v >> 24) == 10 || (v >> 20) == 0xac1 || (v >> 16) == 0xc0a8 ||
                 (v >> 16) == 0xa9fe;
    return {buf, local};
  }
  if (host.ends_with('.')) host.pop_back();
  bool local = host == "localhost" || (host.size() > 6 && host.ends_with(".local"));
  return {host, local};
}

}  // namespace

base::Result<std::vector<std::string>> TunerHosts(std::string_view text) {
  std::vector<std::string> out;
  std::string_view rest = text;
  for (;;) {
    size_t comma = rest.find(',');
    std::string entry(base::text::TrimSpace(rest.substr(0, comma)));
    if (!entry.empty()) {
      std::string host;
      in6_addr a6{};
      if (inet_pton(AF_INET6, entry.c_str(), &a6) == 1) {
        host = entry;
      } else {
        auto u = TunerURL(entry);
        if (!u) return base::Wrap(u.error(), "TUNER_HOSTS");
        host = HostOf(*u);
      }
      std::string key = Judge(host).key;
      if (std::ranges::find(out, key) == out.end()) out.push_back(std::move(key));
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return out;
}

base::Result<std::string> AllowedTunerURL(std::string_view address,
                                          const std::vector<std::string>& allowed) {
  auto u = TunerURL(address);
  if (!u) return u;
  std::string host = HostOf(*u);
  Judged judged = Judge(host);
  if (judged.local) return u;
  if (std::ranges::any_of(allowed,
                          [&](const std::string& a) { return Judge(a).key == judged.key; })) {
    return u;
  }
  return base::Error(fmt::format("tuner host {} is not on this computer or the local network (a "
                                 "loopback, private or link-local address, or a name ending in "
                                 ".local); add it to TUNER_HOSTS to use it",
                                 host),
                     ErrTunerNotAllowed.ToError());
}

}  // namespace salverin::media::session
