/*
 * Implements the environment interface twice: over the C library's table for the running process,
 * and over a map in memory. Get and IsSet are built on the virtual Lookup, so both kinds treat
 * absent and empty values alike. Each operation takes the object's own mutex once and returns
 * copies, so results stay valid after later changes.
 */
#include "base/env.h"

#include <cstdlib>

extern char** environ;

namespace base {
namespace {

// The C library's environment is one global table; every access through ProcessEnv takes this
// lock so concurrent Set and Get calls cannot see it half updated.
class RealEnv : public Env {
 public:
  std::optional<std::string> Lookup(std::string_view name) const override {
    std::lock_guard<std::mutex> lock(mu_);
    // getenv needs a terminated string, which a string_view does not promise. The result points
    // into the environment and a later Set may invalidate it, so it is copied while the lock is
    // held.
    const char* v = ::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }
  void Set(std::string_view name, std::string_view value) override {
    std::lock_guard<std::mutex> lock(mu_);
    ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
  }
  void Unset(std::string_view name) override {
    std::lock_guard<std::mutex> lock(mu_);
    ::unsetenv(std::string(name).c_str());
  }
  std::vector<std::string> Environ() const override {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
    return out;
  }

 private:
  mutable std::mutex mu_;
};

}  // namespace

std::string Env::Get(std::string_view name) const { return Lookup(name).value_or(""); }

bool Env::IsSet(std::string_view name) const {
  auto v = Lookup(name);
  return v.has_value() && !v->empty();
}

// The mutex belongs to the object, so the one shared instance is what makes callers exclude each
// other; a second RealEnv would lock separately.
Env& ProcessEnv() {
  static RealEnv* env = new RealEnv();  // never destroyed: used until the process ends
  return *env;
}

std::optional<std::string> MapEnv::Lookup(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

void MapEnv::Set(std::string_view name, std::string_view value) {
  std::lock_guard<std::mutex> lock(mu_);
  vars_.insert_or_assign(std::string(name), std::string(value));
}

void MapEnv::Unset(std::string_view name) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = vars_.find(name); it != vars_.end()) vars_.erase(it);
}

// Entries come out sorted by name, since the map is ordered.
std::vector<std::string> MapEnv::Environ() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  out.reserve(vars_.size());
  for (const auto& [k, v] : vars_) out.push_back(k + "=" + v);
  return out;
}

}  // namespace base
