// The messages of the stream and the file objects of the file list, written once as JSON text.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log.h"
#include "salverin/api/journal/journal.h"

namespace salverin::api::journal {

namespace {

// The text of the zero time, which the clock type cannot hold.
constexpr char kZeroTime[] = "\"0001-01-01T00:00:00Z\"";

// Builds one JSON object member by member, in the order they are added.
class Object {
 public:
  Object() { out_.push_back('{'); }
  // json is copied in unchecked, so it must already be valid JSON text; only key is quoted here.
  // out_ starts as a single brace, so a length above 1 means a member is already there and a comma
  // is due.
  Object& Raw(std::string_view key, std::string_view json) {
    if (out_.size() > 1) out_.push_back(',');
    out_ += base::JsonQuote(key);
    out_.push_back(':');
    out_ += json;
    return *this;
  }
  Object& Text(std::string_view key, std::string_view s) { return Raw(key, base::JsonQuote(s)); }
  Object& Int(std::string_view key, int64_t v) { return Raw(key, std::to_string(v)); }
  Object& Time(std::string_view key, base::Time t) {
    return Raw(key, base::JsonQuote(base::FormatRFC3339(t)));
  }
  // Callable only on an rvalue because it moves the text out: callers write std::move(o).Done()
  // and must not use the object afterwards.
  std::string Done() && {
    out_.push_back('}');
    return std::move(out_);
  }

 private:
  std::string out_;
};

// Valid JSON text without the white space between its tokens, every token kept as it is; empty
// when the text is not valid JSON.
std::string Compact(std::string_view text) {
  // accept runs first, so the loop below can rely on balanced quotes and escapes and needs no
  // error path. Copying characters instead of parsing and dumping keeps the spelling of numbers
  // such as 1.50, the member order and duplicate keys.
  if (text.empty() || !nlohmann::json::accept(text)) return "";
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      out.push_back(c);
      // The character after a backslash is copied without being looked at, so an escaped quote
      // does not end the string and the white space after it is kept.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out.push_back(c);
  }
  return out;
}

}  // namespace

// An unknown kind is returned as its own type. In that case the view points into the caller's text
// and lives only as long as it does, which is why BuildMessage copies it into a string at once.
std::string_view MessageType(std::string_view kind) {
  if (kind == kKindNew) return "FILE_NEW";
  if (kind == kKindChanged) return "FILE_CHANGED";
  if (kind == kKindRemoved) return "FILE_REMOVED";
  if (kind == kKindProbed) return "FILE_PROBED";
  if (kind == kKindWorkflowResult) return "WORKFLOW_RESULT";
  if (kind == kKindWorkflowFailed) return "WORKFLOW_FAILED";
  return kind;
}

namespace {

// Without with_info the media_info stays empty, and EncodeFile then leaves the member out. Stored
// text that is not valid JSON ends the same way, since Compact turns it into empty text.
FileEventFile FileObjectOf(const store::File& f, bool with_info) {
  FileEventFile out;
  out.id = f.id;
  out.rel_path = f.rel_path;
  out.size = f.size;
  out.mtime = f.mtime;
  out.deleted_at = f.deleted_at;
  out.container = f.container;
  out.duration_s = f.duration_s;
  out.video_codec = f.video_codec;
  out.audio_codec = f.audio_codec;
  out.width = f.width;
  out.height = f.height;
  if (with_info) out.media_info = Compact(f.media_info_json);
  // Zero and negative versions become 1, so an object built from a row never carries a version
  // below 1.
  out.content_version = f.content_version > 0 ? f.content_version : 1;
  out.sidecars = f.sidecars;
  return out;
}

}  // namespace

FileEventFile FileObject(const store::File& f) { return FileObjectOf(f, true); }

// For an event whose file row was not found: only the id is known, and the other fields keep their
// defaults.
FileEventFile MissingFile(std::string id) {
  FileEventFile out;
  out.id = std::move(id);
  return out;
}

// id, rel_path, size, mtime, content_version and sidecars are written for every file. The other
// members are left out when unset, empty or zero, so a reader cannot tell a width of 0 from an
// unknown one.
std::string EncodeFile(const FileEventFile& f) {
  Object o;
  o.Text("id", f.id).Text("rel_path", f.rel_path).Int("size", f.size);
  if (f.mtime) {
    o.Time("mtime", *f.mtime);
  } else {
    // kZeroTime brings its own quotes, so it goes through Raw; Text would quote it a second time.
    o.Raw("mtime", kZeroTime);
  }
  if (f.deleted_at) o.Time("deleted_at", *f.deleted_at);
  if (!f.container.empty()) o.Text("container", f.container);
  // The JSON library writes this number because Int takes an integer and would drop a fraction.
  if (f.duration_s != 0) o.Raw("duration_s", base::JsonCompact(nlohmann::json(f.duration_s)));
  if (!f.video_codec.empty()) o.Text("video_codec", f.video_codec);
  if (!f.audio_codec.empty()) o.Text("audio_codec", f.audio_codec);
  if (f.width != 0) o.Int("width", f.width);
  if (f.height != 0) o.Int("height", f.height);
  if (!f.media_info.empty()) o.Raw("media_info", f.media_info);
  o.Int("content_version", f.content_version);
  // An unset list becomes null and an empty one becomes [], so the two stay distinct for the
  // reader.
  if (!f.sidecars) {
    o.Raw("sidecars", "null");
  } else {
    std::string list = "[";
    for (const store::Sidecar& s : *f.sidecars) {
      if (list.size() > 1) list.push_back(',');
      Object e;
      e.Text("name", s.name).Int("size", s.size).Int("mtime", s.mtime);
      list += std::move(e).Done();
    }
    list.push_back(']');
    o.Raw("sidecars", list);
  }
  return std::move(o).Done();
}

// ordered_json keeps members in the order they are assigned, so the order of these lines is the
// order in the text.
std::string EncodeResult(const FileEventResult& r) {
  nlohmann::ordered_json j;
  j["workflow"]["id"] = r.workflow.id;
  j["workflow"]["name"] = r.workflow.name;
  j["workflow"]["version"] = r.workflow.version;
  j["step"] = r.step;
  j["operation"] = r.operation;
  j["op_version"] = r.op_version;
  j["content_version"] = r.content_version;
  j["task_id"] = r.task_id;
  j["state"] = r.state;
  if (!r.error.empty()) j["error"] = r.error;
  // Empty or broken result text gives a discarded value instead of an exception, and is then
  // written as {}.
  auto result = nlohmann::ordered_json::parse(r.result, nullptr, /*allow_exceptions=*/false);
  j["result"] = result.is_discarded() ? nlohmann::ordered_json::object() : std::move(result);
  j["files"] = nlohmann::ordered_json::array();
  for (const FileEventResultFile& f : r.files) {
    j["files"].push_back({{"role", f.role}, {"path", f.path}, {"bytes", f.bytes}});
  }
  return base::JsonCompact(j);
}

// Text that does not parse gives a discarded value, which the object check refuses together with
// arrays and plain values. A workflow, result or files member that is absent or null is passed
// over and leaves its defaults.
base::Result<FileEventResult> DecodeResult(std::string_view text) {
  auto j = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return base::Errorf("file event payload: not a JSON object");
  FileEventResult r;
  try {
    if (auto w = j.find("workflow"); w != j.end() && !w->is_null()) {
      base::ReadMember(*w, "id", r.workflow.id);
      base::ReadMember(*w, "name", r.workflow.name);
      base::ReadMember(*w, "version", r.workflow.version);
    }
    base::ReadMember(j, "step", r.step);
    base::ReadMember(j, "operation", r.operation);
    base::ReadMember(j, "op_version", r.op_version);
    base::ReadMember(j, "content_version", r.content_version);
    base::ReadMember(j, "task_id", r.task_id);
    base::ReadMember(j, "state", r.state);
    base::ReadMember(j, "error", r.error);
    if (auto res = j.find("result"); res != j.end() && !res->is_null()) {
      r.result = base::JsonCompact(*res);
    }
    if (auto files = j.find("files"); files != j.end() && !files->is_null()) {
      // get_ref throws when files is present but not an array; the catch below turns that into an
      // error result for the caller.
      for (const auto& f : files->get_ref<const nlohmann::ordered_json::array_t&>()) {
        FileEventResultFile out;
        base::ReadMember(f, "role", out.role);
        base::ReadMember(f, "path", out.path);
        base::ReadMember(f, "bytes", out.bytes);
        r.files.push_back(std::move(out));
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return base::Errorf("file event payload: {}", e.what());
  }
  return r;
}

// row must already have its seq, which goes into both the message and its JSON. The text is built
// once here and then shared by all subscriptions that receive the pointer. A null file yields an
// object with the id from the row.
MessagePtr BuildMessage(const store::FileEvent& row, const store::File* file) {
  auto m = std::make_shared<FileEventMessage>();
  m->seq = row.seq;
  m->type = std::string(MessageType(row.kind));
  m->library_id = row.library_id;
  // Only a probe's message carries the probe result.
  FileEventFile f = file ? FileObjectOf(*file, row.kind == kKindProbed) : MissingFile(row.file_id);
  Object o;
  o.Text("type", m->type).Int("seq", row.seq).Text("library_id", row.library_id);
  o.Raw("file", EncodeFile(f));
  if (!row.payload.empty()) {
    // The payload is decoded and encoded again rather than copied, so the member order follows
    // EncodeResult however the stored text was laid out. One that cannot be decoded costs the
    // message only its result member; the event itself still goes out.
    auto result = DecodeResult(row.payload);
    if (result) {
      o.Raw("result", EncodeResult(*result));
    } else {
      base::log::Warn("file event payload", {{"seq", row.seq}, {"error", result.error()}});
    }
  }
  m->json = std::move(o).Done();
  return m;
}

}  // namespace salverin::api::journal
