// The groups of built-in entries, each registering its own operations into the registry.
#pragma once

#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "media/catalogue/catalogue.h"

namespace salverin::catalogue {

class Registry;

void RegisterTranscodeRun(Registry& r);
void RegisterPicture(Registry& r);
void RegisterAnalysis(Registry& r);
void RegisterScan(Registry& r);

// The type-erased record of T: decodes with Read(Reader&, T&) and checks with T::Check when the
// record has one.
template <typename T>
std::shared_ptr<const Record> RecordOf() {
  auto r = std::make_shared<Record>();
  r->decode = [](const nlohmann::json& params, bool strict, bool check) -> base::Status {
    T rec;
    if (auto st = DecodeWith(params, strict, [&](Reader& rd) { Read(rd, rec); }); !st) return st;
    if constexpr (requires { rec.Check(); }) {
      if (check) return rec.Check();
    }
    return base::Ok();
  };
  return r;
}

}  // namespace salverin::catalogue
