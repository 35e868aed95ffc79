/*
 * Builds the path of a recording's file from text alone, without looking whether it exists.
 * RecordingPath settles the show folder first, since the file name repeats that folder's last
 * part, then picks the numbered or the dated form. Titles pass through CleanName on their way in,
 * while a folder taken from an existing episode is used as it stands.
 */
#include "kavrin/services/recording/layout.h"

#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "base/path.h"
#include "base/text.h"
#include "kavrin/services/match/names.h"

namespace kavrin::recording {
namespace {

// Counted in characters, not bytes: 120 three-byte characters make a name of 360 bytes.
constexpr size_t kMaxName = 120;

// A piece of text: each character with the bytes it came from, so that bytes that are not UTF-8
// stay as they were.
struct Piece {
  char32_t value;
  std::string_view bytes;
};

std::vector<Piece> Pieces(std::string_view s) {
  std::vector<Piece> out;
  while (!s.empty()) {
    base::text::Rune r = base::text::DecodeRune(s);
    out.push_back({r.value, s.substr(0, r.width)});
    s.remove_prefix(r.width);
  }
  return out;
}

}  // namespace

std::string CleanName(std::string_view title) {
  // Characters that file systems refuse become spaces, control characters go, and every run of
  // white space is one space.
  std::vector<Piece> out;
  bool in_space = false;
  for (Piece p : Pieces(title)) {
    if (p.value < 0x20) continue;
    // The replaced character still goes through the white space test below, so "A: B" gives "A B"
    // and not two spaces in a row.
    if (std::u32string_view(U"\"*/:<>?\\|").find(p.value) != std::u32string_view::npos) {
      p = {' ', " "};
    }
    if (base::text::IsSpace(p.value)) {
      if (!in_space) out.push_back({' ', " "});
      in_space = true;
      continue;
    }
    in_space = false;
    out.push_back(p);
  }
  auto trim = [&](bool dots) {
    auto drop = [&](const Piece& p) { return p.value == ' ' || (dots && p.value == '.'); };
    size_t a = 0;
    while (a < out.size() && drop(out[a])) a++;
    size_t b = out.size();
    while (b > a && drop(out[b - 1])) b--;
    out = std::vector<Piece>(out.begin() + static_cast<std::ptrdiff_t>(a),
                             out.begin() + static_cast<std::ptrdiff_t>(b));
  };
  trim(true);
  if (out.size() > kMaxName) {
    out.resize(kMaxName);
    trim(false);
  }
  if (out.empty()) return "Recording";
  std::string name;
  for (const Piece& p : out) name += p.bytes;
  return name;
}

std::string MatchKey(std::string_view title) {
  std::string lower = base::text::ToLower(title);
  std::string out;
  // "The Office (US)" gives "theofficeus".
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

std::string RecordingPath(std::string_view library_path, std::string_view episode,
                          const date::time_zone* zone, const store::Recording& r) {
  std::string show;
  if (!episode.empty()) {
    // "/tv/Show/Season 01/a.ts" first gives "/tv/Show/Season 01"; when SeasonFolder accepts that
    // last part, a second step up gives "/tv/Show". An episode lying directly in the show folder
    // needs one step.
    show = base::path::Dir(episode);
    if (match::SeasonFolder(base::path::Base(show))) show = base::path::Dir(show);
  } else {
    std::string name = CleanName(r.title);
    if (r.year && *r.year > 0) name = fmt::format("{} ({})", name, *r.year);
    show = base::path::Join({std::string(library_path), name});
  }
  std::string show_name = base::path::Base(show);
  std::string programme =
      CleanName(r.episode_title && !r.episode_title->empty() ? *r.episode_title : r.title);
  // Both numbers must be above zero: season 0 or a missing number takes the dated name below.
  if (r.season && r.episode && *r.season > 0 && *r.episode > 0) {
    return base::path::Join(
        {show, fmt::format("Season {:02d}", *r.season),
         fmt::format("{} - S{:02d}E{:02d} - {}.ts", show_name, *r.season, *r.episode, programme)});
  }
  if (zone == nullptr) zone = date::locate_zone("UTC");
  auto local =
      date::make_zoned(zone, std::chrono::floor<std::chrono::seconds>(r.start)).get_local_time();
  // The day is cut from local time, so 23:30 UTC on 9 March counts as 10 March in a zone one hour
  // ahead.
  auto day = date::floor<date::days>(local);
  date::year_month_day ymd{day};
  date::hh_mm_ss hms{local - day};
  // Spaces part the time, since a colon is one of the characters CleanName takes out: "2024-03-09
  // 20 00 00".
  std::string when =
      fmt::format("{:04d}-{:02d}-{:02d} {:02d} {:02d} {:02d}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  return base::path::Join({show, fmt::format("Season {}", static_cast<int>(ymd.year())),
                           fmt::format("{} - {} - {}.ts", show_name, when, programme)});
}

}  // namespace kavrin::recording
