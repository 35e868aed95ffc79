// What the film and series lists keep between requests: each page's titles as every profile
// sees them, their facets and their orders under each sort, for as long as the catalogue's
// change counter stays where it was when they were read. When it moves, only the titles the
// changes name are read again and put in place. A profile's own state (watched, progress,
// watchlist) is never kept: each request reads it and joins it to the kept titles.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "kavrin/data/store/browse.h"

namespace kavrin::handler {

// A kept title with the JSON text of what every profile sees of it, cut into the pieces that
// come between the fields a request sets, so that a list of thousands of titles is mostly
// copied rather than written afresh.
struct KeptTitle : store::GridTitle {
  explicit KeptTitle(store::GridTitle t);
  // The i-th piece (0 to 4): backdrop and certification; genres; id, landscape and poster;
  // sort title and title; year. Each is its fields joined by commas, or empty.
  std::string_view Piece(size_t i) const;

 private:
  std::string text_;
  std::array<uint32_t, 6> cuts_{};
};
// Appends the entry's JSON text: the very text store::AppendJSON writes of the title's entry
// with the state s.
void AppendEntry(std::string& out, const KeptTitle& t, const store::EntryState& s);

// The kept titles of one list page.
class ListPage {
 public:
  // A title's place under one sort: its index in Titles(), its section heading and its key
  // under the sort (see store::GridPlace).
  struct Place {
    size_t title = 0;
    std::optional<std::string> group;
    std::optional<std::string> key;
  };
  using Order = std::vector<Place>;
  using OrderLoader = std::function<base::Result<std::vector<store::GridPlace>>(
      std::string_view sort, std::string_view order)>;
  // The places of the titles among the ids, in the order of the sort and direction: the
  // database compares them, so the kept order agrees with its collation.
  using Placer = std::function<base::Result<std::vector<store::GridPlace>>(
      std::string_view sort, std::string_view order, const std::vector<std::string>& ids)>;
  // More titles waiting than this read the whole order again rather than being placed.
  static constexpr size_t kMaxPlaced = 32;
  using Title = std::shared_ptr<const KeptTitle>;

  // The titles as read in the order of the sort and direction, each entry's group its heading.
  ListPage(int64_t generation, std::vector<store::GridTitle> titles, const std::string& sort,
           const std::string& order);
  // The page at a later generation: the titles named by changed read again as titles (a named
  // title missing from them has left the list). Each kept order keeps the titles whose keys
  // stayed in their places; the others are placed again when the order is asked for.
  ListPage(const ListPage& before, int64_t generation, const std::vector<std::string>& changed,
           std::vector<store::ChangedTitle> titles);

  int64_t Generation() const { return generation_; }
  const std::vector<Title>& Titles() const { return titles_; }
  // Per title of Titles(): whether the ids name it.
  template <typename Ids>
  std::vector<bool> Marks(const Ids& ids) const {
    std::vector<bool> out(titles_.size(), false);
    for (const auto& id : ids) {
      if (auto it = index_.find(id); it != index_.end()) out[it->second] = true;
    }
    return out;
  }
  // The facets of every title of the page, whatever the filters.
  const store::BrowseFacets& Facets() const { return facets_; }
  // The titles under the sort and direction, read by load the first time they are asked for.
  // The titles waiting for a place are put in among the titles in place by a search whose
  // comparisons place makes: two small questions of the database whatever the page's size
  // (evenly spaced titles first, then every title between the two around each waiting one).
  // Ids that name no kept title are left out. settled, when given, says whether the catalogue
  // still stands at the page's generation: titles placed while it moved are answered but not
  // kept, since the database may have compared them with keys newer than their places.
  base::Result<std::shared_ptr<const Order>> OrderBy(const std::string& sort,
                                                     const std::string& order,
                                                     const OrderLoader& load, const Placer& place,
                                                     const std::function<bool()>& settled = {});

 private:
  void Index();
  // The kept order with the waiting titles put in at their places.
  base::Result<std::shared_ptr<Order>> PlaceWaiting(const std::string& sort,
                                                    const std::string& order, const Order& in,
                                                    const std::vector<std::string>& waiting,
                                                    const Placer& place) const;

  int64_t generation_;
  std::vector<Title> titles_;
  std::unordered_map<std::string_view, size_t> index_;
  store::BrowseFacets facets_;
  // An order of the page: the titles in their places, and the ids of those waiting for one.
  struct Kept {
    std::shared_ptr<const Order> order;
    std::vector<std::string> waiting;
  };
  mutable std::mutex mu_;
  std::map<std::string, Kept> orders_;
};

// The kept pages, by a key naming the page, at most kMaxPages of them (the least recently asked
// for goes first).
class ListCache {
 public:
  static constexpr size_t kMaxPages = 8;
  // More changed titles than this read the whole page again.
  static constexpr size_t kMaxChanged = 1000;

  // Where a page's titles come from.
  struct Source {
    // Whether the page lists series (else films).
    bool series = false;
    // The change counter now.
    std::function<base::Result<int64_t>()> generation;
    // The counter now and the titles of this page named by the changes since a number of it.
    std::function<base::Result<store::CatalogueChanges>(int64_t since)> changes;
    // Every title in the order of the sort and direction.
    std::function<base::Result<std::vector<store::GridTitle>>(std::string_view sort,
                                                              std::string_view order)>
        load;
    // The titles among the ids still in the page.
    std::function<base::Result<std::vector<store::ChangedTitle>>(
        const std::vector<std::string>& ids)>
        titles;
  };

  // The page kept under key, brought up to the catalogue's changes since it was read; a page
  // read in the sort's order when none is kept or the changes are too many to name.
  base::Result<std::shared_ptr<ListPage>> Page(const std::string& key, const std::string& sort,
                                               const std::string& order, const Source& source);
  // Whether a page is kept under key, brought up to the catalogue or not.
  bool Has(const std::string& key);

 private:
  std::shared_ptr<ListPage> Keep(const std::string& key, std::shared_ptr<ListPage> page);
  // Page, under read_mu_.
  base::Result<std::shared_ptr<ListPage>> Read(const std::string& key, const std::string& sort,
                                               const std::string& order, const Source& source);

  std::mutex read_mu_;  // held while a page is read
  std::mutex mu_;
  std::list<std::pair<std::string, std::shared_ptr<ListPage>>> pages_;  // most recent first
};

}  // namespace kavrin::handler
