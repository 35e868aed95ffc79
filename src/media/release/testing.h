// For tests: a release-signing key made per run by Debian's minisign program in a temporary
// folder, signing files the way a release is published. Include only from tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/process.h"
#include "media/release/release.h"

namespace salverin::media::release::releasetest {

class TestSigner {
 public:
  // A new key pair without a password in a fresh temporary folder, or why it could not be made
  // (minisign missing, for one).
  static base::Result<std::unique_ptr<TestSigner>> Make() {
    if (auto path = base::LookPath("minisign"); !path) return path.error();
    std::string tmpl = "/tmp/release-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return base::Error("mkdtemp failed");
    std::unique_ptr<TestSigner> s(new TestSigner(tmpl));
    auto made = s->Run({"-G", "-W", "-p", s->File("key.pub"), "-s", s->File("key.sec")});
    if (!made) return made.error();
    auto pub = base::fs::ReadFile(s->File("key.pub"));
    if (!pub) return pub.error();
    s->public_text_ = std::move(*pub);
    return s;
  }

  ~TestSigner() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TestSigner(const TestSigner&) = delete;
  TestSigner& operator=(const TestSigner&) = delete;

  // The two-line text of the public key, as minisign wrote it.
  const std::string& PublicText() const { return public_text_; }
  const std::string& Dir() const { return dir_; }

  // The signature file ("…minisig") of data with the trusted comment; prehashed ("ED") unless
  // legacy, which signs the bytes themselves ("Ed").
  base::Result<std::string> Sign(std::string_view data, std::string_view trusted_comment,
                                 bool legacy = false) {
    std::string file = File("file-" + std::to_string(++n_));
    if (auto st = base::fs::WriteAtomic(file, data); !st) return st.error();
    std::vector<std::string> args = {"-S",
                                     "-s",
                                     File("key.sec"),
                                     "-m",
                                     file,
                                     "-x",
                                     file + ".minisig",
                                     "-t",
                                     std::string(trusted_comment)};
    if (legacy) args.push_back("-l");
    if (auto ran = Run(std::move(args)); !ran) return ran.error();
    return base::fs::ReadFile(file + ".minisig");
  }

 private:
  explicit TestSigner(std::string dir) : dir_(std::move(dir)) {}
  std::string File(std::string_view name) const { return base::path::Join({dir_, name}); }
  base::Result<std::string> Run(std::vector<std::string> args) const {
    auto out = base::Run(base::Context::Background(), base::Command{"minisign", std::move(args)});
    if (!out) return out.error();
    if (auto st = base::CheckExit(*out); !st) return st.error();
    return out->out;
  }

  std::string dir_;
  std::string public_text_;
  int n_ = 0;
};

}  // namespace salverin::media::release::releasetest
