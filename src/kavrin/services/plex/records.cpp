// The records read from Plex: the decoders of the answers, the outside ids of items and the
// stable key of a history entry.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "base/text.h"
#include "kavrin/services/plex/plex.h"

namespace kavrin::plex {

namespace {

using Json = nlohmann::json;

// The agent names of Plex's legacy agents and the kind of id their identifiers carry.
struct Agent {
  std::string_view name;
  // Empty for an agent whose identifiers give no outside id; LegacyKind then answers as it does
  // for an agent not listed.
  std::string_view kind;
};
constexpr Agent kLegacyAgents[] = {
    {"imdb", "imdb"},  {"themoviedb", "tmdb"}, {"thetvdb", "tvdb"},   {"thetvdbdvd", "tvdb"},
    {"hama", ""},      {"none", ""},           {"localmedia", ""},    {"lastfm", ""},
    {"plexmusic", ""}, {"youtube", ""},        {"personalmedia", ""},
};

// The prefix, a dot and an exact name are all required. "com.plexapp.agents.thetvdb" is cut to
// "thetvdb" and gives "tvdb"; an empty result tells AddLegacy to take nothing.
std::string_view LegacyKind(std::string_view agent) {
  if (!agent.starts_with(kLegacyAgentPrefix)) return "";
  agent.remove_prefix(kLegacyAgentPrefix.size());
  if (!agent.starts_with('.')) return "";
  agent.remove_prefix(1);
  for (const Agent& a : kLegacyAgents) {
    if (a.name == agent) return a.kind;
  }
  return "";
}

// The whole text has to be a number that is not negative. "12a", "-5", a leading space or a value
// too large for 64 bits gives nothing, so a damaged id is ignored instead of being read in part.
std::optional<int64_t> Decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// Adds the value by its kind; a set id is never replaced.
void AddID(IDs& ids, std::string_view kind, std::string_view value) {
  // The query goes first: "tt0111161?lang=en" becomes "tt0111161", and a number followed by a
  // query would otherwise fail in Decimal.
  if (auto q = value.find('?'); q != std::string_view::npos) value = value.substr(0, q);
  if (kind == "imdb") {
    if (value.starts_with("tt") && ids.imdb.empty()) ids.imdb = std::string(value);
  } else if (kind == "tmdb" || kind == "themoviedb") {
    if (auto v = Decimal(value); v && ids.tmdb <= 0) ids.tmdb = *v;
  } else if (kind == "tvdb") {
    if (auto v = Decimal(value); v && ids.tvdb <= 0) ids.tvdb = *v;
  }
}

void AddLegacy(IDs& ids, std::string_view guid) {
  auto sep = guid.find("://");
  if (sep == std::string_view::npos) return;
  std::string_view kind = LegacyKind(guid.substr(0, sep));
  if (kind.empty()) return;
  std::string_view rest = guid.substr(sep + 3);
  // A show's id may be followed by season and episode: "81/1/2?lang=en" is cut to "81". With no
  // slash, find gives npos and the whole rest is kept, its query left to AddID.
  rest = rest.substr(0, rest.find('/'));
  AddID(ids, kind, rest);
}

// Members of an object; a missing or mistyped member reads as the zero value.
std::string Str(const Json& j, std::string_view key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  if (it == j.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  // Keys and ids may come as numbers, so 17 reads as "17". Fractions and booleans are not turned
  // into text and give an empty one.
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  return "";
}

int64_t Int(const Json& j, std::string_view key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    // Converting a double outside the range of int64_t is undefined, hence the bounds just inside
    // it; NaN fails the comparison and gives 0. A fraction is dropped, so 1.9 reads as 1.
    if (d >= -9.2e18 && d <= 9.2e18) return static_cast<int64_t>(d);
    return 0;
  }
  if (it->is_string()) {
    std::string s = it->get<std::string>();
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Numbers from XML are text and come through here. Text with anything after the number gives
    // 0, not the leading part.
    if (ec == std::errc() && p == s.data() + s.size()) return v;
  }
  return 0;
}

bool Bool(const Json& j, std::string_view key) {
  if (!j.is_object()) return false;
  auto it = j.find(key);
  if (it == j.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number_integer()) return it->get<int64_t>() != 0;
  if (it->is_string()) return it->get<std::string>() == "1" || it->get<std::string>() == "true";
  return false;
}

// Returns a reference into j or to a shared null, never a copy. Calls can therefore be nested
// without checks, as in Array(Member(j, "MediaContainer"), "User"), but j must outlive the result.
const Json& Member(const Json& j, std::string_view key) {
  static const Json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

// The array member, or an empty array.
const Json& Array(const Json& j, std::string_view key) {
  static const Json kEmpty = Json::array();
  const Json& m = Member(j, key);
  return m.is_array() ? m : kEmpty;
}

// XML answers are read into the shape of the JSON ones: an element is an object whose attributes
// are text members; a child element that holds only text is a text member, any other child is
// appended to the array named after it ("auth-token" is read as "authToken"). The item elements
// of a media server's lists ("Video", "Directory", "Track", "Photo") are also gathered into
// "Metadata", where the JSON answers keep them. A "MediaContainer" root stays a member of the top
// object, as in the JSON answers; any other root is the top object itself.
constexpr int kXMLDepth = 16;  // deeper elements are not read

std::string MemberName(std::string_view name) {
  std::string out;
  bool upper = false;
  for (char c : name) {
    if (c == '-') {
      upper = true;
      continue;
    }
    out.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  return out;
}

bool IsItemElement(std::string_view name) {
  return name == "Video" || name == "Directory" || name == "Track" || name == "Photo";
}

// Indexing creates the member as null when it is new. If an attribute already put text under this
// name, the text stays and the value is dropped.
void AppendTo(Json& object, const std::string& key, Json value) {
  Json& slot = object[key];
  if (slot.is_null()) slot = Json::array();
  if (slot.is_array()) slot.push_back(std::move(value));
}

Json ObjectOf(const pugi::xml_node& node, int depth) {
  Json o = Json::object();
  // Attributes are stored first, so a text child of the same name does not replace one.
  for (const pugi::xml_attribute& a : node.attributes()) o[MemberName(a.name())] = a.value();
  // The limit keeps the recursion shallow however deep the document is. The element at the limit
  // still keeps its attributes.
  if (depth >= kXMLDepth) return o;
  for (const pugi::xml_node& c : node.children()) {
    if (c.type() != pugi::node_element) continue;
    const std::string name = MemberName(c.name());
    // A child with text and no elements inside becomes plain text and loses its own attributes: an
    // id with type "integer" and text 1 is just "1". Without text, as in a Guid that has only an
    // id attribute, it goes on below and becomes an object.
    if (!c.find_child([](const pugi::xml_node& n) { return n.type() == pugi::node_element; })) {
      std::string_view text = base::text::TrimSpace(c.text().get());
      if (!text.empty()) {
        if (!o.contains(name)) o[name] = std::string(text);
        continue;
      }
    }
    Json child = ObjectOf(c, depth + 1);
    // The child is copied here and moved on the next line, so the order matters. Both places are
    // needed: DecodeItems reads a Directory from "Metadata", DecodeSections from "Directory".
    if (IsItemElement(name)) AppendTo(o, "Metadata", child);
    AppendTo(o, name, std::move(child));
  }
  return o;
}

base::Result<Json> ParseXML(std::string_view body) {
  pugi::xml_document doc;
  pugi::xml_parse_result got = doc.load_buffer(body.data(), body.size(), pugi::parse_default);
  if (!got) {
    return base::Errorf("decode plex answer: not XML: {} at byte {}", got.description(),
                        got.offset);
  }
  pugi::xml_node root = doc.document_element();
  if (!root) return base::Errorf("decode plex answer: not XML: no element");
  Json o = ObjectOf(root, 0);
  if (std::string_view(root.name()) == "MediaContainer") return Json{{"MediaContainer", o}};
  return o;
}

// Parses a 2xx body, XML when it begins with "<", else JSON; an empty body is null.
base::Result<Json> Parse(std::string_view body) {
  std::string_view trimmed = base::text::TrimSpace(body);
  // Null is not an error: the readers of members give zero values for it, so an empty body decodes
  // to an empty list, or to a record with id 0 and empty texts.
  if (trimmed.empty()) return Json();
  if (trimmed.front() == '<') return ParseXML(body);
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) return base::Errorf("decode plex answer: not JSON");
  return j;
}

// Rejects nothing: a member that is absent or of the wrong type is left at 0 or empty. "guid" is
// the single legacy identifier, "Guid" the list of outside ids, and IDs() later combines them.
Item ItemOf(const Json& m) {
  Item it{.rating_key = Str(m, "ratingKey"),
          .type = Str(m, "type"),
          .title = Str(m, "title"),
          .grandparent_title = Str(m, "grandparentTitle"),
          .grandparent_rating_key = Str(m, "grandparentRatingKey"),
          .parent_index = Int(m, "parentIndex"),
          .index = Int(m, "index"),
          .view_count = Int(m, "viewCount"),
          .view_offset = Int(m, "viewOffset"),
          .last_viewed_at = Int(m, "lastViewedAt"),
          .duration = Int(m, "duration"),
          .year = Int(m, "year"),
          .legacy_guid = Str(m, "guid")};
  for (const Json& g : Array(m, "Guid")) {
    std::string id = Str(g, "id");
    if (!id.empty()) it.guids.push_back(std::move(id));
  }
  for (const Json& media : Array(m, "Media")) {
    for (const Json& part : Array(media, "Part")) {
      std::string file = Str(part, "file");
      if (!file.empty()) it.files.push_back(std::move(file));
    }
  }
  return it;
}

HistoryEntry EntryOf(const Json& m) {
  return HistoryEntry{.history_key = Str(m, "historyKey"),
                      .rating_key = Str(m, "ratingKey"),
                      .type = Str(m, "type"),
                      .title = Str(m, "title"),
                      .grandparent_title = Str(m, "grandparentTitle"),
                      .grandparent_key = Str(m, "grandparentKey"),
                      .parent_index = Int(m, "parentIndex"),
                      .index = Int(m, "index"),
                      .viewed_at = Int(m, "viewedAt"),
                      .account_id = Int(m, "accountID")};
}

// Decodes one page of either items or history; entry turns a member of "Metadata" into a record.
// An answer with no container gives an empty page, not an error.
template <class T, class F>
base::Result<Page<T>> PageOf(std::string_view body, F entry) {
  auto j = Parse(body);
  if (!j) return std::unexpected(j.error());
  const Json& c = Member(*j, "MediaContainer");
  Page<T> page;
  page.size = Int(c, "size");
  // Kept apart from the number because a total of 0 and no total both read as 0.
  page.has_total = c.is_object() && c.contains("totalSize");
  page.total_size = Int(c, "totalSize");
  for (const Json& m : Array(c, "Metadata")) page.entries.push_back(entry(m));
  return page;
}

// A template, so json and ordered_json share one list of members. ordered_json keeps the order
// written here, json sorts by name.
template <class J>
void HomeUserJSON(J& j, const HomeUser& v) {
  j = J{{"id", v.id},
        {"uuid", v.uuid},
        {"title", v.title},
        {"username", v.username},
        {"thumb", v.thumb},
        {"admin", v.admin},
        {"protected", v.is_protected},
        {"restricted", v.restricted}};
}

template <class J>
void ServerJSON(J& j, const Server& v) {
  j = J{{"name", v.name},
        {"clientIdentifier", v.client_identifier},
        {"accessToken", v.access_token},
        {"owned", v.owned},
        {"connections", v.connections}};
}

}  // namespace

// The library finds these by argument-dependent lookup, so they have to stay in the namespace of
// the types.
void to_json(nlohmann::json& j, const HomeUser& v) { HomeUserJSON(j, v); }
void to_json(nlohmann::ordered_json& j, const HomeUser& v) { HomeUserJSON(j, v); }
void to_json(nlohmann::json& j, const Server& v) { ServerJSON(j, v); }
void to_json(nlohmann::ordered_json& j, const Server& v) { ServerJSON(j, v); }

std::string IDs::String() const {
  std::vector<std::string> parts;
  if (tmdb > 0) parts.push_back(fmt::format("tmdb {}", tmdb));
  if (!imdb.empty()) parts.push_back("imdb " + imdb);
  if (tvdb > 0) parts.push_back(fmt::format("tvdb {}", tvdb));
  return fmt::format("{}", fmt::join(parts, ", "));
}

IDs Item::IDs() const {
  // The namespace is spelled out because IDs inside Item names this method.
  plex::IDs ids;
  for (const std::string& g : guids) {
    auto sep = g.find("://");
    if (sep == std::string::npos) continue;
    AddID(ids, std::string_view(g).substr(0, sep), std::string_view(g).substr(sep + 3));
  }
  // Comes after the guids, and as AddID replaces nothing, those win. An episode's legacy
  // identifier holds its show's id, which must not be taken for its own; LegacyShow reads it
  // instead.
  if (type != "episode") AddLegacy(ids, legacy_guid);
  return ids;
}

IDs Item::LegacyShow() const {
  plex::IDs ids;
  if (type == "episode") AddLegacy(ids, legacy_guid);
  return ids;
}

// "/status/sessions/history/812" gives "812". With no key, the item and the time of the play make
// one: "55" viewed at 900 gives "55-900".
std::string HistoryEntry::ID() const {
  constexpr std::string_view kPrefix = "/status/sessions/history/";
  if (history_key.empty()) return fmt::format("{}-{}", rating_key, viewed_at);
  if (history_key.starts_with(kPrefix)) return history_key.substr(kPrefix.size());
  return history_key;
}

base::Error StatusError(int status, std::string_view status_text, std::string_view body) {
  // The first line of the body; a line feed at the very start does not cut it.
  size_t nl = body.find('\n', body.empty() ? 0 : 1);
  std::string_view line = body.substr(0, nl);
  // Keeps a long line from filling the message. Trimming comes after the cut and also removes a
  // line feed at the start.
  line = line.substr(0, 200);
  line = base::text::TrimSpace(line);
  return base::Errorf("plex {} {}: {}", status, status_text, line);
}

base::Result<Pin> DecodePin(std::string_view body) {
  auto j = Parse(body);
  if (!j) return std::unexpected(j.error());
  return Pin{.id = Int(*j, "id"), .code = Str(*j, "code")};
}

// A body without a token gives an empty text and no error, so the caller must check for it.
base::Result<std::string> DecodeAuthToken(std::string_view body) {
  auto j = Parse(body);
  if (!j) return std::unexpected(j.error());
  return Str(*j, "authToken");
}

base::Result<Account> DecodeAccount(std::string_view body) {
  auto j = Parse(body);
  if (!j) return std::unexpected(j.error());
  return Account{.id = Int(*j, "id"),
                 .uuid = Str(*j, "uuid"),
                 .username = Str(*j, "username"),
                 .email = Str(*j, "email"),
                 .title = Str(*j, "title"),
                 .thumb = Str(*j, "thumb")};
}

base::Result<std::vector<HomeUser>> DecodeHomeUsers(std::string_view body) {
  auto j = Parse(body);
  if (!j) return std::unexpected(j.error());
  std::vector<HomeUser> out;
  // JSON lists the users at the top, XML as User elements in the container. A null from an empty
  // body has neither and gives no users.
  const Json& users =
      j->contains("users") ? Array(*j, "users") : Array(Member(*j, "MediaContainer"), "User");
  for (const Json& u : users) {
    out.push_back(HomeUser{.id = Int(u, "id"),
                           .uuid = Str(u, "uuid"),
                           .title = Str(u, "title"),
                           .username = Str(u, "username"),
                           .thumb = Str(u, "thumb"),
                           .admin = Bool(u, "admin"),
                           .is_protected = Bool(u, "protected"),
                           .restricted = Bool(u, "restricted")});
  }
  return out;
}

base::Result<std::vector<Server>> DecodeServers(std::string_view body) {
  auto j = Parse(body);
  if (!j) return std::unexpected(j.error());
  std::vector<Server> out;
  // JSON: a list of resources; XML: the "Device" elements of the container.
  const Json& resources = j->is_array() ? *j : Array(Member(*j, "MediaContainer"), "Device");
  for (const Json& r : resources) {
    // The member can name several roles in one text, such as "client,player", so it is searched
    // and not compared.
    if (Str(r, "provides").find("server") == std::string::npos) continue;
    Server s{.name = Str(r, "name"),
             .client_identifier = Str(r, "clientIdentifier"),
             .access_token = Str(r, "accessToken"),
             .owned = Bool(r, "owned")};
    const Json& connections =
        r.contains("connections") ? Array(r, "connections") : Array(r, "Connection");
    for (const Json& c : connections) {
      std::string uri = Str(c, "uri");
      if (Bool(c, "relay")) continue;
      if (Bool(c, "local")) {
        // Putting each local address in front keeps them all before the remote ones, and among
        // themselves in reverse order: b then d gives d, b.
        s.connections.insert(s.connections.begin(), std::move(uri));
      } else {
        s.connections.push_back(std::move(uri));
      }
    }
    // A server whose addresses were all relays is still returned, with an empty list.
    out.push_back(std::move(s));
  }
  return out;
}

base::Result<std::vector<Section>> DecodeSections(std::string_view body) {
  auto j = Parse(body);
  if (!j) return std::unexpected(j.error());
  std::vector<Section> out;
  for (const Json& d : Array(Member(*j, "MediaContainer"), "Directory")) {
    out.push_back(Section{.key = Str(d, "key"), .type = Str(d, "type"), .title = Str(d, "title")});
  }
  return out;
}

base::Result<std::vector<ServerAccount>> DecodeAccounts(std::string_view body) {
  auto j = Parse(body);
  if (!j) return std::unexpected(j.error());
  std::vector<ServerAccount> out;
  for (const Json& a : Array(Member(*j, "MediaContainer"), "Account")) {
    out.push_back(ServerAccount{.id = Int(a, "id"), .name = Str(a, "name")});
  }
  return out;
}

base::Result<Page<Item>> DecodeItems(std::string_view body) { return PageOf<Item>(body, ItemOf); }

base::Result<Page<HistoryEntry>> DecodeHistory(std::string_view body) {
  return PageOf<HistoryEntry>(body, EntryOf);
}

}  // namespace kavrin::plex
