// Canonical form and the checks of a settings document.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include "base/error.h"
#include "base/text.h"
#include "kavrin/data/settings/settings.h"

namespace kavrin::settings {

namespace {

// An empty string isn't a number, so a caller that gets true can pass a short text to std::stoi
// without it throwing. The unsigned char parameter matters: std::isdigit is undefined for negative
// values, which bytes from 0x80 up would be as a signed char.
bool IsDigits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](unsigned char c) { return std::isdigit(c); });
}

// The scheme and host of an absolute URL, or nullopt when the text is not one.
struct Authority {
  std::string scheme;
  std::string host;  // with the port when one was given
};

// Bytes from 0x80 up pass, so a host name in UTF-8 is accepted. Brackets pass too, which an IPv6
// literal needs.
bool ValidHostChar(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return false;
  return std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) == std::string_view::npos;
}

// Splits the text by hand and keeps only what callers compare or store: the path, query, fragment
// and user info are dropped. A result with an empty host is possible, so callers must test host as
// well as the optional.
std::optional<Authority> ParseAbsolute(std::string_view text) {
  if (std::ranges::any_of(text, [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return std::nullopt;
  }
  size_t colon = text.find(':');
  // A colon at position 0 means an empty scheme, and ruling it out here is what makes scheme[0]
  // below valid.
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  std::string_view scheme = text.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  for (unsigned char c : scheme) {
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  // Lower case lets callers compare with "http" and "https" directly. The host keeps its case.
  Authority a{base::text::ToLowerASCII(scheme), ""};
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return a;  // no authority: host stays empty
  rest.remove_prefix(2);
  // With no delimiter, find_first_of gives npos and substr takes the whole rest.
  std::string_view auth = rest.substr(0, rest.find_first_of("/?#"));
  // Cutting at the last '@' removes user info even when it holds an '@' itself: "u:p@host:80"
  // leaves "host:80". It must come before the port search, which would otherwise see the colon in
  // "u:p".
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  std::string_view port;
  // The colons inside a bracketed IPv6 literal don't start a port, so only what follows the
  // bracket is looked at: nothing, or a colon and the port.
  if (auth.starts_with('[')) {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (size_t c = auth.rfind(':'); c != std::string_view::npos) {
    port = auth.substr(c + 1);
    // A second colon outside brackets is ambiguous, as in a bare IPv6 address, so it is refused
    // rather than having its last group read as a port.
    if (auth.substr(0, c).find(':') != std::string_view::npos) return std::nullopt;
  }
  // An empty port passes: "host:" is accepted and its colon stays in the host text.
  if (!port.empty() && !IsDigits(port)) return std::nullopt;
  if (!std::ranges::all_of(auth, ValidHostChar)) return std::nullopt;
  a.host = std::string(auth);
  return a;
}

// ---- addresses ----

struct Addr {
  bool v4 = true;
  // In network byte order. An IPv4 address fills the first four bytes and the rest stay zero.
  std::array<uint8_t, 16> bytes{};
};

// An IPv4 or IPv6 address; an IPv4-mapped IPv6 address unmapped when `unmap`; a zone dropped
// when `allow_zone`.
std::optional<Addr> ParseAddr(std::string_view text, bool allow_zone, bool unmap) {
  // inet_pton needs a NUL-terminated string, which a string_view doesn't promise.
  std::string s(text);
  if (s.find(':') != std::string::npos) {
    if (size_t pct = s.find('%'); pct != std::string::npos) {
      // A '%' with nothing after it is refused even where zones are allowed.
      if (!allow_zone || pct + 1 == s.size()) return std::nullopt;
      s.resize(pct);
    }
    Addr a;
    a.v4 = false;
    if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // Mapped addresses have ten zero bytes, then ff ff, then the IPv4 address. Unmapping lets an
    // IPv4 client seen through an IPv6 socket match an IPv4 network.
    if (unmap && std::equal(kMapped, kMapped + 12, a.bytes.begin())) {
      Addr v4;
      std::copy(a.bytes.begin() + 12, a.bytes.end(), v4.bytes.begin());
      return v4;
    }
    return a;
  }
  Addr a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  return a;
}

// Clears each bit after the first p->bits, counting from the top bit of byte 0. With bits = 20 the
// loop starts at byte 2 with mask 0x08, so a third byte of 31 becomes 16. A full-length prefix is
// left alone.
void Mask(Prefix* p) {
  int total = p->v4 ? 32 : 128;
  for (int i = p->bits; i < total; ++i) p->addr[i / 8] &= static_cast<uint8_t>(~(0x80 >> (i % 8)));
}

// Accepts a bare address, an address with a dotted IPv4 mask, or an address with a bit count. The
// last two are masked, so different spellings of one network give the same Prefix.
std::optional<Prefix> ParsePiece(std::string_view piece) {
  size_t slash = piece.find('/');
  if (slash == std::string_view::npos) {
    auto a = ParseAddr(piece, /*allow_zone=*/true, /*unmap=*/true);
    if (!a) return std::nullopt;
    // A bare address is a network of one, so all its bits count.
    return Prefix{a->v4, a->bytes, a->v4 ? 32 : 128};
  }
  std::string_view addr = piece.substr(0, slash);
  std::string_view rest = piece.substr(slash + 1);
  if (rest.find('.') != std::string_view::npos) {
    auto a = ParseAddr(addr, false, false);
    auto m = ParseAddr(rest, false, false);
    // When either side isn't IPv4, control falls through to the bit count case, where the dot in
    // rest fails IsDigits and the piece is refused.
    if (a && m && a->v4 && m->v4) {
      uint32_t mask = (uint32_t{m->bytes[0]} << 24) | (uint32_t{m->bytes[1]} << 16) |
                      (uint32_t{m->bytes[2]} << 8) | m->bytes[3];
      int ones = std::popcount(mask);
      uint32_t want = ones == 0 ? 0 : ~uint32_t{0} << (32 - ones);
      if (mask != want) return std::nullopt;  // non-contiguous mask
      Prefix p{true, a->bytes, ones};
      Mask(&p);
      return p;
    }
  }
  auto a = ParseAddr(addr, /*allow_zone=*/false, /*unmap=*/false);
  // Leading zeros are refused, so "/024" fails while "/0" passes. The limit of three digits keeps
  // std::stoi in range.
  if (!a || !IsDigits(rest) || (rest.size() > 1 && rest[0] == '0') || rest.size() > 3) {
    return std::nullopt;
  }
  int bits = std::stoi(std::string(rest));
  if (bits > (a->v4 ? 32 : 128)) return std::nullopt;
  Prefix p{a->v4, a->bytes, bits};
  Mask(&p);
  return p;
}

// Uses the comma that ParseNetworks splits on, so the stored text can be parsed again on the next
// load.
std::string JoinPrefixes(const std::vector<Prefix>& ps) {
  std::string out;
  for (const Prefix& p : ps) {
    if (!out.empty()) out += ",";
    out += p.String();
  }
  return out;
}

// Nullopt means the check passed, so the result of a check can be handed over without testing it
// first.
void Add(std::vector<base::Error>& errs, std::optional<base::Error> e) {
  if (e) errs.push_back(std::move(*e));
}

void Add(std::vector<base::Error>& errs, const base::Status& st) {
  if (!st) errs.push_back(st.error());
}

// No errors give success and a single error is passed on as it is; base::Join is used only for two
// or more.
base::Status Joined(std::vector<base::Error> errs) {
  if (errs.empty()) return base::Ok();
  if (errs.size() == 1) return std::unexpected(errs[0]);
  return std::unexpected(base::Join(std::move(errs)));
}

bool OneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::ranges::find(set, v) != set.end();
}

// Stops at the first bad rendition, so the list adds at most one entry to the caller's errors,
// though that entry can cover both height and bitrate.
std::optional<base::Error> CheckRenditions(const std::vector<hls::Rendition>& rs) {
  if (rs.empty()) return base::Error("at least one rendition is required");
  std::set<int64_t> seen;
  for (const hls::Rendition& r : rs) {
    std::vector<base::Error> errs;
    Add(errs, Within("rendition height", r.height, 144, 2160));
    Add(errs, Within(fmt::format("{}p bitrate", r.height), r.bitrate_kbps, 200, 60000));
    if (!errs.empty()) return Joined(std::move(errs)).error();
    // Height alone identifies a rendition: two entries at 1080 clash even if their bitrates
    // differ.
    if (!seen.insert(r.height).second) {
      return base::Errorf("rendition {}p is listed twice", r.height);
    }
  }
  return std::nullopt;
}

// Accepts the code with or without the middle space and leaves the form as given. Only capitals
// match, so the caller must convert to upper case first.
bool CanadianPostalCode(std::string_view s) {
  auto letter = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (s.size() == 7) {
    if (s[3] != ' ') return false;
    return letter(s[0]) && digit(s[1]) && letter(s[2]) && digit(s[4]) && letter(s[5]) &&
           digit(s[6]);
  }
  return s.size() == 6 && letter(s[0]) && digit(s[1]) && letter(s[2]) && digit(s[3]) &&
         letter(s[4]) && digit(s[5]);
}

}  // namespace

// Both limits are allowed values. Nullopt means the value is in range.
std::optional<base::Error> Within(std::string_view name, int64_t v, int64_t lo, int64_t hi) {
  if (v >= lo && v <= hi) return std::nullopt;
  return base::Errorf("{} must be between {} and {}", name, lo, hi);
}

// Returns minutes since midnight, 0 to 1439. The hour may have one digit but the minute needs two:
// "7:05" gives 7 * 60 + 5 = 425, while "7:5" and "24:00" fail.
base::Result<int> Clock(std::string_view text) {
  auto fail = [&] { return base::Errorf("time {} must be HH:MM", base::Quote(text)); };
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return fail();
  std::string_view h = text.substr(0, colon), m = text.substr(colon + 1);
  if (h.empty() || h.size() > 2 || !IsDigits(h) || m.size() != 2 || !IsDigits(m)) return fail();
  int hour = std::stoi(std::string(h)), minute = std::stoi(std::string(m));
  if (hour > 23 || minute > 59) return fail();
  return hour * 60 + minute;
}

std::string Prefix::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v4 ? AF_INET : AF_INET6, addr.data(), buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(bits);
}

// Compares only the first bits of the address. Text that doesn't parse and an address of the other
// family give false; a prefix of 0 bits matches every address of its own family.
bool Prefix::Contains(std::string_view address) const {
  auto a = ParseAddr(address, /*allow_zone=*/true, /*unmap=*/true);
  if (!a || a->v4 != v4) return false;
  for (int i = 0; i < bits; ++i) {
    uint8_t bit = static_cast<uint8_t>(0x80 >> (i % 8));
    if ((a->bytes[i / 8] & bit) != (addr[i / 8] & bit)) return false;
  }
  return true;
}

// One bad piece fails the whole text. Blank pieces are skipped, so empty text gives an empty list
// and a trailing comma does no harm. Duplicates are kept.
base::Result<std::vector<Prefix>> ParseNetworks(std::string_view text) {
  std::vector<Prefix> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string piece = std::string(base::text::TrimSpace(text.substr(pos, comma - pos)));
    // After the last piece comma equals the text size, so this moves pos past the end and stops
    // the loop.
    pos = comma + 1;
    if (piece.empty()) continue;
    auto p = ParsePiece(piece);
    if (!p) {
      return base::Errorf(
          "trusted networks: {} isn't a network; use an address like 192.168.1.0/24",
          base::Quote(piece));
    }
    out.push_back(*p);
  }
  return out;
}

base::Result<std::string> NormalizeTunerURL(std::string_view text) {
  std::string s = std::string(base::text::TrimSpace(text));
  if (s.empty()) return std::string();
  // The prefix must be added before parsing, or "tuner:5004" would be read as a URL with the
  // scheme "tuner".
  if (s.find("://") == std::string::npos) s = "http://" + s;
  auto a = ParseAbsolute(s);
  if (!a || a->host.empty() || (a->scheme != "http" && a->scheme != "https")) {
    return base::Errorf("tuner address {} is not a host or http URL", base::Quote(text));
  }
  return a->scheme + "://" + a->host;
}

// Start and end are read only in "window" mode, and both are checked so that one error can report
// both. They aren't compared with each other, so an end earlier than the start passes.
base::Status Window::Validate(std::string_view name, bool allow_empty) const {
  if (mode.empty()) {
    if (allow_empty) return base::Ok();
    return base::Errorf("{} schedule needs a mode", name);
  }
  if (mode == "off" || mode == "always") return base::Ok();
  if (mode == "window") {
    std::vector<base::Error> errs;
    if (auto c = Clock(start); !c) errs.push_back(c.error());
    if (auto c = Clock(end); !c) errs.push_back(c.error());
    if (errs.empty()) return base::Ok();
    base::Error inner = errs.size() == 1 ? errs[0] : base::Join(std::move(errs));
    return std::unexpected(
        base::Error(fmt::format("{} schedule: {}", name, inner.Message()), inner));
  }
  return base::Errorf("{} schedule mode {} is not one of always, window or off", name,
                      base::Quote(mode));
}

base::Status Window::Validate(std::string_view name) const { return Validate(name, true); }

// Rewrites the fields in place while it collects errors, so the object is changed even when the
// result is a failure.
base::Status LiveTV::Normalize() {
  std::vector<base::Error> errs;
  std::vector<std::string> kept;
  for (const std::string& t : tuners) {
    auto n = NormalizeTunerURL(t);
    if (!n) {
      errs.push_back(n.error());
      continue;
    }
    // Duplicates are found after normalizing, so two spellings of one tuner collapse into the
    // first. Hosts that differ only in case stay separate.
    if (!n->empty() && std::ranges::find(kept, *n) == kept.end()) kept.push_back(*n);
  }
  tuners = std::move(kept);

  // Upper case has to come before the comparisons below, which are exact.
  guide.country = base::text::ToUpperASCII(std::string(base::text::TrimSpace(guide.country)));
  guide.postal_code =
      base::text::ToUpperASCII(std::string(base::text::TrimSpace(guide.postal_code)));
  if (guide.country == "CAN") {
    // The postal code is optional; its format is checked only when one is given.
    if (!guide.postal_code.empty() && !CanadianPostalCode(guide.postal_code)) {
      errs.emplace_back("a Canadian postal code looks like K1A 0B1");
    }
  } else if (guide.country == "USA") {
    if (!guide.postal_code.empty() &&
        (guide.postal_code.size() != 5 || !IsDigits(guide.postal_code))) {
      errs.emplace_back("a US ZIP code has five digits");
    }
  } else {
    errs.emplace_back("guide data is available for the USA and Canada");
  }
  if (!OneOf(guide.lineup_type, {"ota", "cable", "satellite"})) {
    errs.push_back(base::Errorf("unknown lineup type {}", base::Quote(guide.lineup_type)));
  }
  Add(errs, Within("guide days", guide.days, 1, 14));
  Add(errs, Within("guide refresh hours", guide.refresh_hours, 1, 48));
  dvr.library_id = std::string(base::text::TrimSpace(dvr.library_id));
  Add(errs, Within("minutes to start early", dvr.start_early_minutes, 0, 30));
  Add(errs, Within("minutes to end late", dvr.end_late_minutes, 0, 180));
  return Joined(std::move(errs));
}

// Runs in two stages: fields are put in canonical form, then the results are checked and all
// errors returned together. A second run over an accepted document must change nothing, since the
// saved form is expected to load and save identically.
base::Status Settings::Normalize() {
  // Canonical form.
  server.name = std::string(base::text::TrimSpace(server.name));
  // Trimming comes first so that trailing spaces can't hide the slashes removed next.
  server.public_url = std::string(base::text::TrimSpace(server.public_url));
  while (server.public_url.ends_with('/')) server.public_url.pop_back();
  // Held back until the checks, so that this error keeps its place in the order. On failure the
  // network text stays as it was entered.
  std::optional<base::Error> networks_err;
  if (auto nets = ParseNetworks(server.trusted_networks); nets) {
    server.trusted_networks = JoinPrefixes(*nets);
  } else {
    networks_err = nets.error();
  }
  if (server.language.empty()) server.language = "en";
  metadata.tmdb_key = std::string(base::text::TrimSpace(metadata.tmdb_key));
  metadata.open_subtitles.username =
      std::string(base::text::TrimSpace(metadata.open_subtitles.username));
  metadata.open_subtitles.api_key =
      std::string(base::text::TrimSpace(metadata.open_subtitles.api_key));
  if (metadata.agent.empty()) metadata.agent = "kavrin";
  std::vector<std::string> langs;
  // Keeps the first of each language and the given order; blank entries vanish.
  for (const std::string& l : subtitles.languages) {
    std::string n = base::text::ToLowerASCII(std::string(base::text::TrimSpace(l)));
    if (!n.empty() && std::ranges::find(langs, n) == langs.end()) langs.push_back(std::move(n));
  }
  subtitles.languages = std::move(langs);
  transcoder.work_dir = std::string(base::text::TrimSpace(transcoder.work_dir));
  std::map<std::string, std::string> devices;
  for (const auto& [k, v] : transcoder.devices) {
    std::string tk = std::string(base::text::TrimSpace(k)),
                tv = std::string(base::text::TrimSpace(v));
    // An entry with a blank name or device is dropped without an error. If two names become equal
    // once trimmed, the later one in iteration order wins.
    if (!tk.empty() && !tv.empty()) devices[tk] = tv;
  }
  transcoder.devices = std::move(devices);
  // Tallest first. Equal heights keep their order here and are refused later by CheckRenditions.
  std::ranges::stable_sort(
      transcoding.renditions,
      [](const hls::Rendition& a, const hls::Rendition& b) { return a.height > b.height; });

  // Checks, in their fixed order.
  std::vector<base::Error> errs;
  size_t name_len = base::text::RuneCount(server.name);
  if (name_len == 0 || name_len > 64)
    errs.emplace_back("the server name must be 1 to 64 characters");
  if (server.name.find('\0') != std::string::npos) {
    errs.emplace_back("the server name can't contain a NUL character");
  }
  if (!server.public_url.empty()) {
    auto a = ParseAbsolute(server.public_url);
    if (!a || a->host.empty() || (a->scheme != "http" && a->scheme != "https")) {
      errs.emplace_back("the address for workers must be an http or https URL");
    }
  }
  if (std::ranges::find(kLanguages, server.language) == kLanguages.end()) {
    errs.emplace_back("that language isn't available yet");
  }
  Add(errs, networks_err);
  if (!OneOf(metadata.agent, {"kavrin", "kavrin-own", "local"})) {
    errs.emplace_back("that metadata agent doesn't exist");
  }
  Add(errs, Within("index interval", library.index_interval_minutes, 5, 10080));
  Add(errs, Within("probe concurrency", library.probe_concurrency, 1, 8));
  Add(errs, Within("trash days", library.trash_days, 0, 365));
  Add(errs, Within("subtitle concurrency", subtitles.concurrency, 1, 4));
  // The list was cleaned above, so one holding only blanks counts as empty here.
  if (subtitles.pre_extract && subtitles.languages.empty()) {
    errs.emplace_back("pick at least one subtitle language to pre-extract");
  }
  Add(errs, CheckRenditions(transcoding.renditions));
  Add(errs, Within("max encode height", transcoding.max_encode_height, 360, 2160));
  Add(errs, Within("surround bitrate", transcoding.surround_bitrate_kbps, 96, 1536));
  Add(errs, Within("surround lite bitrate", transcoding.surround_lite_bitrate_kbps, 96, 1536));
  Add(errs, Within("stereo bitrate", transcoding.stereo_bitrate_kbps, 32, 512));
  Add(errs, Within("stereo lite bitrate", transcoding.stereo_lite_bitrate_kbps, 32, 512));
  Add(errs, Within("maximum GPU transcodes", transcoder.max_gpu_transcodes, 0, 32));
  Add(errs, Within("maximum CPU transcodes", transcoder.max_cpu_transcodes, 0, 32));
  if (!OneOf(transcoder.video_codec, {"h264", "hevc"})) {
    errs.emplace_back("video codec must be h264 or hevc");
  }
  if (!OneOf(transcoder.surround_codec, {"eac3", "aac"})) {
    errs.emplace_back("surround codec must be eac3 or aac");
  }
  if (!OneOf(transcoder.tone_map_algorithm,
             {"auto", "bt2390", "hable", "mobius", "reinhard", "clip", "linear", "gamma"})) {
    errs.emplace_back("unknown tone mapping algorithm");
  }
  Add(errs, Within("target VMAF", transcoder.target_vmaf, 80, 98));
  Add(errs, Within("transcode buffer", transcoder.throttle_seconds, 10, 600));
  if (!transcoder.work_dir.empty() && !transcoder.work_dir.starts_with('/')) {
    errs.emplace_back("transcode directory must be an absolute path");
  }
  for (const auto& [worker, device] : transcoder.devices) {
    if (device != "software" && !device.starts_with('/')) {
      errs.push_back(
          base::Errorf("the device for {} must be software or a render node path", worker));
      // One bad device is enough; the others aren't reported.
      break;
    }
  }
  if (!transcoder.default_device.empty() && transcoder.default_device != "software") {
    errs.emplace_back("the default device must be empty or software");
  }
  Add(errs, Within("preview clip length", previews.clip_seconds, 2, 8));
  Add(errs, Within("preview height", previews.height, 360, 1080));
  Add(errs, Within("auto skip delay", intros.auto_skip_delay_s, 0, 30));
  Add(errs, Within("skip button timeout", intros.button_timeout_s, 0, 120));
  Add(errs, Within("intro scan window", intros.max_scan_minutes, 3, 30));
  Add(errs, Within("minimum intro length", intros.min_intro_seconds, 5, 120));
  Add(errs, Within("maximum intro length", intros.max_intro_seconds, 30, 600));
  // The two ranges overlap from 30 to 120, so each value can be valid alone while the pair isn't.
  // Equal values are refused.
  if (intros.min_intro_seconds >= intros.max_intro_seconds) {
    errs.emplace_back("minimum intro length must be shorter than the maximum");
  }
  Add(errs, Within("up next countdown", up_next.countdown_s, 0, 60));
  // The shifts need a 64-bit operand, as 1 << 50 doesn't fit in an int.
  if (playback.cache_budget_bytes < (int64_t{1} << 30) ||
      playback.cache_budget_bytes > (int64_t{1} << 50)) {
    errs.emplace_back("cache budget must be between 1 GiB and 1 PiB");
  }
  Add(errs, Within("cache miss deadline", playback.cache_miss_deadline_ms, 250, 30000));
  Add(errs, Within("row limit", recommendations.row_limit, 5, 60));
  Add(errs, Within("similar rows", recommendations.similar_rows, 0, 5));
  Add(errs, Within("genre rows", recommendations.genre_rows, 0, 6));
  if (!(recommendations.top_rated_minimum >= 0 && recommendations.top_rated_minimum <= 10)) {
    errs.emplace_back("top rated minimum must be between 0 and 10");
  }
  Add(errs, Within("affinity half-life", recommendations.affinity_half_life_days, 1, 365));
  Add(errs, Within("thumb weight", recommendations.thumb_weight, 0, 10));
  Add(errs, Within("recommendation refresh", recommendations.refresh_days, 0, 90));
  Add(errs, Within("reserved 4K transcodes", background.reserve_transcodes, 0, 8));
  // Comparisons with NaN are false, so negating the accepted range reports a NaN too; testing for
  // below or above the limits would let it through.
  if (!(background.max_pressure >= 0.3 && background.max_pressure <= 1)) {
    errs.emplace_back("background pressure limit must be between 0.3 and 1");
  }
  // This overload allows an empty mode, so a document with no schedule passes.
  Add(errs, schedule.Validate());
  // This call also rewrites the live TV fields, so it is part of the canonical form and not only a
  // check. However many errors it finds, they arrive as one entry.
  Add(errs, live_tv.Normalize());
  return Joined(std::move(errs));
}

}  // namespace kavrin::settings
