// Worker nodes: enrolment at the root of the port, and the administrator's join keys and node
// list under the group.
#include "kavrin/fleet/join/join.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/log.h"
#include "base/net/net.h"
#include "base/tasks.h"
#include "base/text.h"
#include "kavrin/api/handler/gate.h"
#include "kavrin/api/handler/join_routes.h"
#include "kavrin/api/handler/node_proxy.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/data/devices/cookies.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/data/store/errors.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNotJoined =
    "this computer isn't joined to this server; join it again from Workers → Add a computer";
constexpr std::string_view kTLSOnly = "this address only answers over TLS";
// Appended directly to the message of a key error, hence the leading full stop.
constexpr std::string_view kMakeNewKey = ". Make a new key in Workers → Add a computer.";
constexpr std::string_view kJoinedAlready =
    "a computer with this network hardware address has joined already; join it with its current "
    "certificate, or remove it in Workers first";
// The join body carries a key, a certificate request and three short names.
constexpr int64_t kJoinBodyLimit = 64 << 10;
// The least time between two stored sightings of a node. It has to stay well below kOnlineWithin:
// a node that calls all the time may have a stored sighting a little over 30 s old and must still
// count as online.
constexpr auto kSightingEvery = 30s;
constexpr auto kOnlineWithin = 120s;
constexpr auto kFarmSeenWithin = 30s;
// The node list waits this long for the farm and is then served without the farm's details.
constexpr auto kFarmListTimeout = 3s;
// Bounds the background call that admits a new worker to the farm; no client waits for it.
constexpr auto kAdmitTimeout = 10min;
// Counted in bytes, not characters; see CutBytes.
constexpr size_t kNameLimit = 64;

// The program builds handed out, and the one this program is.
constexpr std::array<std::string_view, 4> kPlatforms = {"linux/amd64", "linux/arm64",
                                                        "darwin/amd64", "darwin/arm64"};
#if defined(__APPLE__)
constexpr std::string_view kOwnOS = "darwin";
#else
// A build for a system other than macOS counts as linux, and below one for a processor other than
// arm64 counts as amd64. HandleJoinBinary compares these with the requested pair to decide whether
// it can hand out its own file.
constexpr std::string_view kOwnOS = "linux";
#endif
#if defined(__aarch64__)
constexpr std::string_view kOwnArch = "arm64";
#else
constexpr std::string_view kOwnArch = "amd64";
#endif

// The farm's hardware kinds as people read them.
const std::map<std::string, std::string, std::less<>>& HardwareLabels() {
  // Capabilities missing from this table are left out of the node list's "hardware".
  static const std::map<std::string, std::string, std::less<>> kLabels = {
      {"nvenc", "NVIDIA"},
      {"vaapi", "VAAPI"},
      {"qsv", "Intel Quick Sync"},
      {"videotoolbox", "VideoToolbox"},
      {"amf", "AMD"}};
  return kLabels;
}

// Carries the node found by RequireNode in the request context. Handlers fetch it by this type, so
// they need no second lookup.
struct NodeValue {
  store::Node node;
};

// The host of "host:port" or "[v6]:port" (the whole text when it has no port), brackets removed.
std::string HostOnly(std::string_view hostport) {
  // "[::1]:8080" gives "::1": the closing bracket is at index 4, so three characters are taken
  // from index 1.
  if (hostport.starts_with('[')) {
    size_t close = hostport.find(']');
    if (close != std::string_view::npos) return std::string(hostport.substr(1, close - 1));
  }
  size_t colon = hostport.rfind(':');
  if (colon != std::string_view::npos && hostport.find(':') == colon) {
    return std::string(hostport.substr(0, colon));
  }
  return std::string(hostport);
}

// Tells whether a host name means the computer itself. The digits and three dots are required so
// that a name such as "127.example.com" is not taken for a loopback address.
bool Loopback(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

// 12 lower-case hex digits, or empty when the address is not one.
std::string NormalMAC(std::string_view raw) {
  // Case and separators are dropped, so "AA-BB-CC-00-11-22" and "aa:bb:cc:00:11:22" both become
  // "aabbcc001122" and mean the same computer.
  std::string out;
  for (char c : base::text::TrimSpace(raw)) {
    if (c == ':' || c == '-') continue;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (out.size() != 12 || out.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return "";
  }
  return out;
}

// The first n bytes, cut back to a whole UTF-8 character.
std::string CutBytes(std::string_view s, size_t n) {
  // "aé" is the bytes 61 C3 A9. Cut at 2, the byte at index 2 is a continuation byte, so the cut
  // moves back to 1 and gives "a". Half a character would make the stored name and the JSON
  // replies invalid UTF-8.
  if (s.size() <= n) return std::string(s);
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

// A parsed version: the three core numbers, and the dot-separated pre-release identifiers, which
// are empty for a release. Build metadata is not kept, so it plays no part in Compare.
struct SemVer {
  uint64_t v[3] = {0, 0, 0};
  std::vector<std::string> pre;
};

// Strict parse of "vX.Y.Z" with optional pre-release and build parts; anything else gives nullopt,
// which OlderThan treats differently for the server and for a worker.
std::optional<SemVer> ParseSemVer(std::string_view s) {
  if (!s.starts_with('v')) return std::nullopt;
  s.remove_prefix(1);
  // Build metadata goes first, because it may contain a dash: "v1.0.0+a-b" is a release, not a
  // pre-release.
  if (size_t plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  SemVer out;
  std::string_view core = s, pre;
  // Splits at the first dash, so later ones stay in the identifiers: "1.2.3-rc-1.2" has the core
  // "1.2.3" and the identifiers "rc-1" and "2".
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    pre = s.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
  }
  for (int i = 0; i < 3; ++i) {
    size_t dot = core.find('.');
    std::string_view part = core.substr(0, dot);
    if (part.empty() || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    // Overflow and signs fail in from_chars, and trailing text such as "3x" fails because the
    // parse stops before the end of the part.
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), out.v[i]);
    if (ec != std::errc() || p != part.data() + part.size()) return std::nullopt;
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    core = dot == std::string_view::npos ? "" : core.substr(dot + 1);
  }
  while (!pre.empty()) {
    size_t dot = pre.find('.');
    std::string_view id = pre.substr(0, dot);
    if (id.empty()) return std::nullopt;
    out.pre.emplace_back(id);
    pre = dot == std::string_view::npos ? "" : pre.substr(dot + 1);
    // A trailing dot leaves nothing to parse and would end the loop as if all were well, so "rc."
    // is refused here.
    if (dot != std::string_view::npos && pre.empty()) return std::nullopt;
  }
  return out;
}

bool Numeric(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// Negative when a sorts before b.
int Compare(const SemVer& a, const SemVer& b) {
  for (int i = 0; i < 3; ++i) {
    if (a.v[i] != b.v[i]) return a.v[i] < b.v[i] ? -1 : 1;
  }
  // With equal numbers a release sorts after its pre-releases: 1.2.0-rc.1 comes before 1.2.0.
  if (a.pre.empty() || b.pre.empty())
    return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    if (x == y) continue;
    bool nx = Numeric(x), ny = Numeric(y);
    if (nx && ny) {
      // Numbers are compared by length and then as text, so they can't overflow: "9" sorts before
      // "10" because it is shorter.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      return x < y ? -1 : 1;
    }
    // A numeric identifier sorts before one with letters, so "1" comes before "beta".
    if (nx != ny) return nx ? -1 : 1;
    return x < y ? -1 : 1;
  }
  // All shared identifiers are equal, so the shorter list comes first: 1.0.0-rc before 1.0.0-rc.1.
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

// Empty when the link can't be read, as on a system without /proc; HandleJoinBinary turns that
// into an error.
std::string OwnExecutable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? "" : p.string();
}

// HandleJoin signs a certificate for a computer and stores its serial with the node. From then on
// the node is known by that serial alone: NodeFrom looks it up for the node routes and for the
// gate's node check, and notes when the node was last seen. Replacing the serial by a new join, or
// deleting the node, therefore ends what the old certificate could do. Handlers may run at the
// same time, so the sightings have a mutex and the farm client and proxy are each made once.
class JoinModule final : public Module {
 public:
  JoinModule(JoinDeps deps, Gate& gate) : deps_(std::move(deps)), gate_(gate) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    life_ = std::move(ctx);
    stop_ = std::move(cancel);
    // A joined node's media worker dials the tunnel with its certificate, not the worker token.
    gate_.SetNodeCheck([this](const Request& r) {
      auto node = NodeFrom(r);
      // A failed lookup counts as no node, so a store error refuses the connection.
      return node && node->has_value();
    });
  }
  // The order matters. The gate's check captures this object and is taken out first; cancelling
  // life_ then tells running admissions to end, as waiting for them alone could last up to
  // kAdmitTimeout.
  ~JoinModule() override {
    gate_.SetNodeCheck(nullptr);
    stop_();
    tasks_.Wait();
  }

  // The script and the authority's certificate are also served without TLS, since a computer that
  // has yet to join has no authority to check a TLS connection against. The program and the join
  // itself need TLS, the rest a node's certificate.
  void MountRoot(base::http::Router& root) override {
    root.Get("/join", [this](ResponseWriter& w, Request& r) { HandleJoinScript(w, r); });
    root.Get("/join/ca.pem", [this](ResponseWriter& w, Request& r) { HandleJoinCA(w, r); });
    root.Get("/join/kavrin/{os}/{arch}",
             RequireTLS([this](ResponseWriter& w, Request& r) { HandleJoinBinary(w, r); }));
    root.Post("/join", RequireTLS([this](ResponseWriter& w, Request& r) { HandleJoin(w, r); }));
    root.Get("/join/settings",
             RequireNode([this](ResponseWriter& w, Request& r) { HandleJoinSettings(w, r); }));
    // A node's farm worker reaches the built-in coordinator only through this filter.
    root.Handle("/salverin/v1/{rest...}",
                RequireNode([this](ResponseWriter& w, Request& r) { HandleSalverinProxy(w, r); }));
  }

  void Mount(Routes& routes) override {
    using M = JoinModule;
    const std::vector<Routes::Guard> admin = {&Gate::RequireAdmin};
    // RequireJSON is added only for creating a key, the one route here whose handler reads a body.
    const std::vector<Routes::Guard> admin_json = {&Gate::RequireAdmin, &Gate::RequireJSON};
    routes.Add<M>(this, {
                            {"GET", "/join-keys", admin, &M::HandleListJoinKeys},
                            {"POST", "/join-keys", admin_json, &M::HandleCreateJoinKey},
                            {"GET", "/join-keys/{id}", admin, &M::HandleGetJoinKey},
                            {"DELETE", "/join-keys/{id}", admin, &M::HandleDeleteJoinKey},
                            {"GET", "/nodes", admin, &M::HandleListNodes},
                            {"DELETE", "/nodes/{id}", admin, &M::HandleDeleteNode},
                        });
  }

 private:
  // The clock for sightings, key times and online states; JoinControl can replace it.
  // deps_.control is used here and elsewhere without a null check, so it must be set.
  base::Time Now() const { return deps_.control->now ? deps_.control->now() : base::Now(); }
  // Read anew on each call, so a changed public address or server name holds from the next
  // request.
  settings::Settings Settings() const {
    return deps_.settings ? deps_.settings->Current() : settings::Settings{};
  }
  std::string PublicURL() const { return Settings().server.public_url; }

  // The farm client, made on first use.
  std::shared_ptr<FarmWorkers> Farm() {
    // Without a farm address or a factory the result is null, and that answer is kept for the
    // module's life. Callers check for null and go on without the farm.
    std::call_once(farm_once_, [this] {
      const JoinControl& c = *deps_.control;
      if (!c.salverin.empty() && c.farm) farm_ = c.farm(c.salverin + "/salverin/v1");
    });
    return farm_;
  }

  base::http::Handler RequireTLS(base::http::Handler next) {
    return [next = std::move(next)](ResponseWriter& w, Request& r) {
      if (!r.tls) {
        // Sent at once: the body, however long it was announced, is never read.
        w.Headers().Set("Connection", "close");
        ReplyText(w, 403, kTLSOnly);
        (void)w.Flush();
        return;
      }
      next(w, r);
    };
  }

  // Runs next only for a joined node. A failed lookup is answered as an error, not as "not
  // joined", so a store fault does not tell a node to join again.
  base::http::Handler RequireNode(base::http::Handler next) {
    return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
      auto node = NodeFrom(r);
      if (!node) return WriteError(w, node.error());
      if (!*node) return ReplyText(w, 403, kNotJoined);
      r.SetContext(base::WithValue(r.Ctx(), NodeValue{std::move(**node)}));
      next(w, r);
    };
  }

  // The serial of a client certificate that the port verified against this server's authority.
  std::optional<std::string> VerifiedSerial(const Request& r) const {
    if (!r.tls) return std::nullopt;
    const auto& chain = r.tls->verified_chain;
    // The port has already verified the chain. This check adds that it ends in this server's own
    // authority, compared byte for byte, and that there is a client certificate below it.
    if (chain.size() < 2 || chain.back() != deps_.control->authority->ca_der) return std::nullopt;
    auto info = base::net::ParseCertDER(chain.front());
    if (!info || info->serial_hex.empty()) return std::nullopt;
    return info->serial_hex;
  }

  // The joined node behind the request's client certificate, recording a sighting at most every
  // 30 s.
  base::Result<std::optional<store::Node>> NodeFrom(const Request& r) {
    // No certificate or an unknown serial gives an empty optional; an error means that the store
    // failed. Callers have to tell the two apart.
    auto serial = VerifiedSerial(r);
    if (!serial) return std::optional<store::Node>{};
    auto node = deps_.profiles.NodeBySerial(r.Ctx(), *serial);
    if (!node) return std::unexpected(node.error());
    if (!*node) return node;
    base::Time now = Now();
    bool record = false;
    {
      std::lock_guard lock(sightings_mu_);
      auto it = sightings_.find((*node)->id);
      // A sighting recorded at 0 s is not repeated at 30 s, but is at 31 s. The time is noted
      // under the lock, before the store is written, so requests arriving together lead to one
      // write, and the write itself does not hold the lock.
      if (it == sightings_.end() || now - it->second > kSightingEvery) {
        sightings_[(*node)->id] = now;
        record = true;
      }
    }
    if (record) {
      std::string ip = r.remote_addr.empty() ? "" : HostOnly(r.remote_addr);
      // A failed write is only logged and the request goes on; the next attempt comes after the
      // interval has passed.
      if (auto st = deps_.profiles.TouchNode(r.Ctx(), (*node)->id, ip, now); !st) {
        base::log::Warn("record worker seen", {{"worker", (*node)->name}, {"err", st.error()}});
      }
    }
    return node;
  }

  // Called when a node is deleted, so that the first request after a new join under the same id is
  // recorded at once instead of waiting out the old interval.
  void ForgetSighting(const std::string& id) {
    std::lock_guard lock(sightings_mu_);
    sightings_.erase(id);
  }

  void HandleSalverinProxy(ResponseWriter& w, Request& r) {
    const auto* v = r.Ctx().Value<NodeValue>();
    if (!v) return ReplyText(w, 403, kNotJoined);
    std::call_once(proxy_once_, [this] {
      const JoinControl& c = *deps_.control;
      proxy_ = std::make_unique<NodeProxy>(NodeProxyOptions{
          .salverin = c.salverin, .unavailable = c.unavailable, .credential = c.proxy_credential});
    });
    // The id comes from the node's certificate by way of RequireNode, not from anything the
    // request says of itself.
    proxy_->Serve(w, r, v->node.id);
  }

  void HandleJoinScript(ResponseWriter& w, Request& r) {
    // The address is the public one when it is set, else the Host the client used, which has
    // to be a plain host and port: the script puts it into shell values.
    std::string server = PublicURL();
    if (server.empty()) {
      if (!join::ValidHost(r.host)) {
        return ReplyText(w, 400,
                         fmt::format("join {}: unsafe character", base::Quote("http://" + r.host)));
      }
      server = "http://" + r.host;
    }
    // The script is also built for a configured public address, and one that join::Script refuses
    // is answered with 400.
    auto script = join::Script(server);
    if (!script) return ReplyText(w, 400, script.error().Message());
    w.Headers().Set("Content-Type", "text/x-shellscript; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write(*script);
  }

  // Sends ca_pem unchanged. The hash in the join command and in the key list is taken over these
  // same bytes, so a change made to them here alone would no longer match it.
  void HandleJoinCA(ResponseWriter& w, Request&) {
    w.Headers().Set("Content-Type", "application/x-pem-file");
    w.WriteHeader(200);
    (void)w.Write(deps_.control->authority->ca_pem);
  }

  void HandleJoinBinary(ResponseWriter& w, Request& r) {
    std::string os = r.PathValue("os"), arch = r.PathValue("arch");
    std::string pair = os + "/" + arch;
    // Checked against the fixed list first, since both values go into the name of the release file
    // below.
    if (std::find(kPlatforms.begin(), kPlatforms.end(), pair) == kPlatforms.end()) {
      return ReplyText(w, 404, fmt::format("Kavrin isn't built for {}/{}", os, arch));
    }
    // A build for another platform comes from the release of this version, once its signed
    // checksum file and the download agree.
    if (os != kOwnOS || arch != kOwnArch) {
      if (!deps_.control->release) {
        return ReplyText(w, 404,
                         fmt::format("this server runs on {}/{} and has no {}/{} build to hand "
                                     "out; install a released Kavrin on the server, or join "
                                     "from a {}/{} computer",
                                     kOwnOS, kOwnArch, os, arch, kOwnOS, kOwnArch));
      }
      auto got = joinrelease::Fetch(r.Ctx(), *deps_.control->release, "kavrin_" + os + "_" + arch);
      if (!got) {
        return ReplyText(w, 502,
                         fmt::format("download {}/{}: {}", os, arch, got.error().Message()));
      }
      w.Headers().Set("Content-Type", "application/octet-stream");
      base::http::ServeFile(w, r, *got);
      std::error_code ec;
      // The fetched file serves this one request and is deleted afterwards. A failed removal is
      // ignored, as the reply has been written by then.
      std::filesystem::remove(*got, ec);
      return;
    }
    std::string path;
    if (deps_.control->executable) {
      auto p = deps_.control->executable();
      if (!p) return WriteError(w, p.error());
      path = *p;
    } else {
      path = OwnExecutable();
    }
    if (path.empty()) return WriteError(w, base::Error("the program's own file is not known"));
    w.Headers().Set("Content-Type", "application/octet-stream");
    base::http::ServeFile(w, r, path);
  }

  // Enrols a computer. The steps run from cheap to lasting: the body's form, the id and name, the
  // certificate, the key, conflicts with known nodes, and only then the stored node, the dropped
  // tunnel and the farm. No node is stored before all checks have passed.
  void HandleJoin(ResponseWriter& w, Request& r) {
    if (!devices::JSONBody(r)) return ReplyText(w, 415, devices::kJSONOnly);
    nlohmann::json body;
    if (!base::http::ReadJSON(r, body, kJoinBodyLimit) || !body.is_object()) {
      return ReplyText(w, 400, "invalid join request");
    }
    // A missing or null field reads as an empty string, a field of another type as nullopt, which
    // fails the whole request. Later steps decide which fields may be empty.
    auto text = [&](const char* k) -> std::optional<std::string> {
      auto it = body.find(k);
      if (it == body.end() || it->is_null()) return std::string();
      if (!it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto token = text("token"), csr = text("csr"), name_in = text("name"),
         hostname = text("hostname"), mac = text("mac");
    if (!token || !csr || !name_in || !hostname || !mac) {
      return ReplyText(w, 400, "invalid join request");
    }
    const JoinControl& c = *deps_.control;
    if (!c.unavailable.empty()) return ReplyText(w, 409, c.unavailable);
    std::string id = NormalMAC(*mac);
    if (id.empty()) {
      return ReplyText(w, 422, "this computer has no network hardware address to identify it by");
    }
    std::string name(base::text::TrimSpace(*name_in));
    if (name.empty()) {
      std::string_view h = base::text::TrimSpace(*hostname);
      // "studio.local" becomes "studio". A bare ".local" becomes empty and falls through to the id
      // below.
      if (h.size() >= 6 && h.ends_with(".local")) h.remove_suffix(6);
      name = std::string(h);
    }
    if (name.empty()) name = id;
    name = CutBytes(name, kNameLimit);

    // A computer whose machine id is this server's own (a node on the server's computer, or one
    // copied from its disk image) would work under the server's farm worker id: it gets an id of
    // its own, the same one each time it joins again with its certificate.
    std::string warning;
    // Both sides are normalised, so a server id written with colons or capitals still matches.
    if (!c.local_id.empty() && id == NormalMAC(c.local_id)) {
      auto own = OwnIDFor(r, id);
      if (!own) return WriteError(w, own.error());
      warning = fmt::format(
          "this computer has the same machine id as the server; it joins as worker {} instead",
          *own);
      base::log::Warn(
          "a joining computer has the server's machine id; it gets a worker id of "
          "its own",
          {{"hostname", *hostname}, {"id", *own}});
      // Replaced before signing, so the certificate, the conflict checks, the stored node and the
      // farm all use the new id.
      id = *own;
    }

    // Signed before join::Use runs, so a malformed certificate request is refused without the key
    // being used.
    auto cert = c.authority->Sign(*csr, id);
    if (!cert) return ReplyText(w, 400, "invalid certificate request: " + cert.error().Message());

    base::Time now = Now();
    auto keys = join::StoreKeys(deps_.profiles);
    auto key = join::Use(r.Ctx(), *keys, *token, now);
    if (!key) {
      if (base::Is(key.error(), join::ErrWrongKey)) {
        return ReplyText(w, 403, key.error().Message() + std::string(kMakeNewKey));
      }
      return WriteError(w, key.error());
    }

    // A computer that joined before may only take its id over again with its current
    // certificate; otherwise an administrator removes it first.
    auto nodes = deps_.profiles.ListNodes(r.Ctx());
    if (!nodes) return WriteError(w, nodes.error());
    auto old = std::find_if(nodes->begin(), nodes->end(),
                            [&](const store::Node& n) { return n.id == id; });
    if (old != nodes->end()) {
      auto serial = VerifiedSerial(r);
      // The serial must be the one stored now. A certificate from an earlier join, replaced since,
      // doesn't count, and neither does a request without a certificate.
      if (!serial || *serial != old->cert_serial) return ReplyText(w, 409, kJoinedAlready);
    }
    // Every computer's name is its own: no other node's and not the server's.
    bool taken = c.local && base::text::EqualFoldASCII(name, Settings().server.name);
    for (const auto& n : *nodes) {
      // The node's own entry is skipped, so a computer can join again under the name it has. Case
      // is ignored for ASCII letters: "Studio" and "studio" clash.
      if (n.id != id && base::text::EqualFoldASCII(n.name, name)) taken = true;
    }
    if (taken) {
      return ReplyText(w, 409,
                       "a computer named \"" + name +
                           "\" is part of this server already; join with another name (--name)");
    }

    std::string ip = HostOnly(r.remote_addr);
    // cert_serial is the value NodeFrom searches for. Storing the new one over the old entry ends
    // recognition of the previous certificate.
    store::Node node{.id = id,
                     .name = name,
                     .hostname = *hostname,
                     .ip = ip,
                     .cert_serial = cert->serial,
                     .key_id = key->id,
                     .joined_at = now};
    if (auto st = deps_.profiles.UpsertNode(r.Ctx(), node); !st) return WriteError(w, st.error());
    // The node's tunnel under its old certificate ends (tunnels are named by node id).
    if (deps_.drop) deps_.drop(id);

    if (auto farm = Farm()) {
      // Runs under life_ instead of the request's context, because the reply does not wait for it.
      // The values are captured as copies, as this call's locals are gone by then. A failure is
      // logged and the computer stays joined.
      tasks_.Go([this, farm, id, name] {
        auto [ctx, cancel] = base::WithTimeout(life_, kAdmitTimeout);
        if (auto st = farm->AdmitWorker(ctx, id, name); !st) {
          base::log::Warn("enable joined salverin worker", {{"worker", name}, {"err", st.error()}});
        }
        cancel();
      });
    }
    // Logs the key's id, never the token.
    base::log::Info("worker joined", {{"worker", name}, {"id", id}, {"ip", ip}, {"key", key->id}});
    nlohmann::ordered_json reply;
    reply["id"] = id;
    reply["name"] = name;
    reply["cert"] = cert->cert_pem;
    reply["server_url"] = PublicURL();
    if (!warning.empty()) reply["warning"] = warning;
    ReplyJSON(w, 200, reply);
  }

  // The id a computer sharing the server's machine id joins under: the one it holds when it
  // joins again with its current certificate, else the first of a fixed series derived from the
  // machine id that no other computer holds.
  base::Result<std::string> OwnIDFor(const Request& r, const std::string& id) {
    auto nodes = deps_.profiles.ListNodes(r.Ctx());
    if (!nodes) return std::unexpected(nodes.error());
    auto serial = VerifiedSerial(r);
    for (int n = 1;; ++n) {
      // For the machine id "aabbcc001122" the candidates are the first 12 hex digits of SHA-256
      // over "aabbcc001122#1", then "aabbcc001122#2" and so on. They have the same form as a
      // normalised hardware address.
      std::string cand = base::Sha256Hex(fmt::format("{}#{}", id, n)).substr(0, 12);
      auto held = std::find_if(nodes->begin(), nodes->end(),
                               [&](const store::Node& node) { return node.id == cand; });
      if (held == nodes->end()) return cand;
      // The caller proves that it holds this id already, so it keeps it, and HandleJoin's check of
      // the stored serial passes too. An id held by another computer moves the search on; the loop
      // ends because the node list is finite.
      if (serial && *serial == held->cert_serial) return cand;
    }
  }

  // Lets a joined node read its name and the server's address as they are now. server_url is empty
  // when no public address is set.
  void HandleJoinSettings(ResponseWriter& w, Request& r) {
    const auto* v = r.Ctx().Value<NodeValue>();
    if (!v) return ReplyText(w, 403, kNotJoined);
    nlohmann::ordered_json reply;
    reply["id"] = v->node.id;
    reply["name"] = v->node.name;
    reply["server_url"] = PublicURL();
    ReplyJSON(w, 200, reply);
  }

  // The address in the join command: the public address, else the address the administrator
  // used, unless that was this computer itself, which other computers reach by its LAN address.
  std::string JoinServerURL(const Request& r) const {
    std::string pub = PublicURL();
    if (!pub.empty()) return pub;
    std::string host = HostOnly(r.host);
    // The port is removed only for this test. Opened as "kavrin.lan:8080" the address is used as
    // it stands, port included; opened as "localhost:8080" it is replaced by the LAN address if
    // one is known.
    if (!Loopback(host)) return "http://" + r.host;
    if (deps_.control->lan_url) {
      std::string lan = deps_.control->lan_url();
      if (!lan.empty()) return lan;
    }
    return "http://" + r.host;
  }

  void HandleCreateJoinKey(ResponseWriter& w, Request& r) {
    const JoinControl& c = *deps_.control;
    if (!c.unavailable.empty()) return WriteCode(w, 422, "join_unavailable", c.unavailable);
    bool once = false;
    // The body is optional. With none, a blank one, or "once" missing or null, the key is not
    // limited to one use; a body that is present but malformed is refused instead of being taken
    // as the default.
    if (r.content_length != 0) {
      auto raw = base::http::ReadAll(*r.body, 1 << 20);
      if (!raw) return ReplyText(w, 400, "invalid join key body");
      if (!base::text::TrimSpace(*raw).empty()) {
        auto j = nlohmann::json::parse(*raw, nullptr, false);
        if (j.is_discarded() || !j.is_object()) return ReplyText(w, 400, "invalid join key body");
        if (auto it = j.find("once"); it != j.end() && !it->is_null()) {
          if (!it->is_boolean()) return ReplyText(w, 400, "invalid join key body");
          once = it->get<bool>();
        }
      }
    }
    // The command is checked before a key is made, so a refused address leaves no stray key.
    std::string server = JoinServerURL(r);
    if (auto addr = join::ParseServer(server); !addr) {
      return ReplyText(w, 400, addr.error().Message());
    }
    auto admin = Gate::AdminFrom(r);
    std::optional<std::string> creator;
    if (admin) creator = admin->id;
    auto keys = join::StoreKeys(deps_.profiles);
    auto made = join::Create(r.Ctx(), *keys, creator, once, Now());
    if (!made) return WriteError(w, made.error());
    // Create was given just the administrator's id, so the name is filled in here for the reply.
    if (admin) made->record.creator_name = admin->name;
    auto command = join::Command(server, made->token, pki::Hash(c.authority->ca_pem));
    if (!command) return WriteError(w, command.error());
    nlohmann::ordered_json reply = made->record;
    // The token is added next to the record in this reply; the list and single-key routes send the
    // stored record alone.
    reply["token"] = made->token;
    reply["command"] = *command;
    ReplyJSON(w, 201, reply);
  }

  void HandleListJoinKeys(ResponseWriter& w, Request& r) {
    auto keys = deps_.profiles.ListJoinKeys(r.Ctx(), Now());
    if (!keys) return WriteError(w, keys.error());
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const auto& k : *keys) items.push_back(k);
    nlohmann::ordered_json reply;
    reply["items"] = std::move(items);
    reply["ca_hash"] = pki::Hash(deps_.control->authority->ca_pem);
    // Sent even when empty, which means that computers can join.
    reply["unavailable"] = deps_.control->unavailable;
    ReplyJSON(w, 200, reply);
  }

  void HandleGetJoinKey(ResponseWriter& w, Request& r) {
    auto key = deps_.profiles.GetJoinKey(r.Ctx(), r.PathValue("id"));
    if (!key) return WriteError(w, key.error());
    if (!*key) return WriteNotFound(w);
    ReplyJSON(w, 200, nlohmann::ordered_json(**key));
  }

  void HandleDeleteJoinKey(ResponseWriter& w, Request& r) {
    if (auto st = deps_.profiles.DeleteJoinKey(r.Ctx(), r.PathValue("id")); !st) {
      return WriteError(w, st.error());
    }
    w.WriteHeader(204);
  }

  // Adds what the farm knows of the entry's worker.
  static void WithSalverin(nlohmann::ordered_json& e, bool local,
                           const std::map<std::string, FarmWorker>& farm, base::Time now) {
    // Farm workers are matched by node id. A node unknown to the farm keeps its empty "hardware"
    // list.
    auto it = farm.find(e["id"].get<std::string>());
    if (it == farm.end()) return;
    const FarmWorker& fw = it->second;
    if (!fw.hw_accel.empty()) e["hw_accel"] = fw.hw_accel;
    std::vector<std::string> labels;
    for (const auto& cap : fw.capabilities) {
      if (auto l = HardwareLabels().find(cap); l != HardwareLabels().end()) {
        labels.push_back(l->second);
      }
    }
    // Sorted by label, so the order doesn't depend on how the farm lists the capabilities.
    std::sort(labels.begin(), labels.end());
    e["hardware"] = labels;
    if (fw.concurrency != 0) e["concurrency"] = fw.concurrency;
    // This can turn a node online but never offline: a recent sighting or a tunnel may already
    // have shown that it is there.
    if (!local && fw.last_seen && now - *fw.last_seen < kFarmSeenWithin) e["online"] = true;
  }

  // The entry in its key order, leaving out what is empty.
  static nlohmann::ordered_json Entry(const std::string& id, const std::string& name,
                                      const std::string& ip, bool local, bool online,
                                      std::optional<base::Time> joined,
                                      std::optional<base::Time> seen) {
    nlohmann::ordered_json e;
    e["id"] = id;
    e["name"] = name;
    if (!ip.empty()) e["ip"] = ip;
    e["local"] = local;
    e["online"] = online;
    if (joined) e["joined_at"] = base::FormatRFC3339(*joined);
    if (seen) e["last_seen"] = base::FormatRFC3339(*seen);
    e["hardware"] = nlohmann::ordered_json::array();
    return e;
  }

  // Puts the optional members after "hardware" in their order.
  static nlohmann::ordered_json Ordered(const nlohmann::ordered_json& e) {
    nlohmann::ordered_json out;
    // ordered_json keeps the order of insertion, so copying in this order sets the order of the
    // reply. A key missing from this list is dropped, so a new member has to be added here too.
    for (const char* k : {"id", "name", "ip", "local", "online", "joined_at", "last_seen",
                          "hw_accel", "hardware", "concurrency", "version", "outdated"}) {
      if (e.contains(k)) out[k] = e[k];
    }
    return out;
  }

  // Merges three sources under the node id: the stored nodes, the farm's workers and the open
  // tunnels. Only a failure to read the stored nodes fails the request; the farm's answer is
  // optional and is waited for briefly.
  void HandleListNodes(ResponseWriter& w, Request& r) {
    auto nodes = deps_.profiles.ListNodes(r.Ctx());
    if (!nodes) return WriteError(w, nodes.error());
    std::map<std::string, FarmWorker> farm;
    if (auto client = Farm()) {
      auto [ctx, cancel] = base::WithTimeout(r.Ctx(), kFarmListTimeout);
      auto workers = client->Workers(ctx);
      cancel();
      if (!workers) {
        base::log::Warn("list salverin workers", {{"err", workers.error()}});
      } else {
        for (auto& fw : *workers) farm[fw.id] = std::move(fw);
      }
    }
    std::map<std::string, wire::WorkerInfo> tunnel;
    if (deps_.hub) {
      for (auto& wk : deps_.hub->Workers()) tunnel[wk.name] = std::move(wk);
    }
    base::Time now = Now();
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    const JoinControl& c = *deps_.control;
    if (c.local) {
      auto e =
          Entry(c.local_id, Settings().server.name, "", true, true, std::nullopt, std::nullopt);
      if (!deps_.version.empty()) e["version"] = deps_.version;
      WithSalverin(e, true, farm, now);
      items.push_back(Ordered(e));
    }
    for (const auto& n : *nodes) {
      // Seen 90 s ago is online, 120 s ago is not. A node never seen starts as offline.
      bool online = n.last_seen && now - *n.last_seen < kOnlineWithin;
      auto e = Entry(n.id, n.name, n.ip, false, online, n.joined_at, n.last_seen);
      if (auto t = tunnel.find(n.id); t != tunnel.end()) {
        // An open tunnel shows that the node is there, however old its stored sighting is.
        e["online"] = true;
        if (!t->second.version.empty()) e["version"] = t->second.version;
        // Checked even when the worker reports no version: OlderThan then answers true if the
        // server's own version is a valid one.
        if (OlderThan(t->second.version, deps_.version)) e["outdated"] = true;
      }
      WithSalverin(e, false, farm, now);
      items.push_back(Ordered(e));
    }
    nlohmann::ordered_json reply;
    reply["items"] = std::move(items);
    ReplyJSON(w, 200, reply);
  }

  void HandleDeleteNode(ResponseWriter& w, Request& r) {
    std::string id = r.PathValue("id");
    auto nodes = deps_.profiles.ListNodes(r.Ctx());
    if (!nodes) return WriteError(w, nodes.error());
    // Read before the deletion, for the log and to tell whether the id belonged to a node.
    std::string name;
    for (const auto& n : *nodes) {
      if (n.id == id) name = n.name;
    }
    // The entry goes before the tunnel is dropped, so when the node dials again its certificate is
    // no longer recognised.
    if (auto st = deps_.profiles.DeleteNode(r.Ctx(), id); !st) return WriteError(w, st.error());
    ForgetSighting(id);
    if (!name.empty() && deps_.drop) deps_.drop(id);
    if (auto farm = Farm()) {
      // A failure at the farm is only logged: the node has been removed here and the reply stays
      // 204.
      if (auto st = farm->DeleteWorker(r.Ctx(), id); !st) {
        base::log::Warn("remove salverin worker", {{"id", id}, {"err", st.error()}});
      }
    }
    base::log::Info("worker removed", {{"worker", name}, {"id", id}});
    w.WriteHeader(204);
  }

  JoinDeps deps_;
  [[maybe_unused]] Gate& gate_;
  std::once_flag farm_once_;
  std::shared_ptr<FarmWorkers> farm_;
  std::once_flag proxy_once_;
  std::unique_ptr<NodeProxy> proxy_;
  std::mutex sightings_mu_;  // guards sightings_
  // Last recorded sighting by node id. It is kept in memory only, so after a restart the first
  // request of each node is recorded again.
  std::map<std::string, base::Time> sightings_;
  base::Context life_ = base::Context::Background();
  base::CancelFunc stop_;
  base::Tasks tasks_;  // the admissions; last, so they end before the rest goes
};

}  // namespace

// Tells whether a worker should be shown as outdated. Numbers are compared as numbers, so "1.9.0"
// is older than "1.10.0" because 9 < 10.
bool OlderThan(std::string_view worker, std::string_view server) {
  auto s = ParseSemVer("v" + std::string(server));
  // A server whose own version is not a valid one, such as an unnumbered build, calls no worker
  // outdated.
  if (!s) return false;
  auto w = ParseSemVer("v" + std::string(worker));
  // Against a valid server version, a worker with an empty or unreadable one counts as older.
  if (!w) return true;
  return Compare(*w, *s) < 0;
}

ModuleFactory JoinRoutes(JoinDeps deps) {
  return [deps = std::move(deps)](Gate& gate) -> std::unique_ptr<Module> {
    // deps is copied, not moved, so the factory keeps its own and can be called again for another
    // gate.
    return std::make_unique<JoinModule>(deps, gate);
  };
}

}  // namespace kavrin::handler
