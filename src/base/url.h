// URL escaping and query parameters.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base::url {

// Escapes a text for use as one path segment ("/" becomes %2F, space %20).
std::string PathEscape(std::string_view s);
// Reverses PathEscape; "+" stays "+". Fails on a bad escape: `invalid URL escape "%zz"`.
Result<std::string> PathUnescape(std::string_view s);

// Escapes a text for a query key or value (space becomes "+").
std::string QueryEscape(std::string_view s);
// Reverses QueryEscape ("+" becomes a space). Fails on a bad escape like PathUnescape.
Result<std::string> QueryUnescape(std::string_view s);

// Query parameters: each key holds its values in the order added.
class Values {
 public:
  // The first value of key, or "".
  std::string Get(std::string_view key) const;
  // All values of key (empty when absent).
  std::vector<std::string> GetAll(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Add(std::string_view key, std::string_view value);
  // Replaces every value of key with this one.
  void Set(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  bool Empty() const { return values_.empty(); }

  // "a=1&b=x+y&b=2": keys sorted, values in order, both query-escaped.
  std::string Encode() const;

  const std::map<std::string, std::vector<std::string>, std::less<>>& All() const {
    return values_;
  }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

// Reads "a=1&b=2&b=3". Empty pairs are skipped, a pair without "=" has an empty value. Fails on
// a bad escape or a ";" separator.
Result<Values> ParseQuery(std::string_view query);

}  // namespace base::url
