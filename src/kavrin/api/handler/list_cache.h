// What the film and series lists keep between requests: each page's titles as every profile
// sees them, their facets and their orders under each sort, for as long as the catalogue's
// change counter stays where it was when they were read. A profile's own state (watched,
// progress, watchlist) is never kept: each request reads it and joins it to the kept titles.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "kavrin/data/store/browse.h"

namespace kavrin::handler {

// The kept titles of one list page.
class ListPage {
 public:
  // A title's place under one sort: its index in Titles() and its section heading.
  struct Place {
    size_t title = 0;
    std::optional<std::string> group;
  };
  using Order = std::vector<Place>;
  using OrderLoader = std::function<base::Result<std::vector<store::GridPlace>>(
      std::string_view sort, std::string_view order)>;

  // The titles as read in the order of the sort and direction, each entry's group its heading.
  ListPage(int64_t generation, std::vector<store::GridTitle> titles, const std::string& sort,
           const std::string& order);

  int64_t Generation() const { return generation_; }
  const std::vector<store::GridTitle>& Titles() const { return titles_; }
  // The facets of every title of the page, whatever the filters.
  const store::BrowseFacets& Facets() const { return facets_; }
  // The titles under the sort and direction, read by load the first time they are asked for.
  // Ids that name no kept title are left out.
  base::Result<std::shared_ptr<const Order>> OrderBy(const std::string& sort,
                                                     const std::string& order,
                                                     const OrderLoader& load);

 private:
  int64_t generation_;
  std::vector<store::GridTitle> titles_;
  std::unordered_map<std::string, size_t> index_;
  store::BrowseFacets facets_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Order>> orders_;
};

// The kept pages, by a key naming the page, at most kMaxPages of them (the least recently asked
// for goes first).
class ListCache {
 public:
  static constexpr size_t kMaxPages = 8;
  // Reads the titles in the order of the sort and direction.
  using Loader = std::function<base::Result<std::vector<store::GridTitle>>(std::string_view sort,
                                                                           std::string_view order)>;

  // The page kept under key at the generation, or the one load reads in the sort's order when
  // none is kept or the kept one was read at another generation.
  base::Result<std::shared_ptr<ListPage>> Page(const std::string& key, int64_t generation,
                                               const std::string& sort, const std::string& order,
                                               const Loader& load);

 private:
  std::mutex mu_;
  std::list<std::pair<std::string, std::shared_ptr<ListPage>>> pages_;  // most recent first
};

}  // namespace kavrin::handler
