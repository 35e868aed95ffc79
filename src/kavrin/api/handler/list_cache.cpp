// The kept list pages.
#include "kavrin/api/handler/list_cache.h"

namespace kavrin::handler {

ListPage::ListPage(int64_t generation, std::vector<store::GridTitle> titles,
                   const std::string& sort, const std::string& order)
    : generation_(generation), titles_(std::move(titles)) {
  auto first = std::make_shared<Order>();
  first->reserve(titles_.size());
  for (size_t i = 0; i < titles_.size(); ++i) first->push_back(Place{i, titles_[i].entry.group});
  orders_.emplace(sort + ' ' + order, std::move(first));
  index_.reserve(titles_.size());
  std::vector<store::MovieSummary> entries;
  for (size_t i = 0; i < titles_.size(); ++i) index_.emplace(titles_[i].entry.id, i);
  // The facets read the entries' genres, years and certifications only.
  entries.reserve(titles_.size());
  for (const auto& t : titles_) {
    store::MovieSummary m;
    m.year = t.entry.year;
    m.rating = t.entry.rating;
    m.genres = t.entry.genres;
    entries.push_back(std::move(m));
  }
  facets_ = store::FacetsOf(entries);
}

base::Result<std::shared_ptr<const ListPage::Order>> ListPage::OrderBy(const std::string& sort,
                                                                       const std::string& order,
                                                                       const OrderLoader& load) {
  std::string key = sort + ' ' + order;
  {
    std::lock_guard l(mu_);
    if (auto it = orders_.find(key); it != orders_.end()) return it->second;
  }
  auto places = load(sort, order);
  if (!places) return std::unexpected(places.error());
  auto out = std::make_shared<Order>();
  out->reserve(places->size());
  for (auto& p : *places) {
    // A title that came or went between reading the titles and their order: the counter has
    // moved, and the next request reads the page again.
    auto it = index_.find(p.id);
    if (it == index_.end()) continue;
    out->push_back(Place{it->second, std::move(p.group)});
  }
  std::lock_guard l(mu_);
  auto [it, _] = orders_.emplace(key, std::move(out));
  return it->second;
}

base::Result<std::shared_ptr<ListPage>> ListCache::Page(const std::string& key, int64_t generation,
                                                        const std::string& sort,
                                                        const std::string& order,
                                                        const Loader& load) {
  {
    std::lock_guard l(mu_);
    for (auto it = pages_.begin(); it != pages_.end(); ++it) {
      if (it->first != key) continue;
      // Any other number, lower too (the database may have been replaced), is a changed
      // catalogue.
      if (it->second->Generation() != generation) break;
      pages_.splice(pages_.begin(), pages_, it);
      return pages_.front().second;
    }
  }
  auto titles = load(sort, order);
  if (!titles) return std::unexpected(titles.error());
  auto page = std::make_shared<ListPage>(generation, std::move(*titles), sort, order);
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

}  // namespace kavrin::handler
