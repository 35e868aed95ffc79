#pragma once
// Test support: a session manager in a folder of its own, served over HTTP on loopback. (In the
// engine's own namespace: a nested "testing" would hide gtest's in the unity batches.)

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/http/http.h"
#include "base/net/net.h"
#include "media/engine/engine.h"

namespace salverin::media::engine {

class ServedManager : public ::testing::Test {
 protected:
  struct Answer {
    int status = 0;
    std::string body;
    base::http::Header header;
    nlohmann::json JSON() const { return nlohmann::json::parse(body, nullptr, false); }
    std::string Error() const {
      auto j = JSON();
      return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "";
    }
  };

  // Builds the manager of worker "w1" (every grant accepted, no media roots, then tweak) in a
  // fresh folder named after prefix and the test, and serves its handler for client "srv".
  void Serve(const std::string& prefix, const std::function<void(Config&)>& tweak = nullptr) {
    dir_ = (std::filesystem::temp_directory_path() /
            (prefix + "-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    std::filesystem::remove_all(dir_);
    Config c;
    c.dir = dir_;
    c.worker_id = "w1";
    c.verify = [](const session::Grant&) -> base::Status { return base::Ok(); };
    c.media_roots = [] { return std::vector<std::string>{}; };
    if (tweak) tweak(c);
    auto m = Manager::New(std::move(c));
    ASSERT_TRUE(m) << m.error().Message();
    m_ = std::move(*m);
    server_ = std::make_unique<base::http::Server>(m_->Handler("srv"));
    auto l = base::net::Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    addr_ = "http://" + (*l)->Addr();
    serving_ = std::thread([this, lis = std::move(*l)] { (void)server_->Serve(*lis); });
  }

  void TearDown() override {
    if (server_) server_->Close();
    if (serving_.joinable()) serving_.join();
    server_.reset();
    if (m_) m_->Close();
    m_.reset();
    std::filesystem::remove_all(dir_);
  }

  Answer Do(const std::string& method, const std::string& path) {
    base::http::Request r;
    r.method = method;
    r.url = *base::http::ParseURL(addr_ + path);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    auto resp = client_.Do(ctx, r);
    Answer a;
    if (!resp) {
      ADD_FAILURE() << method << " " << path << ": " << resp.error().Message();
      return a;
    }
    a.status = resp->status;
    a.header = resp->header;
    a.body = resp->ReadBody().value_or("");
    cancel();
    return a;
  }
  Answer Get(const std::string& path) { return Do("GET", path); }

  std::string dir_;
  std::unique_ptr<Manager> m_;
  std::unique_ptr<base::http::Server> server_;
  std::string addr_;
  std::thread serving_;
  base::http::Client client_;
};

}  // namespace salverin::media::engine
