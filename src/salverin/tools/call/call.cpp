/*
 * Runs one command line from start to exit status: either a signed HTTP call whose answer is
 * copied out, or a join that obtains a credential and saves it. Both go through the same flag
 * splitter, which knows only which names take a value; the callers decide which names exist. For a
 * call, the method, address and body must be final before the token is made, because it is
 * computed over them. Complaints and the HTTP status go to one descriptor and the answer's body to
 * the other, so the output can be piped unmixed.
 */
#include "salverin/tools/call/call.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <span>

#include "base/context.h"
#include "base/fs.h"
#include "base/http/http.h"
#include "base/net/net.h"
#include "base/text.h"
#include "base/time.h"
#include "media/credential/credential.h"
#include "media/credential/token.h"
#include "salverin/worker/agent/loops.h"

namespace salverin::tools::call {
namespace {

namespace credential = media::credential;
namespace http = base::http;

// Ends in its own newline, unlike the other error messages, so the code that prints errors checks
// before adding one.
constexpr char kUsage[] =
    "usage: salverin-call --cred DIR [-X METHOD] [-d BODY|@FILE] [-H 'Name: value'] [-N] URL\n"
    "       salverin-call join --server URL --token KEY --ca-hash sha256:... --cred DIR\n";
// A whole answer is read this far; -N copies any length.
constexpr size_t kAnswerLimit = 64 << 20;
// Not used with -N, since an event stream may stay open for any length of time.
constexpr auto kTimeout = std::chrono::seconds(120);

// "-x value", "--x value" or "--x=value" one after the other; names[i] says which flags take a
// value, the others are switches.
struct Flag {
  std::string name;
  // Set for each flag that takes a value and empty for switches; Flags refuses the other
  // combinations, so callers may dereference it once they have matched a valued name.
  std::optional<std::string> value;
};

// Keeps the flags in the order given and puts the other arguments into rest. An unknown name
// without "=" comes back as a switch, for the caller to refuse.
base::Result<std::vector<Flag>> Flags(const std::vector<std::string>& args,
                                      const std::vector<std::string>& valued,
                                      std::vector<std::string>& rest) {
  std::vector<Flag> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" and an empty argument count as plain arguments.
    if (a.size() < 2 || a[0] != '-') {
      rest.push_back(a);
      continue;
    }
    std::string name = a.substr(a.starts_with("--") ? 2 : 1);
    std::optional<std::string> value;
    // Splits at the first "=" only, so --token=a=b gives the value "a=b".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "h" || name == "help") return base::Error(kUsage);
    bool takes = std::find(valued.begin(), valued.end(), name) != valued.end();
    if (takes && !value) {
      if (i + 1 >= args.size()) return base::Errorf("flag needs an argument: -{}", name);
      // Takes the next argument as it is, even when it begins with a dash: -d -1 sends the body
      // "-1".
      value = args[++i];
    }
    if (!takes && value) return base::Errorf("flag takes no argument: -{}", name);
    out.push_back({name, value});
  }
  return out;
}

void Write(int fd, std::string_view s) { base::text::WriteAll(fd, s); }

int Join(const std::vector<std::string>& args, int out_fd, int err_fd) {
  std::vector<std::string> rest;
  auto flags = Flags(args, {"server", "token", "ca-hash", "cred"}, rest);
  if (!flags) {
    Write(err_fd, flags.error().Message() + (flags.error().Message() == kUsage ? "" : "\n"));
    return 2;
  }
  std::string server, token, ca_hash, dir;
  for (const Flag& f : *flags) {
    // Repeating a flag overwrites the earlier value.
    std::string* slot = f.name == "server"    ? &server
                        : f.name == "token"   ? &token
                        : f.name == "ca-hash" ? &ca_hash
                        : f.name == "cred"    ? &dir
                                              : nullptr;
    if (!slot) {
      Write(err_fd, fmt::format("flag provided but not defined: -{}\n", f.name));
      return 2;
    }
    *slot = *f.value;
  }
  // Also catches flags given an empty value, such as --token=, and stray plain arguments.
  if (!rest.empty() || server.empty() || token.empty() || ca_hash.empty() || dir.empty()) {
    Write(err_fd, "join needs --server, --token, --ca-hash and --cred\n");
    return 2;
  }
  base::Context ctx = base::SignalContext();
  char host[256] = {};
  // The buffer is zeroed and its last byte held back, so the name is terminated even if cut short.
  // On failure the name is sent empty.
  std::string hostname = ::gethostname(host, sizeof(host) - 1) == 0 ? host : "";
  // Joins as any member the key makes; the key alone decides the role and name.
  auto cred = worker::agent::Join(ctx, nullptr, server, token, ca_hash, "", hostname);
  if (!cred) {
    Write(err_fd, cred.error().Message() + "\n");
    return 2;
  }
  if (auto st = credential::Dir(dir).Save(**cred); !st) {
    Write(err_fd, st.error().Message() + "\n");
    return 2;
  }
  const credential::Identity& id = (*cred)->Identity();
  // Printed only after saving succeeded, so exit status 0 means that the folder was written.
  Write(out_fd, fmt::format("Joined {} as {} {}; the credential is in {}.\n", server, id.role,
                            id.name, dir));
  return 0;
}

}  // namespace

// The number of addresses is checked before the credential folder, so a command line lacking both
// gets the usage text.
base::Result<Request> ParseRequest(const std::vector<std::string>& args) {
  std::vector<std::string> rest;
  auto flags = Flags(args, {"cred", "X", "d", "H"}, rest);
  if (!flags) return flags.error();
  Request req;
  bool has_body = false;
  for (const Flag& f : *flags) {
    if (f.name == "cred") {
      req.cred = *f.value;
    } else if (f.name == "X") {
      req.method = *f.value;
    } else if (f.name == "d") {
      // Remembered apart from the text, so that an empty -d still makes the request a POST.
      has_body = true;
      req.body = *f.value;
      // The file is read during parsing, so the request holds its bytes and a missing file is
      // reported before any connection is made.
      if (req.body.starts_with("@")) {
        auto data = base::fs::ReadFile(req.body.substr(1));
        if (!data) return base::Wrapf(data.error(), "read {}", req.body.substr(1));
        req.body = std::move(*data);
      }
    } else if (f.name == "H") {
      // Only the first colon separates, so "X-Time: 10:30" keeps "10:30" as its value.
      size_t colon = f.value->find(':');
      if (colon == std::string::npos || colon == 0) {
        return base::Errorf("a header is \"Name: value\", not {:?}", *f.value);
      }
      req.headers.emplace_back(base::text::TrimSpace(f.value->substr(0, colon)),
                               base::text::TrimSpace(f.value->substr(colon + 1)));
    } else if (f.name == "N") {
      req.stream = true;
    } else {
      return base::Errorf("flag provided but not defined: -{}", f.name);
    }
  }
  if (rest.size() != 1) return base::Error(kUsage);
  req.url = rest[0];
  if (req.cred.empty()) return base::Error("--cred names the credential folder to sign with");
  if (req.method.empty()) req.method = has_body ? "POST" : "GET";
  return req;
}

int Main(const std::vector<std::string>& args, int out_fd, int err_fd) {
  // The word counts only as the first argument; after a flag it would be read as the address.
  if (!args.empty() && args[0] == "join") {
    return Join(std::vector<std::string>(args.begin() + 1, args.end()), out_fd, err_fd);
  }
  auto parsed = ParseRequest(args);
  if (!parsed) {
    std::string m = parsed.error().Message();
    Write(err_fd, m.ends_with("\n") ? m : m + "\n");
    return 2;
  }
  const Request& want = *parsed;
  auto cred = credential::Dir(want.cred).Load();
  if (!cred) {
    Write(err_fd, fmt::format("credential {}: {}\n", want.cred, cred.error().Message()));
    return 2;
  }
  auto url = http::ParseURL(want.url);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) {
    Write(err_fd, fmt::format("{:?} is not an http or https address\n", want.url));
    return 2;
  }
  http::ClientOptions opts;
  if (url->scheme == "https") {
    // The coordinator's certificate must come from the authority the credential belongs to.
    auto tls = base::net::TLSConfig::NewClient({.roots_pem = (*cred)->CAPEM()});
    if (!tls) {
      Write(err_fd, tls.error().Message() + "\n");
      return 2;
    }
    opts.tls = *tls;
  }
  if (!want.stream) opts.timeout = kTimeout;
  http::Client client(std::move(opts));

  http::Request req;
  req.method = want.method;
  req.url = *url;
  for (const auto& [k, v] : want.headers) req.header.Add(k, v);
  if (!want.body.empty()) {
    // A Content-Type given with -H wins over the JSON default.
    if (!req.header.Has("Content-Type")) req.header.Set("Content-Type", "application/json");
    req.content_length = static_cast<int64_t>(want.body.size());
    req.body = std::make_unique<http::StringReader>(want.body);
  }
  // Covers the method, path, raw query and body exactly as sent, so none of them may change below
  // this point. Headers are not among the signed parts, which is why Authorization can be added
  // afterwards.
  auto token = credential::Token(**cred, {req.method, req.url.path, req.url.raw_query, want.body},
                                 base::Now());
  if (!token) {
    Write(err_fd, "sign the request: " + token.error().Message() + "\n");
    return 2;
  }
  req.header.Set("Authorization", std::string(credential::kAuthScheme) + " " + *token);

  base::Context ctx = base::SignalContext();
  auto resp = client.Do(ctx, req);
  if (!resp) {
    Write(err_fd, fmt::format("{} {}: {}\n", want.method, want.url, resp.error().Message()));
    return 2;
  }
  // Written before the body is read, so the status is shown even if reading then fails.
  Write(err_fd, fmt::format("HTTP {}\n", resp->status));
  // 204 gives 0 and 403 gives 1; 2 is kept for calls that could not be completed.
  int code = resp->status >= 200 && resp->status < 300 ? 0 : 1;
  if (!want.stream) {
    auto body = resp->ReadBody(kAnswerLimit);
    if (!body) {
      Write(err_fd, "read the answer: " + body.error().Message() + "\n");
      return 2;
    }
    Write(out_fd, *body);
    return code;
  }
  std::array<char, 8192> buf{};
  for (;;) {
    auto n = resp->body->Read(std::span<char>(buf.data(), buf.size()));
    // The end of the stream and a read error both stop the copying, and the exit status still
    // follows the HTTP status.
    if (!n || *n == 0) break;
    Write(out_fd, std::string_view(buf.data(), *n));
  }
  return code;
}

}  // namespace salverin::tools::call
