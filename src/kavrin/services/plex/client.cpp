// The requests of the Plex client: the headers every request carries, the status handling, the
// paging of item and history lists, and the search for a server address that answers.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/http/http.h"
#include "base/telemetry/telemetry.h"
#include "kavrin/services/plex/plex.h"

namespace kavrin::plex {

namespace http = base::http;
namespace telemetry = base::telemetry;

namespace {

// 64 << 20 is 67,108,864 bytes, or 64 MiB, the most that Fetch reads of one answer.
constexpr int64_t kBodyLimit = 64 << 20;
// This is the size asked for; the paging loops advance by the size the server reports, which may
// be smaller.
constexpr int64_t kPageSize = 500;
// Applies to each address in turn, not to the whole search.
constexpr auto kReachTimeout = std::chrono::seconds(6);

// Addresses are joined with paths that begin with "/", so an ending slash would double it. Just
// one is removed: "host//" becomes "host/".
std::string WithoutTrailingSlash(std::string_view s) {
  if (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

struct Client::Impl {
  http::Client http{http::ClientOptions{.timeout = std::chrono::seconds(60)}};
};

Client::Client(std::string client_id, std::string_view base, std::string sign_in)
    : client_id_(std::move(client_id)),
      base_(WithoutTrailingSlash(base.empty() ? kAccountURL : base)),
      sign_in_(WithoutTrailingSlash(sign_in.empty() ? kSignInURL : std::string_view(sign_in))),
      impl_(std::make_unique<Impl>()) {}

// Defined here because destroying the unique_ptr needs the complete Impl, which only this file
// has.
Client::~Client() = default;

std::unique_ptr<Client> NewAt(std::string client_id, std::string_view base, std::string sign_in) {
  return std::make_unique<Client>(std::move(client_id), base, std::move(sign_in));
}

namespace {

void SetHeaders(http::Request& req, std::string_view client_id, std::string_view token) {
  req.header.Set("Accept", "application/json");
  req.header.Set("X-Plex-Product", kProduct);
  req.header.Set("X-Plex-Version", "1.0");
  req.header.Set("X-Plex-Platform", "Web");
  req.header.Set("X-Plex-Device-Name", kProduct);
  req.header.Set("X-Plex-Client-Identifier", client_id);
  // The header is left out when there is no token, as in the pin requests, which run before anyone
  // has signed in.
  if (!token.empty()) req.header.Set("X-Plex-Token", token);
}

}  // namespace

// Sends one request and returns the body of a 2xx answer; anything else is an error. The other
// calls here use it, except Reach, which needs a shorter timeout. The form is sent only with POST.
base::Result<std::string> Client::Fetch(const base::Context& ctx, std::string_view method,
                                        std::string_view url, std::string_view token,
                                        std::string form) {
  auto u = http::ParseURL(url);
  if (!u) return std::unexpected(u.error());
  http::Request req;
  req.method = std::string(method);
  req.url = std::move(*u);
  SetHeaders(req, client_id_, token);
  if (method == "POST") {
    req.header.Set("Content-Type", "application/x-www-form-urlencoded");
    // The length has to be taken before the form is moved into the reader on the next line.
    req.content_length = static_cast<int64_t>(form.size());
    req.body = std::make_unique<http::StringReader>(std::move(form));
  }
  telemetry::ClientSpan span(ctx, req);
  auto resp = impl_->http.Do(ctx, req);
  if (!resp) {
    // The span is ended on both paths; status 0 records that no answer came.
    span.End(0, resp.error().Message());
    return std::unexpected(resp.error());
  }
  // The body is read before the status is judged, so that an error can carry the server's text. If
  // the status is bad and the read failed as well, the status error wins, with empty text.
  auto body = resp->ReadBody(kBodyLimit);
  span.End(resp->status, body ? "" : body.error().Message());
  if (resp->status < 200 || resp->status > 299) {
    return StatusError(resp->status, resp->status_text, body ? *body : "");
  }
  if (!body) return std::unexpected(body.error());
  return body;
}

// Sign-in starts here: the pin's code goes into AuthURL for the browser, and its id goes to
// PinToken until a token appears.
base::Result<Pin> Client::CreatePin(const base::Context& ctx) {
  http::Values form;
  form.Set("strong", "true");
  auto body = Fetch(ctx, "POST", base_ + "/api/v2/pins", "", form.Encode());
  if (!body) return std::unexpected(body.error());
  return DecodePin(*body);
}

std::string Client::AuthURL(const Pin& pin, std::string_view forward_url) const {
  http::Values q;
  q.Set("clientID", client_id_);
  q.Set("code", pin.code);
  q.Set("context[device][product]", kProduct);
  q.Set("forwardUrl", forward_url);
  // The parameters follow "#", so they form the fragment, which a browser keeps to itself and
  // leaves to the page's script. The client id must be the one that created the pin, hence the
  // shared member.
  return sign_in_ + "/auth#?" + q.Encode();
}

base::Result<std::string> Client::PinToken(const base::Context& ctx, int64_t pin_id) {
  auto body = Fetch(ctx, "GET", fmt::format("{}/api/v2/pins/{}", base_, pin_id), "", "");
  if (!body) return std::unexpected(body.error());
  auto token = DecodeAuthToken(*body);
  if (!token) return std::unexpected(token.error());
  // An empty token means the user has not finished signing in. It gets its own error so that
  // callers can tell waiting from failure and ask again.
  if (token->empty()) return ErrSignInPending.ToError();
  return token;
}

base::Result<Account> Client::Account(const base::Context& ctx, std::string_view token) {
  auto body = Fetch(ctx, "GET", base_ + "/api/v2/user", token, "");
  if (!body) return std::unexpected(body.error());
  return DecodeAccount(*body);
}

base::Result<std::vector<HomeUser>> Client::HomeUsers(const base::Context& ctx,
                                                      std::string_view token) {
  auto body = Fetch(ctx, "GET", base_ + "/api/v2/home/users", token, "");
  if (!body) return std::unexpected(body.error());
  return DecodeHomeUsers(*body);
}

base::Result<std::string> Client::SwitchUser(const base::Context& ctx, std::string_view token,
                                             std::string_view uuid, std::string_view pin) {
  http::Values form;
  // A user without a pin is switched with an empty form; the field is not sent blank.
  if (!pin.empty()) form.Set("pin", pin);
  auto body = Fetch(ctx, "POST", base_ + "/api/v2/home/users/" + http::PathEscape(uuid) + "/switch",
                    token, form.Encode());
  if (!body) return std::unexpected(body.error());
  auto got = DecodeAuthToken(*body);
  if (!got) return std::unexpected(got.error());
  // Unlike in PinToken, a missing token is final here, since there is nothing to wait for.
  if (got->empty()) return base::Errorf("Plex returned no token for the user");
  return got;
}

base::Result<std::vector<Server>> Client::Servers(const base::Context& ctx,
                                                  std::string_view token) {
  auto body =
      Fetch(ctx, "GET", base_ + "/api/v2/resources?includeHttps=1&includeRelay=0", token, "");
  if (!body) return std::unexpected(body.error());
  return DecodeServers(*body);
}

// Tries the addresses one after another in the server's order and returns the first that answers
// 200. Each may take six seconds, so three silent ones can cost 18. The address comes back without
// its ending slash, ready to serve as the base of the calls below.
base::Result<std::string> Client::Reach(const base::Context& ctx, const Server& server) {
  std::optional<base::Error> last;
  for (const std::string& addr : server.connections) {
    auto u = http::ParseURL(WithoutTrailingSlash(addr) + "/identity");
    if (!u) continue;
    http::Request req;
    req.url = std::move(*u);
    SetHeaders(req, client_id_, server.access_token);
    auto [c, cancel] = base::WithTimeout(ctx, kReachTimeout);
    telemetry::ClientSpan span(c, req);
    auto resp = impl_->http.Do(c, req);
    if (!resp) {
      span.End(0, resp.error().Message());
      // Only the latest failure is kept, and it becomes the reason in the final error.
      last = resp.error();
      continue;
    }
    span.End(resp->status);
    if (resp->status == 200) return WithoutTrailingSlash(addr);
    (void)resp->ReadBody(4096);
    last = base::Errorf("{}: {} {}", addr, resp->status, resp->status_text);
  }
  // Reached with no failure recorded when the list is empty or none of its addresses could be
  // parsed.
  if (!last) last = base::Errorf("no connection addresses");
  return base::Wrapf(*last, "plex server \"{}\" is unreachable", server.name);
}

base::Result<std::vector<Section>> Client::Sections(const base::Context& ctx, std::string_view base,
                                                    std::string_view token) {
  auto body = Fetch(ctx, "GET", std::string(base) + "/library/sections", token, "");
  if (!body) return std::unexpected(body.error());
  return DecodeSections(*body);
}

// Reads a section page by page up to kItemsLimit. If left is given, it receives the number of
// items not read, or 0 when the list was read to its end.
base::Result<std::vector<Item>> Client::Items(const base::Context& ctx, std::string_view base,
                                              std::string_view token, std::string_view section,
                                              int type, int64_t* left) {
  std::vector<Item> out;
  int64_t start = 0;
  if (left) *left = 0;
  for (;;) {
    http::Values q;
    q.Set("type", std::to_string(type));
    q.Set("includeGuids", "1");
    q.Set("X-Plex-Container-Size", std::to_string(kPageSize));
    q.Set("X-Plex-Container-Start", std::to_string(start));
    auto body = Fetch(
        ctx, "GET",
        fmt::format("{}/library/sections/{}/all?{}", base, http::PathEscape(section), q.Encode()),
        token, "");
    if (!body) return std::unexpected(body.error());
    auto page = DecodeItems(*body);
    if (!page) return std::unexpected(page.error());
    // The list ends at its limit: what is left is counted, not read.
    const int64_t got = static_cast<int64_t>(page->entries.size());
    // Takes no more than the room that remains under the limit, so a page may be used in part.
    const int64_t take = std::min(got, kItemsLimit - static_cast<int64_t>(out.size()));
    for (int64_t i = 0; i < take; ++i) out.push_back(std::move(page->entries[i]));
    if (take < got) {
      int64_t more = page->has_total ? page->total_size - (start + take) : 0;
      // With room for 100 of a 500-item page at start 1000 and a total of 2000, more is 900 and
      // left becomes 900. Without a total more is 0, and the 400 unused items of this page are the
      // answer.
      if (left) *left = std::max(more, got - take);
      break;
    }
    // A page of size 0 would never move the start, and without a total there is no known end, so
    // either one stops the reading.
    if (page->size <= 0 || !page->has_total) break;
    start += page->size;
    if (start >= page->total_size) break;
    // Both counts are tested because the start advances by the server's reported size, while the
    // list grows by the entries actually decoded.
    if (start >= kItemsLimit || static_cast<int64_t>(out.size()) >= kItemsLimit) {
      if (left) *left = page->total_size - start;
      break;
    }
  }
  return out;
}

base::Result<std::map<std::string, IDs>> Client::ShowIDs(const base::Context& ctx,
                                                         std::string_view base,
                                                         std::string_view token,
                                                         std::string_view section) {
  auto shows = Items(ctx, base, token, section, 2);
  if (!shows) return std::unexpected(shows.error());
  std::map<std::string, IDs> out;
  for (const Item& s : *shows) {
    plex::IDs ids = s.IDs();
    // Shows without ids get no entry, and if a rating key comes twice the later ids replace the
    // earlier.
    if (!ids.Empty()) out[s.rating_key] = std::move(ids);
  }
  return out;
}

base::Result<std::vector<ServerAccount>> Client::Accounts(const base::Context& ctx,
                                                          std::string_view base,
                                                          std::string_view token) {
  auto body = Fetch(ctx, "GET", std::string(base) + "/accounts", token, "");
  if (!body) return std::unexpected(body.error());
  return DecodeAccounts(*body);
}

// Hands the history to the callback one page at a time, oldest play first, so the whole of it need
// not sit in memory. If left is given, it receives the number of plays not read, or -1 when the
// server gave no total to work it out from.
base::Status Client::HistoryPages(const base::Context& ctx, std::string_view base,
                                  std::string_view token, int64_t account_id,
                                  const HistoryPage& each, int64_t* left) {
  // At least one play is allowed, so a limit of zero or below cannot stall the arithmetic.
  const int64_t limit = std::max<int64_t>(history_limit_, 1);
  int64_t start = 0;
  std::string last_first;  // the first play of the page before, to see that paging advances
  int64_t read = 0;
  bool skipped = false;  // the oldest plays beyond the limit were skipped
  if (left) *left = 0;
  for (;;) {
    http::Values q;
    q.Set("accountID", std::to_string(account_id));
    // The ascending order is what makes the skip below work: the newest plays are the last
    // positions.
    q.Set("sort", "viewedAt:asc");
    q.Set("X-Plex-Container-Size", std::to_string(kPageSize));
    q.Set("X-Plex-Container-Start", std::to_string(start));
    auto body = Fetch(
        ctx, "GET", fmt::format("{}/status/sessions/history/all?{}", base, q.Encode()), token, "");
    if (!body) return std::unexpected(body.error());
    auto page = DecodeHistory(*body);
    if (!page) return std::unexpected(page.error());
    // A history longer than the limit, by the server's count: the oldest plays are left out, so
    // reading starts where the newest ones that fit begin.
    if (start == 0 && !skipped && page->total_size > limit) {
      skipped = true;
      // With a total of 1200 and a limit of 1000, reading restarts at 200 and left is 200. The
      // page that revealed the total is dropped unread, and the flag keeps the jump from happening
      // twice.
      start = page->total_size - limit;
      if (left) *left = start;
      continue;
    }
    if (!page->entries.empty()) {
      // A server that ignores the start answers its first page for ever.
      std::string first = page->entries.front().ID();
      if ((start > 0 || skipped) && first == last_first) {
        return base::Errorf("plex history: the page at {} repeats the page before it", start);
      }
      last_first = std::move(first);
    }
    // Without a total the list ends at the limit: what is left is counted, not read.
    const int64_t got = static_cast<int64_t>(page->entries.size());
    const int64_t take = std::min(got, limit - read);
    // Plays count towards the limit before the account filter, so the callback may see fewer than
    // the limit.
    read += take;
    std::vector<HistoryEntry> mine;
    mine.reserve(static_cast<size_t>(take));
    for (int64_t i = 0; i < take; ++i) {
      HistoryEntry& e = page->entries[i];
      // Entries of other accounts are dropped in case the server did not filter; an account id of
      // 0 is let through as belonging to the one asked for.
      if (e.account_id == 0 || e.account_id == account_id) mine.push_back(std::move(e));
    }
    page->entries.clear();
    if (!mine.empty()) {
      // The callback is not called for an empty page, and its error stops the paging and is
      // returned.
      if (auto st = each(mine); !st) return st;
    }
    const bool full = read >= limit;
    if (take < got) {
      // After a skip, left already holds the number of old plays passed over and must not be
      // overwritten.
      if (left && !skipped) {
        *left = page->total_size > 0 ? std::max(page->total_size - (start + take), got - take) : -1;
      }
      break;
    }
    // Without a total, an empty page is the sign that the history has ended.
    if (page->size <= 0) break;
    start += page->size;
    // Tested before the limit, so a history of exactly the limit's length ends with left still 0.
    if (page->total_size > 0 && start >= page->total_size) break;
    if (full) {
      if (left && !skipped) *left = page->total_size > 0 ? page->total_size - start : -1;
      break;
    }
  }
  return base::Ok();
}

base::Result<std::vector<HistoryEntry>> Client::History(const base::Context& ctx,
                                                        std::string_view base,
                                                        std::string_view token, int64_t account_id,
                                                        int64_t* left) {
  std::vector<HistoryEntry> out;
  // Gathers the pages into one list. The callback refers to the local list, which works because
  // HistoryPages calls it only before returning. After an error, the plays gathered so far are
  // discarded.
  auto st = HistoryPages(
      ctx, base, token, account_id,
      [&out](std::vector<HistoryEntry>& page) -> base::Status {
        for (HistoryEntry& e : page) out.push_back(std::move(e));
        return base::Ok();
      },
      left);
  if (!st) return std::unexpected(st.error());
  return out;
}

base::Result<Item> Client::Metadata(const base::Context& ctx, std::string_view base,
                                    std::string_view token, std::string_view rating_key) {
  auto body = Fetch(
      ctx, "GET",
      fmt::format("{}/library/metadata/{}?includeGuids=1", base, http::PathEscape(rating_key)),
      token, "");
  if (!body) {
    if (body.error().Message().find("404") != std::string::npos) {
      return ErrItemNotFound.ToError();
    }
    return std::unexpected(body.error());
  }
  auto page = DecodeItems(*body);
  if (!page) return std::unexpected(page.error());
  // A successful answer with no entries means the same to callers as a missing item, so both give
  // ErrItemNotFound.
  if (page->entries.empty()) return ErrItemNotFound.ToError();
  return std::move(page->entries.front());
}

}  // namespace kavrin::plex
