// The environment, injectable so tests can give a component its own variables.
#pragma once

#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class Env {
 public:
  virtual ~Env() = default;

  // The value of name when it is present (possibly empty).
  virtual std::optional<std::string> Lookup(std::string_view name) const = 0;
  virtual void Set(std::string_view name, std::string_view value) = 0;
  virtual void Unset(std::string_view name) = 0;
  // Every variable as "NAME=value".
  virtual std::vector<std::string> Environ() const = 0;

  // The value of name, or "" when it is not present.
  std::string Get(std::string_view name) const;
  // True when name is present and not empty.
  bool IsSet(std::string_view name) const;
};

// The process's own environment (thread safe among users of this interface).
Env& ProcessEnv();

// An environment held in memory, for tests and child processes.
class MapEnv : public Env {
 public:
  MapEnv() = default;
  explicit MapEnv(const std::map<std::string, std::string>& vars)
      : vars_(vars.begin(), vars.end()) {}
  MapEnv(std::initializer_list<std::pair<const std::string, std::string>> vars)
      : vars_(vars.begin(), vars.end()) {}

  std::optional<std::string> Lookup(std::string_view name) const override;
  void Set(std::string_view name, std::string_view value) override;
  void Unset(std::string_view name) override;
  std::vector<std::string> Environ() const override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> vars_;  // guarded by mu_
};

}  // namespace base
