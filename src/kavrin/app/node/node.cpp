/*
 * Joins this computer to a server, keeps what the join produced on disk, and later uses it to run
 * two child processes against that server. Join::Run checks its input, fetches the authority,
 * compares its hash, enrols with a fresh key and then saves the files. Load, ClientFor and
 * Children use the same file names, which ties the joining phase to the running phase. Run
 * supervises the children while Follow polls for a new address, and saves an adopted address
 * before it starts the next pair. Setup errors go back to the caller, while a failed address check
 * is only logged and tried again.
 */
#include "kavrin/app/node/node.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/tasks.h"
#include "base/text.h"
#include "kavrin/data/config/config.h"
#include "kavrin/fleet/pki/pki.h"

namespace kavrin::node {

namespace {

using namespace std::chrono_literals;

// Applies to each request of every client built here, so a silent server holds up a join or an
// address check for a bounded time.
constexpr auto kRequestTimeout = 20s;
// The read limit for the fetched authority, 64 << 10 = 65536 bytes.
constexpr int64_t kCALimit = 64 << 10;
// The read limit for the join and settings answers, 1 << 20 = 1048576 bytes.
constexpr int64_t kAnswerLimit = 1 << 20;
// Caps how much of the server's own text can end up in an error message.
constexpr size_t kRefusalBytes = 1024;
constexpr std::string_view kConfigFile = "node.json";
constexpr std::string_view kServerExample = "http://192.168.1.20:34200";

std::string TrimSlashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

// Uses the standard phrase when the reply carries none, so a bare 404 still reads "404 Not Found".
std::string StatusLine(const base::http::Response& resp) {
  if (resp.status_text.empty()) {
    return fmt::format("{} {}", resp.status, base::http::StatusText(resp.status));
  }
  return fmt::format("{} {}", resp.status, resp.status_text);
}

// The first bytes of a refusal, cut back to a whole UTF-8 character and trimmed.
std::string Reason(std::string_view body) {
  size_t n = std::min(body.size(), kRefusalBytes);
  // Here body[n] is the first byte left out. As long as it is a continuation byte (10xxxxxx) the
  // cut would split a character, so n moves back to the lead byte, which is left out too. With a
  // three-byte character at 1023 to 1025, n goes from 1024 to 1023. The outer check also keeps
  // body[n] within the text.
  if (n < body.size()) {
    while (n > 0 && (static_cast<unsigned char>(body[n]) & 0xC0) == 0x80) --n;
  }
  return std::string(base::text::TrimSpace(body.substr(0, n)));
}

// An http or https address with a host.
bool WebAddress(std::string_view server) {
  auto u = base::http::ParseURL(server);
  return u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty();
}

base::Result<std::string> OwnExecutable() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return base::Error("cannot find executable path");
  return std::string(buf, static_cast<size_t>(n));
}

std::shared_ptr<base::http::Client> PlainClient() {
  return std::make_shared<base::http::Client>(
      base::http::ClientOptions{.timeout = base::Duration(kRequestTimeout)});
}

// The authority as the server hands it out at the address. Over https the server's certificate
// is signed by that very authority, which this computer does not know yet: the reply is taken
// without verifying it, and the caller trusts it only once its hash is the one of the command.
base::Result<std::string> FetchCA(const base::Context& ctx, const std::string& server) {
  std::shared_ptr<base::http::Client> client = PlainClient();
  // Only https needs the special client. The hash comparison in Join::Run applies to both schemes.
  if (server.starts_with("https://")) {
    auto tls = base::net::TLSConfig::NewClient({.insecure_skip_verify = true});
    if (!tls) return std::unexpected(tls.error());
    client = std::make_shared<base::http::Client>(
        base::http::ClientOptions{.tls = *tls, .timeout = base::Duration(kRequestTimeout)});
  }
  auto resp = client->Get(ctx, server + "/join/ca.pem");
  if (!resp) return base::Wrapf(resp.error(), "reach {}", server);
  if (resp->status != 200) {
    return base::Errorf(
        "{} doesn't take joins ({}); is it an Kavrin server with converting built in?", server,
        StatusLine(*resp));
  }
  auto body = resp->ReadBody(kCALimit);
  if (!body) return base::Wrapf(body.error(), "reach {}", server);
  return std::move(*body);
}

// The reply to an accepted join. Enrol insists on id, name and cert as JSON strings; warning stays
// empty when it is absent or of another type.
struct Answer {
  std::string id;
  std::string name;
  std::string cert;
  std::string warning;
};

// Sends the join key and the signing request and reads back the certificate. The request goes to
// the https form of the address even when the command gave http, and the TLS setup is built from
// the authority whose hash Join::Run has already matched. The join key is therefore not sent
// before that match. No client certificate is passed, because this request is what obtains one.
base::Result<Answer> Enrol(const base::Context& ctx, const Join& j, const std::string& server,
                           const std::string& ca_pem, const std::string& csr) {
  auto tls = pki::ClientTLS(ca_pem, std::nullopt);
  if (!tls) return std::unexpected(tls.error());
  base::http::Client client(
      base::http::ClientOptions{.tls = *tls, .timeout = base::Duration(kRequestTimeout)});
  nlohmann::ordered_json body;
  body["token"] = j.token;
  body["csr"] = csr;
  body["name"] = j.name;
  body["hostname"] = j.hostname;
  body["mac"] = j.mac;
  auto resp = client.Post(ctx, HTTPS(server) + "/join", "application/json", body.dump());
  if (!resp) return base::Wrapf(resp.error(), "join {}", server);
  auto raw = resp->ReadBody(kAnswerLimit);
  // The status is judged before a failed read of the body, so a refusal is still reported as one
  // when its text is lost; the reason is then empty.
  if (resp->status != 200) {
    return base::Errorf("the server refused to join: {}", Reason(raw ? *raw : ""));
  }
  if (!raw) return base::Wrapf(raw.error(), "join {}", server);
  // With exceptions turned off, malformed text gives a discarded value instead of a throw, which
  // the check below catches.
  auto doc = nlohmann::json::parse(*raw, nullptr, false);
  Answer a;
  // Copies a string member and reports whether it was there. Any other JSON type counts as absent,
  // so the conversion cannot throw on a type mismatch.
  auto text = [&](const char* key, std::string* out) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
  };
  // The chain stops at the first failure, so the members are looked up only once the answer is
  // known to be an object.
  if (doc.is_discarded() || !doc.is_object() || !text("id", &a.id) || !text("name", &a.name) ||
      !text("cert", &a.cert)) {
    return base::Error("decode the server's join answer: not the expected JSON object");
  }
  (void)text("warning", &a.warning);
  return a;
}

// Stops at the first failure and leaves "node.json" to Save, which Join::Run calls only after this
// has succeeded.
base::Status WriteNodeFiles(const std::string& dir, const std::string& ca_pem,
                            const std::string& key_pem, const std::string& cert_pem) {
  if (auto st = base::fs::MkdirAll(dir, 0700); !st) return st;
  // A folder that already existed keeps its old mode when it is merely created again, so the mode
  // is set explicitly.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return base::Errorf("chmod {}: {}", dir, std::strerror(errno));
  }
  // A finished earlier join goes first: until the new "node.json" is in place the computer
  // counts as not joined, never as joined with a foreign key.
  std::string config = base::path::Join({dir, std::string(kConfigFile)});
  // ENOENT is the ordinary case of a first join. Any other failure stops here, because the old
  // config would otherwise stand beside new certificates.
  if (::unlink(config.c_str()) != 0 && errno != ENOENT) {
    return base::Errorf("remove {}: {}", config, std::strerror(errno));
  }
  FilePaths f = Files(dir);
  if (auto st = pki::WriteFile(f.ca, ca_pem); !st) return st;
  if (auto st = pki::WriteFile(f.key, key_pem); !st) return st;
  return pki::WriteFile(f.cert, cert_pem);
}

}  // namespace

base::Result<Config> Join::Run(const base::Context& ctx, const std::string& dir) const {
  // Paths such as "/join" are appended to the address and Follow compares addresses as plain text,
  // so the stored form must have no trailing "/".
  std::string address = TrimSlashes(server);
  if (!WebAddress(address)) {
    return base::Errorf("--server must be the server's http address, like {}", kServerExample);
  }
  // Like the address check, this fails before any request is made.
  if (mac.empty())
    return base::Error("this computer has no network hardware address to identify it by");
  auto ca_pem = FetchCA(ctx, address);
  if (!ca_pem) return std::unexpected(ca_pem.error());
  std::string hash = pki::Hash(*ca_pem);
  // The comparison is plain text equality, so ca_hash must be written exactly as pki::Hash writes
  // it. Up to this point nothing secret has been sent.
  if (hash != ca_hash) {
    return base::Errorf(
        "{} is not the server that made this key: its certificate is {}, the command expects {}. "
        "Check the address and copy the command again",
        address, hash, ca_hash);
  }
  // The private key is made here and goes only to disk; the server receives just the signing
  // request derived from it.
  auto key = pki::NewKey();
  if (!key) return std::unexpected(key.error());
  auto csr = pki::CSR(*key, hostname);
  if (!csr) return std::unexpected(csr.error());
  auto answer = Enrol(ctx, *this, address, *ca_pem, *csr);
  if (!answer) return std::unexpected(answer.error());
  auto key_pem = pki::EncodeKey(*key);
  if (!key_pem) return std::unexpected(key_pem.error());
  // Building a TLS setup from the returned certificate and the new key proves that they belong
  // together; the setup itself is discarded. It must happen before WriteNodeFiles, so that a wrong
  // certificate leaves the files of an earlier join untouched.
  if (auto pair = pki::ClientTLS(*ca_pem, base::net::Certificate{answer->cert, *key_pem}); !pair) {
    return base::Wrap(pair.error(), "the server sent an unusable certificate");
  }
  if (auto st = WriteNodeFiles(dir, *ca_pem, *key_pem, answer->cert); !st) {
    return std::unexpected(st.error());
  }
  Config cfg{.server_url = address, .id = answer->id, .name = answer->name};
  if (auto st = Save(dir, cfg); !st) return std::unexpected(st.error());
  cfg.warning = answer->warning;
  return cfg;
}

base::Result<Config> Load(const std::string& dir) {
  std::string path = base::path::Join({dir, std::string(kConfigFile)});
  auto raw = base::fs::ReadFile(path);
  if (!raw) {
    // Only a missing file means "not joined"; a read that fails for another reason keeps its own
    // error, so callers can tell the two apart with base::Is.
    if (base::Is(raw.error(), base::fs::ErrNotExist)) return ErrNotJoined.ToError();
    return std::unexpected(raw.error());
  }
  auto doc = nlohmann::json::parse(*raw, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return base::Errorf("{}: not a JSON object", path);
  }
  Config cfg;
  // An absent or non-text member leaves its field empty and is no error, unlike in Enrol.
  auto text = [&](const char* key, std::string* out) {
    auto it = doc.find(key);
    if (it != doc.end() && it->is_string()) *out = it->get<std::string>();
  };
  text("server_url", &cfg.server_url);
  text("id", &cfg.id);
  text("name", &cfg.name);
  return cfg;
}

base::Status Save(const std::string& dir, const Config& cfg) {
  // The ordered type writes members as they were added; plain nlohmann::json would sort them by
  // name.
  nlohmann::ordered_json j;
  j["server_url"] = cfg.server_url;
  j["id"] = cfg.id;
  j["name"] = cfg.name;
  return base::fs::WriteAtomic(base::path::Join({dir, std::string(kConfigFile)}), j.dump(2) + "\n",
                               0600);
}

FilePaths Files(const std::string& dir) {
  return FilePaths{.ca = base::path::Join({dir, "ca.pem"}),
                   .cert = base::path::Join({dir, "node.pem"}),
                   .key = base::path::Join({dir, "node-key.pem"})};
}

base::Result<std::shared_ptr<base::http::Client>> ClientFor(const std::string& dir) {
  // The files are read once, so a client built earlier keeps the identity it was built with.
  FilePaths f = Files(dir);
  auto ca = base::fs::ReadFile(f.ca);
  if (!ca) return std::unexpected(ca.error());
  auto cert = base::fs::ReadFile(f.cert);
  if (!cert) return std::unexpected(cert.error());
  auto key = base::fs::ReadFile(f.key);
  if (!key) return std::unexpected(key.error());
  auto tls = pki::ClientTLS(*ca, base::net::Certificate{std::move(*cert), std::move(*key)});
  if (!tls) return std::unexpected(tls.error());
  return std::make_shared<base::http::Client>(
      base::http::ClientOptions{.tls = *tls, .timeout = base::Duration(kRequestTimeout)});
}

std::string HTTPS(const std::string& address) {
  if (address.starts_with("http://")) return "https://" + address.substr(7);
  return address;
}

base::Result<std::string> ServerURL(const base::Context& ctx, base::http::Client& client,
                                    const std::string& address) {
  auto resp = client.Get(ctx, HTTPS(address) + "/join/settings");
  if (!resp) return std::unexpected(resp.error());
  auto raw = resp->ReadBody(kAnswerLimit);
  // Checked ahead of the body's read error, so a removal is recognised even when the body could
  // not be read.
  if (resp->status == 403) return ErrRemoved.ToError();
  if (resp->status != 200) return base::Errorf("{}: {}", address, StatusLine(*resp));
  if (!raw) return std::unexpected(raw.error());
  auto doc = nlohmann::json::parse(*raw, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return base::Errorf("{}: the settings answer is not a JSON object", address);
  }
  auto it = doc.find("server_url");
  // A server that names no address is not an error; Follow takes the empty text as "stay where you
  // are".
  if (it == doc.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Errorf("{}: server_url is not a text", address);
  return TrimSlashes(it->get<std::string>());
}

std::optional<std::string> Follow(const base::Context& ctx, base::http::Client& client,
                                  const std::string& current, base::Duration interval) {
  while (ctx.Sleep(interval)) {
    auto named = ServerURL(ctx, client, current);
    // A request cut off by the end of ctx may also come back as an error. Leaving first keeps an
    // ordinary stop from being logged as a failure.
    if (ctx.Done()) break;
    if (!named) {
      base::log::Warn("check server address", {{"err", named.error()}});
      continue;
    }
    if (named->empty() || *named == current) continue;
    // The same client must get a valid settings answer from the new address before it is adopted.
    // Only success counts here; an address which that answer names in turn is not followed.
    auto there = ServerURL(ctx, client, *named);
    if (ctx.Done()) break;
    if (there) return *named;
    base::log::Warn("new server address doesn't answer yet",
                    {{"address", *named}, {"err", there.error()}});
  }
  return std::nullopt;
}

service::Spec ServiceSpec(const std::string& data_dir) {
  return service::Spec{
      .name = "kavrin-node",
      .label = "net.orchidvale.kavrin-node",
      .description = "Kavrin worker",
      .args = {"node"},
      .log_file = base::path::Join({data_dir, std::string(kFolder), "node.log"}),
      .update_args = {},
      .never_as_root = true,
  };
}

std::vector<builtin::Child> Children(const std::string& data_dir, const Config& cfg,
                                     const base::Env& env) {
  std::string dir = base::path::Join({data_dir, std::string(kFolder)});
  std::string work = config::WorkDir(data_dir, env);
  std::string hls = base::path::Join({work, "hls"});
  std::string farm = base::path::Join({work, "salverin"});
  for (const auto& d : {dir, hls, farm}) (void)base::fs::MkdirAll(d, 0700);
  std::string api = HTTPS(cfg.server_url);
  FilePaths f = Files(dir);
  // Both children get the node's identity as file paths. The fixed server name goes with them
  // because the address in API_URL can change.
  std::vector<std::string> tls = {"TLS_CA_FILE=" + f.ca, "TLS_CERT_FILE=" + f.cert,
                                  "TLS_KEY_FILE=" + f.key,
                                  "TLS_SERVER_NAME=" + std::string(kServerName)};
  // An empty MEDIA_ROOT counts the same as an unset one.
  std::string media_root = env.Get("MEDIA_ROOT");
  builtin::Child media{.name = "media worker",
                       .args = {"worker"},
                       .env = {"API_URL=" + api, "WORKER_NAME=" + cfg.name,
                               "MEDIA_ROOT=" + (media_root.empty() ? "/" : media_root)}};
  media.env.insert(media.env.end(), tls.begin(), tls.end());
  media.env.push_back("WORK_DIR=" + hls);
  // The media worker serves files below its media root, which is the whole disk by default;
  // the data folder, which holds the node's key, is never among them.
  media.env.push_back("DATA_DIR=" + data_dir);
  builtin::Child salverin{.name = "salverin worker",
                          .args = {"salverin-worker"},
                          .env = {"API_URL=" + api, "WORK_DIR=" + farm, "SELFUPDATE_DISABLED=true",
                                  "WORKER_HOSTED=true"}};
  salverin.env.insert(salverin.env.end(), tls.begin(), tls.end());
  return {std::move(media), std::move(salverin)};
}

// An entry is dropped when the child sets the same name, rather than kept beside it, so a name set
// by the child does not also appear with the node's value.
std::vector<std::string> ChildEnviron(const base::Env& env, const builtin::Child& child) {
  // Cuts at the first "=", so a value may contain more of them; an entry without one is its own
  // name.
  auto name_of = [](std::string_view e) { return e.substr(0, e.find('=')); };
  std::vector<std::string> out;
  for (const auto& e : env.Environ()) {
    std::string_view name = name_of(e);
    bool replaced = std::any_of(child.env.begin(), child.env.end(),
                                [&](const std::string& a) { return name_of(a) == name; });
    if (!replaced) out.push_back(e);
  }
  out.insert(out.end(), child.env.begin(), child.env.end());
  return out;
}

base::Status Run(const base::Context& ctx, const std::string& data_dir, const RunOptions& opts) {
  const base::Env& env = opts.env ? *opts.env : base::ProcessEnv();
  std::string dir = base::path::Join({data_dir, std::string(kFolder)});
  auto cfg = Load(dir);
  if (!cfg) return std::unexpected(cfg.error());
  std::string program = opts.program;
  if (program.empty()) {
    auto exe = OwnExecutable();
    if (!exe) return std::unexpected(exe.error());
    program = *exe;
  }
  // Built once for all generations: a move changes the address, not the node's certificate or
  // authority.
  auto client = ClientFor(dir);
  if (!client) return std::unexpected(client.error());
  base::log::Info("worker running", {{"name", cfg->name}, {"server", cfg->server_url}});
  while (true) {
    // One generation of children per address; the next starts only once both have ended.
    auto children = base::WithCancel(ctx);
    const base::Context& children_ctx = children.first;
    std::optional<std::string> moved;
    {
      base::Tasks supervised;
      for (const auto& child : Children(data_dir, *cfg, env)) {
        // The child and its environment are captured by value because the task outlives this loop.
        // The captured references stay valid because Wait runs before their targets go away.
        supervised.Go([&children_ctx, &program, &opts, child, environ = ChildEnviron(env, child)] {
          builtin::Supervise(children_ctx, program, child, environ, opts.supervise);
        });
      }
      // Blocks this thread while the children run in their tasks, and returns on a new address or
      // when ctx ends.
      moved = Follow(children_ctx, **client, cfg->server_url, opts.interval);
      // After a move ctx is still live, so the children must be cancelled before the wait, or
      // nothing would tell them to end.
      children.second();
      supervised.Wait();
    }
    if (!moved) return base::Ok();
    base::log::Info("server moved; following", {{"from", cfg->server_url}, {"to", *moved}});
    cfg->server_url = *moved;
    // Saved before the next generation starts, so a restart of the node begins at the new address.
    if (auto st = Save(dir, *cfg); !st) return st;
  }
}

}  // namespace kavrin::node
