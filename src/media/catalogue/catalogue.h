// The one table of the farm's media operations. Each entry says what a step kind is called, which
// version of its contract is meant, which worker slot it occupies, which worker capability it
// needs, whether an outside client may submit it, what its source and destination paths mean, and
// which parameters, results and output files it has. The coordinator lists the table and checks
// every submitted step against it; the workers decode a claimed step's parameters with it.
//
// The registry is filled once, on first use, from the built-in entries, and only read afterwards;
// any number of threads may read it at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace salverin::catalogue {

// Every refusal of ValidateSubmitted wraps this.
inline const base::Sentinel ErrInvalidParams{"invalid params"};

// The worker slot class a step occupies: "light", "encode" or "hardware".
using Slot = std::string;
inline constexpr std::string_view kSlotLight = "light";
inline constexpr std::string_view kSlotEncode = "encode";
inline constexpr std::string_view kSlotHardware = "hardware";

// One parameter or result. type is "string", "integer", "number", "boolean", "object" or "array";
// required is meaningful for parameters only.
struct Field {
  std::string name;
  std::string type;
  bool required = false;
  std::string doc;
  bool operator==(const Field&) const = default;
};
void to_json(nlohmann::json& j, const Field& f);
void to_json(nlohmann::ordered_json& j, const Field& f);

// One kind of file an operation writes under its destination.
struct Output {
  std::string role;
  std::string doc;
  bool operator==(const Output&) const = default;
};
void to_json(nlohmann::json& j, const Output& o);
void to_json(nlohmann::ordered_json& j, const Output& o);

class Reader;

// The typed parameter record of an entry, type-erased: decodes a parameter map into a fresh
// record and, when asked, runs the record's range checks.
struct Record {
  std::function<base::Status(const nlohmann::json& params, bool strict, bool check)> decode;
};

// Rewrites the paths held inside a parameter map, in place, with a translation.
using PathTranslation = std::function<std::string(const std::string&)>;
using PathMapper = std::function<void(nlohmann::json& params, const PathTranslation& translate)>;

// One catalogue entry; a plain value.
struct Operation {
  std::string name;
  int version = 0;
  std::string summary;
  Slot slot;
  std::string required_capability;  // empty: any worker
  bool client_submittable = false;
  std::string source;       // what src_path is; empty: the step takes none
  std::string destination;  // what dst_path is; empty: the step takes none
  std::vector<Field> params;
  std::vector<Field> results;
  std::vector<Output> outputs;
  // Not listed: the record the parameters decode into, and the mapper of paths inside them.
  std::shared_ptr<const Record> record;
  PathMapper paths;
};
// The listed form: name, version, summary, slot, required_capability, client_submittable,
// source, destination, params, results and outputs, in that order; params and results are null
// when empty, the texts and outputs left out when empty.
void to_json(nlohmann::json& j, const Operation& op);
void to_json(nlohmann::ordered_json& j, const Operation& op);

// A table of entries by name and version.
class Registry {
 public:
  // Adds an entry. A bad entry (empty name, version below 1) or one already registered is a
  // programming error of the built-in table and stops the program.
  void Register(Operation op);

  // The entry and true, or an empty Operation and false.
  std::pair<Operation, bool> Lookup(std::string_view name, int version) const;
  bool Known(std::string_view name) const;
  // The registered versions of a name, ascending; empty for an unknown name.
  std::vector<int> Versions(std::string_view name) const;
  // Every entry by name (byte-wise) and then version.
  std::vector<Operation> All() const;

 private:
  std::map<std::string, std::map<int, Operation>, std::less<>> entries_;
};

// The built-in catalogue, filled on first use.
const Registry& Builtin();

std::pair<Operation, bool> Lookup(std::string_view name, int version);
bool Known(std::string_view name);
std::vector<int> Versions(std::string_view name);
std::vector<Operation> All();

// Checks a step's parameters before it is queued. filled names the parameters an earlier step's
// output supplies when the step runs; those may be absent now, and the range checks wait until
// the values are known. Refusals wrap ErrInvalidParams: "invalid params: <name>@<version>...".
base::Status ValidateSubmitted(const Operation& op, const nlohmann::json& params,
                               const std::vector<std::string>& filled);
// ValidateSubmitted with nothing to fill; workers run it before a step.
base::Status Validate(const Operation& op, const nlohmann::json& params);

// Rewrites the paths inside a step's parameters for the worker that claims it, when the entry
// has a path mapper and the parameters are not null.
void MapPaths(const Operation& op, nlohmann::json& params, const PathTranslation& translate);

// Reads one parameter map (or a nested object) into a record. Members are read by name; the
// first failure is kept and later reads do nothing. In strict mode a member nobody read is
// refused by Finish. A member of the wrong JSON type, or a fractional number for an integer, is
// refused in both modes; a JSON null counts as absent.
class Reader {
 public:
  Reader(const nlohmann::json& object, bool strict, std::string prefix = "");

  // True when the member is there and not null (and marks it as known).
  bool Has(std::string_view key);
  void Int(std::string_view key, int& out);
  void Int64(std::string_view key, int64_t& out);
  void Uint64(std::string_view key, uint64_t& out);
  void Number(std::string_view key, double& out);
  void Bool(std::string_view key, bool& out);
  void Text(std::string_view key, std::string& out);
  void Int(std::string_view key, std::optional<int>& out);
  void Number(std::string_view key, std::optional<double>& out);
  void Bool(std::string_view key, std::optional<bool>& out);
  void IntList(std::string_view key, std::vector<int>& out);
  void TextList(std::string_view key, std::vector<std::string>& out);
  // A nested object, read by `read` with its own Reader; returns whether it was there.
  bool Object(std::string_view key, const std::function<void(Reader&)>& read);
  // A list of objects; `read` gets each element's Reader and position.
  void ObjectList(std::string_view key, const std::function<void(Reader&, size_t)>& read);
  // A member whose content is decoded elsewhere; it counts as known.
  void Skip(std::string_view key);

  // The first failure, or in strict mode a member nobody read.
  base::Status Finish();

 private:
  const nlohmann::json* Member(std::string_view key);
  void Fail(std::string message);
  std::string Name(std::string_view key) const;
  template <typename T>
  bool Integer(std::string_view key, T& out);
  template <typename T>
  bool IntegerValue(const nlohmann::json& v, const std::string& name, T& out);

  const nlohmann::json& object_;
  bool strict_;
  std::string prefix_;
  std::set<std::string, std::less<>> known_;
  std::optional<base::Error> err_;
};

// Decodes a parameter map with `read`: null counts as an empty map; in strict mode "source" (the
// coordinator's description of the source file, not a parameter) is left out and every other
// member the record does not read is refused.
base::Status DecodeWith(const nlohmann::json& params, bool strict,
                        const std::function<void(Reader&)>& read);

}  // namespace salverin::catalogue
