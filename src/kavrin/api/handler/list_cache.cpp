// The kept list pages.
#include "kavrin/api/handler/list_cache.h"

#include <algorithm>
#include <set>
#include <unordered_set>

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

ListPage::ListPage(int64_t generation, std::vector<store::GridTitle> titles,
                   const std::string& sort, const std::string& order)
    : generation_(generation) {
  titles_.reserve(titles.size());
  auto first = std::make_shared<Order>();
  first->reserve(titles.size());
  for (auto& t : titles) {
    first->push_back(Place{titles_.size(), t.entry.group, t.key});
    titles_.push_back(std::make_shared<const store::GridTitle>(std::move(t)));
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
    titles_.push_back(std::make_shared<const store::GridTitle>(it->second->title));
  }
  for (const auto& t : titles) {
    if (before.index_.contains(t.title.entry.id)) continue;
    came.push_back(t.title.entry.id);
    titles_.push_back(std::make_shared<const store::GridTitle>(t.title));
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

base::Result<std::shared_ptr<const ListPage::Order>> ListPage::OrderBy(const std::string& sort,
                                                                       const std::string& order,
                                                                       const OrderLoader& load,
                                                                       const Placer& place) {
  std::string key = sort + ' ' + order;
  Kept kept;
  {
    std::lock_guard l(mu_);
    if (auto it = orders_.find(key); it != orders_.end()) kept = it->second;
  }
  if (kept.order && kept.waiting.empty()) return kept.order;
  auto out = std::make_shared<Order>();
  if (kept.order) {
    auto places = place(sort, order, kept.waiting);
    if (!places) return std::unexpected(places.error());
    // The waiting titles go in at their positions, lowest first, among the titles in place,
    // whose order among themselves stays.
    *out = *kept.order;
    out->reserve(out->size() + places->size());
    for (auto& r : *places) {
      auto it = index_.find(r.place.id);
      if (it == index_.end()) continue;
      size_t at = std::min(static_cast<size_t>(std::max<int64_t>(r.position, 0)), out->size());
      out->insert(out->begin() + static_cast<ptrdiff_t>(at),
                  Place{it->second, std::move(r.place.group), std::move(r.place.key)});
    }
  } else {
    auto places = load(sort, order);
    if (!places) return std::unexpected(places.error());
    out->reserve(places->size());
    for (auto& p : *places) {
      // A title that came or went between reading the titles and their order: the counter has
      // moved, and the next request brings the page up to it.
      auto it = index_.find(p.id);
      if (it == index_.end()) continue;
      out->push_back(Place{it->second, std::move(p.group), std::move(p.key)});
    }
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

base::Result<std::shared_ptr<ListPage>> ListCache::Page(const std::string& key,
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
