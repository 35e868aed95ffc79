/*
 * Checks the records that describe media sessions, turns them into JSON and back, and ties a grant
 * to one exact open request. Decode checks only the JSON's shape and types, so an Open read from
 * outside still has to go through Validate. BindOpen stores the hash of an open's JSON text in a
 * grant and CoversOpen computes it again later, so the to_json functions also decide what a grant
 * covers. Errors cross HTTP as status codes through one table that is read in both directions. The
 * functions keep no state between calls.
 */
#include "media/session/session.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "base/context.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/http/http.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"

namespace salverin::media::session {
namespace {

using nlohmann::json;

// Plain ASCII ranges, independent of the locale; a slash, a space and any byte of a multi-byte
// UTF-8 character are refused.
bool IsNameByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

bool IsAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// ^[1-9][0-9]{0,5}[kM]?$
bool IsRate(std::string_view s) {
  // Takes off one unit letter at most: "1800k" leaves "1800", while "4kM" leaves "4k" and fails
  // the digit check. A lone "k" leaves nothing and is refused.
  if (!s.empty() && (s.back() == 'k' || s.back() == 'M')) s.remove_suffix(1);
  if (s.empty() || s.size() > 6 || s[0] < '1' || s[0] > '9') return false;
  return std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// ^[0-9A-Za-z][0-9A-Za-z._-]{0,31}$
bool IsChannel(std::string_view s) {
  // The empty test must come first, because s[0] is read in the same condition. Unlike IsName,
  // this also refuses a leading '_' or '-'.
  if (s.empty() || s.size() > 32 || !IsAlnum(s[0])) return false;
  return std::ranges::all_of(s, IsNameByte);
}

// The zero time point stands for "no time"; its text is the zero time of the wire.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

std::string TimeText(base::Time t) {
  return t == base::Time{} ? std::string(kZeroTime) : base::FormatRFC3339(t);
}

// A missing or null member means "no time". A member that isn't a string, or text that isn't a
// time, throws; Decode catches that and returns an error.
base::Time ReadTime(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Time{};
  auto text = it->get<std::string>();
  // Compares only the part up to the seconds, so the zero time is also recognised with a fraction
  // or another zone suffix.
  if (text.starts_with("0001-01-01T00:00:00")) return base::Time{};
  auto t = base::ParseRFC3339(text);
  if (!t) throw std::invalid_argument(fmt::format("{}: {}", key, t.error().Message()));
  return *t;
}

template <typename T>
void PutIf(json& j, const char* key, const T& v, bool present) {
  // Leaving a member out is part of the format: the text of an Open is hashed, so changing the
  // condition for one of its members changes the digests of such opens.
  if (present) j[key] = v;
}

using base::ReadMember;

base::Status Fail(std::string msg) { return base::Error(std::move(msg)); }

std::string NameRule(std::string_view what, std::string_view value) {
  return fmt::format("{} {} must be 1-{} letters, digits, '.', '_' or '-'", what,
                     base::Quote(value), kMaxName);
}

// Stops at the first broken rule. The order matters within a track, since later checks rely on
// earlier ones.
base::Status ValidateTracks(const VOD& vod) {
  if (vod.tracks.empty()) return Fail("a vod open needs at least one track");
  std::set<std::string, std::less<>> seen;
  int videos = 0;
  for (const Track& t : vod.tracks) {
    // Comes before the other checks because their messages print the id unquoted.
    if (!IsName(t.id)) return Fail(NameRule("track id", t.id));
    if (!seen.insert(t.id).second) return Fail(fmt::format("track {} appears twice", t.id));
    // The two flags are equal both when neither is set and when both are, so one comparison
    // refuses either case.
    if (t.video.has_value() == t.audio.has_value()) {
      return Fail(fmt::format("track {} needs exactly one of video or audio", t.id));
    }
    if (t.path.empty()) return Fail(fmt::format("track {} has no path", t.id));
    // Once this has passed, the list is not empty, which the back() call below needs.
    if (t.boundaries.empty() || t.boundaries[0] != 0) {
      return Fail(fmt::format("track {} boundaries must start at 0", t.id));
    }
    for (size_t i = 1; i < t.boundaries.size(); ++i) {
      // Equal neighbours are refused too: 0, 6, 12 passes, but 0, 6, 6 fails at i = 2 because it
      // would give a segment without length.
      if (!(t.boundaries[i] > t.boundaries[i - 1])) {
        return Fail(fmt::format("track {} boundaries must increase", t.id));
      }
    }
    // The last boundary starts the last segment and the duration ends it. With boundaries 0, 6, 12
    // a duration of 12 is refused, and 15 leaves a last segment of 3 seconds.
    if (!(t.duration_s > t.boundaries.back())) {
      return Fail(fmt::format("track {} duration must be past its last boundary", t.id));
    }
    if (t.video) ++videos;
  }
  // Audio tracks have no such limit, and an open with audio tracks alone passes.
  if (videos > 1) return Fail("a vod open has at most one video track");
  return base::Ok();
}

base::Status ValidateLive(const Open& o) {
  // Validate has counted the bodies but not matched them to the kind; a live open that carries a
  // vod body, for example, ends here.
  if (!o.live) return Fail("a live open needs its channel");
  const Live& l = *o.live;
  if (l.channel.empty() || l.rungs.empty()) {
    return Fail("a live open needs a channel and at least one rung");
  }
  if (!IsChannel(l.channel)) {
    return Fail(fmt::format("channel {} is not a channel number", base::Quote(l.channel)));
  }
  if (l.rungs.size() > kMaxRungs) {
    return Fail(fmt::format("a live open has at most {} rungs", kMaxRungs));
  }
  for (const Rung& r : l.rungs) {
    // All three rates need the IsRate form, so an empty maximum or buffer is refused as well and
    // not taken as a default.
    if (r.height < 1 || r.height > kMaxRungHeight || !IsRate(r.bitrate) || !IsRate(r.max) ||
        !IsRate(r.buffer)) {
      return Fail(fmt::format("rung {} needs a height up to {} and bit rates such as 4M or 1800k",
                              FormatRung(r), kMaxRungHeight));
    }
  }
  // The tuners belong to the Open itself and not to its live body.
  if (o.tuners.empty()) return Fail("a live open needs at least one tuner");
  return base::Ok();
}

base::Status ValidateRecord(const Open& o) {
  if (!o.record) return Fail("a record open needs its recording");
  const Record& r = *o.record;
  // A recording read from JSON without "until" has the zero time from ReadTime and is refused
  // here, so a recording can't be started without an end.
  if (!IsName(r.id) || r.channel.empty() || r.path.empty() || r.until == base::Time{}) {
    return Fail("a recording needs an id, channel, path and end time");
  }
  if (o.tuners.empty()) return Fail("a recording needs at least one tuner");
  return base::Ok();
}

std::string EscapeSegment(std::string_view s) { return base::url::PathEscape(s); }

}  // namespace

// The ban on a leading dot rules out "." and "..", so a name used as a path segment can't point to
// the same or the parent folder.
bool IsName(std::string_view s) {
  if (s.empty() || s.size() > kMaxName || s[0] == '.') return false;
  return std::ranges::all_of(s, IsNameByte);
}

// Doubled braces print single ones: "{Height:720 Bitrate:4M Max:5M Buffer:8M}". ValidateLive uses
// this text in its message.
std::string FormatRung(const Rung& r) {
  return fmt::format("{{Height:{} Bitrate:{} Max:{} Buffer:{}}}", r.height, r.bitrate, r.max,
                     r.buffer);
}

// Returns the first failure: first the fields that all kinds share, then the number of bodies,
// then the rules of the kind. It changes nothing in the open.
base::Status Open::Validate() const {
  constexpr std::string_view kDecode = "decode:";
  for (const std::string& p : prefer) {
    // The prefix is tested first, so substr only runs on text long enough for it. "decode:hevc"
    // passes; "decode:" leaves an empty name and is refused.
    if (!p.starts_with(kDecode) || !IsName(std::string_view(p).substr(kDecode.size()))) {
      return Fail(fmt::format("preference {} must be {}<codec>", base::Quote(p), kDecode));
    }
  }
  if (!IsName(key)) return Fail(NameRule("session key", key));
  if (key == "status") return Fail(fmt::format("session key {} is reserved", base::Quote(key)));
  if (!reader.empty() && !IsName(reader)) return Fail(NameRule("reader", reader));
  if (start_s < 0) return Fail("start position can't be negative");
  // Adds up the bodies present, so an open with none and an open with two fail the same test.
  int bodies = int(vod.has_value()) + int(live.has_value()) + int(record.has_value()) +
               int(file.has_value());
  if (bodies != 1) return Fail("an open carries exactly one of vod, live, record or file");
  if (kind == kKindFile) {
    // The one body may still be of another kind, so its presence is tested before its path is
    // read.
    if (!file || file->path.empty()) return Fail("a file open needs its path");
    return base::Ok();
  }
  if (kind == kKindLive) return ValidateLive(*this);
  if (kind == kKindRecord) return ValidateRecord(*this);
  if (kind == kKindVOD) {
    if (!vod) return Fail("a vod open needs its tracks");
    return ValidateTracks(*vod);
  }
  return Fail(fmt::format("unknown session kind {}", base::Quote(kind)));
}

// Works on a copy and leaves the original as it was. Paths are part of the hashed text, so an open
// whose paths changed has another digest: bind a grant and test it with the same form of the
// paths. A live body has no path to map.
Open Open::MapPaths(const std::function<std::string(const std::string&)>& map) const {
  Open out = *this;
  if (out.vod) {
    for (Track& t : out.vod->tracks) t.path = map(t.path);
  }
  if (out.record) out.record->path = map(out.record->path);
  if (out.file) out.file->path = map(out.file->path);
  return out;
}

// The json type keeps object members sorted by name, so the text depends on the values and not on
// the order in which to_json sets them. The side that binds a grant and the side that checks it
// must produce the same text for the same open.
std::string CanonicalOpen(const Open& open) { return base::JsonCompact(json(open)); }

std::string OpenDigest(const Open& open) { return base::Sha256Hex(CanonicalOpen(open)); }

// An array fixes the order of the fields, and JSON quoting keeps their borders clear: key "a" with
// worker "bc" and key "ab" with worker "c" give different texts. The signature itself is not part
// of the text. Another order or time format would give another payload for the same grant.
std::string Grant::Payload() const {
  return base::JsonCompact(json::array(
      {kGrantFormat, key, worker, client, base::FormatRFC3339(expires), kind, open_sha256}));
}

// The end is exclusive: a grant no longer covers anything at the moment it expires. Only fields
// are compared here; the signature is not looked at.
bool Grant::Covers(std::string_view k, std::string_view w, base::Time now) const {
  return key == k && worker == w && now < expires;
}

// A grant with an empty digest is bound to no open and covers none. The kind and the empty test
// come first, so the open is hashed only when they pass.
bool Grant::CoversOpen(const Open& open) const {
  return kind == open.kind && !open_sha256.empty() && open_sha256 == OpenDigest(open);
}

// Call this after the last change to the open, since a later change gives another digest, and
// before taking Payload, which contains both fields set here.
void BindOpen(Grant& grant, const Open& open) {
  grant.kind = open.kind;
  grant.open_sha256 = OpenDigest(open);
}

// Builds a cleaned copy: entries that break a rule are dropped without an error, and the first of
// several equal entries keeps its place.
Report Report::Clean() const {
  Report out;
  for (const std::string& k : kinds) {
    bool known = k == kKindVOD || k == kKindLive || k == kKindRecord || k == kKindFile;
    if (known && std::ranges::find(out.kinds, k) == out.kinds.end()) out.kinds.push_back(k);
  }
  for (const std::string& t : tuners) {
    auto u = TunerURL(t);
    if (!u || u->size() > kMaxTunerURL) continue;
    if (std::ranges::find(out.tuners, *u) == out.tuners.end()) out.tuners.push_back(*u);
  }
  std::set<std::string, std::less<>> seen;
  for (const std::string& n : linked) {
    if (IsName(n) && seen.insert(n).second) out.linked.push_back(n);
  }
  // The set is used again for the next list; without clearing it, a name in linked would be
  // missing from cached.
  seen.clear();
  for (const std::string& n : cached) {
    // The limit counts the names kept, not the names read, so invalid and repeated ones don't use
    // up room.
    if (out.cached.size() >= kMaxCached) break;
    if (IsName(n) && seen.insert(n).second) out.cached.push_back(n);
  }
  // Negative counts become zero, which keeps sums over several reports from being lowered by a bad
  // one.
  out.running = std::max(running, 0);
  out.readers = std::max(readers, 0);
  out.recordings = std::max(recordings, 0);
  out.hardware_transcodes = std::max(hardware_transcodes, 0);
  out.software_transcodes = std::max(software_transcodes, 0);
  out.cache_bytes = std::max<int64_t>(cache_bytes, 0);
  return out;
}

namespace {

struct StatusEntry {
  const base::Sentinel* sentinel;
  int status;
};
// StatusCode searches this table by error and FromStatus by number, so each status may stand here
// only once; a second error with the same status would never come back from FromStatus.
const StatusEntry kStatusTable[] = {
    {&ErrNotReady, 504},  {&ErrBusy, 503},     {&ErrSuperseded, 409},
    {&ErrNotPlaced, 421}, {&ErrNotFound, 404},
};

}  // namespace

int StatusCode(const base::Error& err) {
  // A passed deadline shares 504 with ErrNotReady, so the receiving side gets ErrNotReady from
  // FromStatus for both.
  if (base::Is(err, base::ErrDeadlineExceeded)) return 504;
  for (const auto& e : kStatusTable) {
    if (base::Is(err, *e.sentinel)) return e.status;
  }
  // Errors outside the table become 502, which has no row, so FromStatus turns it into a plain
  // error with the status text and no sentinel.
  return 502;
}

std::optional<base::Error> FromStatus(int status) {
  // Redirects count as success here too, as only 400 and above are errors.
  if (status < 400) return std::nullopt;
  for (const auto& e : kStatusTable) {
    if (e.status == status) return e.sentinel->ToError();
  }
  return base::Error(std::string(base::http::StatusText(status)));
}

std::string ReaderPath(std::string_view key, std::string_view reader) {
  return "/sessions/v1/" + EscapeSegment(key) + "/readers/" + EscapeSegment(reader);
}

// Key "k1", track "v", name "seg7.m4s" and reader "r1" give "/sessions/v1/k1/v/seg7.m4s?r=r1";
// without a reader the query is left out.
std::string SegmentPath(std::string_view key, std::string_view track, std::string_view name,
                        std::string_view reader) {
  std::string p = "/sessions/v1/" + EscapeSegment(key) + "/" + EscapeSegment(track) + "/";
  p += name;
  if (!reader.empty()) p += "?r=" + base::url::QueryEscape(reader);
  return p;
}

// Accepts one spelling per number, so two different names can't stand for the same segment.
// Anything else gives no value.
std::optional<int64_t> ParseSegmentName(std::string_view name) {
  constexpr std::string_view kPrefix = "seg", kSuffix = ".m4s";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  std::string_view digits =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  // With at most 18 digits the number stays below 10^18 and fits int64_t, so the loop needs no
  // overflow check. "seg.m4s" has no digits and is refused.
  if (name.size() < kPrefix.size() + kSuffix.size() || digits.empty() || digits.size() > 18) {
    return std::nullopt;
  }
  // "seg0.m4s" is valid, but "seg007.m4s" is not.
  if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // For "seg42.m4s" n is 4 after the first digit and 4 * 10 + 2 = 42 after the second.
    n = n * 10 + (c - '0');
  }
  return n;
}

base::Result<std::string> TunerURL(std::string_view address) {
  std::string_view a = base::text::TrimSpace(address);
  if (a.empty()) return base::Error("empty tuner address");
  auto bad = [&] {
    return base::Errorf("tuner address {} is not a host or http URL", base::Quote(address));
  };
  std::string full(a);
  // A bare host such as "tuner.lan:5004" is taken as http.
  if (full.find("://") == std::string::npos) full = "http://" + full;
  size_t sep = full.find("://");
  std::string scheme = base::text::ToLowerASCII(full.substr(0, sep));
  if (scheme != "http" && scheme != "https") return bad();
  std::string_view rest = std::string_view(full).substr(sep + 3);
  // Without any of these characters the search gives npos, and substr then takes the whole rest.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Looks for the last '@', so one inside the user part doesn't end up in the host.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority, port;
  bool bracketed = false;
  // Brackets mark an IPv6 address, whose own colons must not be taken for the start of a port.
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return bad();
    std::string_view after = host.substr(close + 1);
    // For "[::1]" close is 4, so three characters, "::1", remain; the brackets are put back when
    // the result is built.
    host = host.substr(1, close - 1);
    bracketed = true;
    if (!after.empty()) {
      // Only a port may follow the closing bracket.
      if (after.front() != ':') return bad();
      port = after.substr(1);
      if (port.empty()) return bad();
    }
    in6_addr a6{};
    if (inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1) return bad();
  } else {
    // An IPv6 address without brackets fails here: "fe80::1" splits into the host "fe80:" and port
    // "1", and the colon left in the host is refused below.
    if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
      if (port.empty()) return bad();
    }
    if (!std::ranges::all_of(host, [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_';
        })) {
      return bad();
    }
  }
  if (host.empty()) return bad();
  if (!port.empty()) {
    // At most five characters, all digits, so std::stoi below can neither throw nor overflow.
    if (port.size() > 5 ||
        !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) {
      return bad();
    }
    int n = std::stoi(std::string(port));
    if (n < 1 || n > 65535) return bad();
    // One address for one device: the scheme's own port is left out.
    if ((scheme == "http" && n == 80) || (scheme == "https" && n == 443)) port = {};
  }
  std::string out = scheme + "://";
  // Host names don't depend on case, so lower case gives one text for one host.
  std::string h = base::text::ToLowerASCII(std::string(host));
  out += bracketed ? "[" + h + "]" : h;
  if (!port.empty()) out += ":" + std::string(port);
  return out;
}

// ---- JSON ----

void to_json(json& j, const Encode& v) {
  // "copy" is written even when false; the other members appear only when they differ from empty,
  // zero or false.
  j = json::object();
  j["copy"] = v.copy;
  PutIf(j, "codec", v.codec, !v.codec.empty());
  PutIf(j, "ten_bit", v.ten_bit, v.ten_bit);
  PutIf(j, "height", v.height, v.height != 0);
  PutIf(j, "channels", v.channels, v.channels != 0);
  PutIf(j, "bitrate_kbps", v.bitrate_kbps, v.bitrate_kbps != 0);
  PutIf(j, "reason", v.reason, !v.reason.empty());
}
void from_json(const json& j, Encode& v) {
  ReadMember(j, "copy", v.copy);
  ReadMember(j, "codec", v.codec);
  ReadMember(j, "ten_bit", v.ten_bit);
  ReadMember(j, "height", v.height);
  ReadMember(j, "channels", v.channels);
  ReadMember(j, "bitrate_kbps", v.bitrate_kbps);
  ReadMember(j, "reason", v.reason);
}

void to_json(json& j, const Video& v) {
  j = json::object();
  j["index"] = v.index;
  j["codec"] = v.codec;
  PutIf(j, "height", v.height, v.height != 0);
  j["is_hdr"] = v.is_hdr;
  // A peak of zero or below counts as not set and is left out.
  PutIf(j, "tone_map_peak", v.tone_map_peak, v.tone_map_peak > 0);
  j["strip_dolby_vision"] = v.strip_dolby_vision;
  PutIf(j, "reshape_dolby_vision", v.reshape_dolby_vision, v.reshape_dolby_vision);
  PutIf(j, "keep_dolby_vision", v.keep_dolby_vision, v.keep_dolby_vision);
  PutIf(j, "dolby_vision_profile", v.dolby_vision_profile, v.dolby_vision_profile != 0);
  j["encode"] = v.encode;
}
void from_json(const json& j, Video& v) {
  ReadMember(j, "index", v.index);
  ReadMember(j, "codec", v.codec);
  ReadMember(j, "height", v.height);
  ReadMember(j, "is_hdr", v.is_hdr);
  ReadMember(j, "tone_map_peak", v.tone_map_peak);
  ReadMember(j, "strip_dolby_vision", v.strip_dolby_vision);
  ReadMember(j, "reshape_dolby_vision", v.reshape_dolby_vision);
  ReadMember(j, "keep_dolby_vision", v.keep_dolby_vision);
  ReadMember(j, "dolby_vision_profile", v.dolby_vision_profile);
  ReadMember(j, "encode", v.encode);
}

void to_json(json& j, const Audio& v) { j = json{{"index", v.index}, {"encode", v.encode}}; }
void from_json(const json& j, Audio& v) {
  ReadMember(j, "index", v.index);
  ReadMember(j, "encode", v.encode);
}

void to_json(json& j, const Transcode& v) {
  j = json::object();
  PutIf(j, "target_vmaf", v.target_vmaf, v.target_vmaf != 0);
  PutIf(j, "tone_map", v.tone_map, !v.tone_map.empty());
  PutIf(j, "skip_tone_map", v.skip_tone_map, v.skip_tone_map);
  PutIf(j, "throttle_seconds", v.throttle_seconds, v.throttle_seconds != 0);
}
void from_json(const json& j, Transcode& v) {
  ReadMember(j, "target_vmaf", v.target_vmaf);
  ReadMember(j, "tone_map", v.tone_map);
  ReadMember(j, "skip_tone_map", v.skip_tone_map);
  ReadMember(j, "throttle_seconds", v.throttle_seconds);
}

void to_json(json& j, const Track& v) {
  j = json::object();
  j["id"] = v.id;
  j["path"] = v.path;
  j["boundaries"] = v.boundaries;
  PutIf(j, "segment_seconds", v.segment_seconds, v.segment_seconds != 0);
  j["duration_s"] = v.duration_s;
  j["container"] = v.container;
  // An absent optional writes no member at all, not a null.
  if (v.video) j["video"] = *v.video;
  if (v.audio) j["audio"] = *v.audio;
  // Written even with nothing set, as an empty object, so it is part of the hashed text of each
  // vod open.
  j["transcode"] = v.transcode;
}
void from_json(const json& j, Track& v) {
  ReadMember(j, "id", v.id);
  ReadMember(j, "path", v.path);
  ReadMember(j, "boundaries", v.boundaries);
  ReadMember(j, "segment_seconds", v.segment_seconds);
  ReadMember(j, "duration_s", v.duration_s);
  ReadMember(j, "container", v.container);
  // A null counts as absent, so ValidateTracks then treats the track as having no video. The same
  // holds for the other optional members.
  if (auto it = j.find("video"); it != j.end() && !it->is_null()) v.video = it->get<Video>();
  if (auto it = j.find("audio"); it != j.end() && !it->is_null()) v.audio = it->get<Audio>();
  ReadMember(j, "transcode", v.transcode);
}

void to_json(json& j, const VOD& v) { j = json{{"tracks", v.tracks}}; }
void from_json(const json& j, VOD& v) { ReadMember(j, "tracks", v.tracks); }

void to_json(json& j, const Rung& v) {
  j = json{{"height", v.height}, {"bitrate", v.bitrate}, {"max", v.max}, {"buffer", v.buffer}};
}
void from_json(const json& j, Rung& v) {
  ReadMember(j, "height", v.height);
  ReadMember(j, "bitrate", v.bitrate);
  ReadMember(j, "max", v.max);
  ReadMember(j, "buffer", v.buffer);
}

void to_json(json& j, const Live& v) { j = json{{"channel", v.channel}, {"rungs", v.rungs}}; }
void from_json(const json& j, Live& v) {
  ReadMember(j, "channel", v.channel);
  ReadMember(j, "rungs", v.rungs);
}

void to_json(json& j, const Record& v) {
  j = json{{"id", v.id}, {"channel", v.channel}, {"path", v.path}, {"until", TimeText(v.until)}};
}
void from_json(const json& j, Record& v) {
  ReadMember(j, "id", v.id);
  ReadMember(j, "channel", v.channel);
  ReadMember(j, "path", v.path);
  // Without this member the time is zero, which ValidateRecord refuses.
  v.until = ReadTime(j, "until");
}

void to_json(json& j, const File& v) { j = json{{"path", v.path}}; }
void from_json(const json& j, File& v) { ReadMember(j, "path", v.path); }

void to_json(json& j, const Open& v) {
  j = json::object();
  j["kind"] = v.kind;
  j["key"] = v.key;
  PutIf(j, "reader", v.reader, !v.reader.empty());
  PutIf(j, "start_s", v.start_s, v.start_s != 0);
  PutIf(j, "needs", v.needs, !v.needs.empty());
  PutIf(j, "prefer", v.prefer, !v.prefer.empty());
  PutIf(j, "tuners", v.tuners, !v.tuners.empty());
  // Validate allows only one of these four bodies, but they are written as they are, so an invalid
  // open keeps all it has.
  if (v.vod) j["vod"] = *v.vod;
  if (v.live) j["live"] = *v.live;
  if (v.record) j["record"] = *v.record;
  if (v.file) j["file"] = *v.file;
}
void from_json(const json& j, Open& v) {
  ReadMember(j, "kind", v.kind);
  ReadMember(j, "key", v.key);
  ReadMember(j, "reader", v.reader);
  ReadMember(j, "start_s", v.start_s);
  ReadMember(j, "needs", v.needs);
  ReadMember(j, "prefer", v.prefer);
  ReadMember(j, "tuners", v.tuners);
  if (auto it = j.find("vod"); it != j.end() && !it->is_null()) v.vod = it->get<VOD>();
  if (auto it = j.find("live"); it != j.end() && !it->is_null()) v.live = it->get<Live>();
  if (auto it = j.find("record"); it != j.end() && !it->is_null()) v.record = it->get<Record>();
  if (auto it = j.find("file"); it != j.end() && !it->is_null()) v.file = it->get<File>();
}

void to_json(json& j, const Grant& v) {
  j = json{{"key", v.key},       {"worker", v.worker},
           {"client", v.client}, {"expires", TimeText(v.expires)},
           {"kind", v.kind},     {"open_sha256", v.open_sha256}};
  // The signature is raw bytes in memory and Base64 in JSON, since a JSON string can't hold
  // arbitrary bytes. An unsigned grant has no such member.
  if (!v.signature.empty()) j["signature"] = base::Base64Encode(v.signature);
}
void from_json(const json& j, Grant& v) {
  ReadMember(j, "key", v.key);
  ReadMember(j, "worker", v.worker);
  ReadMember(j, "client", v.client);
  v.expires = ReadTime(j, "expires");
  ReadMember(j, "kind", v.kind);
  ReadMember(j, "open_sha256", v.open_sha256);
  std::string sig;
  ReadMember(j, "signature", sig);
  if (!sig.empty()) {
    auto raw = base::Base64Decode(sig);
    // Damaged Base64 makes the whole decode fail; otherwise the grant would look like one without
    // a signature.
    if (!raw) throw std::invalid_argument("signature: " + raw.error().Message());
    v.signature = std::move(*raw);
  }
}

void to_json(json& j, const Prepare& v) { j = json{{"open", v.open}, {"grant", v.grant}}; }
void from_json(const json& j, Prepare& v) {
  ReadMember(j, "open", v.open);
  ReadMember(j, "grant", v.grant);
}

void to_json(json& j, const Placement& v) {
  j = json{{"key", v.key}, {"worker", v.worker}, {"grant", v.grant}};
  // The open is optional in a placement, while the grant is written each time.
  if (v.open) j["open"] = *v.open;
}
void from_json(const json& j, Placement& v) {
  ReadMember(j, "key", v.key);
  ReadMember(j, "worker", v.worker);
  ReadMember(j, "grant", v.grant);
  if (auto it = j.find("open"); it != j.end() && !it->is_null()) v.open = it->get<Open>();
}

void to_json(json& j, const Move& v) { j = json{{"start_s", v.start_s}}; }
void from_json(const json& j, Move& v) { ReadMember(j, "start_s", v.start_s); }

void to_json(json& j, const Endpoint& v) { j = json{{"client", v.client}, {"url", v.url}}; }
void from_json(const json& j, Endpoint& v) {
  ReadMember(j, "client", v.client);
  ReadMember(j, "url", v.url);
}

void to_json(json& j, const Report& v) {
  j = json::object();
  j["kinds"] = v.kinds;
  // Empty lists are left out, but the kinds and the main counters appear even when empty or zero.
  PutIf(j, "tuners", v.tuners, !v.tuners.empty());
  PutIf(j, "cached", v.cached, !v.cached.empty());
  PutIf(j, "linked", v.linked, !v.linked.empty());
  j["running"] = v.running;
  j["readers"] = v.readers;
  j["recordings"] = v.recordings;
  PutIf(j, "hardware_transcodes", v.hardware_transcodes, v.hardware_transcodes != 0);
  PutIf(j, "software_transcodes", v.software_transcodes, v.software_transcodes != 0);
  j["cache_bytes"] = v.cache_bytes;
}
// Applies none of the rules for names, counts or limits; Clean does that as a separate step.
void from_json(const json& j, Report& v) {
  ReadMember(j, "kinds", v.kinds);
  ReadMember(j, "tuners", v.tuners);
  ReadMember(j, "cached", v.cached);
  ReadMember(j, "linked", v.linked);
  ReadMember(j, "running", v.running);
  ReadMember(j, "readers", v.readers);
  ReadMember(j, "recordings", v.recordings);
  ReadMember(j, "hardware_transcodes", v.hardware_transcodes);
  ReadMember(j, "software_transcodes", v.software_transcodes);
  ReadMember(j, "cache_bytes", v.cache_bytes);
}

void to_json(json& j, const SessionStatus& v) {
  // A session without a last access carries the zero time as text, which ReadTime turns back into
  // "no time".
  j = json{{"key", v.key},         {"kind", v.kind},   {"readers", v.readers},
           {"running", v.running}, {"bytes", v.bytes}, {"last_access", TimeText(v.last_access)}};
}
void from_json(const json& j, SessionStatus& v) {
  ReadMember(j, "key", v.key);
  ReadMember(j, "kind", v.kind);
  ReadMember(j, "readers", v.readers);
  ReadMember(j, "running", v.running);
  ReadMember(j, "bytes", v.bytes);
  v.last_access = ReadTime(j, "last_access");
}

void to_json(json& j, const RecordStatus& v) {
  j = json{{"id", v.id},
           {"state", v.state},
           {"bytes", v.bytes},
           {"started", TimeText(v.started)},
           {"path", v.path}};
  // Present only when there is an error text.
  if (!v.error.empty()) j["error"] = v.error;
}
void from_json(const json& j, RecordStatus& v) {
  ReadMember(j, "id", v.id);
  ReadMember(j, "state", v.state);
  ReadMember(j, "error", v.error);
  ReadMember(j, "bytes", v.bytes);
  v.started = ReadTime(j, "started");
  ReadMember(j, "path", v.path);
}

void to_json(json& j, const Status& v) {
  j = json{{"sessions", v.sessions}, {"recordings", v.recordings}};
}
void from_json(const json& j, Status& v) {
  ReadMember(j, "sessions", v.sessions);
  ReadMember(j, "recordings", v.recordings);
}

void to_json(json& j, const TunerScan& v) {
  j = json{{"tuner", v.tuner},
           {"scanning", v.scanning},
           {"possible", v.possible},
           {"progress", v.progress},
           {"found", v.found}};
  if (!v.source.empty()) j["source"] = v.source;
}
void from_json(const json& j, TunerScan& v) {
  ReadMember(j, "tuner", v.tuner);
  ReadMember(j, "scanning", v.scanning);
  ReadMember(j, "possible", v.possible);
  ReadMember(j, "progress", v.progress);
  ReadMember(j, "found", v.found);
  ReadMember(j, "source", v.source);
}

void to_json(json& j, const ScanReport& v) { j = json{{"tuners", v.tuners}}; }
void from_json(const json& j, ScanReport& v) { ReadMember(j, "tuners", v.tuners); }

// Malformed JSON, a member of the wrong type and the exceptions thrown by the from_json functions
// all end as an error that begins with "decode" and `what`, so callers need no try block for bad
// input.
template <typename T>
base::Result<T> Decode(std::string_view text, std::string_view what) {
  try {
    json j = json::parse(text);
    // Valid JSON such as [] or null stops here, before a from_json function looks for members in
    // it.
    if (!j.is_object()) return base::Errorf("decode {}: not a JSON object", what);
    return j.get<T>();
  } catch (const std::exception& e) {
    return base::Errorf("decode {}: {}", what, e.what());
  }
}

// The counterpart of Decode, with the same compact writer that CanonicalOpen uses.
template <typename T>
std::string EncodeJSON(const T& v) {
  return base::JsonCompact(json(v));
}

// The bodies of both templates are only in this source file, so a type that other sources pass to
// them needs a line below, or the program won't link. Types such as Track need none while they are
// only read and written as part of a listed one.
#define KAVRIN_SESSION_RECORD(T)                                          \
  template base::Result<T> Decode<T>(std::string_view, std::string_view); \
  template std::string EncodeJSON<T>(const T&);
KAVRIN_SESSION_RECORD(Open)
KAVRIN_SESSION_RECORD(Grant)
KAVRIN_SESSION_RECORD(Prepare)
KAVRIN_SESSION_RECORD(Placement)
KAVRIN_SESSION_RECORD(Move)
KAVRIN_SESSION_RECORD(Endpoint)
KAVRIN_SESSION_RECORD(Report)
KAVRIN_SESSION_RECORD(Status)
KAVRIN_SESSION_RECORD(ScanReport)
#undef KAVRIN_SESSION_RECORD

}  // namespace salverin::media::session
