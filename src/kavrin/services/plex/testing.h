// A stand-in of the Plex account service and of one Plex media server on one loopback address,
// for tests and the benchmark. The account service knows one account (the home's administrator)
// with its home users, PIN sign-in, user switching and the account's resources; the media
// server answers its identity, library sections, paged item lists, accounts, paged watch
// history and single items, each as the token of the request sees it. Every request is
// recorded; any path can be made to answer with a chosen status, to drop its connection, and a
// token can be revoked.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/http/http.h"
#include "base/net/net.h"

namespace kavrin::plex::testing {

struct Seen {
  std::string method;
  std::string path;
  base::http::Values query;
  std::string body;
  base::http::Header header;
};

// What one token sees of one item.
struct State {
  int64_t view_count = 0;
  int64_t view_offset = 0;
  int64_t last_viewed_at = 0;
};

struct FakeUser {
  int64_t id = 0;
  std::string uuid;
  std::string title;
  std::string username;
  bool admin = false;
  std::string pin;           // asked for when switching; empty: none
  std::string token;         // the user's account token after switching
  std::string server_token;  // the user's access token to the server; empty: no access
};

class FakePlex {
 public:
  static constexpr const char* kOwnerToken = "owner-account-token";
  static constexpr const char* kServerToken = "owner-server-token";
  static constexpr const char* kServerID = "server-one";
  static constexpr const char* kServerName = "Den";

  FakePlex()
      : server_([this](base::http::ResponseWriter& w, base::http::Request& r) { Serve(w, r); }) {
    auto l = base::net::Listen("127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().Message());
    listener_ = std::move(*l);
    url_ = "http://" + listener_->Addr();
    thread_ = std::thread([this] { (void)server_.Serve(*listener_); });
  }
  ~FakePlex() {
    server_.Close();
    thread_.join();
  }
  FakePlex(const FakePlex&) = delete;
  FakePlex& operator=(const FakePlex&) = delete;

  const std::string& Url() const { return url_; }

  // The home: its administrator first.
  void AddUser(FakeUser u) {
    std::lock_guard l(mu_);
    users_.push_back(std::move(u));
  }
  // A library section and its items ("Metadata" objects as the server writes them); series go
  // with type 2, episodes with type 4, films with type 1.
  void AddSection(std::string key, std::string type, std::string title) {
    std::lock_guard l(mu_);
    sections_.push_back({{"key", key}, {"type", type}, {"title", title}});
  }
  void AddItem(const std::string& section, int type, nlohmann::json item) {
    std::lock_guard l(mu_);
    metadata_[item["ratingKey"].get<std::string>()] = item;
    items_[section][type].push_back(std::move(item));
  }
  // An item Plex answers for single look-ups only (not listed in any section).
  void AddHidden(nlohmann::json item) {
    std::lock_guard l(mu_);
    std::string key = item["ratingKey"].get<std::string>();
    metadata_[key] = std::move(item);
  }
  void SetState(const std::string& server_token, const std::string& rating_key, State s) {
    std::lock_guard l(mu_);
    states_[server_token][rating_key] = s;
  }
  void AddAccount(int64_t id, std::string name) {
    std::lock_guard l(mu_);
    accounts_.push_back({{"id", id}, {"name", name}});
  }
  void AddHistory(nlohmann::json entry) {
    std::lock_guard l(mu_);
    history_.push_back(std::move(entry));
  }
  // The PIN sign-in: the code issued, and whether the user confirmed it on Plex's page.
  void ConfirmPin() { pin_confirmed_ = true; }

  // Answers every request of the path with this status and body from now on.
  void Answer(const std::string& path, int status, std::string body) {
    std::lock_guard l(mu_);
    answers_[path] = {status, std::move(body)};
  }
  // Closes the connection of every request of the path without an answer.
  void Drop(const std::string& path) {
    std::lock_guard l(mu_);
    drops_.insert(path);
  }
  // The watch history never ends: every page asked for is full of new plays, without a total.
  // total > 0: the pages say the history holds that many plays.
  void EndlessHistory(int64_t total = 0) {
    endless_ = true;
    endless_total_ = total;
  }
  // The history's pages say how many plays it holds ("totalSize"), as a Plex server's do.
  void HistoryTotals() { history_totals_ = true; }
  // Answers 401 to every request carrying the token.
  void Revoke(const std::string& token) {
    std::lock_guard l(mu_);
    revoked_.insert(token);
  }
  void Heal() {
    std::lock_guard l(mu_);
    answers_.clear();
    drops_.clear();
    revoked_.clear();
  }
  std::vector<Seen> Requests() const {
    std::lock_guard l(mu_);
    return seen_;
  }
  size_t Count(const std::string& path) const {
    size_t n = 0;
    for (const Seen& s : Requests()) n += s.path == path ? 1 : 0;
    return n;
  }

 private:
  using Json = nlohmann::json;

  static void Reply(base::http::ResponseWriter& w, int status, const std::string& body) {
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    (void)w.Write(body);
  }

  // One page of a list, as the container paging asks it.
  static Json Paged(const Json& all, const base::http::Values& q, bool total) {
    std::vector<const Json*> items;
    items.reserve(all.size());
    for (const Json& e : all) items.push_back(&e);
    return Paged(items, q, total);
  }
  // The same of a list held by reference, so that a page of a long list copies only its own
  // entries.
  static Json Paged(const std::vector<const Json*>& all, const base::http::Values& q, bool total) {
    size_t start = std::stoul(q.Has("X-Plex-Container-Start") ? q.Get("X-Plex-Container-Start")
                                                              : std::string("0"));
    size_t size = std::stoul(q.Has("X-Plex-Container-Size") ? q.Get("X-Plex-Container-Size")
                                                            : std::string("50"));
    Json page = Json::array();
    for (size_t i = start; i < all.size() && i < start + size; ++i) page.push_back(*all[i]);
    Json c{{"size", page.size()}, {"Metadata", page}};
    if (total) c["totalSize"] = all.size();
    return Json{{"MediaContainer", c}};
  }

  void Serve(base::http::ResponseWriter& w, base::http::Request& r) {
    Seen s{r.method, r.url.path, r.url.Query(), "", r.header};
    if (r.body) {
      if (auto body = base::http::ReadAll(*r.body, 1 << 20)) s.body = *body;
    }
    std::string token = r.header.Get("X-Plex-Token");
    std::unique_lock l(mu_);
    seen_.push_back(s);
    if (drops_.contains(s.path)) {
      l.unlock();
      std::string buffered;
      if (auto conn = w.Hijack(&buffered)) conn->Close();
      return;
    }
    if (auto it = answers_.find(s.path); it != answers_.end()) {
      auto [status, body] = it->second;
      l.unlock();
      return Reply(w, status, body);
    }
    if (!token.empty() && revoked_.contains(token)) {
      l.unlock();
      w.WriteHeader(401);
      (void)w.Write("<html><head><title>Unauthorized</title></head>\n<body>401</body></html>");
      return;
    }
    const std::string& p = s.path;
    auto owner = [&] { return token == kOwnerToken; };
    auto user_of = [&](const std::string& t) -> const FakeUser* {
      if (t == kOwnerToken) {
        for (const FakeUser& u : users_) {
          if (u.admin) return &u;
        }
      }
      for (const FakeUser& u : users_) {
        if (!u.token.empty() && u.token == t) return &u;
      }
      return nullptr;
    };
    auto server_token = [&](const std::string& t) {
      if (t == kServerToken) return true;
      for (const FakeUser& u : users_) {
        if (!u.server_token.empty() && u.server_token == t) return true;
      }
      return false;
    };
    if (p == "/api/v2/pins" && r.method == "POST") {
      return Reply(w, 201, Json{{"id", 4242}, {"code", "PLEXCODE"}}.dump());
    }
    if (p == "/api/v2/pins/4242") {
      Json j{{"id", 4242}, {"code", "PLEXCODE"}, {"authToken", nullptr}};
      if (pin_confirmed_) j["authToken"] = kOwnerToken;
      return Reply(w, 200, j.dump());
    }
    if (p == "/api/v2/user") {
      const FakeUser* u = user_of(token);
      if (!u) return Reply(w, 401, "{\"error\":\"invalid token\"}");
      return Reply(w, 200,
                   Json{{"id", u->id},
                        {"uuid", u->uuid},
                        {"username", u->username},
                        {"email", u->username + "@example.test"},
                        {"title", u->title},
                        {"thumb", ""}}
                       .dump());
    }
    if (p == "/api/v2/home/users") {
      if (!owner()) return Reply(w, 401, "{}");
      Json list = Json::array();
      for (const FakeUser& u : users_) {
        list.push_back({{"id", u.id},
                        {"uuid", u.uuid},
                        {"title", u.title},
                        {"username", u.username},
                        {"thumb", ""},
                        {"admin", u.admin},
                        {"protected", !u.pin.empty()},
                        {"restricted", false}});
      }
      return Reply(w, 200, Json{{"users", list}}.dump());
    }
    if (p.starts_with("/api/v2/home/users/") && p.ends_with("/switch")) {
      if (!owner()) return Reply(w, 401, "{}");
      std::string uuid = p.substr(19, p.size() - 19 - 7);
      base::http::Values form = base::http::ParseQuery(s.body);
      for (const FakeUser& u : users_) {
        if (u.uuid != uuid) continue;
        if (u.pin != form.Get("pin")) return Reply(w, 403, "{\"error\":\"wrong PIN\"}");
        return Reply(w, 201, Json{{"authToken", u.token}}.dump());
      }
      return Reply(w, 404, "{}");
    }
    if (p == "/api/v2/resources") {
      const FakeUser* u = user_of(token);
      if (!u) return Reply(w, 401, "{}");
      std::string access = u->admin ? std::string(kServerToken) : u->server_token;
      Json list = Json::array();
      list.push_back({{"name", "Phone"}, {"clientIdentifier", "phone"}, {"provides", "player"}});
      if (!access.empty()) {
        list.push_back(
            {{"name", kServerName},
             {"clientIdentifier", kServerID},
             {"provides", "server"},
             {"accessToken", access},
             {"owned", u->admin},
             {"connections", Json::array({{{"uri", "http://127.0.0.1:9"}, {"local", false}},
                                          {{"uri", url_}, {"local", true}}})}});
      }
      return Reply(w, 200, list.dump());
    }
    // The media server.
    if (!server_token(token)) return Reply(w, 401, "{}");
    if (p == "/identity") return Reply(w, 200, Json{{"MediaContainer", {}}}.dump());
    if (p == "/library/sections") {
      return Reply(w, 200, Json{{"MediaContainer", {{"Directory", sections_}}}}.dump());
    }
    if (p.starts_with("/library/sections/") && p.ends_with("/all")) {
      std::string key = p.substr(18, p.size() - 18 - 4);
      int type = std::stoi(s.query.Has("type") ? s.query.Get("type") : std::string("0"));
      Json all = Json::array();
      for (Json item : items_[key][type]) {
        Stamp(item, token);
        all.push_back(std::move(item));
      }
      return Reply(w, 200, Paged(all, s.query, true).dump());
    }
    if (p == "/accounts") {
      return Reply(w, 200, Json{{"MediaContainer", {{"Account", accounts_}}}}.dump());
    }
    if (p == "/status/sessions/history/all" && endless_) {
      int64_t start = std::stoll(s.query.Get("X-Plex-Container-Start"));
      Json page = Json::array();
      for (int64_t i = start; i < start + 500; ++i) {
        page.push_back({{"historyKey", "/status/sessions/history/" + std::to_string(i)},
                        {"ratingKey", "1"},
                        {"type", "movie"},
                        {"viewedAt", 1000 + i},
                        {"accountID", 0}});
      }
      Json container{{"size", 500}, {"Metadata", page}};
      if (endless_total_ > 0) container["totalSize"] = endless_total_.load();
      return Reply(w, 200, Json{{"MediaContainer", container}}.dump());
    }
    if (p == "/status/sessions/history/all") {
      int64_t account = std::stoll(s.query.Get("accountID"));
      std::vector<const Json*> all;
      for (const Json& e : history_) {
        if (e.value("accountID", int64_t{0}) == account) all.push_back(&e);
      }
      return Reply(w, 200, Paged(all, s.query, history_totals_).dump());
    }
    if (p.starts_with("/library/metadata/")) {
      auto it = metadata_.find(p.substr(18));
      if (it == metadata_.end()) return Reply(w, 404, "<html>Not Found</html>");
      Json item = it->second;
      Stamp(item, token);
      return Reply(w, 200, Json{{"MediaContainer", {{"Metadata", Json::array({item})}}}}.dump());
    }
    Reply(w, 404, "{}");
  }

  // The item's watch state as the token sees it.
  void Stamp(Json& item, const std::string& token) {
    auto ts = states_.find(token);
    if (ts == states_.end()) return;
    auto st = ts->second.find(item["ratingKey"].get<std::string>());
    if (st == ts->second.end()) return;
    if (st->second.view_count) item["viewCount"] = st->second.view_count;
    if (st->second.view_offset) item["viewOffset"] = st->second.view_offset;
    if (st->second.last_viewed_at) item["lastViewedAt"] = st->second.last_viewed_at;
  }

  mutable std::mutex mu_;
  std::vector<FakeUser> users_;
  Json sections_ = Json::array();
  std::map<std::string, std::map<int, std::vector<Json>>> items_;
  std::map<std::string, Json> metadata_;
  std::map<std::string, std::map<std::string, State>> states_;
  Json accounts_ = Json::array();
  std::vector<Json> history_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::set<std::string> drops_;
  std::set<std::string> revoked_;
  std::vector<Seen> seen_;
  std::atomic<bool> pin_confirmed_{false};
  std::atomic<bool> endless_{false};
  std::atomic<int64_t> endless_total_{0};
  std::atomic<bool> history_totals_{false};
  base::http::Server server_;
  base::net::ListenerPtr listener_;
  std::string url_;
  std::thread thread_;
};

}  // namespace kavrin::plex::testing
