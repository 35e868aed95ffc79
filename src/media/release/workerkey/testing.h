// For tests: a worker release registry on loopback ("/latest/VERSION", "/<version>/SHA256SUMS",
// its signature and the release files), signed with a key made per run by minisign. Include
// only from tests.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/http/http.h"
#include "base/net/net.h"
#include "media/release/testing.h"
#include "media/release/workerkey/workerkey.h"

namespace salverin::media::release::workerkey::testing {

class WorkerRegistry {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };

  WorkerRegistry()
      : server_([this](base::http::ResponseWriter& w, base::http::Request& r) { Serve(w, r); }) {
    auto s = release::releasetest::TestSigner::Make();
    if (!s) throw std::runtime_error(s.error().Message());
    signer_ = std::move(*s);
    auto k = release::ParsePublicKey(signer_->PublicText());
    if (!k) throw std::runtime_error(k.error().Message());
    key_ = *k;
    auto l = base::net::Listen("127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().Message());
    listener_ = std::move(*l);
    base_ = "http://" + listener_->Addr() + "/salverin-worker";
    thread_ = std::thread([this] { (void)server_.Serve(*listener_); });
  }
  ~WorkerRegistry() {
    server_.Close();
    thread_.join();
  }
  WorkerRegistry(const WorkerRegistry&) = delete;
  WorkerRegistry& operator=(const WorkerRegistry&) = delete;

  // The registry's base address ("http://127.0.0.1:<port>/salverin-worker").
  const std::string& Base() const { return base_; }
  const release::PublicKey& Key() const { return key_; }
  const std::string& PublicKeyText() const { return signer_->PublicText(); }
  release::releasetest::TestSigner& Signer() { return *signer_; }

  // Answers the path under the base address.
  void Put(const std::string& path, Answer a) {
    std::lock_guard l(mu_);
    answers_["/salverin-worker" + path] = std::move(a);
  }
  void Latest(const std::string& version) { Put("/latest/VERSION", {200, version + "\n"}); }
  // A version's folder: the files, and their checksum file as given (or made from the files'
  // digests when empty), signed for "salverin-worker <comment>" (the version when empty).
  void Release(const std::string& version, const std::map<std::string, std::string>& files,
               std::string sums = "", const std::string& comment = "") {
    if (sums.empty()) {
      for (const auto& [name, data] : files) sums += base::Sha256Hex(data) + "  " + name + "\n";
    }
    auto sig = signer_->Sign(
        sums, std::string(kWorkerProduct) + " " + (comment.empty() ? version : comment));
    if (!sig) throw std::runtime_error(sig.error().Message());
    Put("/" + version + "/SHA256SUMS", {200, sums});
    Put("/" + version + "/SHA256SUMS.minisig", {200, *sig});
    for (const auto& [name, data] : files) Put("/" + version + "/" + name, {200, data});
  }
  // The paths asked for, in order.
  std::vector<std::string> Requests() const {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  void Serve(base::http::ResponseWriter& w, base::http::Request& r) {
    Answer a{404, "not found"};
    {
      std::lock_guard l(mu_);
      seen_.push_back(r.url.path);
      if (auto it = answers_.find(r.url.path); it != answers_.end()) a = it->second;
    }
    w.Headers().Set("Content-Length", std::to_string(a.body.size()));
    w.WriteHeader(a.status);
    (void)w.Write(a.body);
  }

  std::unique_ptr<release::releasetest::TestSigner> signer_;
  release::PublicKey key_;
  base::http::Server server_;
  base::net::ListenerPtr listener_;
  std::string base_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;  // guarded by mu_
  std::vector<std::string> seen_;          // guarded by mu_
};

}  // namespace salverin::media::release::workerkey::testing
