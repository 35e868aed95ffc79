// For tests: a release download server on loopback serving an index, release folders with their
// SHA256SUMS and SHA256SUMS.minisig signed by a key made per run with minisign, and the assets.
// Include only from tests.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/http/http.h"
#include "base/net/net.h"
#include "media/release/testing.h"

namespace kavrin::update::testing {

class ReleaseServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    bool cut = false;  // announces the whole length, sends half and closes
  };

  ReleaseServer()
      : server_([this](base::http::ResponseWriter& w, base::http::Request& r) { Serve(w, r); }) {
    auto s = salverin::media::release::releasetest::TestSigner::Make();
    if (!s) throw std::runtime_error(s.error().Message());
    signer_ = std::move(*s);
    auto l = base::net::Listen("127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().Message());
    listener_ = std::move(*l);
    base_ = "http://" + listener_->Addr();
    thread_ = std::thread([this] { (void)server_.Serve(*listener_); });
  }
  ~ReleaseServer() {
    server_.Close();
    thread_.join();
  }
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  std::string Base() const { return base_; }
  std::string IndexURL() const { return base_ + "/kavrin/releases.json"; }
  // The address of a release's manifest, as the index lists it.
  std::string Manifest(const std::string& version) const {
    return base_ + "/kavrin/" + version + "/release.json";
  }
  const std::string& PublicKeyText() const { return signer_->PublicText(); }
  salverin::media::release::releasetest::TestSigner& Signer() { return *signer_; }

  void Put(const std::string& path, Answer a) {
    std::lock_guard l(mu_);
    answers_[path] = std::move(a);
  }
  // The index at /kavrin/<name> listing the versions, each with its manifest address.
  void Index(const std::vector<std::string>& versions, const std::string& name = "releases.json") {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& v : versions) {
      list.push_back({{"version", v},
                      {"channel", "stable"},
                      {"published", "2026-12-01T10:00:00Z"},
                      {"manifest", Manifest(v)},
                      {"notes", {{"features", {{{"title", "Faster " + v}}}}}}});
    }
    Put("/kavrin/" + name, {200, nlohmann::json{{"releases", list}}.dump()});
  }
  // A release folder: the asset and its checksums signed for "kavrin <comment_version>".
  void Release(const std::string& version, const std::string& asset, const std::string& data,
               const std::string& comment_version = "") {
    std::string sums = base::Sha256Hex(data) + "  " + asset + "\n";
    auto sig =
        signer_->Sign(sums, "kavrin " + (comment_version.empty() ? version : comment_version));
    if (!sig) throw std::runtime_error(sig.error().Message());
    std::string dir = "/kavrin/" + version + "/";
    Put(dir + "SHA256SUMS", {200, sums});
    Put(dir + "SHA256SUMS.minisig", {200, *sig});
    Put(dir + asset, {200, data});
  }
  std::vector<std::string> Requests() const {
    std::lock_guard l(mu_);
    return seen_;
  }
  std::string LastAgent() const {
    std::lock_guard l(mu_);
    return agent_;
  }

 private:
  void Serve(base::http::ResponseWriter& w, base::http::Request& r) {
    Answer a{404, "not found"};
    {
      std::lock_guard l(mu_);
      seen_.push_back(r.url.path);
      agent_ = r.header.Get("User-Agent");
      if (auto it = answers_.find(r.url.path); it != answers_.end()) a = it->second;
    }
    if (a.cut) {
      w.Headers().Set("Content-Length", std::to_string(a.body.size()));
      w.WriteHeader(a.status);
      (void)w.Write(a.body.substr(0, a.body.size() / 2));
      return;
    }
    w.WriteHeader(a.status);
    (void)w.Write(a.body);
  }

  std::unique_ptr<salverin::media::release::releasetest::TestSigner> signer_;
  base::http::Server server_;
  base::net::ListenerPtr listener_;
  std::string base_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;  // guarded by mu_
  std::vector<std::string> seen_;          // guarded by mu_
  std::string agent_;                      // guarded by mu_
};

}  // namespace kavrin::update::testing
