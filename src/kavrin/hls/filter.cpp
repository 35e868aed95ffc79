/*
 * Cuts a full manifest down to the variants, audio tracks and subtitles that suit one player.
 * ForPlayer does the work: it walks the variants, swaps each for the best sibling the player can
 * take, first by audio group and then by picture, and gathers the audio groups that the survivors
 * use. The playability answers come from PlaysVariant and PlaysGroup. The source manifest is not
 * changed; each result is a new one, and pointers taken during the walk refer into the source.
 */
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "kavrin/hls/manifest.h"
#include "kavrin/hls/player.h"
#include "kavrin/hls/renditions.h"

namespace kavrin::hls {
namespace {

// A twin is the HEVC or AV1 counterpart of another variant, tied to it only by the id: ForPlayer
// finds it by adding the suffix to the plain id.
bool IsTwin(const Variant& v) { return v.ID.ends_with("-hevc") || v.ID.ends_with("-av1"); }

bool HasGroup(const Manifest& m, std::string_view group) {
  return std::any_of(m.Audio.begin(), m.Audio.end(),
                     [&](const AudioTrack& t) { return t.Group == group; });
}

// Variants and tracks go together, so no variant is left naming a removed group. When no track
// belongs to the group, the manifest comes back unchanged.
Manifest WithoutGroup(Manifest m, std::string_view group) {
  if (!HasGroup(m, group)) return m;
  std::erase_if(m.Variants, [&](const Variant& v) { return v.AudioGroup == group; });
  std::erase_if(m.Audio, [&](const AudioTrack& t) { return t.Group == group; });
  return m;
}

Manifest WithoutVariant(Manifest m, std::string_view id) {
  std::erase_if(m.Variants, [&](const Variant& v) { return v.ID == id; });
  return m;
}

Manifest WithoutTwins(Manifest m) {
  std::erase_if(m.Variants, IsTwin);
  return m;
}

// The id alone isn't enough, since the same picture can be listed once for each audio group. The
// pointer is good only while m lives unchanged.
const Variant* Find(const Manifest& m, std::string_view id, std::string_view group) {
  for (const Variant& v : m.Variants) {
    if (v.ID == id && v.AudioGroup == group) return &v;
  }
  return nullptr;
}

const Variant* FirstOriginal(const Manifest& m) {
  for (const Variant& v : m.Variants) {
    if (v.ID == "original") return &v;
  }
  return nullptr;
}

// A copied H.264 original that the player can show makes HEVC encodes unnecessary. In other cases,
// with no original, an encoded one or another codec, they are allowed for players above version 1.
bool ConvertsToHEVC(const Player* p, const Manifest& m) {
  if (p == nullptr || p->Desc().Version <= 1) return false;
  const Variant* o = FirstOriginal(m);
  if (o == nullptr || !o->Video.Copy || o->Video.Codec != "h264") return true;
  return !PlaysVariant(*p, *o);
}

// Unlike the HEVC rule, a playable copied original of any codec rules AV1 out.
bool ConvertsToAV1(const Player* p, const Manifest& m) {
  if (p == nullptr || p->Desc().Version <= 1) return false;
  const Variant* o = FirstOriginal(m);
  if (o == nullptr || !o->Video.Copy) return true;
  return !PlaysVariant(*p, *o);
}

// Keeps the variant if its audio plays, else moves it to the lite group or then the compat group.
// Gives nullopt when neither exists and plays.
std::optional<Variant> WithPlayableAudio(const Player* p, const Manifest& m, Variant v) {
  if (v.AudioGroup.empty() || PlaysGroup(p, v.AudioGroup, m)) return v;
  for (std::string_view g : {kGroupLite, kGroupCompat}) {
    if (g == v.AudioGroup || !HasGroup(m, g) || !PlaysGroup(p, g, m)) continue;
    // Swaps the audio share of the bit rate, so it must run while AudioGroup still names the old
    // group. At 8,000,000 with a peak of 640 kbps replaced by 128, the result is (8000 + 128 -
    // 640) * 1000 = 7,488,000.
    v.Bandwidth =
        (v.Bandwidth / 1000 + MaxAudioKbps(m.Audio, g) - MaxAudioKbps(m.Audio, v.AudioGroup)) *
        1000;
    v.AudioGroup = std::string(g);
    std::string_view codecs = v.Codecs;
    // The picture codec is the part before the first comma; the audio codecs are rebuilt from the
    // new group.
    v.Codecs = JoinCodecs(codecs.substr(0, codecs.find(',')), m.Audio, g);
    return v;
  }
  return std::nullopt;
}

// Every rendition of each group the variants use, in the order the groups are first used.
void AddAudio(Manifest& out, const Manifest& m) {
  std::vector<std::string_view> seen;
  for (const Variant& v : out.Variants) {
    if (std::find(seen.begin(), seen.end(), v.AudioGroup) != seen.end()) continue;
    seen.push_back(v.AudioGroup);
    for (const AudioTrack& t : m.Audio) {
      if (t.Group == v.AudioGroup) out.Audio.push_back(t);
    }
  }
}

Manifest ForPlayer(const Manifest& m, const Player* p, bool twins) {
  bool copy_ok = HasGroup(m, kGroupCopy) && PlaysGroup(p, kGroupCopy, m);
  // Lossless is considered only when the copy group can't be used, so the two are never both on.
  bool lossless_ok = !copy_ok && HasGroup(m, kGroupLossless) && PlaysGroup(p, kGroupLossless, m);
  if (p == nullptr) {
    return WithoutTwins(WithoutVariant(
        WithoutVariant(WithoutGroup(WithoutGroup(m, kGroupLossless), kGroupCopy), "original-copy"),
        "original-dv"));
  }
  bool to_hevc = twins && ConvertsToHEVC(p, m);
  bool to_av1 = twins && ConvertsToAV1(p, m);

  Manifest out;
  std::set<std::string> keys;
  for (const Variant& v : m.Variants) {
    // These aren't walked on their own; they enter only as replacements for a plain variant below.
    if (v.ID == "original-copy" || v.ID == "original-dv" || IsTwin(v)) continue;
    if (v.AudioGroup == kGroupLossless && !lossless_ok) continue;
    if (v.AudioGroup == kGroupCopy && !copy_ok) continue;
    const Variant* chosen = &v;
    if (v.AudioGroup == kGroupFull) {
      const Variant* copy = Find(m, v.ID, kGroupCopy);
      const Variant* lossless = Find(m, v.ID, kGroupLossless);
      if (copy != nullptr && copy_ok) {
        chosen = copy;
      } else if (lossless != nullptr && lossless_ok) {
        chosen = lossless;
      }
    }
    if (chosen->ID == "original") {
      const Variant* c = Find(m, "original-copy", chosen->AudioGroup);
      if (c != nullptr && PlaysVariant(*p, *c)) chosen = c;
    }
    if (chosen->ID == "original" || chosen->ID == "original-copy") {
      const Variant* dv = Find(m, "original-dv", chosen->AudioGroup);
      if (dv != nullptr && PlaysVariant(*p, *dv)) chosen = dv;
    }
    if (!chosen->Video.Copy) {
      const Variant* av1 = Find(m, chosen->ID + "-av1", chosen->AudioGroup);
      const Variant* hevc = Find(m, chosen->ID + "-hevc", chosen->AudioGroup);
      if (to_av1 && av1 != nullptr && PlaysVariant(*p, *av1)) {
        chosen = av1;
      } else if (to_hevc && hevc != nullptr && PlaysVariant(*p, *hevc)) {
        chosen = hevc;
      }
    }
    if (!PlaysVariant(*p, *chosen)) continue;
    std::optional<Variant> played = WithPlayableAudio(p, m, *chosen);
    if (!played) continue;
    // Different source variants can end up as the same id and group after the swaps, so the first
    // one wins.
    if (!keys.insert(played->ID + "/" + played->AudioGroup).second) continue;
    out.Variants.push_back(std::move(*played));
  }
  // With nothing judged playable, a plain set is offered in place of an empty manifest.
  if (out.Variants.empty()) {
    return WithoutTwins(WithoutVariant(WithoutVariant(WithoutGroup(m, kGroupCopy), "original-copy"),
                                       "original-dv"));
  }
  AddAudio(out, m);
  out.Subtitles = m.Subtitles;
  return out;
}

}  // namespace

Manifest Manifest::For(const Player* p) const { return ForPlayer(*this, p, true); }

// Keeps copied pictures of any codec but drops those encoded to HEVC or AV1. If that leaves
// nothing, the normal selection is returned, encodes included.
Manifest Manifest::WithoutGPU(const Player* p) const {
  Manifest f = ForPlayer(*this, p, false);
  Manifest out;
  for (const hls::Variant& v : f.Variants) {
    if (v.Video.Copy || (v.Video.Codec != "hevc" && v.Video.Codec != "av1")) {
      out.Variants.push_back(v);
    }
  }
  if (out.Variants.empty()) return For(p);
  AddAudio(out, f);
  out.Subtitles = f.Subtitles;
  return out;
}

std::string Manifest::PrimaryAudioGroup() const {
  if (Variants.empty()) return std::string(kGroupFull);
  return Variants.front().AudioGroup;
}

}  // namespace kavrin::hls
