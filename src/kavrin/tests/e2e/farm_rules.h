// Helpers of the transcode-rule tests over a real `kavrin serve` and its built-in farm: films made
// to a size, the coordinator's runs read through the server's farm relay, and the catalogue read
// straight from the server's database.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "kavrin/tests/e2e/fixture.h"

namespace kavrin::e2e {

// One live catalogue row of a file.
struct CatalogueRow {
  std::string id;
  std::string path;
  int64_t size = 0;
  std::string probe;  // the stored probe, as JSON text
};

// The live rows of the catalogue whose path contains the text, by path.
inline std::vector<CatalogueRow> LiveRows(const std::string& data, const std::string& text) {
  std::vector<CatalogueRow> out;
  auto pool = db::Open(kBg, "sqlite:" + data + "/kavrin.db");
  if (!pool) return out;
  auto rows = (*pool)->Query(kBg,
                             "select id, path, size_bytes, coalesce(probe, '') from media_files "
                             "where path like $1 and retired_at is null order by path",
                             {"%" + text + "%"});
  if (rows) {
    while ((*rows)->Next()) {
      CatalogueRow r;
      if ((*rows)->Scan({&r.id, &r.path, &r.size, &r.probe})) out.push_back(std::move(r));
    }
  }
  (*pool)->Close();
  return out;
}

class FarmRulesFixture : public ServeFixture {
 protected:
  // The coordinator's runs of a section of the run list.
  nlohmann::json Runs(const std::string& section) {
    auto got = Call("GET", "/kavrin/v1/salverin/runs?section=" + section + "&limit=100");
    if (got.status != 200 || !got.json.is_object()) return nlohmann::json::array();
    return got.json.value("items", nlohmann::json::array());
  }

  // The coordinator's runs of every section, each once.
  nlohmann::json AllRuns() {
    nlohmann::json out = nlohmann::json::array();
    std::set<std::string> seen;
    for (const char* section : {"queued", "running", "needs_you", "done", "failed"}) {
      for (const auto& r : Runs(section)) {
        if (seen.insert(r.value("id", "")).second) out.push_back(r);
      }
    }
    return out;
  }

  // The run whose source path ends in the suffix among the runs; null when there is none.
  static nlohmann::json RunOf(const nlohmann::json& runs, const std::string& suffix) {
    for (const auto& r : runs) {
      std::string src = r.value("src_path", "");
      if (src.size() >= suffix.size() && src.ends_with(suffix)) return r;
    }
    return nullptr;
  }
};

}  // namespace kavrin::e2e
