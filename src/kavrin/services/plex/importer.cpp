// The import runs, their status, and the writing of one item's watch state and one history
// entry into a profile.
#include "kavrin/services/plex/importer.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "kavrin/services/metadata/metadata.h"
#include "kavrin/services/metadata/registry.h"

namespace kavrin::plex {

namespace {

using OJson = nlohmann::ordered_json;

// The film database's translations through a remote metadata agent.
class AgentFinder final : public Finder {
 public:
  // The agent is borrowed: it has to outlive this finder, which Run and RunSelf keep for the
  // length of one import.
  explicit AgentFinder(metadata::Agent* agent) : agent_(agent) {}
  base::Result<Found> FindByIMDB(const base::Context& ctx, std::string_view imdb) override {
    auto got = agent_->FindByIMDB(ctx, imdb);
    if (!got) return std::unexpected(got.error());
    return Found{.movie = got->movie, .tv = got->show};
  }
  base::Result<int64_t> FindShowByTVDB(const base::Context& ctx, int64_t tvdb) override {
    return agent_->FindShowByTVDB(ctx, tvdb);
  }

 private:
  metadata::Agent* agent_;
};

// The time must be set: the callers test it before they ask for the stamp.
std::string Stamp(const std::optional<base::Time>& t) { return base::FormatRFC3339(*t); }

// The last server of the list with that identifier.
std::optional<Server> Chosen(const std::vector<Server>& servers, std::string_view id) {
  std::optional<Server> out;
  for (const Server& s : servers) {
    if (s.client_identifier == id) out = s;
  }
  return out;
}

// The probed length of the local file wins over Plex's own, which is in milliseconds: 5,400,000
// gives 5400.0 when the probe is absent or has no length.
double Seconds(const store::MediaFile& f, int64_t plex_ms) {
  if (f.probe && f.probe->duration_s > 0) return f.probe->duration_s;
  return static_cast<double>(plex_ms) / 1000.0;
}

}  // namespace

// One Plex server as one access token sees it.
struct Importer::View {
  base::Context ctx;  // the run's: ends when the run is stopped
  // Borrowed, and shared between the owner's view and a user's own, so both fill and read the same
  // map of show ids.
  Matcher* matcher = nullptr;
  // Items by rating key. Besides the libraries' lists it holds what Resolve fetched for the
  // history, where an Item with an empty rating key marks a look-up that failed.
  std::map<std::string, Item> items;
  // The rating keys in the order the libraries listed them. Resolve adds to the map but not here,
  // so a pass over the keys meets listed items and not those fetched for a play.
  std::vector<std::string> keys;
  std::string base;
  // The server's access token. UserState also compares it to tell whether a user can share the
  // owner's view.
  std::string token;
  std::vector<std::string> notes;  // what the libraries' lists left out, in sentences
};

namespace {

// A count as a sentence writes it: "50,000".
std::string Grouped(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where a multiple of three digits is left: in 50000 that is at i = 2, with
    // three to come.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

// The callers pass a count that is not zero. A positive one is the number of items left out; a
// negative one says that there were more without telling how many.
std::string LeftOut(int64_t left) {
  return left > 0 ? "left out the " + Grouped(left) + " after them" : "left out the rest";
}

// The sentence of a history longer than what one import reads: the newest plays were imported
// when the server told the history's length, else the first ones.
std::string HistoryNote(int64_t limit, int64_t left) {
  if (left > 0) {
    return fmt::format(
        "Kavrin imports at most {} plays of one account: it imported the newest {} and left out "
        "the {} before them.",
        Grouped(limit), Grouped(limit), Grouped(left));
  }
  return fmt::format(
      "Kavrin imports at most {} plays of one account: it imported the first {} and left out the "
      "rest.",
      Grouped(limit), Grouped(limit));
}

// The sentence of a library longer than what one import reads.
std::string SectionNote(const Section& s, int64_t left) {
  return fmt::format(
      "Kavrin reads at most {} items of one library: of \"{}\" it read the first {} and {}.",
      Grouped(kItemsLimit), s.title.empty() ? s.key : s.title, Grouped(kItemsLimit), LeftOut(left));
}

// Joins the sentences with single spaces and puts the extra one last; with nothing to say the
// result is empty, and to_json then omits the note.
std::string Notes(const std::vector<std::string>& notes, const std::string& more) {
  std::string out;
  for (const std::string& n : notes) out += (out.empty() ? "" : " ") + n;
  if (!more.empty()) out += (out.empty() ? "" : " ") + more;
  return out;
}

}  // namespace

// Found by the JSON library through the type's namespace. The ordered JSON type keeps keys as they
// are inserted, so the order of these assignments is the order in the output. Empty fields are
// omitted.
void to_json(OJson& j, const UnmatchedItem& v) {
  j = OJson{{"title", v.title}};
  if (!v.detail.empty()) j["detail"] = v.detail;
  if (!v.ids.empty()) j["ids"] = v.ids;
  if (!v.reason.empty()) j["reason"] = v.reason;
}

// The counters are written even at zero, so a reader can rely on them; the texts and the list
// appear when they hold something. The set of seen keys stays out of the output.
void to_json(OJson& j, const UserReport& v) {
  j = OJson{{"plex_id", v.plex_id}, {"name", v.name}};
  if (!v.user_id.empty()) j["user_id"] = v.user_id;
  j["watched"] = v.watched;
  j["resumed"] = v.resumed;
  j["cleared"] = v.cleared;
  j["plays"] = v.plays;
  j["unmatched"] = v.unmatched;
  j["skipped"] = v.skipped;
  if (!v.unmatched_items.empty()) j["unmatched_items"] = v.unmatched_items;
  if (!v.note.empty()) j["note"] = v.note;
  if (!v.error.empty()) j["error"] = v.error;
}

void to_json(OJson& j, const ImportStatus& v) {
  j = OJson{{"running", v.running}};
  if (v.started_at) j["started_at"] = Stamp(v.started_at);
  if (v.finished_at) j["finished_at"] = Stamp(v.finished_at);
  if (!v.server.empty()) j["server"] = v.server;
  if (!v.stage.empty()) j["stage"] = v.stage;
  // Set to an array before the loop, so a status without users gives an empty list and not a
  // missing key.
  j["users"] = OJson::array();
  for (const UserReport& u : v.users) j["users"].push_back(u);
  if (!v.error.empty()) j["error"] = v.error;
}

// Counts an item once in a report, however often it comes up. The watch state and the history both
// report here, so a film that has a state and three plays adds one to the count.
void UserReport::Unmatched(const Item& item, std::string reason) {
  std::string key = item.rating_key;
  // Without a rating key the type and titles stand in for it, as in "episode:Show:Title".
  if (key.empty()) key = item.type + ":" + item.grandparent_title + ":" + item.title;
  if (!seen.insert(key).second) return;
  ++unmatched;
  // The count above goes on past the limit; what stops is the list, which keeps the report's size
  // bounded.
  if (unmatched_items.size() >= kUnmatchedListed) return;
  UnmatchedItem u{.title = item.title};
  if (item.type == "episode") {
    u.title = item.grandparent_title;
    // The show becomes the title and the episode the detail: season 1, episode 2 gives "S01E02"
    // and then the episode's own title.
    u.detail = fmt::format("S{:02}E{:02} · {}", item.parent_index, item.index, item.title);
  } else if (item.year > 0) {
    u.detail = std::to_string(item.year);
  }
  u.ids = item.IDs().String();
  u.reason = std::move(reason);
  unmatched_items.push_back(std::move(u));
}

// ---- the catalogue's look-ups ----

base::Result<std::string> StoreLookup::EpisodeByNumbers(const base::Context& ctx, int64_t show_tmdb,
                                                        int season, int episode) {
  return repos_.titles.EpisodeByNumbers(ctx, show_tmdb, season, episode);
}
base::Result<std::string> StoreLookup::EpisodeByTMDB(const base::Context& ctx, int64_t tmdb) {
  return repos_.lookups.EpisodeByTMDB(ctx, tmdb);
}
base::Result<std::string> StoreLookup::MovieByTMDB(const base::Context& ctx, int64_t tmdb) {
  return repos_.titles.MovieByTMDB(ctx, tmdb);
}
// The result has three outcomes that a caller must tell apart: an error, a look-up that worked but
// found no file, and a file.
base::Result<std::optional<store::MediaFile>> StoreLookup::PrimaryFile(const base::Context& ctx,
                                                                       std::string_view column,
                                                                       std::string_view id) {
  return repos_.files.PrimaryFile(ctx, column, id);
}
base::Result<std::vector<store::TitleRef>> StoreLookup::TitleRefs(const base::Context& ctx,
                                                                  std::string_view table) {
  return repos_.lookups.TitleRefs(ctx, table);
}

// ---- runs and status ----

Importer::Importer(Client* client, Repos repos, metadata::Registry* agents, base::Context run)
    : client_(client), repos_(std::move(repos)), agents_(agents), run_(std::move(run)) {}

// The tasks hold a pointer to this importer and use its members, so they must end before the
// members go. This waits without cancelling: a run is cut short by its context, not from here.
Importer::~Importer() { tasks_.Wait(); }

// Starts the household's import in the background and returns at once. An error here means that no
// run began; what goes wrong later is told by Status.
base::Status Importer::Start(std::string token, std::string server_id,
                             std::vector<UserChoice> users, bool overwrite) {
  base::Context ctx = run_;
  {
    std::lock_guard l(mu_);
    // The test and the new status share one lock, so of two calls at the same moment one starts
    // and the other gets the error. The previous run's reports are replaced below.
    if (status_.running) return base::Errorf("an import is already running");
    status_ = ImportStatus{.running = true, .started_at = base::Now(), .stage = "connecting"};
    // A child of the importer's context: Stop can end this run alone, and the end of the parent
    // ends it too.
    auto made = base::WithCancel(run_);
    ctx = std::move(made.first);
    stop_ = std::move(made.second);
  }
  // The task owns its arguments, since it goes on after this call has returned.
  tasks_.Go([this, ctx = std::move(ctx), token = std::move(token), server_id = std::move(server_id),
             users = std::move(users),
             overwrite] { Run(ctx, token, server_id, users, overwrite); });
  return base::Ok();
}

// Runs are exclusive per profile, not overall: two profiles may import at once, also beside a
// household's run. RunSelf works with the importer's own context, so Stop does not reach it.
base::Status Importer::StartSelf(std::string token, std::string server_id, std::string profile_id,
                                 bool overwrite) {
  {
    std::lock_guard l(mu_);
    // Creates the profile's entry on its first import; a later import overwrites the last one's
    // result in place.
    ImportStatus& s = self_[profile_id];
    if (s.running) return base::Errorf("an import is already running for this profile");
    s = ImportStatus{.running = true, .started_at = base::Now(), .stage = "connecting"};
  }
  tasks_.Go([this, token = std::move(token), server_id = std::move(server_id),
             profile_id = std::move(profile_id),
             overwrite] { RunSelf(token, server_id, profile_id, overwrite); });
  return base::Ok();
}

// Asks the run to end and does not wait for it. The status stays running until Run reaches Finish,
// so Start goes on refusing until then.
base::Status Importer::Stop() {
  std::lock_guard l(mu_);
  if (!status_.running) return base::Errorf("no import is running");
  stop_();
  status_.stage = "stopping";
  return base::Ok();
}

ImportStatus Importer::Status() const {
  std::lock_guard l(mu_);
  return status_;
}

ImportStatus Importer::SelfStatus(std::string_view profile_id) const {
  std::lock_guard l(mu_);
  // Looked up with find so that asking about a profile without an import gives a default status
  // and adds no entry.
  auto it = self_.find(std::string(profile_id));
  if (it == self_.end()) return {};
  return it->second;
}

// The change runs with the lock held, so it should be short and make no requests: Status, Start
// and Stop wait for it.
void Importer::Set(const std::function<void(ImportStatus&)>& change) {
  std::lock_guard l(mu_);
  change(status_);
}

void Importer::SetSelf(const std::string& profile_id,
                       const std::function<void(ImportStatus&)>& change) {
  std::lock_guard l(mu_);
  change(self_[profile_id]);
}

namespace {

// The end state shared by both kinds of run. A stopped run also gets an error text, so the stage
// is what tells "stopped" from "failed". The users' reports are left as they are.
void Ended(ImportStatus& s, const std::optional<base::Error>& err) {
  s.running = false;
  s.finished_at = base::Now();
  s.stage = "done";
  if (err) {
    s.error = err->Message();
    s.stage = base::Is(*err, ErrStopped) ? "stopped" : "failed";
  }
}

}  // namespace

void Importer::Finish(const std::optional<base::Error>& err) {
  Set([&](ImportStatus& s) { Ended(s, err); });
}

// The end and the report are set in one locked change, so a reader cannot see a finished import
// that still lacks its report.
void Importer::FinishSelf(const std::string& profile_id, const std::optional<base::Error>& err,
                          std::optional<UserReport> report) {
  SetSelf(profile_id, [&](ImportStatus& s) {
    Ended(s, err);
    if (report) s.users = {std::move(*report)};
  });
}

// Null when there is no registry or no remote agent; the matcher is then built without a finder.
std::unique_ptr<Finder> Importer::FinderOf() const {
  if (!agents_) return nullptr;
  metadata::Agent* agent = agents_->Remote();
  if (!agent) return nullptr;
  return std::make_unique<AgentFinder>(agent);
}

// Fills the view from the film and show libraries and passes over other kinds. The first failed
// request ends it with an error and leaves the view partly filled, so the callers give up on that
// view.
base::Status Importer::LoadLibrary(View& view, const std::vector<Section>& sections) {
  for (const Section& s : sections) {
    std::vector<Item> items;
    int64_t left = 0;
    if (s.type == "show") {
      auto shows = client_->ShowIDs(view.ctx, view.base, view.token, s.key);
      if (!shows) return std::unexpected(shows.error());
      // The shows' ids go to the matcher, not to the view's items. They are stored before the
      // episodes are listed, keyed by the show's rating key.
      for (auto& [key, ids] : *shows) view.matcher->Shows()[key] = ids;
      auto got = client_->Items(view.ctx, view.base, view.token, s.key, 4, &left);
      if (!got) return std::unexpected(got.error());
      items = std::move(*got);
    } else if (s.type == "movie") {
      auto got = client_->Items(view.ctx, view.base, view.token, s.key, 1, &left);
      if (!got) return std::unexpected(got.error());
      items = std::move(*got);
    } else {
      continue;
    }
    // Any value but zero means that the list was cut, a negative one included.
    if (left != 0) view.notes.push_back(SectionNote(s, left));
    for (Item& it : items) {
      view.keys.push_back(it.rating_key);
      // The item is moved by the assignment, after its key has been read for the map.
      view.items[it.rating_key] = std::move(it);
    }
  }
  return base::Ok();
}

// The household's import. A failure up to the loading of the owner's libraries ends the whole run;
// from the loop on, an error belongs to one user's report and the next user still gets a turn.
void Importer::Run(const base::Context& ctx, const std::string& token, const std::string& server_id,
                   const std::vector<UserChoice>& users, bool overwrite) {
  // A stop makes the request under way fail with an error of its own. Asking the context first
  // turns that into ErrStopped, so the run ends as "stopped" and not "failed".
  auto fail = [&](const base::Error& e) { Finish(ctx.Done() ? ErrStopped.ToError() : e); };
  auto servers = client_->Servers(ctx, token);
  if (!servers) return fail(servers.error());
  auto server = Chosen(*servers, server_id);
  if (!server) return fail(base::Errorf("plex server \"{}\" is not on this account", server_id));
  auto addr = client_->Reach(ctx, *server);
  if (!addr) return fail(addr.error());
  Set([&](ImportStatus& s) {
    s.server = server->name;
    s.stage = "listing users";
  });
  auto home = client_->HomeUsers(ctx, token);
  if (!home) return fail(home.error());
  std::map<std::string, HomeUser> by_id;
  // Keyed by the id as text, since that is how a UserChoice names the user.
  for (const HomeUser& u : *home) by_id[std::to_string(u.id)] = u;
  auto sections = client_->Sections(ctx, *addr, server->access_token);
  if (!sections) return fail(sections.error());
  auto paths = repos_.files.ActivePaths(ctx);
  if (!paths) return fail(paths.error());
  std::vector<ServerAccount> accounts;
  if (auto got = client_->Accounts(ctx, *addr, server->access_token); got) {
    accounts = std::move(*got);
  } else {
    // The accounts help to find whose history is whose, but the import goes on without them: the
    // default after the two searches below then applies.
    base::log::Warn("plex accounts", {{"err", got.error()}});
  }
  // The matcher points to the look-up and the finder, and the view to the matcher, so they are
  // declared in this order and destroyed in the reverse one.
  StoreLookup lookup(repos_);
  std::unique_ptr<Finder> finder = FinderOf();
  Matcher matcher(&lookup, finder.get(), std::move(*paths));
  // Shared by the users of the run: it is loaded once, and each user's history is read and
  // resolved through it.
  View owner{.ctx = ctx, .matcher = &matcher, .base = *addr, .token = server->access_token};
  Set([](ImportStatus& s) { s.stage = "reading libraries"; });
  if (auto st = LoadLibrary(owner, *sections); !st) return fail(st.error());

  for (const UserChoice& choice : users) {
    // After a stop, users not yet begun get no report.
    if (ctx.Done()) break;
    auto it = by_id.find(choice.plex_id);
    if (it == by_id.end()) {
      UserReport r{.plex_id = choice.plex_id, .error = "not a user of this Plex home"};
      Set([&](ImportStatus& s) { s.users.push_back(r); });
      continue;
    }
    const HomeUser& user = it->second;
    // The server account whose history is the user's.
    std::optional<int64_t> account;
    // The id is tried over the whole list before any name, so an account that merely shares a name
    // cannot win over the one with the right id.
    for (const ServerAccount& a : accounts) {
      if (a.id == user.id) {
        account = a.id;
        break;
      }
    }
    if (!account) {
      for (const ServerAccount& a : accounts) {
        // The empty check matters: a nameless account would otherwise equal a user whose username
        // is empty.
        if (!a.name.empty() && (a.name == user.username || a.name == user.title)) {
          account = a.id;
          break;
        }
      }
    }
    // With no match, the admin is taken as account 1 and another user by their own id.
    if (!account) account = user.admin ? 1 : user.id;
    UserReport r = ImportUser(token, owner, *account, choice.pin, *server, user, overwrite);
    Set([&](ImportStatus& s) { s.users.push_back(std::move(r)); });
  }
  // The reports gathered before a stop stay in the status next to the "stopped" stage.
  Finish(ctx.Done() ? std::optional<base::Error>(ErrStopped.ToError()) : std::nullopt);
}

// Imports one user: gets a token for the server, makes the profile, writes the watch state, then
// the history. Returns early with the error in the report if a step before the watch state fails;
// nothing is thrown away that was already written.
UserReport Importer::ImportUser(const std::string& token, View& owner, int64_t account_id,
                                const std::string& pin, const Server& server, const HomeUser& user,
                                bool overwrite) {
  UserReport r{.plex_id = std::to_string(user.id)};
  r.name = !user.title.empty() ? user.title : !user.username.empty() ? user.username : "Plex user";
  Set([&](ImportStatus& s) { s.stage = "importing " + r.name; });

  std::string user_token = token;
  // The admin goes on with the given token; another user needs one of their own, which may take
  // the pin.
  if (!user.admin) {
    auto switched = client_->SwitchUser(owner.ctx, token, user.uuid, pin);
    if (!switched) {
      r.error = "could not switch to this user: " + switched.error().Message();
      return r;
    }
    user_token = std::move(*switched);
  }
  std::string server_token = server.access_token;
  if (!user.admin) {
    // The servers are listed again as this user, because the access token for the server comes
    // with the list. A server that is absent or has no token there means no access.
    auto servers = client_->Servers(owner.ctx, user_token);
    if (!servers) {
      r.error = servers.error().Message();
      return r;
    }
    auto mine = Chosen(*servers, server.client_identifier);
    if (!mine || mine->access_token.empty()) {
      r.error = "this user has no access to the server";
      return r;
    }
    server_token = mine->access_token;
  }
  std::optional<std::string> avatar;
  if (!user.thumb.empty()) avatar = user.thumb;
  // Comes before any write of state or plays, as both are stored under the profile id it returns.
  auto profile = repos_.profiles.UpsertPlexUser(owner.ctx, r.plex_id, r.name, user.username, avatar,
                                                user.admin);
  if (!profile) {
    r.error = profile.error().Message();
    return r;
  }
  r.user_id = *profile;

  // Declared out here because the items pointer may point into it. It stays null when the user
  // shares the owner's view.
  std::unique_ptr<View> own;
  auto items = UserState(owner, own, server_token);
  if (!items) {
    r.error = items.error().Message();
    return r;
  }
  // The owner's keys set the order and the scope: an item is applied if both the owner's lists and
  // this user's hold it.
  for (const std::string& key : owner.keys) {
    if (owner.ctx.Done()) break;
    auto it = (*items)->find(key);
    if (it == (*items)->end()) continue;
    ApplyItem(own ? *own : owner, r.user_id, overwrite, r, it->second);
  }

  Set([&](ImportStatus& s) { s.stage = "importing history for " + r.name; });
  int64_t left = 0;
  // The plays are kept as their entries while the pages come (never the pages' text) and stored
  // once the whole history is read: a read that fails or is stopped stores none of them.
  std::vector<HistoryEntry> plays;
  // Read with the owner's token and narrowed to the account, not with the user's own token.
  auto history = client_->HistoryPages(
      owner.ctx, owner.base, owner.token, account_id,
      [&](std::vector<HistoryEntry>& page) -> base::Status {
        // Returning an error here ends the paging, so a stop does not have to wait for the rest of
        // a long history.
        if (owner.ctx.Done()) return ErrStopped.ToError();
        std::move(page.begin(), page.end(), std::back_inserter(plays));
        return base::Ok();
      },
      &left);
  // The note about the history is added when the read succeeded and something was left out; after
  // a failure the error below says it instead.
  r.note = Notes(own ? own->notes : owner.notes,
                 history && left != 0 ? HistoryNote(client_->HistoryLimit(), left) : "");
  // The stop is tested first, since it also makes the history read fail and would otherwise show
  // up as a history error.
  if (owner.ctx.Done()) {
    r.error = ErrStopped.ToError().Message();
  } else if (!history) {
    r.error = "watch history: " + history.error().Message();
  } else {
    for (const HistoryEntry& e : plays) {
      if (owner.ctx.Done()) break;
      ApplyPlay(owner, server.client_identifier, r.user_id, r, e);
    }
  }
  plays = {};
  // The keys served to count an item once; the report that is kept in the status has no more use
  // for them.
  r.seen.clear();
  base::log::Info("plex import finished for user", {{"user", r.name},
                                                    {"watched", r.watched},
                                                    {"resumed", r.resumed},
                                                    {"cleared", r.cleared},
                                                    {"plays", r.plays},
                                                    {"unmatched", r.unmatched},
                                                    {"skipped", r.skipped}});
  return r;
}

// Gives the items as the user's token sees them. With the owner's token that is the owner's map,
// with no request made; else a new view is loaded into own. The pointer is good as long as the
// view it points into lives.
base::Result<const std::map<std::string, Item>*> Importer::UserState(View& owner,
                                                                     std::unique_ptr<View>& own,
                                                                     const std::string& token) {
  if (token == owner.token) return &owner.items;
  // Context, matcher and address are the owner's; the token is what makes the server answer with
  // this user's state.
  own = std::make_unique<View>(
      View{.ctx = owner.ctx, .matcher = owner.matcher, .base = owner.base, .token = token});
  auto sections = client_->Sections(owner.ctx, own->base, token);
  if (!sections) return std::unexpected(sections.error());
  if (auto st = LoadLibrary(*own, *sections); !st) return std::unexpected(st.error());
  return &own->items;
}

// One account imports itself into a profile that is already known, so there is no switching of
// users and no profile to make. The steps otherwise follow Run and ImportUser, with one view for
// state and history. The report is published at the end, not as it grows.
void Importer::RunSelf(const std::string& token, const std::string& server_id,
                       const std::string& profile_id, bool overwrite) {
  auto fail = [&](const base::Error& e) { FinishSelf(profile_id, e, std::nullopt); };
  auto servers = client_->Servers(run_, token);
  if (!servers) return fail(servers.error());
  auto server = Chosen(*servers, server_id);
  if (!server) return fail(base::Errorf("plex server \"{}\" is not on this account", server_id));
  auto account = client_->Account(run_, token);
  if (!account) return fail(account.error());
  auto addr = client_->Reach(run_, *server);
  if (!addr) return fail(addr.error());
  SetSelf(profile_id, [&](ImportStatus& s) {
    s.server = server->name;
    s.stage = "reading libraries";
  });
  auto sections = client_->Sections(run_, *addr, server->access_token);
  if (!sections) return fail(sections.error());
  auto paths = repos_.files.ActivePaths(run_);
  if (!paths) return fail(paths.error());
  StoreLookup lookup(repos_);
  std::unique_ptr<Finder> finder = FinderOf();
  Matcher matcher(&lookup, finder.get(), std::move(*paths));
  View view{.ctx = run_, .matcher = &matcher, .base = *addr, .token = server->access_token};
  if (auto st = LoadLibrary(view, *sections); !st) return fail(st.error());

  UserReport r{.plex_id = std::to_string(account->id), .user_id = profile_id};
  // The first name that is not empty, down to the email address.
  r.name = !account->title.empty()      ? account->title
           : !account->username.empty() ? account->username
                                        : account->email;
  SetSelf(profile_id, [](ImportStatus& s) { s.stage = "importing watched and in progress"; });
  // Goes by the list of keys and not the map, so items are applied in library order.
  for (const std::string& key : view.keys) {
    auto it = view.items.find(key);
    if (it != view.items.end()) ApplyItem(view, profile_id, overwrite, r, it->second);
  }
  SetSelf(profile_id, [](ImportStatus& s) { s.stage = "importing watch history"; });
  int64_t left = 0;
  // As for a household's import: the plays are stored once the whole history is read.
  std::vector<HistoryEntry> plays;
  // On a server the account owns, its history is under account 1, the same default as for the
  // admin in Run; on a shared server it is under the account's own id.
  auto history = client_->HistoryPages(
      run_, view.base, view.token, server->owned ? 1 : account->id,
      [&](std::vector<HistoryEntry>& page) -> base::Status {
        std::move(page.begin(), page.end(), std::back_inserter(plays));
        return base::Ok();
      },
      &left);
  r.note =
      Notes(view.notes, history && left != 0 ? HistoryNote(client_->HistoryLimit(), left) : "");
  if (!history) {
    // Kept in the report and not passed to fail: the watch state has been imported by now, so the
    // run still ends as "done".
    r.error = "watch history: " + history.error().Message();
  } else {
    for (const HistoryEntry& e : plays) {
      ApplyPlay(view, server->client_identifier, profile_id, r, e);
    }
  }
  plays = {};
  r.seen.clear();
  base::log::Info("plex self import finished", {{"user", profile_id},
                                                {"plex", r.name},
                                                {"watched", r.watched},
                                                {"resumed", r.resumed},
                                                {"cleared", r.cleared},
                                                {"plays", r.plays},
                                                {"unmatched", r.unmatched},
                                                {"skipped", r.skipped}});
  FinishSelf(profile_id, std::nullopt, std::move(r));
}

// ---- one item, one play ----

void Importer::ApplyItem(View& view, const std::string& profile_id, bool overwrite,
                         UserReport& report, const Item& item) {
  // Either a finished view or a saved position counts as state.
  const bool state = item.view_count > 0 || item.view_offset > 0;
  // An item without state matters when overwriting, where it clears the profile's progress.
  // Returning here also spares the matcher a look-up for each unwatched item.
  if (!state && !overwrite) return;
  Matcher::Found found = view.matcher->File(view.ctx, item);
  if (found.error) {
    // Logged and no more: one failed look-up costs at most this item, not the import.
    base::log::Warn("plex import lookup", {{"item", item.title}, {"err", *found.error}});
  }
  if (!found.file) {
    // An item without state had nothing to import, so a missing file is not worth reporting.
    if (state) report.Unmatched(item, found.failure);
    return;
  }
  const store::MediaFile& f = *found.file;
  if (state) {
    // A saved position outweighs the view count: one view with no offset is watched, while one
    // view with an offset of 600,000 is a rewatch, resumed at 600 seconds.
    const bool completed = item.view_count > 0 && item.view_offset == 0;
    const double duration = Seconds(f, item.duration);
    const double position = completed ? duration : static_cast<double>(item.view_offset) / 1000.0;
    // Without a time from Plex the state is dated to the moment of the import.
    const base::Time at =
        item.last_viewed_at > 0 ? base::FromUnix(item.last_viewed_at) : base::Now();
    auto wrote = repos_.progress.ImportProgress(view.ctx, profile_id, completed, at, position,
                                                duration, f, overwrite);
    // Three outcomes: an error and a plain false both count as skipped, though the error is logged
    // too; true counts as watched or resumed.
    if (!wrote) {
      base::log::Warn("plex import write", {{"item", item.title}, {"err", wrote.error()}});
      ++report.skipped;
    } else if (!*wrote) {
      ++report.skipped;
    } else if (completed) {
      ++report.watched;
    } else {
      ++report.resumed;
    }
    return;
  }
  // Reached when overwriting with an item that Plex shows as unwatched: the profile's progress on
  // the file is removed to match. It counts as cleared when the call returns true.
  auto gone = repos_.lookups.ForgetProgress(view.ctx, profile_id, f);
  if (!gone) {
    base::log::Warn("plex import clear", {{"item", item.title}, {"err", gone.error()}});
  } else if (*gone) {
    ++report.cleared;
  }
}

// Finds the item of a play in the view or, failing that, asks the server and keeps the answer in
// the view. Empty when the entry has no key or the item cannot be had; ApplyPlay then works from
// the entry alone.
std::optional<Item> Importer::Resolve(View& view, const HistoryEntry& entry) {
  if (auto it = view.items.find(entry.rating_key); it != view.items.end()) {
    // The mark of an earlier failure, so the server is not asked again.
    if (it->second.rating_key.empty()) return std::nullopt;
    return it->second;
  }
  if (entry.rating_key.empty()) return std::nullopt;
  auto got = client_->Metadata(view.ctx, view.base, view.token, entry.rating_key);
  if (!got) {
    // An item that is gone from the server is normal in an old history, so it is not logged; other
    // errors are.
    if (!base::Is(got.error(), ErrItemNotFound)) {
      base::log::Warn("plex history item",
                      {{"rating_key", entry.rating_key}, {"err", got.error()}});
    }
    // Remembers the failure for the life of the view: forty plays of a deleted film cost one
    // request.
    view.items[entry.rating_key] = Item{};
    return std::nullopt;
  }
  view.items[entry.rating_key] = *got;
  if (got->rating_key.empty()) return std::nullopt;
  return *got;
}

// Gets the outside ids of a show that the libraries' lists did not bring, so its episodes can
// still be matched.
void Importer::ResolveShow(View& view, const std::string& key) {
  auto& shows = view.matcher->Shows();
  if (key.empty() || shows.contains(key)) return;
  // The empty entry goes in before the request, so a show that cannot be fetched is asked for once
  // and not again with each of its episodes.
  shows[key] = IDs{};
  auto got = client_->Metadata(view.ctx, view.base, view.token, key);
  if (got) shows[key] = got->IDs();
}

void Importer::ApplyPlay(View& view, const std::string& server_id, const std::string& profile_id,
                         UserReport& report, const HistoryEntry& entry) {
  // Entries without a time, and kinds other than films and episodes, are passed over without being
  // counted.
  if (entry.viewed_at <= 0 || (entry.type != "movie" && entry.type != "episode")) return;
  std::optional<Item> resolved = Resolve(view, entry);
  const bool found = resolved.has_value();
  Item item;
  if (found) {
    item = std::move(*resolved);
  } else {
    constexpr std::string_view kMetadata = "/library/metadata/";
    // The entry names the show by path: "/library/metadata/123" becomes "123", the form in which
    // the matcher's shows are keyed.
    std::string show_key = entry.grandparent_key;
    if (show_key.starts_with(kMetadata)) show_key.erase(0, kMetadata.size());
    item = Item{.rating_key = entry.rating_key,
                .type = entry.type,
                .title = entry.title,
                .grandparent_title = entry.grandparent_title,
                .grandparent_rating_key = show_key,
                .parent_index = entry.parent_index,
                .index = entry.index};
    // Must come before the matcher's look-up below, which is when the show's ids are wanted.
    ResolveShow(view, show_key);
  }
  Matcher::Found match = view.matcher->File(view.ctx, item);
  if (match.error) {
    base::log::Warn("plex history lookup", {{"item", item.title}, {"err", *match.error}});
  }
  // The search by title is for items the server could not give. An item it did give, but without a
  // file here, stays unmatched. If this fails as well, the report carries both reasons.
  if (!match.file && !found) {
    Matcher::Found orphan = view.matcher->Orphan(view.ctx, 0, item);
    if (orphan.error) {
      base::log::Warn("plex history title lookup", {{"item", item.title}, {"err", *orphan.error}});
    }
    match.file = std::move(orphan.file);
    if (!match.file) match.failure += "; by title: " + orphan.failure;
  }

  const base::Time viewed = base::FromUnix(entry.viewed_at);
  // Without a file the length is Plex's own, which is zero for an item built from the entry, since
  // that has no duration.
  const double duration = match.file ? Seconds(*match.file, item.duration)
                                     : static_cast<double>(item.duration) / 1000.0;
  // The id is made from the server and the entry, so importing the same history again yields the
  // same id and the upsert updates the play instead of doubling it. The start is worked back from
  // the end: viewed at 20:00 with 5400 seconds gives 18:30.
  store::Play p{.id = "plex-" + server_id + "-" + entry.ID(),
                .user_id = profile_id,
                .kind = entry.type,
                .title = entry.type == "episode" ? entry.grandparent_title : entry.title,
                .client = "Plex",
                .started_at = viewed - std::chrono::duration_cast<base::Duration>(
                                           std::chrono::duration<double>(duration)),
                .ended_at = viewed,
                .watched_s = duration,
                .completed = true};
  if (entry.type == "episode") {
    p.subtitle = fmt::format("S{} · E{} · {}", entry.parent_index, entry.index, entry.title);
  }
  if (match.file) {
    const store::MediaFile& f = *match.file;
    p.file_id = f.id;
    p.movie_id = f.movie_id;
    p.episode_id = f.episode_id;
    p.show_id = f.show_id;
    if (!f.library_id.empty()) p.library_id = f.library_id;
  } else {
    // The play is still stored and counted, with its titles but no link to a file, so an entry can
    // add to both plays and unmatched.
    report.Unmatched(item, match.failure);
  }
  if (auto st = repos_.viewing.UpsertPlay(view.ctx, p); !st) {
    base::log::Warn("plex history write", {{"item", entry.title}, {"err", st.error()}});
    // A failed write loses this one play: it is not counted, and the caller goes on with the next.
    return;
  }
  ++report.plays;
}

}  // namespace kavrin::plex
