// Schedule windows on the clock of the configured time zone.
#include <date/tz.h>

#include "kavrin/data/settings/settings.h"

namespace kavrin::settings {

namespace {

// The zone for a schedule's time-zone text, or null when it cannot be loaded.
const date::time_zone* LoadZone(const std::string& name) {
  // The date library throws for a zone it cannot find. Turning that into null lets Location() fall
  // back to UTC while Validate() reports the name.
  try {
    if (name.empty() || name == "UTC") return date::locate_zone("UTC");
    if (name == "Local") return date::current_zone();
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

Window Schedule::Window(std::string_view job) const {
  if (job == "scan") return scan;
  if (job == "previews") return previews;
  if (job == "intros") return intros;
  if (job == "subtitles") return subtitles;
  if (job == "thumbnails") return thumbnails;
  if (job == "chapters") return chapters;
  if (job == "credits") return credits;
  // An unknown job gets a window with an empty mode, which Open() treats as open. The type needs
  // its namespace here because the method of the same name hides it.
  return settings::Window{};
}

const date::time_zone* Schedule::Location() const {
  if (const date::time_zone* z = LoadZone(timezone)) return z;
  return LoadZone("UTC");
}

base::Status Schedule::Validate() const {
  std::vector<base::Error> errs;
  if (LoadZone(timezone) == nullptr) {
    errs.push_back(base::Errorf("unknown time zone {}", base::Quote(timezone)));
  }
  // The order of this table is the order of the reported problems.
  const std::pair<std::string_view, const settings::Window*> windows[] = {
      {"scan", &scan},           {"previews", &previews},     {"intros", &intros},
      {"subtitles", &subtitles}, {"thumbnails", &thumbnails}, {"chapters", &chapters},
      {"credits", &credits}};
  for (const auto& [name, w] : windows) {
    if (auto st = w->Validate(name, false); !st) errs.push_back(st.error());
  }
  if (errs.empty()) return base::Ok();
  if (errs.size() == 1) return std::unexpected(errs[0]);
  return std::unexpected(base::Join(std::move(errs)));
}

bool Window::Open(base::Time t, const date::time_zone* zone) const {
  if (mode == "off") return false;
  if (mode != "window") return true;
  auto from = Clock(start);
  auto until = Clock(end);
  // Unreadable times leave the job allowed to run instead of blocking it.
  if (!from || !until) return true;
  if (*from == *until) return true;
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  // Without a zone the time is read as UTC.
  date::local_seconds local =
      zone != nullptr ? zone->to_local(secs) : date::local_seconds(secs.time_since_epoch());
  auto day = std::chrono::floor<date::days>(local);
  // Whole minutes since local midnight, with seconds dropped.
  int m = static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(local - day).count());
  if (*from < *until) return *from <= m && m < *until;
  // The window crosses midnight. For 22:00 to 06:00 the limits are 1320 and 360: 23:30 is 1410 and
  // open, 12:00 is 720 and closed.
  return m >= *from || m < *until;
}

std::string Window::Describe() const {
  if (mode == "off") return "turned off";
  if (mode == "window") return "scheduled for " + start + "\u2013" + end;
  return "always on";
}

}  // namespace kavrin::settings
