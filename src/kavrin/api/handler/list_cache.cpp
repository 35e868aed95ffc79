// The kept list pages.
#include "kavrin/api/handler/list_cache.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_set>

#include "base/json.h"

namespace kavrin::handler {
namespace {

size_t SortIndex(std::string_view sort) {
  auto it = std::find(store::kGridSorts.begin(), store::kGridSorts.end(), sort);
  return static_cast<size_t>(it - store::kGridSorts.begin());
}

// The facets of the titles, as store::FacetsOf gives them of their entries.
store::BrowseFacets FacetsOf(const std::vector<ListPage::Title>& titles) {
  std::set<std::string_view> genres, ratings;
  std::set<int64_t> decades;
  for (const auto& t : titles) {
    for (const auto& g : t->entry.genres) {
      if (!g.empty()) genres.insert(g);
    }
    if (t->entry.year) decades.insert(*t->entry.year / 10 * 10);
    if (t->entry.rating && !t->entry.rating->empty()) ratings.insert(*t->entry.rating);
  }
  store::BrowseFacets f;
  f.genres.assign(genres.begin(), genres.end());
  f.decades.assign(decades.begin(), decades.end());
  f.ratings.assign(ratings.begin(), ratings.end());
  store::SortFacets(f);
  return f;
}

}  // namespace

KeptTitle::KeptTitle(store::GridTitle t) : store::GridTitle(std::move(t)) {
  const store::MovieSummary& m = entry;
  size_t piece = 0;
  char sep = 0;
  auto key = [&](std::string_view k) {
    if (sep != 0) text_ += sep;
    sep = ',';
    text_ += '"';
    text_ += k;
    text_ += "\":";
  };
  auto text = [&](std::string_view k, std::string_view v) {
    key(k);
    text_ += base::JsonQuote(v);
  };
  auto cut = [&] {
    cuts_[++piece] = static_cast<uint32_t>(text_.size());
    sep = 0;
  };
  // The keys in byte order, as store::AppendJSON writes them.
  if (m.backdrop_path) text("backdrop_path", *m.backdrop_path);
  if (m.rating) text("certification", *m.rating);
  cut();
  if (!m.genres.empty()) {
    key("genres");
    char gsep = '[';
    for (const auto& g : m.genres) {
      text_ += gsep;
      gsep = ',';
      text_ += base::JsonQuote(g);
    }
    text_ += ']';
  }
  cut();
  text("id", m.id);
  if (m.landscape_path) text("landscape_path", *m.landscape_path);
  if (m.poster_path) text("poster_path", *m.poster_path);
  cut();
  text("sort_title", m.sort_title);
  text("title", m.title);
  cut();
  if (m.year) {
    key("year");
    text_ += std::to_string(*m.year);
  }
  cut();
}

std::string_view KeptTitle::Piece(size_t i) const {
  return std::string_view(text_).substr(cuts_[i], cuts_[i + 1] - cuts_[i]);
}

void AppendEntry(std::string& out, const KeptTitle& t, const store::EntryState& s) {
  char sep = '{';
  auto piece = [&](size_t i) {
    std::string_view p = t.Piece(i);
    if (p.empty()) return;
    out += sep;
    sep = ',';
    out += p;
  };
  auto key = [&](std::string_view k) {
    out += sep;
    sep = ',';
    out += '"';
    out += k;
    out += "\":";
  };
  piece(0);
  if (!s.clip_hevc_url.empty()) {
    key("clip_hevc_url");
    out += base::JsonQuote(s.clip_hevc_url);
  }
  if (!s.clip_url.empty()) {
    key("clip_url");
    out += base::JsonQuote(s.clip_url);
  }
  piece(1);
  if (s.group != nullptr && *s.group) {
    key("group");
    out += base::JsonQuote(**s.group);
  }
  piece(2);
  if (s.progress != 0) {
    key("progress");
    out += std::isfinite(s.progress) ? base::FormatFloat(s.progress) : "null";
  }
  piece(3);
  if (s.watched) {
    key("watched");
    out += "true";
  }
  if (s.watchlisted) {
    key("watchlisted");
    out += "true";
  }
  piece(4);
  out += '}';
}

ListPage::ListPage(int64_t generation, std::vector<store::GridTitle> titles,
                   const std::string& sort, const std::string& order)
    : generation_(generation) {
  titles_.reserve(titles.size());
  auto first = std::make_shared<Order>();
  first->reserve(titles.size());
  for (auto& t : titles) {
    first->push_back(Place{titles_.size(), t.entry.group, t.key});
    titles_.push_back(std::make_shared<const KeptTitle>(std::move(t)));
  }
  orders_.emplace(sort + ' ' + order, Kept{std::move(first), {}});
  Index();
}

ListPage::ListPage(const ListPage& before, int64_t generation,
                   const std::vector<std::string>& changed, std::vector<store::ChangedTitle> titles)
    : generation_(generation) {
  std::unordered_map<std::string_view, const store::ChangedTitle*> read;
  for (const auto& t : titles) read.emplace(t.title.entry.id, &t);
  std::unordered_set<std::string_view> named(changed.begin(), changed.end());
  // Each kept title's new index, kGone for those that left; the titles that came are added at
  // the end.
  constexpr size_t kGone = static_cast<size_t>(-1);
  std::vector<size_t> moved(before.titles_.size(), kGone);
  titles_.reserve(before.titles_.size() + titles.size());
  std::vector<std::string> came;
  for (size_t i = 0; i < before.titles_.size(); ++i) {
    const Title& old = before.titles_[i];
    const std::string& id = old->entry.id;
    if (!named.contains(id)) {
      moved[i] = titles_.size();
      titles_.push_back(old);
      continue;
    }
    auto it = read.find(id);
    if (it == read.end()) continue;
    moved[i] = titles_.size();
    titles_.push_back(std::make_shared<const KeptTitle>(it->second->title));
  }
  for (const auto& t : titles) {
    if (before.index_.contains(t.title.entry.id)) continue;
    came.push_back(t.title.entry.id);
    titles_.push_back(std::make_shared<const KeptTitle>(t.title));
  }
  Index();
  std::map<std::string, Kept> orders;
  {
    std::lock_guard l(before.mu_);
    orders = before.orders_;
  }
  bool left = titles_.size() - came.size() < before.titles_.size();
  for (const auto& [key, kept] : orders) {
    size_t sort = SortIndex(std::string_view(key).substr(0, key.find(' ')));
    if (sort >= store::kGridSorts.size()) continue;
    // The titles read again that leave their places: a new sort title, year or key under this
    // sort, or no place in it (an order read while the title was away).
    std::vector<const Place*> place(before.titles_.size(), nullptr);
    for (const Place& p : *kept.order) place[p.title] = &p;
    std::vector<bool> moving(before.titles_.size(), false);
    std::set<std::string> waiting;
    for (const auto& id : kept.waiting) {
      if (index_.contains(id)) waiting.insert(id);
    }
    for (const auto& id : came) waiting.insert(id);
    bool any = false;
    for (const auto& [id, now] : read) {
      auto at = before.index_.find(id);
      if (at == before.index_.end()) continue;
      const Place* p = place[at->second];
      const store::GridTitle& old = *before.titles_[at->second];
      if (p == nullptr || now->title.entry.sort_title != old.entry.sort_title ||
          now->title.entry.year != old.entry.year || p->key != now->keys[sort]) {
        moving[at->second] = true;
        waiting.insert(std::string(id));
        any = true;
      }
    }
    Kept out;
    out.waiting.assign(waiting.begin(), waiting.end());
    if (!any && !left) {
      // Every title kept its index and its place.
      out.order = kept.order;
    } else {
      auto order = std::make_shared<Order>();
      order->reserve(kept.order->size());
      for (const Place& p : *kept.order) {
        size_t to = moved[p.title];
        if (to != kGone && !moving[p.title]) order->push_back(Place{to, p.group, p.key});
      }
      out.order = std::move(order);
    }
    orders_.emplace(key, std::move(out));
  }
}

void ListPage::Index() {
  index_.clear();
  index_.reserve(titles_.size());
  for (size_t i = 0; i < titles_.size(); ++i) index_.emplace(titles_[i]->entry.id, i);
  facets_ = FacetsOf(titles_);
}

base::Result<std::shared_ptr<ListPage::Order>> ListPage::PlaceWaiting(
    const std::string& sort, const std::string& order, const Order& in,
    const std::vector<std::string>& waiting, const Placer& place) const {
  // Each waiting title's place lies between lo and hi: lo titles in place come before it for
  // certain, and at most hi.
  struct Seek {
    std::string_view id;
    size_t lo = 0;
    size_t hi = 0;
  };
  std::vector<Seek> seeks;
  for (const auto& id : waiting) {
    if (index_.contains(id)) seeks.push_back(Seek{id, 0, in.size()});
  }
  // A span this narrow is compared whole; a wider one at about the square root of its width
  // of pivots, so that two questions find every place.
  size_t whole = static_cast<size_t>(std::sqrt(static_cast<double>(in.size()))) + 2;
  std::vector<store::GridPlace> got;
  std::unordered_map<std::string_view, size_t> rank;
  // The spans narrow every round; the bound only stops a database that changes under us.
  for (int round = 0; round < 8; ++round) {
    std::set<size_t> pivots;
    for (const Seek& s : seeks) {
      size_t width = s.hi - s.lo;
      if (width <= whole) {
        for (size_t i = s.lo; i < s.hi; ++i) pivots.insert(i);
        continue;
      }
      auto k = static_cast<size_t>(std::ceil(std::sqrt(static_cast<double>(width))));
      for (size_t j = 1; j <= k; ++j) pivots.insert(s.lo + j * width / (k + 1));
    }
    if (round > 0 && pivots.empty()) break;
    std::vector<std::string> ids;
    ids.reserve(seeks.size() + pivots.size());
    for (const Seek& s : seeks) ids.emplace_back(s.id);
    for (size_t i : pivots) ids.push_back(titles_[in[i].title]->entry.id);
    auto read = place(sort, order, ids);
    if (!read) return std::unexpected(read.error());
    got = std::move(*read);
    rank.clear();
    for (size_t r = 0; r < got.size(); ++r) rank.emplace(got[r].id, r);
    for (Seek& s : seeks) {
      auto at = rank.find(s.id);
      // A title that left since the page was read: the next request brings the page up to it.
      if (at == rank.end()) {
        s.lo = s.hi;
        continue;
      }
      size_t lo = s.lo, hi = s.hi;
      for (auto it = pivots.lower_bound(s.lo); it != pivots.end() && *it < s.hi; ++it) {
        auto p = rank.find(titles_[in[*it].title]->entry.id);
        if (p == rank.end()) continue;
        if (p->second < at->second) {
          lo = std::max(lo, *it + 1);
        } else {
          hi = std::min(hi, *it);
        }
      }
      // Pivots the database no longer lists, or that contradict each other, end the search.
      if (lo >= hi || (lo == s.lo && hi == s.hi)) hi = lo;
      s.lo = std::min(lo, in.size());
      s.hi = std::max(hi, s.lo);
    }
  }
  // The waiting titles in the order the database gave them, each before the title in place at
  // its position.
  struct Found {
    size_t at;
    size_t rank;
    size_t title;
  };
  std::vector<Found> found;
  for (const Seek& s : seeks) {
    auto r = rank.find(s.id);
    if (r != rank.end()) found.push_back(Found{s.lo, r->second, index_.at(s.id)});
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.at != b.at ? a.at < b.at : a.rank < b.rank;
  });
  auto out = std::make_shared<Order>();
  out->reserve(in.size() + found.size());
  size_t next = 0;
  for (size_t i = 0; i <= in.size(); ++i) {
    for (; next < found.size() && found[next].at == i; ++next) {
      store::GridPlace& p = got[found[next].rank];
      out->push_back(ListPage::Place{found[next].title, std::move(p.group), std::move(p.key)});
    }
    if (i < in.size()) out->push_back(in[i]);
  }
  return out;
}

base::Result<std::shared_ptr<const ListPage::Order>> ListPage::OrderBy(
    const std::string& sort, const std::string& order, const OrderLoader& load, const Placer& place,
    const std::function<bool()>& settled) {
  std::string key = sort + ' ' + order;
  Kept kept;
  {
    std::lock_guard l(mu_);
    if (auto it = orders_.find(key); it != orders_.end()) kept = it->second;
  }
  if (kept.order && kept.waiting.empty()) return kept.order;
  std::shared_ptr<const Order> out;
  if (kept.order && kept.waiting.size() <= kMaxPlaced) {
    auto placed = PlaceWaiting(sort, order, *kept.order, kept.waiting, place);
    if (!placed) return std::unexpected(placed.error());
    // The waiting titles stay waiting, to be placed again once the page has caught up.
    if (settled && !settled()) return std::shared_ptr<const Order>(std::move(*placed));
    out = std::move(*placed);
  } else {
    auto places = load(sort, order);
    if (!places) return std::unexpected(places.error());
    auto read = std::make_shared<Order>();
    read->reserve(places->size());
    for (auto& p : *places) {
      // A title that came or went between reading the titles and their order: the counter has
      // moved, and the next request brings the page up to it.
      auto it = index_.find(p.id);
      if (it == index_.end()) continue;
      read->push_back(ListPage::Place{it->second, std::move(p.group), std::move(p.key)});
    }
    out = std::move(read);
  }
  std::lock_guard l(mu_);
  orders_[key] = Kept{out, {}};
  return out;
}

std::shared_ptr<ListPage> ListCache::Keep(const std::string& key, std::shared_ptr<ListPage> page) {
  std::lock_guard l(mu_);
  for (auto it = pages_.begin(); it != pages_.end(); ++it) {
    if (it->first != key) continue;
    pages_.erase(it);
    break;
  }
  pages_.emplace_front(key, page);
  if (pages_.size() > kMaxPages) pages_.pop_back();
  return page;
}

bool ListCache::Has(const std::string& key) {
  std::lock_guard l(mu_);
  return std::any_of(pages_.begin(), pages_.end(), [&](const auto& p) { return p.first == key; });
}

base::Result<std::shared_ptr<ListPage>> ListCache::Page(const std::string& key,
                                                        const std::string& sort,
                                                        const std::string& order,
                                                        const Source& source) {
  // A kept page the catalogue has not moved past is answered at once; a page to be read is
  // read by one request while the others wait for it, then find it kept.
  std::shared_ptr<ListPage> current;
  {
    std::lock_guard l(mu_);
    for (const auto& [k, page] : pages_) {
      if (k != key) continue;
      current = page;
      break;
    }
  }
  if (current) {
    auto changes = source.changes(current->Generation());
    if (!changes) return std::unexpected(changes.error());
    if (changes->generation == current->Generation() && !changes->everything) {
      std::lock_guard l(mu_);
      for (auto it = pages_.begin(); it != pages_.end(); ++it) {
        if (it->second != current) continue;
        pages_.splice(pages_.begin(), pages_, it);
        break;
      }
      return current;
    }
  }
  std::lock_guard reading(read_mu_);
  return Read(key, sort, order, source);
}

base::Result<std::shared_ptr<ListPage>> ListCache::Read(const std::string& key,
                                                        const std::string& sort,
                                                        const std::string& order,
                                                        const Source& source) {
  std::shared_ptr<ListPage> kept;
  {
    std::lock_guard l(mu_);
    for (auto it = pages_.begin(); it != pages_.end(); ++it) {
      if (it->first != key) continue;
      kept = it->second;
      break;
    }
  }
  int64_t generation = 0;
  if (kept) {
    auto changes = source.changes(kept->Generation());
    if (!changes) return std::unexpected(changes.error());
    if (changes->generation == kept->Generation() && !changes->everything) {
      std::lock_guard l(mu_);
      for (auto it = pages_.begin(); it != pages_.end(); ++it) {
        if (it->second != kept) continue;
        pages_.splice(pages_.begin(), pages_, it);
        break;
      }
      return kept;
    }
    generation = changes->generation;
    const auto& ids = source.series ? changes->shows : changes->movies;
    if (!changes->everything && ids.size() <= kMaxChanged) {
      // Read after the changes, the titles are never older than the number they are kept
      // under.
      auto titles = source.titles(ids);
      if (!titles) return std::unexpected(titles.error());
      return Keep(key, std::make_shared<ListPage>(*kept, generation, ids, std::move(*titles)));
    }
  } else {
    auto now = source.generation();
    if (!now) return std::unexpected(now.error());
    generation = *now;
  }
  auto titles = source.load(sort, order);
  if (!titles) return std::unexpected(titles.error());
  return Keep(key, std::make_shared<ListPage>(generation, std::move(*titles), sort, order));
}

}  // namespace kavrin::handler
