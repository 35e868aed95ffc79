// The metadata files beside the media as the matcher uses them: the worker file source of the
// sidecar loader, the overlay records built from what the loader found, and the value rules that
// turn the files' texts and numbers into catalogue fields.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavrin/data/media/info.h"
#include "kavrin/data/store/files.h"
#include "kavrin/data/store/local_meta.h"
#include "kavrin/data/store/people.h"
#include "kavrin/services/match/service.h"
#include "kavrin/services/metadata/sidecar_loader.h"

namespace kavrin::tunnel {
class Hub;
}

namespace kavrin::match {

// Lists folders through any connected media worker; without one, the hub's error.
class HubFiles : public metadata::local::Files {
 public:
  explicit HubFiles(std::shared_ptr<tunnel::Hub> hub) : hub_(std::move(hub)) {}
  workers::SidecarsReply Sidecars(const base::Context& ctx, std::string_view folder) override;

 private:
  std::shared_ptr<tunnel::Hub> hub_;
};

// The answer while no worker can be reached, or while the files beside the file cannot be read
// on the share (its folder gone, or not yet among the worker's folders): nothing is decided, and
// the file waits for a later pass with the reason as its note (with the rest of its library when
// whole_library).
Service::Outcome Waiting(store::MatchResult r, const base::Error& err, bool whole_library);

// The first text that is not blank, trimmed; empty when none.
std::string FirstText(std::initializer_list<std::string_view> texts);
// The first number that is 1 or more; 0 when none.
int64_t FirstNumber(std::initializer_list<int64_t> numbers);
std::optional<std::string> TextPtr(std::string_view text);
std::optional<int> NumberPtr(int64_t n);
// A real calendar day written "YYYY-MM-DD"; none for anything else.
std::optional<std::string> DatePtr(std::string_view text);
// The image's name joined to its folder; none without a name.
std::optional<std::string> ArtPath(std::string_view folder, std::string_view name);
// The NFO's runtime when it gives one, else the file's duration rounded to whole minutes; none
// when neither gives a minute.
std::optional<int> RuntimeFrom(int nfo_runtime, const std::optional<media::Info>& probe);
// The series folder indexing recorded for the file, else the folder of its path, or the folder
// above it when that is a season folder (or above the season folder that holds the episode's
// own folder); never above the library's folder (empty: not known).
std::string ShowDir(const store::MediaFile& f, std::string_view library_path = "");
// The cast and crew an NFO file names: its actors with their roles, then its directors.
std::vector<store::TitleCredit> CreditsOf(const metadata::local::NFO& nfo);
// The folder of a slash-separated path; empty for a bare name.
std::string FolderOf(std::string_view path);

// What the files beside a film or a series folder say, for laying over a title.
store::MovieOverlay MovieOverlayOf(const metadata::local::MovieSidecars& sc);
store::ShowOverlay ShowOverlayOf(const metadata::local::ShowSidecars& sc);

}  // namespace kavrin::match
