// For tests: a loopback stand-in of the farm coordinator that keeps libraries, as the library
// linker and the routes over it talk to one.
#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"
#include "kavrin/fleet/farmclient/testing.h"

namespace kavrin::linker::testing {

namespace http = base::http;
using farmclient::testing::Coordinator;
using farmclient::testing::Reply;
using farmclient::testing::Seen;
using nlohmann::json;

inline constexpr std::string_view kFarmPrefix = "/salverin/v1";

// A stand-in coordinator that keeps libraries: list, get, create, update, opt-out, delete and
// scans, as the coordinator's library routes answer them. down makes every call fail.
class Farm {
 public:
  Farm() {
    coord_.SetAnswer([this](http::ResponseWriter& w, const Seen& s) { Serve(w, s); });
  }

  std::string API() const { return coord_.API(); }
  void Add(json lib) {
    std::lock_guard l(mu_);
    libs_.push_back(std::move(lib));
  }
  json Libraries() {
    std::lock_guard l(mu_);
    return libs_;
  }
  void SetDown(bool down) { down_ = down; }
  // The answer to GET /storage.
  void SetStorage(json storage) {
    std::lock_guard l(mu_);
    storage_ = std::move(storage);
  }
  // The workers GET /workers lists.
  void SetWorkers(json workers) {
    std::lock_guard l(mu_);
    workers_ = std::move(workers);
  }
  // Refuses every change of a library's output folder with this message (empty: none).
  void RefuseOutputRoot(std::string message) {
    std::lock_guard l(mu_);
    refusal_ = std::move(message);
  }
  // "METHOD path" of every request, and the bodies of those with one.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    for (const Seen& s : coord_.Requests()) {
      std::string path = s.raw_uri.substr(kFarmPrefix.size());
      out.push_back(s.method + " " + path + (s.body.empty() ? "" : " " + s.body));
    }
    return out;
  }
  // The calls that change something.
  std::vector<std::string> Changes() const {
    std::vector<std::string> out;
    for (const std::string& c : Calls()) {
      if (!c.starts_with("GET ")) out.push_back(c);
    }
    return out;
  }

 private:
  void Serve(http::ResponseWriter& w, const Seen& s) {
    if (down_) return Reply(w, 503, R"({"error":"down for maintenance"})");
    std::string path = s.path.substr(kFarmPrefix.size());
    std::lock_guard l(mu_);
    if (path == "/libraries" && s.method == "GET") {
      return http::WriteJSON(w, 200, {{"items", libs_}});
    }
    if (path == "/libraries" && s.method == "POST") {
      json lib = json::parse(s.body);
      lib["id"] = "new-" + std::to_string(++created_);
      lib["client_workflows_opt_out"] = false;
      libs_.push_back(lib);
      return http::WriteJSON(w, 201, lib);
    }
    if (path == "/scans") return Reply(w, 202, "{}");
    if (path == "/workers" && s.method == "GET") {
      return http::WriteJSON(w, 200, {{"items", workers_}});
    }
    if (path == "/storage" && s.method == "GET") return http::WriteJSON(w, 200, storage_);
    if (!path.starts_with("/libraries/")) return Reply(w, 404, "{}");
    std::string id = path.substr(std::string_view("/libraries/").size());
    auto it =
        std::find_if(libs_.begin(), libs_.end(), [&](const json& l) { return l["id"] == id; });
    if (it == libs_.end()) return Reply(w, 404, R"({"error":"not found"})");
    if (s.method == "DELETE") {
      libs_.erase(it);
      return Reply(w, 204, "");
    }
    if (s.method == "PATCH" && !refusal_.empty()) {
      return http::WriteJSON(w, 400,
                             {{"error", {{"code", "INVALID_REQUEST"}, {"message", refusal_}}}});
    }
    if (s.method == "PUT" || s.method == "PATCH") it->update(json::parse(s.body));
    http::WriteJSON(w, 200, *it);
  }

  Coordinator coord_;
  std::mutex mu_;
  json libs_ = json::array();
  json workers_ = json::array();
  int created_ = 0;
  json storage_ = {{"min_free_bytes", 0}, {"roots", json::array()}, {"libraries", json::array()}};
  std::string refusal_;
  std::atomic<bool> down_{false};
};

inline json Remote(std::string id, std::string name, std::string path, bool opt_out = false) {
  return {{"id", id},
          {"name", name},
          {"path", path},
          {"excludes", {"*.part"}},
          {"auto_scan_enabled", false},
          {"scan_interval_s", 3600},
          {"client_workflows_opt_out", opt_out}};
}

}  // namespace kavrin::linker::testing
