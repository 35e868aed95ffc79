// The letterbox crop resolver: which rectangle of a video file's frame is picture, so that black
// bars can be cut off stills taken from the file. It answers from the crop stored with the file;
// otherwise it has the crop detected once, on a connected media worker or, for files of
// libraries linked to the farm, by the farm, and stores the result. Every problem ends in no
// crop, which callers treat as the whole frame.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "kavrin/data/store/files.h"
#include "kavrin/data/store/media_records.h"
#include "kavrin/data/wire/records.h"

namespace kavrin::tunnel {
class Hub;
}

namespace kavrin::letterbox {

using Rect = wire::Rect;

// How long no new farm attempt starts for a file after the farm failed, and after it ran the
// check and could not tell.
inline constexpr base::Duration kFarmErrorWait = std::chrono::seconds(300);
inline constexpr base::Duration kUndecidedWait = std::chrono::hours(6);
// The bound on one detection.
inline constexpr base::Duration kDetectTimeout = std::chrono::seconds(180);

// The farm's answer to a crop check.
struct RemoteCrop {
  std::optional<store::Crop> crop;
  // False when the farm ran the check and could not tell.
  bool detected = false;
};

// The farm side of detection.
class Remote {
 public:
  virtual ~Remote() = default;
  virtual base::Result<RemoteCrop> DetectCrop(const base::Context& ctx,
                                              const store::MediaFile& file) = 0;
  // Whether the file belongs to a library linked to the farm and the farm knows it.
  virtual bool LinkedFile(const base::Context& ctx, const store::MediaFile& file) = 0;
};

// The repositories the resolver reads and writes.
struct Repos {
  store::Files files;
  store::MediaRecords media_records;
};

class Resolver {
 public:
  // hub and remote may be absent (no remote: every detection runs on a media worker); now
  // defaults to the system clock. The repositories' database must outlive the resolver. life is
  // the server's run: its end ends every detection, so that a stop never waits for one.
  Resolver(Repos repos, std::shared_ptr<tunnel::Hub> hub, std::shared_ptr<Remote> remote = nullptr,
           base::NowFunc now = nullptr, base::Context life = base::Context::Background());
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The file's crop; none for the whole frame and on every failure. At most one detection per
  // file runs at a time and concurrent callers share its result; a detection that started runs
  // to its end (or the end of the run) even when ctx ends, so the crop is stored for the next
  // caller.
  std::optional<Rect> For(const base::Context& ctx, std::string_view file_id);

 private:
  struct Flight {
    bool done = false;
    std::optional<Rect> rect;
  };

  std::optional<Rect> Run(const base::Context& ctx, const std::string& id);
  base::Result<std::optional<Rect>> Detect(const base::Context& ctx, const std::string& id);
  base::Result<std::optional<Rect>> DetectWithin(const base::Context& ctx, const std::string& id);
  base::Result<std::optional<Rect>> DetectRemote(const base::Context& ctx,
                                                 const store::MediaFile& file);
  void Store(const base::Context& ctx, const std::string& id, const std::optional<Rect>& rect);
  bool Waiting(const std::string& id);
  void RetryAfter(const std::string& id, base::Duration d);

  Repos repos_;
  std::shared_ptr<tunnel::Hub> hub_;
  std::shared_ptr<Remote> remote_;
  base::NowFunc now_;
  base::Context life_;

  std::mutex mu_;
  std::map<std::string, base::Time, std::less<>> unknown_;  // guarded by mu_

  std::mutex flight_mu_;
  std::condition_variable flight_cv_;
  std::map<std::string, std::shared_ptr<Flight>, std::less<>> flights_;  // guarded by flight_mu_
};

}  // namespace kavrin::letterbox
