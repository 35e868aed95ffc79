/*
 * Narrows a planned manifest to what one player can show. ForPlayer walks the variants in order
 * and, for each, settles the audio group, then the form of the picture, then a codec twin, and
 * last checks that picture and sound both play. Alternative forms are never listed for themselves
 * but only take the place of a plain variant. When nothing survives, it falls back to a nearly
 * unfiltered list. For and WithoutGPU differ first in whether twins are allowed.
 */
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "kavrin/data/hls/manifest.h"
#include "kavrin/data/hls/player.h"
#include "kavrin/data/hls/renditions.h"

namespace kavrin::hls {
namespace {

bool IsTwin(const Variant& v) { return v.id.ends_with("-hevc") || v.id.ends_with("-av1"); }

bool HasGroup(const Manifest& m, std::string_view group) {
  return std::any_of(m.audio.begin(), m.audio.end(),
                     [&](const AudioTrack& t) { return t.group == group; });
}

Manifest WithoutGroup(Manifest m, std::string_view group) {
  if (!HasGroup(m, group)) return m;
  std::erase_if(m.variants, [&](const Variant& v) { return v.audio_group == group; });
  std::erase_if(m.audio, [&](const AudioTrack& t) { return t.group == group; });
  return m;
}

Manifest WithoutVariant(Manifest m, std::string_view id) {
  std::erase_if(m.variants, [&](const Variant& v) { return v.id == id; });
  return m;
}

Manifest WithoutTwins(Manifest m) {
  std::erase_if(m.variants, IsTwin);
  return m;
}

const Variant* Find(const Manifest& m, std::string_view id, std::string_view group) {
  for (const Variant& v : m.variants) {
    if (v.id == id && v.audio_group == group) return &v;
  }
  return nullptr;
}

const Variant* FirstOriginal(const Manifest& m) {
  for (const Variant& v : m.variants) {
    if (v.id == "original") return &v;
  }
  return nullptr;
}

// Twins are ruled out when the copied H.264 original already plays. A copied original in another
// codec, say HEVC, still allows them, which is where this differs from ConvertsToAV1: there a
// playable copy in any codec rules them out.
bool ConvertsToHEVC(const Player* p, const Manifest& m) {
  if (p == nullptr || p->Desc().version <= 1) return false;
  const Variant* o = FirstOriginal(m);
  if (o == nullptr || !o->video.copy || o->video.codec != "h264") return true;
  return !PlaysVariant(*p, *o);
}

bool ConvertsToAV1(const Player* p, const Manifest& m) {
  if (p == nullptr || p->Desc().version <= 1) return false;
  const Variant* o = FirstOriginal(m);
  if (o == nullptr || !o->video.copy) return true;
  return !PlaysVariant(*p, *o);
}

// A variant without an audio group, or whose group plays, passes unchanged. Otherwise the first
// playable group of lite and compat is taken, and nullopt means that neither will do.
std::optional<Variant> WithPlayableAudio(const Player* p, const Manifest& m, Variant v) {
  if (v.audio_group.empty() || PlaysGroup(p, v.audio_group, m)) return v;
  for (std::string_view g : {kGroupLite, kGroupCompat}) {
    if (g == v.audio_group || !HasGroup(m, g) || !PlaysGroup(p, g, m)) continue;
    // Worked out in kbps while audio_group still names the old group: 5,000,000 leaving a 640 kbps
    // group for a 192 kbps one becomes (5000 + 192 - 640) * 1000 = 4,552,000.
    v.bandwidth =
        (v.bandwidth / 1000 + MaxAudioKbps(m.audio, g) - MaxAudioKbps(m.audio, v.audio_group)) *
        1000;
    v.audio_group = std::string(g);
    std::string_view codecs = v.codecs;
    // Only the part before the first comma, the video codec, is kept; the audio part is rebuilt
    // for the new group.
    v.codecs = JoinCodecs(codecs.substr(0, codecs.find(',')), m.audio, g);
    return v;
  }
  return std::nullopt;
}

// Every rendition of each group the variants use, in the order the groups are first used.
void AddAudio(Manifest& out, const Manifest& m) {
  // The views point into out.variants, so only out.audio may grow in this loop.
  std::vector<std::string_view> seen;
  for (const Variant& v : out.variants) {
    if (std::find(seen.begin(), seen.end(), v.audio_group) != seen.end()) continue;
    seen.push_back(v.audio_group);
    for (const AudioTrack& t : m.audio) {
      if (t.group == v.audio_group) out.audio.push_back(t);
    }
  }
}

Manifest ForPlayer(const Manifest& m, const Player* p, bool twins) {
  bool copy_ok = HasGroup(m, kGroupCopy) && PlaysGroup(p, kGroupCopy, m);
  // Lossless is a second choice: it is off whenever the copy group plays.
  bool lossless_ok = !copy_ok && HasGroup(m, kGroupLossless) && PlaysGroup(p, kGroupLossless, m);
  if (p == nullptr) {
    return WithoutTwins(WithoutVariant(
        WithoutVariant(WithoutVariant(WithoutGroup(WithoutGroup(m, kGroupLossless), kGroupCopy),
                                      "original-copy"),
                       "original-dv"),
        kEncodedOriginal));
  }
  bool to_hevc = twins && ConvertsToHEVC(p, m);
  bool to_av1 = twins && ConvertsToAV1(p, m);

  Manifest out;
  std::set<std::string> keys;
  for (const Variant& v : m.variants) {
    if (v.id == "original-copy" || v.id == "original-dv" || v.id == kEncodedOriginal || IsTwin(v)) {
      continue;
    }
    if (v.audio_group == kGroupLossless && !lossless_ok) continue;
    if (v.audio_group == kGroupCopy && !copy_ok) continue;
    const Variant* chosen = &v;
    if (v.audio_group == kGroupFull) {
      const Variant* copy = Find(m, v.id, kGroupCopy);
      const Variant* lossless = Find(m, v.id, kGroupLossless);
      if (copy != nullptr && copy_ok) {
        chosen = copy;
      } else if (lossless != nullptr && lossless_ok) {
        chosen = lossless;
      }
    }
    if (chosen->id == "original") {
      const Variant* c = Find(m, "original-copy", chosen->audio_group);
      if (c != nullptr && PlaysVariant(*p, *c)) chosen = c;
    }
    if (chosen->id == "original" || chosen->id == "original-copy") {
      const Variant* dv = Find(m, "original-dv", chosen->audio_group);
      if (dv != nullptr && PlaysVariant(*p, *dv)) chosen = dv;
    }
    // A copied picture the player cannot show gives way to its encode at the same height.
    if (v.id == "original" && chosen->video.copy && !PlaysVariant(*p, *chosen)) {
      // The forms original-copy and original-dv are chosen only when they play, so an unplayable
      // copy here is the plain original.
      const Variant* encoded = Find(m, kEncodedOriginal, chosen->audio_group);
      if (encoded != nullptr && PlaysVariant(*p, *encoded)) chosen = encoded;
    }
    if (!chosen->video.copy) {
      // AV1 is tried before HEVC, and a copied picture never gets a twin.
      const Variant* av1 = Find(m, chosen->id + "-av1", chosen->audio_group);
      const Variant* hevc = Find(m, chosen->id + "-hevc", chosen->audio_group);
      if (to_av1 && av1 != nullptr && PlaysVariant(*p, *av1)) {
        chosen = av1;
      } else if (to_hevc && hevc != nullptr && PlaysVariant(*p, *hevc)) {
        chosen = hevc;
      }
    }
    if (!PlaysVariant(*p, *chosen)) continue;
    std::optional<Variant> played = WithPlayableAudio(p, m, *chosen);
    if (!played) continue;
    // Moved audio can make two variants alike: an original from audio-full and one already in
    // audio-compat may both end as original/audio-compat, and the first one stays.
    if (!keys.insert(played->id + "/" + played->audio_group).second) continue;
    out.variants.push_back(std::move(*played));
  }
  if (out.variants.empty()) {
    // Unlike the list for no player, this keeps the lossless group.
    return WithoutTwins(WithoutVariant(
        WithoutVariant(WithoutVariant(WithoutGroup(m, kGroupCopy), "original-copy"), "original-dv"),
        kEncodedOriginal));
  }
  AddAudio(out, m);
  out.subtitles = m.subtitles;
  return out;
}

}  // namespace

Manifest Manifest::For(const Player* p) const { return ForPlayer(*this, p, true); }

Manifest Manifest::WithoutGPU(const Player* p) const {
  Manifest f = ForPlayer(*this, p, false);
  Manifest out;
  // Qualified because Manifest's own Variant member hides the type name here.
  for (const hls::Variant& v : f.variants) {
    // A copied HEVC or AV1 picture needs no encoder, so it stays.
    if (v.video.copy || (v.video.codec != "hevc" && v.video.codec != "av1")) {
      out.variants.push_back(v);
    }
  }
  // If only HEVC and AV1 encodes were left, the ordinary list is used, encodes included.
  if (out.variants.empty()) return For(p);
  AddAudio(out, f);
  out.subtitles = f.subtitles;
  return out;
}

std::string Manifest::PrimaryAudioGroup() const {
  if (variants.empty()) return std::string(kGroupFull);
  return variants.front().audio_group;
}

}  // namespace kavrin::hls
