/*
 * Turns subtitle searches, downloads and account queries into HTTP requests to the OpenSubtitles
 * API and its JSON answers into provider types. API requests run through Call, which checks the
 * credentials, has Login supply a token and host when the request is signed in, and hands over to
 * Send, which waits in Pace and maps the status to an error. Download first gets a link through
 * Call, then Fetch reads the file with a second HTTP client that carries neither key nor token.
 * The session and the account state are shared under mu_, and the pacing slot has its own mutex,
 * so no lock is held while a request runs.
 */
#include "kavrin/services/subtitles/opensubtitles.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/net/net.h"
#include "base/text.h"
#include "kavrin/services/artwork/artwork.h"

namespace kavrin::subtitles::opensubtitles {

namespace http = base::http;
using namespace std::chrono_literals;

namespace {

// 8 MiB, the cap for an API answer and also for a subtitle file.
constexpr int64_t kMaxAnswer = 8 << 20;
constexpr auto kRequestTimeout = 30s;
// Spaces the starts of API requests, which allows five a second; file downloads in Fetch are not
// paced.
constexpr auto kSpacing = 200ms;
// How long Account answers from its cached state before it asks again.
constexpr auto kAccountFresh = 300s;
constexpr int kMaxRedirects = 3;

// Removes every trailing slash, so paths that begin with "/" can be appended to the result
// directly.
std::string TrimSlash(std::string s) {
  while (s.ends_with("/")) s.pop_back();
  return s;
}

// The answer's body, cut at kMaxAnswer.
base::Result<std::string> ReadCapped(http::Reader& body, int64_t limit) {
  std::string out;
  std::string buf(64 << 10, '\0');
  // A body longer than the limit comes back cut and without an error, so a caller that must notice
  // the excess has to ask for one byte more than it accepts. With a limit of 100000 the first read
  // asks for 65536 bytes and, if that is filled, the second for 34464.
  while (static_cast<int64_t>(out.size()) < limit) {
    size_t want = std::min<size_t>(buf.size(), static_cast<size_t>(limit - out.size()));
    auto n = body.Read(std::span<char>(buf.data(), want));
    if (!n) {
      // The end of the body arrives as the ErrEOF error; any other error discards what was read so
      // far.
      if (base::Is(n.error(), http::ErrEOF)) break;
      return std::unexpected(n.error());
    }
    if (*n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

// The error text of an answer body: its message, else its errors, else the trimmed text.
std::string BodyMessage(const std::string& body) {
  // With exceptions turned off, text that is not JSON parses to a discarded value, which is no
  // object and so falls through to the plain text below.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object()) {
    if (auto m = j.find("message");
        m != j.end() && m->is_string() && !m->get<std::string>().empty())
      return m->get<std::string>();
    if (auto e = j.find("errors"); e != j.end() && e->is_array() && !e->empty()) {
      std::string out;
      for (const auto& x : *e) {
        if (!out.empty()) out += "; ";
        // Entries that are not strings are written as JSON: ["a", 5] becomes "a; 5".
        out += x.is_string() ? x.get<std::string>() : x.dump();
      }
      return out;
    }
  }
  std::string t(base::text::TrimSpace(body));
  if (t.size() > 200) t.resize(200);
  return t;
}

// Reads one member without ever failing on its shape: a missing key, a null or a value of the
// wrong type gives def. It also accepts a null j, on which find returns end; Account relies on
// that when the answer has no data object.
template <typename T>
T Field(const nlohmann::json& j, const char* key, T def) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return def;
  try {
    return it->get<T>();
  } catch (const nlohmann::json::exception&) {
    return def;
  }
}

// Works on any parse result: a body that is not an object gives an empty error, and a reset time
// that does not parse leaves q.reset as it was constructed.
provider::QuotaError QuotaOf(const nlohmann::json& j) {
  provider::QuotaError q;
  if (!j.is_object()) return q;
  q.message = Field<std::string>(j, "message", "");
  if (auto t = base::ParseRFC3339(Field<std::string>(j, "reset_time_utc", ""))) q.reset = *t;
  return q;
}

// Lists the host's IPv4 and IPv6 addresses as text, in the resolver's order. A failed lookup gives
// an empty list, which the dialler treats like a host without a public address.
std::vector<std::string> ResolveHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo would repeat each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::vector<std::string> out;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* addr =
        p->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr);
    if (inet_ntop(p->ai_family, addr, buf, sizeof(buf)) != nullptr) out.emplace_back(buf);
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace

std::string UserAgent(std::string_view version) {
  if (version.starts_with("v")) version.remove_prefix(1);
  return "Kavrin v" + std::string(version.empty() ? "dev" : version);
}

std::string Languages(const std::vector<std::string>& languages) {
  // The set both sorts and drops repeats: " EN", "de", "en" and "" give "de,en". An empty result
  // makes Search leave the parameter out.
  std::set<std::string> set;
  for (const auto& l : languages) {
    std::string s = base::text::ToLower(base::text::TrimSpace(l));
    if (!s.empty()) set.insert(std::move(s));
  }
  std::string out;
  for (const auto& s : set) {
    if (!out.empty()) out += ",";
    out += s;
  }
  return out;
}

// Login builds a URL from this name, so the character check matters as much as the domain: a
// colon, slash or "@" would add a port, path or user part. Upper case is refused too.
bool TrustedHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  // The dot in front of the domain keeps out names that merely end alike: "notopensubtitles.com"
  // fails, while a subdomain passes.
  return host == kDomain || host.ends_with("." + std::string(kDomain));
}

Provider::Provider(std::string base, std::string_view version, CredentialsFunc creds, Options opts)
    : base_(base.empty() ? std::string(kDefaultBase) : TrimSlash(std::move(base))),
      agent_(UserAgent(version)),
      creds_(std::move(creds)),
      opts_(opts) {
  // Serves the API requests and dials normally, since its base comes from the constructor and not
  // from an answer.
  http_ = std::make_unique<http::Client>(http::ClientOptions{.timeout = kRequestTimeout});
  http::ClientOptions links{.timeout = kRequestTimeout};
  if (!opts_.allow_loopback_for_tests) {
    // A download link is outside input: it is dialled only at a public address, as resolved, so
    // that a second lookup cannot lead elsewhere.
    links.dial = [](const base::Context& ctx,
                    std::string_view address) -> base::Result<base::net::ConnPtr> {
      auto hp = base::net::SplitHostPort(address);
      if (!hp) return std::unexpected(hp.error());
      auto [host, port] = *hp;
      // The first public address is the one dialled, and a failure there is returned without
      // trying the rest.
      for (const auto& ip : ResolveHost(host)) {
        if (artwork::PublicAddress(ip))
          return base::net::Dial(ctx, base::net::JoinHostPort(ip, port), kRequestTimeout);
      }
      return base::Errorf("{} is not a public address", host);
    };
  }
  links_ = std::make_unique<http::Client>(std::move(links));
}

Provider::~Provider() = default;

// Takes the credentials as an argument so that Call can judge the very copy it is about to send.
// The second value is the sentence shown to the user, empty when the first is true.
std::pair<bool, std::string> Provider::AvailableFor(const Credentials& c) const {
  if (c.api_key.empty()) {
    return {false,
            "No OpenSubtitles API key is set. Add one in Settings > Metadata or set "
            "OPENSUBTITLES_API_KEY."};
  }
  if (!c.username.empty() && !c.password.empty()) return {true, ""};
  return {false, "Sign in to OpenSubtitles in Settings > Metadata."};
}

std::pair<bool, std::string> Provider::Available() const { return AvailableFor(creds_()); }

base::Status Provider::Pace(const base::Context& ctx) {
  std::chrono::steady_clock::time_point at;
  {
    std::lock_guard l(pace_mu_);
    auto now = std::chrono::steady_clock::now();
    // After an idle time the slot lies in the past and the request goes at once; otherwise it
    // queues behind the last one. Three calls arriving together at 0 ms get 0, 200 and 400 ms. The
    // slot is booked under the lock but waited for outside it, so later callers can book
    // meanwhile; a cancelled wait does not give its slot back.
    at = std::max(now, next_slot_);
    next_slot_ = at + kSpacing;
  }
  auto wait = at - std::chrono::steady_clock::now();
  if (wait > 0s && !ctx.Sleep(std::chrono::duration_cast<base::Duration>(wait)))
    return std::unexpected(ctx.Err().value_or(base::Errorf("cancelled")));
  // Catches a context that ended although no wait was needed.
  if (auto e = ctx.Err()) return std::unexpected(*e);
  return base::Ok();
}

base::Result<std::string> Provider::Send(const base::Context& ctx, const Credentials& c,
                                         std::string_view method, const std::string& url,
                                         const std::string& token,
                                         const std::optional<std::string>& body) {
  auto u = http::ParseURL(url);
  if (!u) return std::unexpected(base::Wrap(u.error(), "opensubtitles"));
  http::Request req;
  req.method = std::string(method);
  req.url = std::move(*u);
  req.header.Set("Api-Key", c.api_key);
  req.header.Set("User-Agent", agent_);
  req.header.Set("Accept", "application/json");
  if (body) {
    req.header.Set("Content-Type", "application/json");
    req.content_length = static_cast<int64_t>(body->size());
    req.body = std::make_unique<http::StringReader>(*body);
  }
  if (!token.empty()) req.header.Set("Authorization", "Bearer " + token);
  // Every attempt takes its own slot here, sign-ins and the repeat after a 401 included.
  if (auto st = Pace(ctx); !st) return std::unexpected(st.error());
  auto resp = http_->Do(ctx, req);
  if (!resp) return std::unexpected(base::Wrap(resp.error(), "opensubtitles"));
  // The body is read before the status is judged because the quota error and the general error
  // both quote from it.
  auto text = ReadCapped(*resp->body, kMaxAnswer);
  if (!text) return std::unexpected(base::Wrap(text.error(), "opensubtitles"));
  int status = resp->status;
  // A bare sentinel, since callers act on it: Call signs in again, and Login reports refused
  // credentials.
  if (status == 401) return ErrUnauthorized.ToError();
  if (status == 406) {
    return std::unexpected(
        provider::MakeQuotaError(QuotaOf(nlohmann::json::parse(*text, nullptr, false))));
  }
  if (status == 404) return provider::ErrNotFound.ToError();
  if (status == 429) {
    return base::Errorf("OpenSubtitles is rate limiting this server, try again in a moment");
  }
  if (status < 300) return std::move(*text);
  return base::Errorf("opensubtitles: status {}: {}", status, BodyMessage(*text));
}

base::Result<Provider::Session> Provider::Login(const base::Context& ctx, const Credentials& c) {
  {
    std::lock_guard l(mu_);
    // A session counts only for the exact credentials it was made with, so a changed password or
    // key leads to a new sign-in.
    if (!session_.token.empty() && session_.creds == c) return session_;
  }
  std::string body = nlohmann::json{{"username", c.username}, {"password", c.password}}.dump();
  auto answer = Send(ctx, c, "POST", base_ + "/login", "", body);
  if (!answer) {
    if (base::Is(answer.error(), ErrUnauthorized))
      return base::Errorf("OpenSubtitles refused the username or password");
    return std::unexpected(answer.error());
  }
  auto j = nlohmann::json::parse(*answer, nullptr, false);
  if (!j.is_object()) return base::Errorf("opensubtitles: the sign-in answer is not JSON");
  Session s{.creds = c, .token = Field<std::string>(j, "token", ""), .base = base_};
  std::string host = TrimSlash(Field<std::string>(j, "base_url", ""));
  // The service names the host for signed-in calls; only a host of its own domain is taken, so
  // an answer cannot send the token elsewhere.
  if (!host.empty() && base_ == kDefaultBase && TrustedHost(host)) {
    s.base = "https://" + host + "/api/v1";
  }
  // The lock was free during the request, so two callers may both sign in; the session stored last
  // stays.
  std::lock_guard l(mu_);
  session_ = s;
  return s;
}

void Provider::Forget(const std::string& token) {
  std::lock_guard l(mu_);
  // Comparing tokens protects a newer session. If two calls fail with the same old token and the
  // first has already signed in again, the second one's Forget leaves the new session alone.
  if (session_.token == token) session_ = Session{};
}

base::Result<std::string> Provider::Call(const base::Context& ctx, std::string_view method,
                                         std::string_view path, bool signed_in,
                                         const std::optional<std::string>& body) {
  // One copy serves the check, the sign-in and both attempts, so a settings change midway cannot
  // mix two accounts.
  Credentials c = creds_();
  if (c.username.empty() || c.password.empty() || c.api_key.empty()) {
    return std::unexpected(base::WithDetail(provider::ErrNotConfigured, AvailableFor(c).second));
  }
  for (int attempt = 0;; ++attempt) {
    std::string base = base_;
    std::string token;
    if (signed_in) {
      auto s = Login(ctx, c);
      if (!s) return std::unexpected(s.error());
      // Host and token belong together, so both come from the same session; other requests keep
      // base_ and send no token.
      base = s->base;
      token = s->token;
    }
    auto answer = Send(ctx, c, method, base + std::string(path), token, body);
    // Only the first attempt may repeat, which bounds the loop: a second 401 is returned to the
    // caller.
    if (!answer && signed_in && attempt == 0 && base::Is(answer.error(), ErrUnauthorized)) {
      Forget(token);
      continue;
    }
    return answer;
  }
}

base::Result<std::vector<provider::Result>> Provider::Search(const base::Context& ctx,
                                                             const provider::Query& q) {
  if (auto [ok, reason] = Available(); !ok)
    return std::unexpected(base::WithDetail(provider::ErrNotConfigured, reason));
  http::Values v;
  if (auto langs = Languages(q.languages); !langs.empty()) v.Set("languages", langs);
  if (!q.hash.empty()) v.Set("moviehash", q.hash);
  // The most exact key available is used: show id with season and episode, then the item's own id,
  // then the title. An episode with show_tmdb 0 and tmdb 55 sends only tmdb_id=55, without its
  // numbers. The hash is sent beside whichever applies, and alone it is enough.
  if (q.kind == "episode" && q.show_tmdb > 0) {
    v.Set("parent_tmdb_id", std::to_string(q.show_tmdb));
    v.Set("season_number", std::to_string(q.season));
    v.Set("episode_number", std::to_string(q.episode));
  } else if ((q.kind == "episode" || q.kind == "movie") && q.tmdb > 0) {
    v.Set("tmdb_id", std::to_string(q.tmdb));
  } else if (!q.title.empty()) {
    v.Set("query", base::text::ToLower(q.title));
    if (q.kind == "episode") {
      v.Set("season_number", std::to_string(q.season));
      v.Set("episode_number", std::to_string(q.episode));
    } else if (q.year > 0) {
      v.Set("year", std::to_string(q.year));
    }
  } else if (q.hash.empty()) {
    return base::Errorf("nothing to search for");
  }
  if (q.kind == "movie" || q.kind == "episode") v.Set("type", q.kind);
  auto answer = Call(ctx, "GET", "/subtitles?" + v.Encode(), false, std::nullopt);
  if (!answer) return std::unexpected(answer.error());
  auto j = nlohmann::json::parse(*answer, nullptr, false);
  if (j.is_discarded()) return base::Errorf("opensubtitles: the search answer is not JSON");
  std::vector<provider::Result> out;
  auto data = j.is_object() ? j.find("data") : j.end();
  // An answer without a data array counts as no matches, not as an error.
  if (data == j.end() || !data->is_array()) return out;
  for (const auto& item : *data) {
    if (!item.is_object() || !item.contains("attributes")) continue;
    const auto& a = item["attributes"];
    if (!a.is_object()) continue;
    auto files = a.find("files");
    // A result carries a single file reference, so entries with no file or several are passed
    // over.
    if (files == a.end() || !files->is_array() || files->size() != 1) continue;
    const auto& f = (*files)[0];
    if (!f.is_object()) continue;
    provider::Result r{.provider = "opensubtitles",
                       .ref = std::to_string(Field<int64_t>(f, "file_id", 0)),
                       .language = base::text::ToLower(Field<std::string>(a, "language", "")),
                       .release = Field<std::string>(a, "release", ""),
                       .hearing_impaired = Field<bool>(a, "hearing_impaired", false),
                       .hash_match = Field<bool>(a, "moviehash_match", false),
                       .downloads = Field<int64_t>(a, "download_count", 0),
                       .format = "srt"};
    if (r.release.empty()) r.release = Field<std::string>(f, "file_name", "");
    out.push_back(std::move(r));
  }
  provider::Rank(out);
  return out;
}

base::Result<provider::Fetched> Provider::Download(const base::Context& ctx,
                                                   const provider::Result& r) {
  if (auto [ok, reason] = Available(); !ok)
    return std::unexpected(base::WithDetail(provider::ErrNotConfigured, reason));
  int64_t id = 0;
  auto [end, ec] = std::from_chars(r.ref.data(), r.ref.data() + r.ref.size(), id);
  // The whole reference must be a number: "12x" stops at the "x" and is reported as not found.
  if (r.ref.empty() || ec != std::errc() || end != r.ref.data() + r.ref.size())
    return std::unexpected(base::WithDetail(provider::ErrNotFound, base::Quote(r.ref)));
  std::string body = nlohmann::json{{"file_id", id}, {"sub_format", "srt"}}.dump();
  auto answer = Call(ctx, "POST", "/download", true, body);
  if (!answer) return std::unexpected(answer.error());
  auto j = nlohmann::json::parse(*answer, nullptr, false);
  if (!j.is_object()) return base::Errorf("opensubtitles: the download answer is not JSON");
  int64_t remaining = Field<int64_t>(j, "remaining", 0);
  // Comes before the link check so that the cached account also follows an answer that brings no
  // link.
  NoteRemaining(remaining);
  std::string link = Field<std::string>(j, "link", "");
  // A successful status without a link is reported as a used-up quota, with the message and reset
  // time from the answer.
  if (link.empty()) return std::unexpected(provider::MakeQuotaError(QuotaOf(j)));
  auto data = Fetch(ctx, link);
  if (!data) return std::unexpected(data.error());
  return provider::Fetched{.data = std::move(*data), .format = "srt", .remaining = remaining};
}

base::Result<std::string> Provider::Fetch(const base::Context& ctx, const std::string& link) {
  std::string url = link;
  for (int hop = 0;; ++hop) {
    auto u = http::ParseURL(url);
    if (!u) return std::unexpected(base::Wrap(u.error(), "opensubtitles download"));
    // Checked on each hop, so a redirect cannot lead down to plain http.
    if (u->scheme != "https" && !(opts_.allow_loopback_for_tests && u->scheme == "http"))
      return base::Errorf("opensubtitles download: the link is not https");
    http::Request req;
    req.method = "GET";
    req.url = *u;
    req.header.Set("User-Agent", agent_);
    auto resp = links_->Do(ctx, req);
    if (!resp) return std::unexpected(base::Wrap(resp.error(), "opensubtitles download"));
    int status = resp->status;
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
      std::string loc = resp->header.Get("Location");
      (void)ReadCapped(*resp->body, 64 << 10);
      // Hops count from 0, so three redirects are followed and a fourth one fails with its status.
      if (hop >= kMaxRedirects || loc.empty())
        return base::Errorf("opensubtitles download: status {}", status);
      url = loc.starts_with("/") ? u->scheme + "://" + u->host + loc : loc;
      continue;
    }
    if (status != 200) return base::Errorf("opensubtitles download: status {}", status);
    // One byte above the cap tells a file of exactly 8388608 bytes, which passes, from a longer
    // one that was cut.
    auto body = ReadCapped(*resp->body, kMaxAnswer + 1);
    if (!body) return std::unexpected(base::Wrap(body.error(), "opensubtitles download"));
    if (static_cast<int64_t>(body->size()) > kMaxAnswer)
      return base::Errorf("opensubtitles download: the subtitle is too large");
    if (base::text::TrimSpace(*body).empty())
      return base::Errorf("opensubtitles download: the subtitle is empty");
    return std::move(*body);
  }
}

void Provider::NoteRemaining(int64_t remaining) {
  std::lock_guard l(mu_);
  // Leaves checked_at alone, so a download does not prolong the life of the cached level and
  // allowance.
  if (account_) account_->remaining = remaining;
}

base::Result<provider::Account> Provider::Account(const base::Context& ctx) {
  // A cached state of another user is not reused: a switched account shows at once.
  std::string user = creds_().username;
  {
    std::lock_guard l(mu_);
    if (account_ && account_->name == user && base::Now() - account_->checked_at < kAccountFresh)
      return *account_;
  }
  auto answer = Call(ctx, "GET", "/infos/user", true, std::nullopt);
  if (!answer) return std::unexpected(answer.error());
  auto j = nlohmann::json::parse(*answer, nullptr, false);
  if (!j.is_object()) return base::Errorf("opensubtitles: the account answer is not JSON");
  // Without a data object d is null and the fields below take their defaults.
  nlohmann::json d = j.contains("data") && j["data"].is_object() ? j["data"] : nlohmann::json{};
  provider::Account a{.name = user,
                      .level = Field<std::string>(d, "level", ""),
                      .allowed = Field<int64_t>(d, "allowed_downloads", 0),
                      .remaining = Field<int64_t>(d, "remaining_downloads", 0),
                      .checked_at = base::Now()};
  std::lock_guard l(mu_);
  account_ = a;
  return a;
}

// Never sends a request and ignores the age of the state; it gives nothing when the cached account
// belongs to another user name.
std::optional<provider::Account> Provider::LastAccount() const {
  std::string user = creds_().username;
  std::lock_guard l(mu_);
  if (account_ && account_->name == user) return *account_;
  return std::nullopt;
}

}  // namespace kavrin::subtitles::opensubtitles
