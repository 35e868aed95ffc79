// For tests of this package: a farm authority made with the openssl program in a temporary
// folder, issuing member certificates the way the coordinator would. Include only from tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/process.h"
#include "media/credential/credential.h"

namespace salverin::media::credential::credtest {

class TestAuthority {
 public:
  // A new authority (a P-256 key and a self-signed certificate) in a fresh temporary folder,
  // or the error of making it (openssl missing, for one).
  static base::Result<std::unique_ptr<TestAuthority>> Make(std::string_view name = "Test CA") {
    if (auto path = base::LookPath("openssl"); !path) return path.error();
    std::string tmpl = "/tmp/credential-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return base::Error("mkdtemp failed");
    std::unique_ptr<TestAuthority> ca(new TestAuthority(tmpl));
    auto made = ca->Run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                         "-noenc", "-keyout", ca->File("ca.key"), "-out", ca->File("ca.pem"),
                         "-subj", "/CN=" + std::string(name), "-days", "30"});
    if (!made) return made.error();
    auto pem = base::fs::ReadFile(ca->File("ca.pem"));
    if (!pem) return pem.error();
    ca->ca_pem_ = std::move(*pem);
    return ca;
  }

  ~TestAuthority() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  // The temporary folder; tests may keep their own files in it.
  const std::string& Dir() const { return dir_; }
  std::string File(std::string_view name) const { return base::path::Join({dir_, name}); }
  const std::string& CAPEM() const { return ca_pem_; }

  // Runs openssl with the arguments; its standard output, or its failure with its errors.
  base::Result<std::string> Run(std::vector<std::string> args) const {
    auto out = base::Run(base::Context::Background(), base::Command{"openssl", std::move(args)});
    if (!out) return out.error();
    if (auto st = base::CheckExit(*out); !st) return st.error();
    return out->out;
  }

  // A new P-256 key made by openssl, as a SEC 1 "EC PRIVATE KEY" block.
  base::Result<std::string> NewKeyPEM() {
    std::string path = NextFile("key.pem");
    auto made = Run({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", path});
    if (!made) return made.error();
    return base::fs::ReadFile(path);
  }

  // A certificate for the certificate request, with the subject the authority chooses
  // ("/OU=worker/CN=w1") and, when given, the serial number ("0x01AB").
  base::Result<std::string> SignCSR(std::string_view csr_pem, std::string_view subject,
                                    std::string_view serial = "", int days = 30) {
    std::string csr = NextFile("req.csr");
    if (auto st = base::fs::WriteAtomic(csr, csr_pem); !st) return st.error();
    std::string cert = NextFile("cert.pem");
    std::vector<std::string> args = {"x509",   "-req",
                                     "-in",    csr,
                                     "-subj",  std::string(subject),
                                     "-CA",    File("ca.pem"),
                                     "-CAkey", File("ca.key"),
                                     "-days",  std::to_string(days),
                                     "-out",   cert};
    if (!serial.empty()) {
      args.insert(args.end(), {"-set_serial", std::string(serial)});
    }
    if (auto made = Run(std::move(args)); !made) return made.error();
    return base::fs::ReadFile(cert);
  }

  // A certificate for the key (PEM) with the subject.
  base::Result<std::string> Issue(std::string_view key_pem, std::string_view subject,
                                  std::string_view serial = "") {
    std::string key = NextFile("key.pem");
    if (auto st = base::fs::WriteAtomic(key, key_pem, 0600); !st) return st.error();
    std::string csr = NextFile("req.csr");
    auto made = Run({"req", "-new", "-key", key, "-subj", "/CN=request", "-out", csr});
    if (!made) return made.error();
    auto csr_pem = base::fs::ReadFile(csr);
    if (!csr_pem) return csr_pem.error();
    return SignCSR(*csr_pem, subject, serial);
  }

  struct Member {
    std::string key_pem;
    std::string cert_pem;
    CredentialPtr cred;
  };
  // A new member of this authority with the subject ("/OU=worker/CN=w1").
  base::Result<Member> NewMember(std::string_view subject) {
    auto key_pem = NewKeyPEM();
    if (!key_pem) return key_pem.error();
    auto cert_pem = Issue(*key_pem, subject);
    if (!cert_pem) return cert_pem.error();
    auto key = ParseKey(*key_pem);
    if (!key) return key.error();
    auto cred = Credential::New(ca_pem_, *cert_pem, *key);
    if (!cred) return cred.error();
    return Member{std::move(*key_pem), std::move(*cert_pem), std::move(*cred)};
  }

 private:
  explicit TestAuthority(std::string dir) : dir_(std::move(dir)) {}
  // A new file name in the folder, so one authority can make many things.
  std::string NextFile(std::string_view name) {
    return File(std::to_string(++files_) + "-" + std::string(name));
  }

  std::string dir_;
  std::string ca_pem_;
  int files_ = 0;
};

}  // namespace salverin::media::credential::credtest
