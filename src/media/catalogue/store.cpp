/*
 * Builds, checks and takes apart the paths of an output store, and reads and writes the source
 * manifests kept in it. Paths are built from checked parts in one fixed spelling, and the parsers
 * accept just that spelling, so a folder name and its parsed form stand for each other.
 * WriteSource puts a manifest into a version folder, ReadSource reads it back, and NewestSource
 * picks the highest version that has a usable one. JournalSince joins the two halves: it collects
 * file ids from marker names, then looks up the newest manifest of each. No state is kept between
 * calls; the directory tree is the shared state.
 */
#include "media/catalogue/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "base/random.h"
#include "base/text.h"
#include "media/catalogue/catalogue.h"

namespace salverin::catalogue {

namespace {

// Letters and digits of ASCII alone, whatever the locale. Upper case fails, so callers that accept
// it lower the text first.
bool IsLowerDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The file id in lower case when it is at least 4 characters of a-z, 0-9 and "-".
base::Result<std::string> CheckedFileID(std::string_view id) {
  // The minimum of four characters is needed by FileDir, which cuts two folder names of two
  // characters each from the front of the id.
  std::string lower = base::text::ToLowerASCII(id);
  bool ok = lower.size() >= 4 && std::all_of(lower.begin(), lower.end(),
                                             [](char c) { return IsLowerDigit(c) || c == '-'; });
  if (!ok) return base::Errorf("output store: bad file id {}", base::Quote(id));
  return lower;
}

// A library id is used unchanged as one path element: not empty, not "." or "..", and without a
// separator or a control character.
bool CheckedLibraryID(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u != 0x7f && c != '/' && c != '\\';
  });
}

// Expects a lowered name. Because "@" is not allowed, the separator that OpDir adds stays
// unambiguous, and the ban on a leading dot keeps operation folders apart from dot entries such as
// the temporary ones.
bool CheckedOpName(std::string_view name) {
  return !name.empty() && name[0] != '.' && std::all_of(name.begin(), name.end(), [](char c) {
    return IsLowerDigit(c) || c == '.' || c == '_';
  });
}

// A decimal number of at least 1 without sign or leading zero.
std::optional<int> Canonical(std::string_view digits) {
  // Refusing a leading zero gives each number a single spelling: 12 is accepted, 012 and 0 are
  // not.
  if (digits.empty() || digits[0] == '0') return std::nullopt;
  int n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // from_chars reports an overflow through ec and stops at the first foreign character, so 3x is
  // refused by the end test. It also reads a minus sign, which the test against 1 catches.
  if (ec != std::errc() || end != digits.data() + digits.size() || n < 1) return std::nullopt;
  return n;
}

// A template so that the plain and the ordered JSON type share one list of keys. With the ordered
// type the keys keep the sequence of these lines, which is the layout of the manifest on disk.
template <typename J>
void SourceJSON(J& j, const Source& s) {
  j = J::object();
  j["library_id"] = s.library_id;
  j["rel_path"] = s.rel_path;
  j["size"] = s.size;
  j["mtime"] = s.mtime;
  if (s.inode != 0) j["inode"] = s.inode;
  if (!s.signature.empty()) j["signature"] = s.signature;
  j["content_version"] = s.content_version;
  j["output_root"] = s.output_root;
  if (!s.created.empty()) j["created"] = s.created;
}

// Reads a record leniently; a member of the wrong type is a JSON type error, as from get<T>().
void Lenient(const nlohmann::json& j, const std::function<void(Reader&)>& read) {
  // The from_json functions have no return value to carry a failure, so a failed status is turned
  // into the exception that callers of get<T>() already expect. ReadSource calls DecodeWith itself
  // and so does not throw for a wrong type.
  if (auto st = DecodeWith(j, false, read); !st) {
    throw nlohmann::json::type_error::create(302, st.error().Message(), &j);
  }
}

}  // namespace

void to_json(nlohmann::json& j, const Source& s) { SourceJSON(j, s); }
void to_json(nlohmann::ordered_json& j, const Source& s) { SourceJSON(j, s); }

namespace {

void ReadMembers(Reader& r, Source& s) {
  r.Text("library_id", s.library_id);
  r.Text("rel_path", s.rel_path);
  r.Int64("size", s.size);
  r.Text("mtime", s.mtime);
  r.Uint64("inode", s.inode);
  r.Text("signature", s.signature);
  r.Int("content_version", s.content_version);
  r.Text("output_root", s.output_root);
  r.Text("created", s.created);
}

}  // namespace

void from_json(const nlohmann::json& j, Source& s) {
  Lenient(j, [&](Reader& r) { ReadMembers(r, s); });
}

void to_json(nlohmann::json& j, const File& f) {
  j = nlohmann::json::object();
  j["role"] = f.role;
  if (!f.rel.empty()) j["rel"] = f.rel;
  if (!f.path.empty()) j["path"] = f.path;
  if (f.bytes != 0) j["bytes"] = f.bytes;
}

void from_json(const nlohmann::json& j, File& f) {
  Lenient(j, [&](Reader& r) {
    r.Text("role", f.role);
    r.Text("rel", f.rel);
    r.Text("path", f.path);
    r.Int64("bytes", f.bytes);
  });
}

void to_json(nlohmann::json& j, const PriorOutput& p) {
  j = nlohmann::json{{"op", p.op}, {"v", p.v}, {"bytes", p.bytes}};
}

void from_json(const nlohmann::json& j, PriorOutput& p) {
  Lenient(j, [&](Reader& r) {
    r.Text("op", p.op);
    r.Int("v", p.v);
    r.Int64("bytes", p.bytes);
  });
}

void to_json(nlohmann::json& j, const Prior& p) {
  j = nlohmann::json::object();
  j["id"] = p.id;
  if (!p.library_id.empty()) j["library_id"] = p.library_id;
  j["content_version"] = p.content_version;
  if (!p.signature.empty()) j["signature"] = p.signature;
  j["outputs"] = nlohmann::json::array();
  for (const auto& o : p.outputs) j["outputs"].push_back(o);
}

// The entries of outputs are appended to p.outputs, which get<Prior>() hands over empty. Their
// three keys are those of the PriorOutput reader above and have to change with it.
void from_json(const nlohmann::json& j, Prior& p) {
  Lenient(j, [&](Reader& r) {
    r.Text("id", p.id);
    r.Text("library_id", p.library_id);
    r.Int("content_version", p.content_version);
    r.Text("signature", p.signature);
    r.ObjectList("outputs", [&](Reader& o, size_t) {
      PriorOutput out;
      o.Text("op", out.op);
      o.Int("v", out.v);
      o.Int64("bytes", out.bytes);
      p.outputs.push_back(std::move(out));
    });
  });
}

// ---- paths ----

base::Result<std::string> FileDir(std::string_view root, std::string_view file_id,
                                  int content_version) {
  // With root /out, id AB12-x and version 3 the result is /out/ab/12/ab12-x/v3. The two short
  // levels spread the files over many folders, and working from the lowered id gives one folder
  // whatever case the caller used.
  auto id = CheckedFileID(file_id);
  if (!id) return id.error();
  if (content_version < 1) {
    return base::Errorf("output store: content version {} is below 1", content_version);
  }
  return base::path::Join({root, std::string_view(*id).substr(0, 2),
                           std::string_view(*id).substr(2, 2), *id,
                           "v" + std::to_string(content_version)});
}

// Checks nothing itself. OutputDir checks the name and version before calling it, and ParseOpDir
// uses it to rebuild a name for comparison.
std::string OpDir(std::string_view name, int version) {
  return base::text::ToLowerASCII(name) + "@" + std::to_string(version);
}

// Adds the operation to the version folder from FileDir, whose error is passed on: trickplay at
// version 1 gives /out/ab/12/ab12-x/v3/trickplay@1.
base::Result<std::string> OutputDir(std::string_view root, std::string_view file_id,
                                    int content_version, std::string_view op, int op_version) {
  auto dir = FileDir(root, file_id, content_version);
  if (!dir) return dir.error();
  std::string name = base::text::ToLowerASCII(op);
  if (!CheckedOpName(name) || op_version < 1) {
    return base::Errorf("output store: bad operation {}@{}", base::Quote(op), op_version);
  }
  return base::path::Join({*dir, OpDir(name, op_version)});
}

// Returns one path element, not a full path; the store's root still has to be put in front.
base::Result<std::string> TempDir(std::string_view worker_id) {
  // Behind the ".tmp-" prefix any name is one plain path element, provided it holds no separator
  // (worker ids may carry a host name with dots).
  bool ok = !worker_id.empty() && std::all_of(worker_id.begin(), worker_id.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u != 0x7f && c != '/' && c != '\\';
  });
  if (!ok) return base::Errorf("output store: bad worker id {}", base::Quote(worker_id));
  return std::string(kTempPrefix) + base::text::ToLowerASCII(worker_id);
}

// Uses UTC, so workers in different time zones agree on the folder. The zero padding makes text
// order the same as time order, which JournalSince needs. For 2678400 seconds, 31 days, tm_year is
// 70 and tm_mon is 1, which gives 1970-02.
std::string JournalMonth(base::Time t) {
  std::time_t secs = static_cast<std::time_t>(base::UnixSeconds(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1);
}

// The marker's name alone carries the time and the file id, as in 2678400-ab12-x, so a reader can
// filter markers without opening them. The month folder comes from the same time, so whole months
// can be skipped.
base::Result<std::string> JournalMarker(std::string_view root, std::string_view library_id,
                                        std::string_view file_id, base::Time created) {
  if (!CheckedLibraryID(library_id)) {
    return base::Errorf("journal: bad library id {}", base::Quote(library_id));
  }
  auto id = CheckedFileID(file_id);
  if (!id) return id.error();
  return base::path::Join({root, kJournalDir, library_id, JournalMonth(created),
                           std::to_string(base::UnixSeconds(created)) + "-" + *id});
}

std::optional<JournalMark> ParseJournalMarker(std::string_view name) {
  // Splits at the first dash, since the id may hold dashes of its own. A name that starts with a
  // dash has no digits before it and is refused below.
  auto dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view secs = name.substr(0, dash);
  std::string_view id = name.substr(dash + 1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(secs.data(), secs.data() + secs.size(), n);
  if (secs.empty() || ec != std::errc() || end != secs.data() + secs.size() || n <= 0) {
    return std::nullopt;
  }
  if (id.size() < 4 || id.find_first_not_of("0123456789abcdef-") != std::string_view::npos) {
    return std::nullopt;
  }
  return JournalMark{n, std::string(id)};
}

// Accepts v3 and gives 3, while v, v0 and v03 are refused by Canonical. The number therefore leads
// back to exactly this folder name.
std::optional<int> ParseVersionDir(std::string_view name) {
  if (!name.starts_with('v')) return std::nullopt;
  return Canonical(name.substr(1));
}

// Reads preview.clip@1 as preview.clip and version 1. The name is not lowered here, so a folder
// with upper case is refused, as OpDir would not have made it.
std::optional<OpFolder> ParseOpDir(std::string_view name) {
  auto at = name.rfind('@');
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  std::string_view op = name.substr(0, at);
  auto v = Canonical(name.substr(at + 1));
  if (!v || !CheckedOpName(op) || OpDir(op, *v) != name) return std::nullopt;
  return OpFolder{std::string(op), *v};
}

std::optional<OutputFolder> ParseOutputDir(std::string_view dst_path) {
  // root/ab/cd/abcd.../v<n>/<op>@<v>: five elements below the root.
  std::string p(dst_path);
  // Peels elements off the end and puts each in front, so elems runs from the first two-character
  // folder to the operation, and p is left holding the root. The cut removes the trailing slash
  // but keeps a lone "/", so a store at the file system root works. A path with too few elements
  // ends in an empty part and is refused.
  std::vector<std::string> elems;
  for (int i = 0; i < 5; ++i) {
    auto [dir, file] = base::path::Split(p);
    if (file.empty() || dir.empty()) return std::nullopt;
    elems.insert(elems.begin(), file);
    p = dir.size() > 1 ? dir.substr(0, dir.size() - 1) : dir;
  }
  auto op = ParseOpDir(elems[4]);
  auto cv = ParseVersionDir(elems[3]);
  if (!op || !cv) return std::nullopt;
  OutputFolder out{p, elems[2], *cv, op->op, op->version};
  // Rebuilds the path from its parsed parts and compares it with the input. This is what checks
  // elems[0] and elems[1] against the id, and it also refuses an id in upper case or any other
  // spelling that OutputDir would not produce.
  auto again = OutputDir(out.root, out.file_id, out.content_version, out.op, out.op_version);
  if (!again || *again != dst_path) return std::nullopt;
  return out;
}

// ---- manifests ----

base::Status WriteSource(const std::string& version_dir, const Source& s) {
  // The ordered type keeps the key sequence of SourceJSON in the file.
  nlohmann::ordered_json j = s;
  std::string data = base::JsonIndent(j) + "\n";
  std::string final_path = base::path::Join({version_dir, kSourceName});
  // A part file of this write alone: publications of several outputs of one content version
  // write the same manifest at the same time.
  auto token = base::RandomHex(6);
  if (!token) return base::Wrap(token.error(), "write source manifest");
  std::string part = final_path + ".part-" + *token;
  auto fail = [&](std::string_view op, int err) -> base::Status {
    ::unlink(part.c_str());
    return base::Errorf("write source manifest: {} {}: {}", op, part, std::strerror(err));
  };
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail("open", errno);
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    // A signal may interrupt the write before any byte went out; the same rest is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved before close, which may change it. A write that returns 0 sets no errno, so
      // EIO stands in for it, and giving up there avoids looping without progress.
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return fail("write", err);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Has to come before the rename, or a crash could leave the final name pointing at data that had
  // not reached the disk.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail("sync", err);
  }
  if (::close(fd) != 0) return fail("close", errno);
  if (::rename(part.c_str(), final_path.c_str()) != 0) return fail("rename", errno);
  return base::Ok();
}

// Missing, unreadable, malformed and mistyped manifests, and those without a rel_path, give the
// same empty result, so callers treat them alike. The parse is told not to throw and returns a
// discarded value instead.
std::optional<Source> ReadSource(const std::string& version_dir) {
  auto text = base::fs::ReadFile(base::path::Join({version_dir, kSourceName}));
  if (!text) return std::nullopt;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Source s;
  if (!DecodeWith(j, false, [&](Reader& r) { ReadMembers(r, s); }) || s.rel_path.empty()) {
    return std::nullopt;
  }
  return s;
}

std::optional<std::pair<int, Source>> NewestSource(const std::string& file_dir) {
  std::error_code ec;
  std::vector<int> versions;
  for (const auto& e : std::filesystem::directory_iterator(file_dir, ec)) {
    if (!e.is_directory(ec)) continue;
    if (auto v = ParseVersionDir(e.path().filename().string())) versions.push_back(*v);
  }
  // Sorting through the reverse iterators puts the highest number first. The comparison is
  // numeric, so 10 comes before 9, which text order would get wrong.
  std::sort(versions.rbegin(), versions.rend());
  // Falls back to older versions: with folders v1, v2 and v3, and no usable manifest in v3, the
  // result comes from v2.
  for (int v : versions) {
    if (auto s = ReadSource(base::path::Join({file_dir, "v" + std::to_string(v)}))) {
      return std::pair{v, std::move(*s)};
    }
  }
  return std::nullopt;
}

// Gives the files whose markers are later than since, one entry per id and in id order. The marker
// just names the id; path, version and the rest come from the newest manifest as it stands now.
base::Result<std::vector<JournalFile>> JournalSince(const std::string& root,
                                                    std::string_view library_id, base::Time since) {
  if (!CheckedLibraryID(library_id)) {
    return base::Errorf("journal: bad library id {}", base::Quote(library_id));
  }
  std::string lib_dir = base::path::Join({root, kJournalDir, library_id});
  std::vector<JournalFile> out;
  std::error_code ec;
  // A library without a journal folder has had nothing journaled, so this is an empty answer and
  // not an error.
  if (!std::filesystem::is_directory(lib_dir, ec)) return out;
  std::string from = JournalMonth(since);
  int64_t after = base::UnixSeconds(since);
  std::vector<std::string> ids;
  std::filesystem::directory_iterator months(lib_dir, ec);
  if (ec) return base::Errorf("journal: list {}: {}", lib_dir, ec.message());
  for (const auto& m : months) {
    std::string month = m.path().filename().string();
    // Compares the month names as text. The month of since itself is kept, because it may hold
    // markers from both before and after that moment; the test on seconds below sorts those out.
    if (month < from || !m.is_directory(ec)) continue;
    for (const auto& e : std::filesystem::directory_iterator(m.path(), ec)) {
      auto mark = ParseJournalMarker(e.path().filename().string());
      // Strictly later than since, so a marker from that very second is not reported.
      if (!mark || mark->seconds <= after) continue;
      if (std::find(ids.begin(), ids.end(), mark->file_id) == ids.end()) {
        ids.push_back(mark->file_id);
      }
    }
  }
  std::sort(ids.begin(), ids.end());
  for (const auto& id : ids) {
    // The version 1 is just there to get a path; Dir then takes v1 off again and leaves the file's
    // own folder, which NewestSource searches.
    auto file_dir = FileDir(root, id, 1);
    if (!file_dir) continue;
    auto newest = NewestSource(base::path::Dir(*file_dir));
    // Drops ids without a usable manifest, and files whose newest manifest names another library
    // than the one whose journal was read.
    if (!newest || newest->second.library_id != library_id) continue;
    out.push_back({id, newest->first, std::move(newest->second)});
  }
  return out;
}

}  // namespace salverin::catalogue
