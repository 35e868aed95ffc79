// The coordinator's maintenance steps on library roots and output stores: walking a library root
// and sweeping an output store. Neither may be submitted by an outside client.
#include <nlohmann/json.hpp>

#include "media/catalogue/entries.h"
#include "media/catalogue/params.h"

namespace salverin::catalogue {

// Zero means "not given" and becomes 604800 seconds, which is seven days. An explicit 0 therefore
// cannot ask for no grace at all; the shortest whole value that takes effect is 1 second.
int64_t OutputsSweepParams::Grace() const { return grace_s > 0 ? grace_s : 604800; }
// Works the same way with a shorter default, 86400 seconds or one day, for the .tmp-* entries.
int64_t OutputsSweepParams::TmpGrace() const { return tmp_grace_s > 0 ? tmp_grace_s : 86400; }

// Negative values are refused because the accessors would quietly turn them into the defaults: a
// grace_s of -5 would act as seven days.
base::Status OutputsSweepParams::Check() const {
  if (grace_s < 0) return base::Error("grace_s must not be negative");
  if (tmp_grace_s < 0) return base::Error("tmp_grace_s must not be negative");
  return base::Ok();
}

void Read(Reader& r, ScanParams& p) {
  r.TextList("excludes", p.excludes);
  r.Bool("reattach", p.reattach);
  // Filled on the side and moved in only when the reader reports the object, so that p.journal
  // stays empty without one. to_json relies on this to tell a scan with a journal from a scan
  // without.
  Journal journal;
  if (r.Object("journal", [&](Reader& o) {
        o.Text("library_id", journal.library_id);
        o.Int64("since", journal.since);
      })) {
    p.journal = std::move(journal);
  }
}

void Read(Reader& r, OutputsSweepParams& p) {
  r.Int64("grace_s", p.grace_s);
  r.Int64("tmp_grace_s", p.tmp_grace_s);
}

// Writes both keys even when they are empty or zero, unlike the writers below. Once a journal is
// given, a since of 0 is a real starting point and not a missing value.
void to_json(nlohmann::json& j, const Journal& p) {
  j = nlohmann::json{{"library_id", p.library_id}, {"since", p.since}};
}

// Fields that were not given are left out, so a plain scan is recorded as {}.
void to_json(nlohmann::json& j, const ScanParams& p) {
  j = nlohmann::json::object();
  if (!p.excludes.empty()) j["excludes"] = p.excludes;
  if (p.reattach) j["reattach"] = true;
  if (p.journal) j["journal"] = *p.journal;
}

void to_json(nlohmann::json& j, const OutputsSweepParams& p) {
  j = nlohmann::json::object();
  if (p.grace_s != 0) j["grace_s"] = p.grace_s;
  if (p.tmp_grace_s != 0) j["tmp_grace_s"] = p.tmp_grace_s;
}

// Neither entry sets client_submittable, which keeps both steps for the coordinator.
void RegisterScan(Registry& r) {
  const std::string light(kSlotLight);
  // Sets no destination and no outputs, since its answer is a report. The reattach and journal
  // parameters lead to the same kind of report; the journal narrows the manifests read to one
  // library and to those journaled after since.
  r.Register({
      .name = "scan",
      .version = 1,
      .summary = "Walks a library root on a worker that has it mounted and reports every media "
                 "file under it.",
      .slot = light,
      .source = "the library root to walk",
      .params = {{"excludes", "array", false,
                  "library-relative files or folders to leave out, with everything under them"},
                 {"reattach", "boolean", false,
                  "read the manifests in the output store at dst_path and report, with each "
                  "file, the outputs already made for it"},
                 {"journal", "object", false,
                  "library_id and since (unix seconds): read only the manifests the output store "
                  "at dst_path journaled for that library after since, and report, with each "
                  "file, the outputs already made for it"}},
      .results = {{"file_count", "integer", false, "media files reported"},
                  {"manifests", "integer", false, "output manifests read when reattaching"},
                  {"journal_candidates", "integer", false,
                   "identities the journal named after since"},
                  {"reattached", "integer", false,
                   "files reported with the outputs already made for them"},
                  {"reattach_error", "string", false,
                   "why the output store could not be read, when reattaching failed"}},
      .record = RecordOf<ScanParams>(),
  });
  // The defaults quoted in the texts repeat Grace() and TmpGrace() by hand and have to change with
  // them.
  r.Register({
      .name = "outputs.sweep",
      .version = 1,
      .summary = "Lists every entry of an output store on a worker that has it mounted, batch by "
                 "batch, and removes the ones the api says are stale.",
      .slot = light,
      .source = "the output root to sweep",
      .params = {{"grace_s", "integer", false,
                  "seconds an output must go unreferenced before it is removed; default 604800"},
                 {"tmp_grace_s", "integer", false,
                  "seconds a .tmp-* entry may stand before it is removed; default 86400"}},
      .results = {{"listed", "integer", false, "ids seen in the store"},
                  {"deleted", "integer", false, "entries removed"},
                  {"freed_bytes", "integer", false, "bytes the removed entries held"},
                  {"errors", "array", false,
                   "paths that could not be removed, each with the reason"}},
      .record = RecordOf<OutputsSweepParams>(),
  });
}

}  // namespace salverin::catalogue
