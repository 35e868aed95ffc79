// The client of the Plex account service (PIN sign-in, the signed-in account, the home's users and
// switching between them, the account's servers) and of Plex media servers (identity, library
// sections, items, accounts, watch history, single items), with the records read from them. The
// client keeps no sign-in state: every call is given the account token or the server's access
// token. It retries nothing, and never puts a token into a log line or an error text.
//
// The answers are decoded by the Decode* functions below, which take a 2xx body as it came and
// return an error for anything they cannot read; they never throw.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kavrin::plex {

// The Plex account service and Plex's web sign-in page.
inline constexpr std::string_view kAccountURL = "https://plex.tv";
inline constexpr std::string_view kSignInURL = "https://app.plex.tv";
// The product name sent with every request and in the sign-in address.
inline constexpr std::string_view kProduct = "Kavrin";
// The reverse-domain prefix of Plex's legacy metadata agents.
inline constexpr std::string_view kLegacyAgentPrefix = "com.plexapp.agents";

// The PIN sign-in has not been confirmed on Plex's page yet.
inline const base::Sentinel ErrSignInPending{"the Plex sign-in has not completed yet"};
// The media server has no such item.
inline const base::Sentinel ErrItemNotFound{"plex item not found"};

struct Pin {
  int64_t id = 0;
  std::string code;
};

struct Account {
  int64_t id = 0;
  std::string uuid;
  std::string username;
  std::string email;
  std::string title;
  std::string thumb;
};

struct HomeUser {
  int64_t id = 0;
  std::string uuid;
  std::string title;
  std::string username;
  std::string thumb;
  bool admin = false;
  bool is_protected = false;  // "protected"
  bool restricted = false;
};
void to_json(nlohmann::json& j, const HomeUser& v);
void to_json(nlohmann::ordered_json& j, const HomeUser& v);

struct Server {
  std::string name;
  std::string client_identifier;
  std::string access_token;
  bool owned = false;
  std::vector<std::string> connections;  // local addresses first
};
void to_json(nlohmann::json& j, const Server& v);
void to_json(nlohmann::ordered_json& j, const Server& v);

struct ServerAccount {
  int64_t id = 0;
  std::string name;
};

struct Section {
  std::string key;
  std::string type;  // "movie" and "show" are read by the import
  std::string title;
};

// Outside ids of an item; 0 or empty is none.
struct IDs {
  int64_t tmdb = 0;
  std::string imdb;
  int64_t tvdb = 0;

  bool Empty() const { return tmdb <= 0 && imdb.empty() && tvdb <= 0; }
  // "tmdb 603, imdb tt0133093, tvdb 81", the present parts only.
  std::string String() const;
  bool operator==(const IDs&) const = default;
};

struct Item {
  std::string rating_key;
  std::string type;  // "movie", "show", "episode", ...
  std::string title;
  std::string grandparent_title;
  std::string grandparent_rating_key;
  int64_t parent_index = 0;  // season
  int64_t index = 0;         // episode
  int64_t view_count = 0;
  int64_t view_offset = 0;     // ms
  int64_t last_viewed_at = 0;  // Unix seconds
  int64_t duration = 0;        // ms
  int64_t year = 0;
  std::string legacy_guid;         // "guid"
  std::vector<std::string> guids;  // the ids of "Guid"
  std::vector<std::string> files;  // the non-empty files of every part of every media, in order

  // Guid entries first, completed from the legacy identifier except for episodes.
  plex::IDs IDs() const;
  int64_t TMDB() const { return IDs().tmdb; }
  // An episode's legacy identifier names its series: those ids; none for other items.
  plex::IDs LegacyShow() const;
  const std::vector<std::string>& Files() const { return files; }
  bool Watched() const { return view_count > 0; }
};

struct HistoryEntry {
  std::string history_key;
  std::string rating_key;
  std::string type;
  std::string title;
  std::string grandparent_title;
  std::string grandparent_key;
  int64_t parent_index = 0;
  int64_t index = 0;
  int64_t viewed_at = 0;  // Unix seconds
  int64_t account_id = 0;

  // A key of the play that stays the same across imports.
  std::string ID() const;
};

// One page of a paged answer.
template <class T>
struct Page {
  int64_t size = 0;
  int64_t total_size = 0;
  bool has_total = false;
  std::vector<T> entries;
};

// Decoders of 2xx bodies. An empty body reads as the zero value; a body beginning with "<"
// (after blanks) is XML, read with the same names: attributes and text-only child elements for
// members, child elements for lists ("Video", "Directory", "Track" and "Photo" being a list's
// items, "User" the home users, "Device" and "Connection" the resources and their addresses).
base::Result<Pin> DecodePin(std::string_view body);
// The token of a PIN or of a switched user; empty when the answer holds none or null.
base::Result<std::string> DecodeAuthToken(std::string_view body);
base::Result<Account> DecodeAccount(std::string_view body);
base::Result<std::vector<HomeUser>> DecodeHomeUsers(std::string_view body);
// The resources that provide a server, their addresses in the order to try them.
base::Result<std::vector<Server>> DecodeServers(std::string_view body);
base::Result<std::vector<Section>> DecodeSections(std::string_view body);
base::Result<std::vector<ServerAccount>> DecodeAccounts(std::string_view body);
base::Result<Page<Item>> DecodeItems(std::string_view body);
base::Result<Page<HistoryEntry>> DecodeHistory(std::string_view body);

// The error of a failed answer: "plex 401 Unauthorized: " and the body's first line.
base::Error StatusError(int status, std::string_view status_text, std::string_view body);

// What one list is read to at most, so that the memory and the plays table stay bounded; what a
// list holds beyond it is counted and left out. The history's bound is far above any household's
// (fifty plays a day for 27 years); a history is read page by page and kept only as its entries
// (a few hundred bytes a play) until it is stored.
inline constexpr int64_t kItemsLimit = 200000;
inline constexpr int64_t kHistoryLimit = 500000;

class Client {
 public:
  // client_id: sent with every request; base: the account service, one trailing "/" dropped;
  // sign_in: Plex's web sign-in page (empty: kSignInURL).
  Client(std::string client_id, std::string_view base, std::string sign_in = "");
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& ClientID() const { return client_id_; }
  // The most plays one history read gives (kHistoryLimit unless a test lowers it).
  void SetHistoryLimit(int64_t limit) { history_limit_ = limit; }
  int64_t HistoryLimit() const { return history_limit_; }

  // The account service.
  base::Result<Pin> CreatePin(const base::Context& ctx);
  std::string AuthURL(const Pin& pin, std::string_view forward_url) const;
  // ErrSignInPending while the PIN has no token.
  base::Result<std::string> PinToken(const base::Context& ctx, int64_t pin_id);
  base::Result<plex::Account> Account(const base::Context& ctx, std::string_view token);
  base::Result<std::vector<HomeUser>> HomeUsers(const base::Context& ctx, std::string_view token);
  base::Result<std::string> SwitchUser(const base::Context& ctx, std::string_view token,
                                       std::string_view uuid, std::string_view pin);
  base::Result<std::vector<Server>> Servers(const base::Context& ctx, std::string_view token);

  // A media server, at a reached address.
  base::Result<std::string> Reach(const base::Context& ctx, const Server& server);
  base::Result<std::vector<Section>> Sections(const base::Context& ctx, std::string_view base,
                                              std::string_view token);
  // type 1: films, 2: series, 4: episodes. At most kItemsLimit items are read; left (when given)
  // is set to how many the server listed beyond them (0: none).
  base::Result<std::vector<Item>> Items(const base::Context& ctx, std::string_view base,
                                        std::string_view token, std::string_view section, int type,
                                        int64_t* left = nullptr);
  // Each series' rating key with its outside ids, for series that have some.
  base::Result<std::map<std::string, plex::IDs>> ShowIDs(const base::Context& ctx,
                                                         std::string_view base,
                                                         std::string_view token,
                                                         std::string_view section);
  base::Result<std::vector<ServerAccount>> Accounts(const base::Context& ctx, std::string_view base,
                                                    std::string_view token);
  // One page of an account's plays, oldest first; an error ends the reading with it.
  using HistoryPage = std::function<base::Status(std::vector<HistoryEntry>& page)>;
  // The account's plays, oldest first, handed over page by page; entries of account 0 are kept
  // too. At most the history limit (kHistoryLimit) is read: of a longer history whose length
  // the server gives, the newest plays up to the limit (the oldest are left out); of one whose
  // length it does not give, the first up to the limit. left (when given) is set to how many
  // were left out (0: none, -1: some, the server gave no total).
  base::Status HistoryPages(const base::Context& ctx, std::string_view base, std::string_view token,
                            int64_t account_id, const HistoryPage& each, int64_t* left = nullptr);
  // HistoryPages gathered into one list.
  base::Result<std::vector<HistoryEntry>> History(const base::Context& ctx, std::string_view base,
                                                  std::string_view token, int64_t account_id,
                                                  int64_t* left = nullptr);
  // ErrItemNotFound when the server has no such item.
  base::Result<Item> Metadata(const base::Context& ctx, std::string_view base,
                              std::string_view token, std::string_view rating_key);

 private:
  struct Impl;
  // Sends the request and gives the 2xx body.
  base::Result<std::string> Fetch(const base::Context& ctx, std::string_view method,
                                  std::string_view url, std::string_view token, std::string form);

  std::string client_id_;
  std::string base_;
  std::string sign_in_;
  int64_t history_limit_ = kHistoryLimit;
  std::unique_ptr<Impl> impl_;
};

// The client as the start-up builds it.
std::unique_ptr<Client> NewAt(std::string client_id, std::string_view base,
                              std::string sign_in = "");

}  // namespace kavrin::plex
