// Schedule windows on the clock of the configured time zone.
#include <date/tz.h>

#include "kavrin/settings/settings.h"

namespace kavrin::settings {

namespace {

// The zone for a schedule's time-zone text, or null when it cannot be loaded.
const date::time_zone* LoadZone(const std::string& name) {
  // locate_zone throws for a name it does not know, so a mistyped zone ends up as null instead of
  // an exception in the caller.
  try {
    if (name.empty() || name == "UTC") return date::locate_zone("UTC");
    if (name == "Local") return date::current_zone();
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

// A job name outside this list gets a default-constructed window, not an error. Inside this class
// the plain name Window means this method, so the type has to be written settings::Window.
Window Schedule::Window(std::string_view job) const {
  if (job == "scan") return Scan;
  if (job == "previews") return Previews;
  if (job == "intros") return Intros;
  if (job == "subtitles") return Subtitles;
  if (job == "thumbnails") return Thumbnails;
  if (job == "chapters") return Chapters;
  if (job == "credits") return Credits;
  return settings::Window{};
}

// Falls back to UTC when the configured zone cannot be loaded. The result is still null if UTC
// cannot be loaded either, and Window::Open accepts that.
const date::time_zone* Schedule::Location() const {
  if (const date::time_zone* z = LoadZone(Timezone)) return z;
  return LoadZone("UTC");
}

base::Status Schedule::validate() const {
  // Problems are collected so that one call reports them all; a single one is returned as it is,
  // several are joined.
  std::vector<base::Error> errs;
  if (LoadZone(Timezone) == nullptr) {
    errs.push_back(base::Errorf("unknown time zone {}", base::Quote(Timezone)));
  }
  const std::pair<std::string_view, const settings::Window*> windows[] = {
      {"scan", &Scan},           {"previews", &Previews},     {"intros", &Intros},
      {"subtitles", &Subtitles}, {"thumbnails", &Thumbnails}, {"chapters", &Chapters},
      {"credits", &Credits}};
  for (const auto& [name, w] : windows) {
    if (auto st = w->validate(name, false); !st) errs.push_back(st.error());
  }
  if (errs.empty()) return base::Ok();
  if (errs.size() == 1) return std::unexpected(errs[0]);
  return std::unexpected(base::Join(std::move(errs)));
}

bool Window::Open(base::Time t, const date::time_zone* zone) const {
  if (Mode == "off") return false;
  if (Mode != "window") return true;
  auto start = clock(Start);
  auto end = clock(End);
  // A window without two readable times, or with equal ones, does not restrict anything and counts
  // as open.
  if (!start || !end) return true;
  if (*start == *end) return true;
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  // Without a zone the instant is read as UTC.
  date::local_seconds local =
      zone != nullptr ? zone->to_local(secs) : date::local_seconds(secs.time_since_epoch());
  auto day = std::chrono::floor<date::days>(local);
  int m = static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(local - day).count());
  if (*start < *end) return *start <= m && m < *end;
  // The window runs past midnight. With 22:00 to 06:00, start is 1320 and end 360: 23:00 (1380)
  // and 05:59 (359) are inside, 06:00 (360) is not.
  return m >= *start || m < *end;
}

std::string Window::Describe() const {
  if (Mode == "off") return "turned off";
  if (Mode == "window") return "scheduled for " + Start + "\u2013" + End;
  return "always on";
}

}  // namespace kavrin::settings
