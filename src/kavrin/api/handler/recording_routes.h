// The recording endpoints: record one airing of the guide or follow a series on a channel with a
// rule, list what is scheduled, recording and recently recorded (with the reason a scheduled
// recording will not get a tuner) together with the rules, cancel or delete a recording, change
// or delete a rule.
#pragma once

#include <functional>
#include <memory>

#include "base/time.h"
#include "kavrin/api/handler/hub.h"
#include "kavrin/data/store/base.h"

namespace kavrin::recording {
class Recorder;
}

namespace kavrin::handler {

struct RecordingDeps {
  // Required; it outlives the hub.
  store::DB* db = nullptr;
  // The recorder; absent: nothing is kicked or stopped and no conflict is shown.
  std::shared_ptr<recording::Recorder> recorder;
  base::NowFunc now = base::Now;
};

ModuleFactory RecordingRoutes(RecordingDeps deps);

}  // namespace kavrin::handler
