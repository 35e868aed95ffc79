/*
 * Keeps a table of versioned operations, lists it as JSON, and checks a step's JSON parameters
 * against an entry. The free lookup functions share one registry built on first use and hand out
 * copies of its entries. ValidateSubmitted compares the parameters with the entry's listed fields,
 * then passes them to the entry's typed record, if it has one. DecodeWith wraps parameters in a
 * Reader, lets a callback pull members by name and asks Finish for the verdict. The Reader
 * remembers its first failure, so callbacks need no error checks between reads, but Finish must
 * come last.
 */
#include "media/catalogue/catalogue.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "media/catalogue/entries.h"

namespace salverin::catalogue {

namespace {

// The JSON writers are templates so that both public to_json overloads share one body. With
// ordered_json the order of the assignments is the order of the listing; plain json sorts its
// keys.
template <typename J>
void FieldJSON(J& j, const Field& f) {
  j = J::object();
  j["name"] = f.name;
  j["type"] = f.type;
  // Written only when true, so a reader of the listing must take a missing "required" as false.
  if (f.required) j["required"] = true;
  j["doc"] = f.doc;
}

template <typename J>
void OutputJSON(J& j, const Output& o) {
  j = J::object();
  j["role"] = o.role;
  j["doc"] = o.doc;
}

template <typename J>
J FieldsJSON(const std::vector<Field>& fields) {
  // nullptr converts to a JSON null, which keeps the key in the listing without an empty array.
  if (fields.empty()) return nullptr;
  J list = J::array();
  // push_back converts each Field through the to_json overload for J, so both overloads must stay
  // declared for this template to compile.
  for (const auto& f : fields) list.push_back(f);
  return list;
}

template <typename J>
void OperationJSON(J& j, const Operation& op) {
  j = J::object();
  j["name"] = op.name;
  j["version"] = op.version;
  j["summary"] = op.summary;
  j["slot"] = op.slot;
  if (!op.required_capability.empty()) j["required_capability"] = op.required_capability;
  j["client_submittable"] = op.client_submittable;
  if (!op.source.empty()) j["source"] = op.source;
  if (!op.destination.empty()) j["destination"] = op.destination;
  j["params"] = FieldsJSON<J>(op.params);
  j["results"] = FieldsJSON<J>(op.results);
  if (!op.outputs.empty()) {
    J list = J::array();
    for (const auto& o : op.outputs) list.push_back(o);
    j["outputs"] = std::move(list);
  }
}

// Ends the process after printing to stderr, so code after a call may rely on the condition that
// was checked. The death tests match this text.
[[noreturn]] void Stop(const std::string& message) {
  std::fputs((message + "\n").c_str(), stderr);
  std::abort();
}

// Names a value's JSON type for error messages. Signed, unsigned and floating-point values are
// separate types in the library and all reach the default branch.
const char* Kind(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

}  // namespace

void to_json(nlohmann::json& j, const Field& f) { FieldJSON(j, f); }
void to_json(nlohmann::ordered_json& j, const Field& f) { FieldJSON(j, f); }
void to_json(nlohmann::json& j, const Output& o) { OutputJSON(j, o); }
void to_json(nlohmann::ordered_json& j, const Output& o) { OutputJSON(j, o); }
void to_json(nlohmann::json& j, const Operation& op) { OperationJSON(j, op); }
void to_json(nlohmann::ordered_json& j, const Operation& op) { OperationJSON(j, op); }

// ---- registry ----

void Registry::Register(Operation op) {
  // Version 0 is the default of Operation, so an entry whose version was never set also stops
  // here.
  if (op.name.empty() || op.version < 1) {
    Stop(fmt::format("catalogue: bad entry {}@{}", base::Quote(op.name), op.version));
  }
  // This creates the inner map for a new name before the duplicate check. It cannot stay behind
  // empty, because a duplicate ends the program, so a name in entries_ has at least one version
  // and Known can test the name alone.
  auto& versions = entries_[op.name];
  if (versions.contains(op.version)) {
    Stop(fmt::format("catalogue: {}@{} registered twice", op.name, op.version));
  }
  // The key is copied out first so that it does not depend on op, which the same emplace call
  // moves from.
  int v = op.version;
  versions.emplace(v, std::move(op));
}

std::pair<Operation, bool> Registry::Lookup(std::string_view name, int version) const {
  // The map's std::less<> comparator lets find take the string_view directly, without building a
  // std::string.
  auto it = entries_.find(name);
  if (it == entries_.end()) return {Operation{}, false};
  auto v = it->second.find(version);
  if (v == it->second.end()) return {Operation{}, false};
  // The caller gets its own copy of the entry, but the typed record behind its shared_ptr is
  // shared by the copies.
  return {v->second, true};
}

bool Registry::Known(std::string_view name) const { return entries_.contains(name); }

std::vector<int> Registry::Versions(std::string_view name) const {
  std::vector<int> out;
  auto it = entries_.find(name);
  if (it == entries_.end()) return out;
  for (const auto& [v, op] : it->second) out.push_back(v);
  return out;
}

std::vector<Operation> Registry::All() const {
  // The maps are ordered by name (byte-wise) and version already.
  std::vector<Operation> out;
  for (const auto& [name, versions] : entries_) {
    for (const auto& [v, op] : versions) out.push_back(op);
  }
  return out;
}

const Registry& Builtin() {
  // A function-local static is initialised once even when several threads arrive together, and the
  // lambda returns the table only when it is full. The Register functions called here must not use
  // Builtin() or the free lookups below, since re-entering this initialisation is undefined
  // behaviour.
  static const Registry kRegistry = [] {
    Registry r;
    RegisterTranscodeRun(r);
    RegisterPicture(r);
    RegisterAnalysis(r);
    RegisterScan(r);
    return r;
  }();
  return kRegistry;
}

std::pair<Operation, bool> Lookup(std::string_view name, int version) {
  return Builtin().Lookup(name, version);
}
bool Known(std::string_view name) { return Builtin().Known(name); }
std::vector<int> Versions(std::string_view name) { return Builtin().Versions(name); }
std::vector<Operation> All() { return Builtin().All(); }

// ---- validation ----

base::Status ValidateSubmitted(const Operation& op, const nlohmann::json& params,
                               const std::vector<std::string>& filled) {
  // Gives every refusal the same start and sentinel. The caller's text brings its own separator: "
  // needs \"need\"" for op version 1 yields invalid params: op@1 needs "need".
  auto refuse = [&](std::string_view rest) {
    return base::Error(
        fmt::format("{}: {}@{}{}", ErrInvalidParams.Text(), op.name, op.version, rest),
        ErrInvalidParams);
  };
  auto has_field = [&](std::string_view name) {
    return std::any_of(op.params.begin(), op.params.end(),
                       [&](const Field& f) { return f.name == name; });
  };
  // Filled names are checked before required ones, so a misspelt filled name is reported as such
  // and not as a missing parameter.
  for (const auto& name : filled) {
    if (!has_field(name)) {
      return refuse(fmt::format(" has no param {} for an input to fill", base::Quote(name)));
    }
  }
  for (const auto& f : op.params) {
    // A required field that an earlier step will fill counts as supplied, whatever params holds
    // for it now.
    if (!f.required || std::find(filled.begin(), filled.end(), f.name) != filled.end()) continue;
    bool present = false;
    // Parameters that are not an object have no members, so a required field is reported missing
    // before the wrong top-level type is.
    if (params.is_object()) {
      auto it = params.find(f.name);
      present = it != params.end() && !it->is_null();
    }
    if (!present) return refuse(fmt::format(" needs {}", base::Quote(f.name)));
  }
  // Without a typed record the check ends here: unknown members and wrong value types in params
  // are accepted.
  if (!op.record) return base::Ok();
  // Values still to be filled cannot be range-checked yet: with filled names the parameters are
  // only decoded. A decoding failure and a failed check read alike.
  if (auto st = op.record->decode(params, true, filled.empty()); !st) {
    return refuse(fmt::format(": {}", st.error().Message()));
  }
  return base::Ok();
}

base::Status Validate(const Operation& op, const nlohmann::json& params) {
  return ValidateSubmitted(op, params, {});
}

void MapPaths(const Operation& op, nlohmann::json& params, const PathTranslation& translate) {
  // A mapper is therefore never called with null parameters, though it may still get a value of
  // another type.
  if (!op.paths || params.is_null()) return;
  op.paths(params, translate);
}

// ---- decoding ----

Reader::Reader(const nlohmann::json& object, bool strict, std::string prefix)
    : object_(object), strict_(strict), prefix_(std::move(prefix)) {}

// Builds the full path used in messages: prefix "journal" and key "since" give "journal.since",
// and a list element's prefix gives "items[0].since".
std::string Reader::Name(std::string_view key) const {
  return prefix_.empty() ? std::string(key) : prefix_ + "." + std::string(key);
}

void Reader::Fail(std::string message) {
  if (!err_) err_ = base::Error(std::move(message));
}

// Common entry point of the typed reads. The pointer leads into the caller's JSON, which the
// Reader holds by reference, so that JSON must outlive the Reader and stay unchanged while it is
// read.
const nlohmann::json* Reader::Member(std::string_view key) {
  // Marked before any early return, so a member that is null, or asked for after a failure, is not
  // later called unknown.
  known_.emplace(key);
  if (err_ || !object_.is_object()) return nullptr;
  auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

bool Reader::Has(std::string_view key) { return Member(key) != nullptr; }

template <typename T>
bool Reader::IntegerValue(const nlohmann::json& v, const std::string& name, T& out) {
  // The unsigned test must come first, because is_number_integer is also true for unsigned values
  // and a large one would not fit the int64_t read below.
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      out = static_cast<T>(n);
      return true;
    }
  } else if (v.is_number_integer()) {
    auto n = v.get<int64_t>();
    // For uint64_t the minimum is 0, so -1 fails here. For int, -1 passes and n < 0 skips the
    // unsigned comparison, where it would turn into a huge number.
    if (n >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
        (n < 0 ||
         static_cast<uint64_t>(n) <= static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
      out = static_cast<T>(n);
      return true;
    }
  } else if (v.is_number_float()) {
    // The upper bound is strict and one above the maximum: for int, d must be below 2147483648.
    // For int64_t the maximum already rounds up to 2^63 as a double, so a <= test would let
    // through a value that the cast cannot hold.
    double d = v.get<double>();
    // A whole number written with a fraction or an exponent still names an integer.
    if (std::isfinite(d) && d == std::trunc(d) &&
        d >= static_cast<double>(std::numeric_limits<T>::min()) &&
        d < static_cast<double>(std::numeric_limits<T>::max()) + 1.0) {
      out = static_cast<T>(d);
      return true;
    }
  } else {
    Fail(fmt::format("cannot decode {} into {} of type integer", Kind(v), name));
    return false;
  }
  // Reached by numbers that have a fraction or lie outside T's range; out is still untouched.
  Fail(fmt::format("cannot decode number {} into {} of type integer", v.dump(), name));
  return false;
}

template <typename T>
bool Reader::Integer(std::string_view key, T& out) {
  const nlohmann::json* v = Member(key);
  return v && IntegerValue(*v, Name(key), out);
}

void Reader::Int(std::string_view key, int& out) { Integer(key, out); }
void Reader::Int64(std::string_view key, int64_t& out) { Integer(key, out); }
void Reader::Uint64(std::string_view key, uint64_t& out) { Integer(key, out); }

// Reads into a temporary so that an absent member leaves the optional as it was, while an explicit
// 0 is stored.
void Reader::Int(std::string_view key, std::optional<int>& out) {
  int n = 0;
  if (Integer(key, n)) out = n;
}

void Reader::Number(std::string_view key, double& out) {
  const nlohmann::json* v = Member(key);
  if (!v) return;
  if (!v->is_number()) {
    Fail(fmt::format("cannot decode {} into {} of type number", Kind(*v), Name(key)));
    return;
  }
  // Integers are accepted as well, so 60 is read as 60.0.
  out = v->get<double>();
}

void Reader::Number(std::string_view key, std::optional<double>& out) {
  // The plain overload returns nothing, so presence is settled first. Has is also false after an
  // earlier failure, which means err_ below can only come from this read.
  if (!Has(key)) return;
  double d = 0;
  Number(key, d);
  if (!err_) out = d;
}

void Reader::Bool(std::string_view key, bool& out) {
  const nlohmann::json* v = Member(key);
  if (!v) return;
  if (!v->is_boolean()) {
    Fail(fmt::format("cannot decode {} into {} of type boolean", Kind(*v), Name(key)));
    return;
  }
  out = v->get<bool>();
}

void Reader::Bool(std::string_view key, std::optional<bool>& out) {
  if (!Has(key)) return;
  bool b = false;
  Bool(key, b);
  if (!err_) out = b;
}

void Reader::Text(std::string_view key, std::string& out) {
  const nlohmann::json* v = Member(key);
  if (!v) return;
  if (!v->is_string()) {
    Fail(fmt::format("cannot decode {} into {} of type string", Kind(*v), Name(key)));
    return;
  }
  out = v->get<std::string>();
}

void Reader::IntList(std::string_view key, std::vector<int>& out) {
  const nlohmann::json* v = Member(key);
  if (!v) return;
  if (!v->is_array()) {
    Fail(fmt::format("cannot decode {} into {} of type array", Kind(*v), Name(key)));
    return;
  }
  // Collected apart and moved at the end, so a bad element leaves out unchanged.
  std::vector<int> list;
  for (size_t i = 0; i < v->size(); ++i) {
    int n = 0;
    const auto& e = (*v)[i];
    // A null element becomes 0 and keeps its place: [4, null, 6] reads as 4, 0, 6.
    if (!e.is_null() && !IntegerValue(e, fmt::format("{}[{}]", Name(key), i), n)) return;
    list.push_back(n);
  }
  out = std::move(list);
}

void Reader::TextList(std::string_view key, std::vector<std::string>& out) {
  const nlohmann::json* v = Member(key);
  if (!v) return;
  if (!v->is_array()) {
    Fail(fmt::format("cannot decode {} into {} of type array", Kind(*v), Name(key)));
    return;
  }
  std::vector<std::string> list;
  for (size_t i = 0; i < v->size(); ++i) {
    const auto& e = (*v)[i];
    // A null element becomes an empty string, so later elements keep their positions.
    if (e.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!e.is_string()) {
      Fail(fmt::format("cannot decode {} into {}[{}] of type string", Kind(e), Name(key), i));
      return;
    }
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
}

bool Reader::Object(std::string_view key, const std::function<void(Reader&)>& read) {
  const nlohmann::json* v = Member(key);
  if (!v) return false;
  if (!v->is_object()) {
    Fail(fmt::format("cannot decode {} into {} of type object", Kind(*v), Name(key)));
    return false;
  }
  // The nested Reader has its own known names and failure, so it must be finished here or an
  // unknown nested member would go unnoticed. Its messages already carry the full path and are
  // passed up as they are.
  Reader r(*v, strict_, Name(key));
  read(r);
  if (auto st = r.Finish(); !st) {
    Fail(st.error().Message());
    return false;
  }
  return true;
}

void Reader::ObjectList(std::string_view key, const std::function<void(Reader&, size_t)>& read) {
  const nlohmann::json* v = Member(key);
  if (!v) return;
  if (!v->is_array()) {
    Fail(fmt::format("cannot decode {} into {} of type array", Kind(*v), Name(key)));
    return;
  }
  // Stops at the first bad element, but what `read` stored for earlier elements stays in the
  // record.
  for (size_t i = 0; i < v->size(); ++i) {
    const auto& e = (*v)[i];
    std::string name = fmt::format("{}[{}]", Name(key), i);
    if (!e.is_object() && !e.is_null()) {
      Fail(fmt::format("cannot decode {} into {} of type object", Kind(e), name));
      return;
    }
    // Static because the Reader keeps only a reference. A null element is read as this empty
    // object, so `read` still runs for its position.
    static const nlohmann::json kEmpty = nlohmann::json::object();
    Reader r(e.is_null() ? kEmpty : e, strict_, name);
    read(r, i);
    if (auto st = r.Finish(); !st) {
      Fail(st.error().Message());
      return;
    }
  }
}

void Reader::Skip(std::string_view key) { known_.emplace(key); }

base::Status Reader::Finish() {
  // A failed read takes precedence over an unknown member.
  if (err_) return *err_;
  if (strict_ && object_.is_object()) {
    for (const auto& [key, value] : object_.items()) {
      if (!known_.contains(key)) {
        return base::Error(fmt::format("unknown field {}", base::Quote(Name(key))));
      }
    }
  }
  return base::Ok();
}

base::Status DecodeWith(const nlohmann::json& params, bool strict,
                        const std::function<void(Reader&)>& read) {
  // Also referenced by the Reader for the whole call, so null parameters need an object that
  // lasts.
  static const nlohmann::json kEmpty = nlohmann::json::object();
  const nlohmann::json& object = params.is_null() ? kEmpty : params;
  if (!object.is_object()) {
    return base::Error(
        fmt::format("cannot decode {} into parameters of type object", Kind(object)));
  }
  Reader r(object, strict);
  // The coordinator's description of the source file travels beside the parameters.
  if (strict) r.Skip("source");
  read(r);
  return r.Finish();
}

}  // namespace salverin::catalogue
