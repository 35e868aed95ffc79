#include "salverin/api/storage/storage.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "salverin/api/store/testing.h"

namespace salverin::api::storage {
namespace {

class StorageTest : public store::testing::EngineTest {};

TEST_P(StorageTest, RootsShowTheirSpaceAndBackfillHold) {
  for (const auto& [id, out] :
       std::vector<std::pair<std::string, std::string>>{{"B", "/out"}, {"A", "/out"}, {"C", ""}}) {
    store::Library l;
    l.id = id;
    l.name = id;
    l.path = "/m/" + id;
    ASSERT_TRUE(S().libraries->Insert(Ctx(), l));
    if (!out.empty()) ASSERT_TRUE(S().libraries->SetOutputRoot(Ctx(), id, out));
  }
  auto output = [&](std::string file, std::string lib, std::string root, std::string op,
                    int64_t bytes) {
    store::FileOutput o;
    o.file_id = std::move(file);
    o.library_id = std::move(lib);
    o.content_version = 1;
    o.operation = std::move(op);
    o.op_version = 1;
    o.output_root = std::move(root);
    o.bytes = bytes;
    ASSERT_TRUE(S().file_outputs->Upsert(Ctx(), o));
  };
  output("f1", "A", "/out", "trickplay", 100);
  output("f2", "A", "/out", "chapter.cards", 50);
  output("f3", "X", "/old", "trickplay", 7);  // a root no library uses any more

  StorageService svc(
      S(),
      [] {
        return std::optional<std::map<std::string, RootSpace>>(
            std::map<std::string, RootSpace>{{"/out", {25, 100}}});
      },
      [] {
        return std::optional<std::map<std::string, OutputHold>>(
            std::map<std::string, OutputHold>{{"/out",
                                               {"queueing 10 files of thumbs would leave "
                                                "/out under 20 bytes free",
                                                10, 25}}});
      },
      20);
  auto r = svc.Report(Ctx());
  ASSERT_TRUE(r) << r.error().Message();
  nlohmann::ordered_json j = *r;
  EXPECT_EQ(j.dump(),
            R"({"min_free_bytes":20,"roots":[{"root":"/old","libraries":[],"output_bytes":7,)"
            R"("outputs":1},{"root":"/out","libraries":["A","B"],"free_bytes":25,)"
            R"("total_bytes":100,"output_bytes":150,"outputs":2,"hold":{"reason":"queueing 10 )"
            R"(files of thumbs would leave /out under 20 bytes free","need_bytes":10,)"
            R"("free_bytes":25}}],"libraries":[{"library_id":"A","effective_output_root":"/out",)"
            R"("output_bytes":150,"outputs":2,"by_operation":[{"operation":"chapter.cards",)"
            R"("op_version":1,"bytes":50,"count":1},{"operation":"trickplay","op_version":1,)"
            R"("bytes":100,"count":1}]},{"library_id":"B","effective_output_root":"/out",)"
            R"("output_bytes":0,"outputs":0,"by_operation":[]},{"library_id":"C",)"
            R"("effective_output_root":"","output_bytes":0,"outputs":0,"by_operation":[]}]})");
}

SALVERIN_STORE_ENGINES(StorageTest);

}  // namespace
}  // namespace salverin::api::storage
