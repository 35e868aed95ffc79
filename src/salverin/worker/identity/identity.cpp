/*
 * Finds a stable ID for this computer and keeps the first answer. The free Wait passes each call
 * to one process-wide Resolver, which, under its lock, repeats Lookup until a source gives an ID,
 * the time runs out or the context is cancelled, and then settles for the fallback. Reading the
 * system is kept apart from turning the raw text or bytes into an ID, and Resolver reaches the
 * system through the functions in Sources, so others can be put in their place.
 */
#include "salverin/worker/identity/identity.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/if_packet.h>
#endif

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/random.h"
#include "base/text.h"

namespace salverin::worker::identity {

namespace {

// The salt that makes the machine ID this program's own: another program that derives an ID
// from the same machine ID gets a different one.
constexpr std::string_view kMachineIDSalt = "salverin-worker-id/1";

// Accepts lower case only and also passes an empty text, so HardwareID lowers its text first and
// checks the length itself.
bool IsHex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string Hostname() {
  std::array<char, 256> buf{};
  // One byte less than the zeroed buffer is offered, so the text ends in a zero even if a long
  // name is cut.
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return "";
  return std::string(buf.data());
}

uint16_t RandomNumber() {
  auto b = base::RandomBytes(2);
  if (!b || b->size() != 2) return 0;
  // High byte first: 0x12 and 0xab give 0x12ab. The casts to unsigned keep a byte above 0x7f from
  // being sign-extended.
  return static_cast<uint16_t>((static_cast<uint8_t>((*b)[0]) << 8) |
                               static_cast<uint8_t>((*b)[1]));
}

base::Result<std::vector<Interface>> SystemInterfaces() {
  std::vector<Interface> out;
#ifdef __linux__
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Errorf("list interfaces: {}", std::strerror(errno));
  for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface has one entry per address, and ifa_addr may be null. Only the AF_PACKET entries
    // carry the hardware address, so the others are skipped.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(a->ifa_addr);
    Interface i;
    // Name and address are copied because the list that holds them is freed below.
    i.name = a->ifa_name;
    i.up = (a->ifa_flags & IFF_UP) != 0;
    i.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    // Limits the reported length to the size of the sll_addr array, so the copy cannot read past
    // it.
    size_t n = std::min<size_t>(ll->sll_halen, sizeof(ll->sll_addr));
    i.hardware_addr.assign(reinterpret_cast<const char*>(ll->sll_addr), n);
    out.push_back(std::move(i));
  }
  ::freeifaddrs(list);
#endif
  return out;
}

std::string PlatformID() {
#if defined(__APPLE__)
  // The time limit keeps a hanging ioreg from blocking the callers that wait on the resolver's
  // lock.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  auto out = base::Run(
      ctx, base::Command{.program = "ioreg", .args = {"-rd1", "-c", "IOPlatformExpertDevice"}});
  cancel();
  if (!out || !out->status.Success()) return "";
  return HardwareID(out->out);
#elif defined(__linux__)
  auto id = base::fs::ReadFile("/etc/machine-id");
  // An unreadable file counts as no platform ID, which sends Lookup on to the interfaces.
  if (!id) return "";
  return MachineID(*id);
#else
  return "";
#endif
}

}  // namespace

Sources SystemSources() {
  return Sources{.platform = PlatformID,
                 .interfaces = SystemInterfaces,
                 .hostname = Hostname,
                 .random = RandomNumber};
}

// Example: a line with "IOPlatformUUID" = "1234ABCD-56EF-7890-..." loses its quotes and hyphens,
// is lowered and cut to "1234abcd56ef".
std::string HardwareID(std::string_view ioreg_output) {
  std::string_view line;
  bool found = false;
  while (!ioreg_output.empty()) {
    size_t nl = ioreg_output.find('\n');
    std::string_view l = ioreg_output.substr(0, nl);
    // A last line without a newline is still examined; the rest then becomes empty and ends the
    // loop.
    ioreg_output = nl == std::string_view::npos ? std::string_view{} : ioreg_output.substr(nl + 1);
    if (l.find("\"IOPlatformUUID\"") != std::string_view::npos) {
      line = l;
      found = true;
      break;
    }
  }
  if (!found) return "";
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return "";
  std::string_view v = base::text::TrimSpace(line.substr(eq + 1));
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  std::string id;
  for (char c : v) {
    if (c != '-') id += c;
  }
  id = base::text::ToLowerASCII(id);
  // The whole value is checked, not just the 12 digits kept, so a stray character anywhere rejects
  // it.
  if (id.size() < 12 || !IsHex(id)) return "";
  return id.substr(0, 12);
}

std::string MachineID(std::string_view machine_id) {
  // Trimmed before hashing, because the file's trailing newline would otherwise change the ID.
  std::string_view id = base::text::TrimSpace(machine_id);
  if (id.empty()) return "";
  return base::HexEncode(base::HmacSha256(kMachineIDSalt, id)).substr(0, 12);
}

std::string InterfaceID(const std::vector<Interface>& interfaces) {
  for (const auto& i : interfaces) {
    if (!i.up || i.loopback || i.hardware_addr.empty()) continue;
    if (i.name.starts_with("veth") || i.name.starts_with("br-") || i.name.starts_with("docker") ||
        i.name.starts_with("virbr")) {
      continue;
    }
    std::string hex = base::text::ToLowerASCII(base::HexEncode(i.hardware_addr));
    // Matches six-byte addresses, which give 12 hex digits, the same length as the platform forms.
    if (hex == "000000000000" || hex == "020000000000") continue;
    return hex;
  }
  return "";
}

std::string FallbackID(std::string_view host, uint16_t n) {
  if (host.empty()) host = "worker";
  // The number is padded to four digits: host "nas" and 42 give "nas-002a".
  return fmt::format("{}-{:04x}", host, n);
}

std::string Resolver::Lookup() const {
  if (sources_.platform) {
    if (std::string id = sources_.platform(); !id.empty()) return id;
  }
  if (sources_.interfaces) {
    // A failed listing and a list without a usable interface both end as "", which WaitForID takes
    // as a reason to try again.
    if (auto list = sources_.interfaces(); list) return InterfaceID(*list);
  }
  return "";
}

std::string Resolver::FallbackID() const {
  // The qualifier is needed: inside the class the plain name finds this member, not the free
  // function.
  return identity::FallbackID(sources_.hostname ? sources_.hostname() : "",
                              sources_.random ? sources_.random() : RandomNumber());
}

std::string Resolver::WaitForID(const base::Context& ctx, base::Duration max_wait) const {
  // The sources are asked before the deadline is checked, so even a max_wait of zero gets one
  // attempt. With 2.5 s and a retry of 1 s the attempts fall at about 0, 1, 2 and 3 s.
  base::Time deadline = base::Clock::now() + max_wait;
  for (;;) {
    if (std::string id = Lookup(); !id.empty()) return id;
    if (base::Clock::now() >= deadline) return FallbackID();
    if (!ctx.Sleep(sources_.retry)) return FallbackID();
  }
}

std::string Resolver::Wait(const base::Context& ctx, base::Duration max_wait) {
  // Held during the whole wait, so callers that arrive meanwhile block here whatever their own
  // context and max_wait say. A fallback is kept like any other answer, which keeps its random
  // number the same for later callers.
  std::lock_guard lock(mu_);
  if (id_.empty()) id_ = WaitForID(ctx, max_wait);
  return id_;
}

std::string Wait(const base::Context& ctx, base::Duration max_wait) {
  // Initialising a local static is thread-safe, so concurrent first calls share one Resolver. It
  // is not deleted, so it stays usable while the process shuts down.
  static Resolver* resolver = new Resolver(SystemSources());
  return resolver->Wait(ctx, max_wait);
}

}  // namespace salverin::worker::identity
