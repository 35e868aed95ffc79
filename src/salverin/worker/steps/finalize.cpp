/*
 * Moves a finished transcode from its staged name to its final one, undoes such a run, and deletes
 * the backup once it is no longer wanted. Finalize first settles the outcomes that leave the
 * original alone, then checks the staged file again, hands it the original's ownership and
 * renames. No record of the backup is kept here: Restore and PurgeBackup find it by walking the
 * same numbered names that FreeBackupName gives out, so the naming must stay in step. File access
 * goes through the mediacheck calls, and "does not exist" is often an answer rather than a
 * failure.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "base/path.h"
#include "salverin/worker/client/records.h"
#include "salverin/worker/media/media.h"
#include "salverin/worker/mediacheck/share.h"
#include "salverin/worker/steps/chain.h"

namespace salverin::worker::steps {

namespace verify = ::salverin::media::verify;

namespace {

// How far the numbered names are tried before giving up.
constexpr int kMaxNumbered = 10000;

// Params that are no object, a missing key, a value that is no string and an empty string all give
// the fallback, so a job with an empty policy gets the default one.
std::string TextOr(const nlohmann::json& params, const char* key, std::string fallback) {
  if (!params.is_object()) return fallback;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return fallback;
  std::string v = it->get<std::string>();
  return v.empty() ? fallback : v;
}

// Kept apart from other failures so that removing a file that is already gone counts as done when
// a job runs again.
bool NotExist(const base::Error& err) { return mediacheck::ErrnoOf(err) == ENOENT; }

// Whether the path exists: true, false, or the examination's error other than "does not exist".
base::Result<bool> Present(const std::string& path, std::string_view op = "stat") {
  auto info = mediacheck::ShareInfo(op, path);
  if (info) return true;
  if (NotExist(info.error())) return false;
  return info.error();
}

// Splits at the last dot of the file name alone; dots in folder names do not count.
// "/m/v1.2/film.staged.mkv" gives "/m/v1.2/film.staged" and ".mkv", and a name without a dot has
// an empty extension.
std::pair<std::string, std::string> StemExt(const std::string& path) {
  std::string dir = base::path::Dir(path);
  std::string name = base::path::Base(path);
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {base::path::Join({dir, name}), ""};
  return {base::path::Join({dir, name.substr(0, dot)}), name.substr(dot)};
}

// The result is dropped on purpose: a preview left behind must not fail a run whose outcome is
// settled.
void RemovePreview(const std::string& staged) {
  (void)mediacheck::ShareRemove(staged + ".preview.mp4");
}

// The backup this run made: the newest numbered one, else O.bak; empty when there is none.
base::Result<std::string> NewestBackup(const std::string& original) {
  std::string newest;
  std::string bak = original + ".bak";
  auto first = Present(bak, "lstat");
  if (!first) return first.error();
  if (!*first) return newest;
  newest = bak;
  // Follows the order in which FreeBackupName hands names out and stops at the first one not
  // taken: with O.bak and O.bak.1 present and O.bak.2 absent, the answer is O.bak.1.
  for (int n = 1; n <= kMaxNumbered; ++n) {
    std::string cand = fmt::format("{}.{}", bak, n);
    auto p = Present(cand, "lstat");
    if (!p) return p.error();
    if (!*p) break;
    newest = cand;
  }
  return newest;
}

// Without roots, or with an empty path, nothing is compared and the status is Ok; callers that
// need a path have to test for emptiness themselves.
base::Status CheckSafe(const std::vector<std::string>& roots, const std::string& path,
                       const std::string& what) {
  if (roots.empty() || path.empty()) return base::Ok();
  if (auto st = media::SafePath(roots, path); !st) return base::Wrap(st.error(), what);
  return base::Ok();
}

// Compares the staged file with what the verify step measured, the size first because it needs no
// probe. A wanted size or duration of zero or less skips that comparison. The probe result is
// stored before the duration is compared, so the caller may use it only when the status is Ok.
base::Status RecheckStaged(const base::Context& ctx, const std::string& ffprobe, int64_t size,
                           const ProbeFunc& probe, const client::Job& job,
                           ::salverin::media::probe::MediaInfo* probed) {
  double want_size = ParamNumber(job.params, "verified_size_bytes");
  if (want_size > 0 && static_cast<int64_t>(want_size) != size) {
    return base::Errorf("size is {} bytes, verify measured {}", size,
                        static_cast<int64_t>(want_size));
  }
  auto info = probe(ctx, ffprobe, job.dst_path);
  if (!info) return base::Wrap(info.error(), "probe");
  bool video = false;
  for (const auto& s : info->streams) video = video || s.kind == "video";
  if (!video) return base::Error("file has no video stream");
  *probed = *info;
  double want_duration = ParamNumber(job.params, "verified_duration_s");
  if (want_duration > 0) {
    if (auto st = verify::DurationWithinPct(want_duration, info->duration_s, 0.02); !st) {
      return base::Wrap(st.error(), "duration");
    }
  }
  return base::Ok();
}

}  // namespace

// An empty string means the result may replace the original; any other text is the reason to keep
// it. An original that is gone gives the empty string, while any other stat failure is an error,
// so an unreachable file is not taken for a missing one.
base::Result<std::string> KeepOriginal(const std::string& original, int64_t result_bytes,
                                       double min_saving_percent) {
  auto info = mediacheck::ShareInfo("stat", original);
  if (!info) {
    // Nothing left to keep: the result takes the original's place.
    if (NotExist(info.error())) return std::string();
    return base::Wrap(info.error(), "stat original");
  }
  return KeepReason(info->st_size, result_bytes, min_saving_percent);
}

// Uses the same convention as KeepReason: empty means no objection. With a floor of 93, a score of
// 92.5 gives a reason and 93 does not.
std::string BelowFloor(const nlohmann::json& params) {
  const double floor = ParamNumber(params, "min_vmaf");
  if (floor <= 0 || !params.is_object()) return "";
  auto it = params.find("vmaf_score");
  if (it == params.end() || !it->is_number()) return "";  // not scored: nothing to hold it to
  const double score = it->get<double>();
  // A score that is not finite counts as not scored; without this test NaN would fail the
  // comparison with the floor and be reported as too low.
  if (!std::isfinite(score) || score >= floor) return "";
  std::string method = ParamText(params, "vmaf_method");
  if (method.empty()) method = "VMAF";
  return fmt::format("kept original: the result scores {:.2f} ({}), below the rule's floor of {:g}",
                     score, method, floor);
}

// The limit itself does not count as saved: with 1000 bytes and 20 percent the limit is 800, so a
// result of 799 may replace the original and one of 800 may not.
std::string KeepReason(int64_t original_bytes, int64_t result_bytes, double min_saving_percent) {
  // Without a positive original size there is no share to work out, so the size raises no
  // objection.
  if (original_bytes <= 0) return "";
  // A percentage that is not finite becomes 0, which still asks for a smaller file. At 100 the
  // limit is 0 and no result can pass.
  double percent =
      std::isfinite(min_saving_percent) ? std::clamp(min_saving_percent, 0.0, 100.0) : 0.0;
  // The largest result that still saves the share asked for, and always less than the original.
  double limit = static_cast<double>(original_bytes) * (100 - percent) / 100;
  double result = static_cast<double>(result_bytes);
  // The integer comparison holds even where rounding in the double would blur two nearly equal
  // large sizes.
  if (result < limit && result_bytes < original_bytes) return "";
  if (percent > 0) {
    return fmt::format(
        "kept original: the result ({} bytes) is not {:g}% smaller than the original ({} bytes)",
        result_bytes, percent, original_bytes);
  }
  return fmt::format(
      "kept original: the result ({} bytes) is not smaller than the original ({} "
      "bytes)",
      result_bytes, original_bytes);
}

// Takes the seven characters of ".staged" out from before the extension: "film.staged.mkv" becomes
// "film.mkv". "film.staged" is refused, because there ".staged" is itself the extension.
std::pair<std::string, bool> FinalPathFor(const std::string& staged) {
  auto [stem, ext] = StemExt(staged);
  if (ext.empty() || !stem.ends_with(".staged")) return {"", false};
  return {stem.substr(0, stem.size() - 7) + ext, true};
}

// Numbering starts at 2, as the plain name counts as the first: "film.mkv" leads to "film_2.mkv".
// The name is not reserved; it is only found absent at this moment.
base::Result<std::string> NextFreeName(const std::string& path) {
  auto [stem, ext] = StemExt(path);
  std::optional<base::Error> last;
  for (int n = 2; n <= kMaxNumbered; ++n) {
    std::string cand = fmt::format("{}_{}{}", stem, n, ext);
    auto p = Present(cand);
    if (p && !*p) return cand;
    if (!p) {
      // A stalled share ends the search, since each further name could mean another wait. Other
      // errors pass over that one name, and the last of them is reported if no free name turns up.
      if (mediacheck::AsStalled(p.error()) != nullptr) return p.error();
      last = p.error();
    }
  }
  if (last) return base::Wrapf(*last, "no free name for {}", path);
  return base::Errorf("no free name for {}", path);
}

// Tries O.bak, then O.bak.1, O.bak.2 and so on. Unlike NextFreeName it stops at any error: a name
// counts as free only when its absence is established, as a backup may be under it.
base::Result<std::string> FreeBackupName(const std::string& original) {
  std::string bak = original + ".bak";
  for (int n = 0; n <= kMaxNumbered; ++n) {
    std::string cand = n == 0 ? bak : fmt::format("{}.{}", bak, n);
    auto p = Present(cand, "lstat");
    if (!p) return p.error();
    if (!*p) return cand;
  }
  return base::Errorf("no free backup name for {}", original);
}

// Returns a JSON object whose "outcome" says what became of the files; errors are for runs that
// could not be settled. The steps that can refuse come before the renames, so a failed re-check
// leaves both the original and the staged file under their names.
base::Result<nlohmann::json> Finalize(const base::Context& ctx, const std::string& ffprobe,
                                      const std::vector<std::string>& roots, const ProbeFunc& probe,
                                      const client::Job& job, base::Time start) {
  const std::string& src = job.src_path;
  const std::string& staged = job.dst_path;
  if (staged.empty()) return base::Error("finalize: empty dst path");
  auto [final_path, is_staged] = FinalPathFor(staged);
  if (!is_staged) return base::Errorf("finalize: dst {} is not a staged path", base::Quote(staged));
  std::string original_policy = TextOr(job.params, "original_policy", "keep_backup");
  std::string collision = TextOr(job.params, "collision_policy", "skip");
  // Leaving the original means that the result cannot take its name: "film.mkv" stays and the
  // transcode becomes "film.transcoded.mkv".
  if (original_policy == "leave" && final_path == src) {
    auto [stem, ext] = StemExt(final_path);
    final_path = stem + ".transcoded" + ext;
  }
  // Runs after the final name is adjusted and before the first file access, so that the derived
  // name is checked as well as the two from the job.
  for (const auto& [label, p] :
       {std::pair<const char*, std::string>{"src", src}, {"dst", staged}, {"final", final_path}}) {
    if (auto st = CheckSafe(roots, p, fmt::format("finalize: {} path unsafe", label)); !st) {
      return st.error();
    }
  }
  nlohmann::json res = {{"final_path", final_path}};

  auto staged_info = mediacheck::ShareInfo("stat", staged);
  if (!staged_info) {
    if (!NotExist(staged_info.error())) {
      return base::Wrap(staged_info.error(), "finalize: stat staged file");
    }
    // A job that runs again after its rename finds no staged file but a taken final name, and
    // reports that instead of failing.
    auto fin = Present(final_path);
    if (fin && *fin) {
      RemovePreview(staged);
      res["outcome"] = "already_finalized";
      return res;
    }
    return base::Errorf("finalize: staged file {} is missing", base::Quote(staged));
  }

  // A replacement must be worth it: with a saving asked for, a result that is not smaller than
  // the original by that share leaves the original where it is and the transcode is dropped; so
  // does a result that its check found too small to replace anything.
  std::string tiny = ParamText(job.params, "keep_original");
  // What counts is that the key is present, not its value: a saving of 0 still demands a smaller
  // file. A text in "keep_original" applies under every policy, also "leave".
  if (!tiny.empty() || (original_policy != "leave" && job.params.is_object() &&
                        job.params.contains("min_saving_percent"))) {
    base::Result<std::string> kept = tiny;
    if (tiny.empty()) {
      kept = KeepOriginal(src, staged_info->st_size, ParamNumber(job.params, "min_saving_percent"));
    }
    if (!kept) return base::Wrap(kept.error(), "finalize");
    // The quality floor is looked at only when the size gave no reason, so the reported reason is
    // the first one found.
    if (kept->empty()) *kept = BelowFloor(job.params);
    if (!kept->empty()) {
      RemovePreview(staged);
      // The staged file goes before the outcome is reported; if it cannot be removed the job
      // fails, so that no unwanted transcode is left behind unnoticed.
      if (auto st = mediacheck::ShareRemove(staged); !st && !NotExist(st.error())) {
        return base::Wrap(st.error(), "finalize: remove staged file of a kept original");
      }
      // Replaces the path set earlier, because the file that remains is the original.
      res["final_path"] = src;
      res["outcome"] = "kept_original";
      res["reason"] = *kept;
      return res;
    }
  }

  // When both names are equal, the file found there is the original about to be replaced, not a
  // collision.
  if (final_path != src) {
    auto fin = Present(final_path);
    if (!fin && mediacheck::AsStalled(fin.error()) != nullptr) {
      return base::Wrap(fin.error(), "finalize");
    }
    if (fin && *fin) {
      // The file already there wins: the transcode is dropped and the original is not touched.
      if (collision == "skip") {
        RemovePreview(staged);
        if (auto st = mediacheck::ShareRemove(staged); !st && !NotExist(st.error())) {
          return base::Wrap(st.error(), "finalize: remove staged file after collision");
        }
        res["outcome"] = "skipped_collision";
        return res;
      }
      if (collision == "rename") {
        auto free = NextFreeName(final_path);
        if (!free) return base::Wrap(free.error(), "finalize");
        final_path = *free;
        // The result object was filled with the first choice of name, so it has to be brought up
        // to date here.
        res["final_path"] = final_path;
      } else if (collision != "overwrite") {
        return base::Errorf("finalize: unknown collision_policy {}", base::Quote(collision));
      }
    }
  }

  int64_t size = staged_info->st_size;
  // The probe runs in a task of its own that a hanging share may leave behind: it owns its data.
  auto recheck = std::make_shared<base::Status>(base::Ok());
  auto probed = std::make_shared<::salverin::media::probe::MediaInfo>();
  // The task itself returns Ok even when the re-check fails; the verdict travels through the
  // shared status. This keeps a share that does not answer apart from a file that is bad.
  auto call = mediacheck::Shares().Do(
      "probe", staged, mediacheck::Shares().Limit(),
      [ctx, ffprobe, size, probe, job, recheck, probed]() -> base::Status {
        *recheck = RecheckStaged(ctx, ffprobe, size, probe, job, probed.get());
        return base::Ok();
      });
  // This return must come before either shared object is read: after a failed call the task may
  // still be running and writing to them.
  if (!call) return base::Wrap(call.error(), "finalize");
  if (!*recheck) return base::Wrap(recheck->error(), "finalize: staged copy failed re-check");

  // The household's file keeps its owner, group and mode: the result is the worker's until now.
  std::string ownership_note;
  // Has to happen while the original is still under its name, and before the promotion, so that
  // the result does not appear there with the worker's ownership. Without an original there is
  // nothing to copy.
  if (auto original = mediacheck::ShareInfo("stat", src)) {
    auto kept = mediacheck::ShareKeepOwnership(staged, *original);
    if (!kept) return base::Wrap(kept.error(), "finalize: give the result the original's owner");
    ownership_note = kept->note;
  } else if (!NotExist(original.error())) {
    return base::Wrap(original.error(), "finalize: stat original");
  }

  if (original_policy == "leave" || original_policy == "delete") {
    // The promotion comes before the deletion, so if it fails the original is still there.
    if (auto st = mediacheck::ShareRename(staged, final_path); !st) {
      return base::Wrap(st.error(), "finalize: promote transcode");
    }
    // With equal names the rename has already replaced the original, and removing src would delete
    // the new file.
    if (original_policy == "delete" && final_path != src) {
      if (auto st = mediacheck::ShareRemove(src); !st && !NotExist(st.error())) {
        return base::Wrap(st.error(), "finalize: delete original");
      }
    }
    res["outcome"] = original_policy == "leave" ? "placed" : "replaced";
  } else if (original_policy == "keep_backup" || original_policy == "keep_for_days") {
    // An existing backup is never written over: this run's backup takes the next free name.
    std::string backup = src + ".bak";
    auto had = Present(src);
    if (!had) return base::Wrap(had.error(), "finalize: back up original");
    bool moved = false;
    // With no original present there is nothing to move aside, and the transcode is promoted
    // directly.
    if (*had) {
      auto free = FreeBackupName(src);
      if (!free) return base::Wrap(free.error(), "finalize: back up original");
      backup = *free;
      if (auto st = mediacheck::ShareRename(src, backup); !st) {
        return base::Wrap(st.error(), "finalize: back up original");
      }
      moved = true;
    }
    if (auto st = mediacheck::ShareRename(staged, final_path); !st) {
      // Puts the original back under its name when the promotion fails; its own result is dropped
      // because the promotion's error is the one to report.
      if (moved) (void)mediacheck::ShareRename(backup, src);
      return base::Wrap(st.error(), "finalize: promote transcode");
    }
    res["backup_path"] = backup;
    if (original_policy == "keep_for_days") {
      // Fractions are cut off and at least one day remains: 2.9 gives 2 days, 0.5 gives 1. The
      // days are counted as 24 hours from the start time passed in, not from the moment of the
      // rename.
      int64_t days =
          std::max<int64_t>(1, static_cast<int64_t>(ParamNumber(job.params, "keep_days")));
      res["retention_expires_at"] = base::FormatRFC3339(
          std::chrono::floor<std::chrono::seconds>(start) + std::chrono::hours(24 * days));
    }
    res["outcome"] = "replaced";
  } else {
    return base::Errorf("finalize: unknown original_policy {}", base::Quote(original_policy));
  }
  RemovePreview(staged);
  if (!ownership_note.empty()) res["ownership_note"] = ownership_note;
  // What the file now is, so that the catalogue takes it without waiting for a scan.
  res["size_bytes"] = size;
  res["media_info"] = *probed;
  // The time is read at the final name, after the rename. If that fails only "mtime" is left out,
  // since the file is already in place.
  if (auto placed = mediacheck::ShareInfo("stat", final_path)) {
    res["mtime"] = static_cast<int64_t>(placed->st_mtime);
  }
  return res;
}

// Undoes a run that was not completed: removes the staged file and its leftovers, then brings the
// newest backup back if the original's name is empty. Having neither original nor backup is no
// error.
base::Status Restore(const std::vector<std::string>& roots, const client::Job& job) {
  if (auto st = CheckSafe(roots, job.src_path, "src path unsafe for restore"); !st) return st;
  if (auto st = CheckSafe(roots, job.dst_path, "dst path unsafe for restore"); !st) return st;
  const std::string& staged = job.dst_path;
  // Remembered because it is the only sign, further down, of whether the transcode had already
  // been promoted.
  bool staged_was_there = true;
  if (auto st = mediacheck::ShareRemove(staged); !st) {
    if (!NotExist(st.error())) return base::Wrap(st.error(), "remove staged file");
    staged_was_there = false;
  }
  // Partial files and previews may or may not exist, so these results are ignored.
  for (const auto& p : {staged + ".part", staged + ".preview.mp4", staged + ".preview.mp4.part"}) {
    (void)mediacheck::ShareRemove(p);
  }
  auto original = Present(job.src_path);
  if (!original) return original.error();
  auto backup = NewestBackup(job.src_path);
  if (!backup) return backup.error();
  // An empty name means the run stopped between moving the original aside and promoting the
  // transcode, or the file went some other way; the backup can move in without replacing anything.
  if (!*original) {
    if (!backup->empty()) {
      if (auto st = mediacheck::ShareRename(*backup, job.src_path); !st) {
        return base::Wrap(st.error(), "restore backup");
      }
    }
    return base::Ok();
  }
  // The original's name holds something and the staged file was already gone: when a backup
  // waits beside it, finalize promoted the transcode over the original, and removing the staged
  // file restored nothing.
  if (!staged_was_there && !backup->empty()) {
    // An error, not a silent success, so that the caller does not take the transcode under the
    // original's name for the original. Neither file is touched.
    return base::Errorf("the run was already finalized; the original is kept as {}", *backup);
  }
  // Reached when the staged file was still waiting, so it had not been renamed, or when there is
  // no backup to point to.
  return base::Ok();
}

// Deletes the newest backup, but only after the promoted file has been found and has passed a
// completeness check. Here the job's dst path is the promoted file, not a staged name.
base::Result<nlohmann::json> PurgeBackup(const base::Context& ctx, const std::string& ffprobe,
                                         const std::vector<std::string>& roots,
                                         const ProbeFunc& probe, const client::Job& job) {
  if (job.src_path.empty() || job.dst_path.empty()) {
    return base::Error("purge: empty src or dst path");
  }
  if (auto st = CheckSafe(roots, job.src_path, "purge: src path unsafe"); !st) return st.error();
  if (auto st = CheckSafe(roots, job.dst_path, "purge: dst path unsafe"); !st) return st.error();
  auto backup = NewestBackup(job.src_path);
  if (!backup) return base::Wrap(backup.error(), "purge: stat backup");
  // No backup counts as purged, so a job that runs again after its deletion succeeds.
  if (backup->empty()) return nlohmann::json{{"purged", true}};
  auto promoted = Present(job.dst_path);
  if (!promoted) return base::Wrap(promoted.error(), "purge: stat promoted file");
  // Without the promoted file the backup may be the last copy, so it stays.
  if (!*promoted) {
    return base::Errorf("purge: promoted file {} is missing; keeping the backup",
                        base::Quote(job.dst_path));
  }
  // Shared with the task for the same reason as in Finalize: the task may outlive this call when
  // the share hangs.
  auto check = std::make_shared<base::Status>(base::Ok());
  auto call =
      mediacheck::Shares().Do("probe", job.dst_path, mediacheck::Shares().Limit(),
                              [ctx, ffprobe, probe, path = job.dst_path, check]() -> base::Status {
                                verify::Tools tools{"", ffprobe, probe, {}, {}};
                                auto done = verify::OutputComplete(ctx, tools, path);
                                if (!done) *check = done.error();
                                return base::Ok();
                              });
  if (!call) return base::Wrap(call.error(), "purge");
  // Read only after the call came back; a failed check leaves the backup in place.
  if (!*check) {
    return base::Wrap(check->error(),
                      "purge: promoted file failed sanity re-check, keeping the backup");
  }
  // A backup that vanished since it was found is as good as removed; other failures are reported,
  // so that the purge does not pass for done.
  if (auto st = mediacheck::ShareRemove(*backup); !st && !NotExist(st.error())) {
    return base::Wrap(st.error(), "purge: remove backup");
  }
  return nlohmann::json{{"purged", true}};
}

}  // namespace salverin::worker::steps
