/*
 * Works out what an audio track is for, which language it speaks and whether it is the original,
 * and builds the name shown for it. ClassifyAudio makes one label per audio stream from the file's
 * flags, language and title, then GuessCommentaries (if switched on) and MarkOriginals compare the
 * tracks with one another. ResolveAudioLabels lays stored choices over that result, and AudioName
 * turns a stream and its label into text. During classification, labels and tracks run in
 * parallel: entry i of both describes the same stream, so they must grow together.
 */
#include "kavrin/data/media/labels.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include <set>
#include <utility>

#include "kavrin/data/media/codecs.h"
#include "kavrin/data/media/language.h"
#include "kavrin/data/media/text.h"

namespace kavrin::media {
namespace {

// The expressions are compiled once and shared read-only.
struct Patterns {
  // Marks a title as a release or file name, such as one containing "1080p" or ending in ".mkv";
  // StreamTitle then discards it whole.
  RE2 noise{
      R"re((?i)(\d{3,4}p|x26[45]|h\.?26[45]|hevc|web-?dl|webrip|blu-?ray|bdrip|hdtv|remux|\.(mkv|mp4)$))re"};
  RE2 description{
      R"re((?i)\b(audio[ -]?descriptions?|descriptive|described[ -]video|dvs|visually[ -]impaired|ad|audio[ -]?d[ée]scription|audiodeskription|h[öo]rfilm|audiodescripci[óo]n|audiodescrizione)\b)re"};
  RE2 commentary{R"re((?i)\b(commentar(y|ies)|commentaires?|kommentar|comentarios?|commento)\b)re"};
  RE2 effects{R"re((?i)(\bmusic\s*(&|and)\s*effects\b|\bm\s*&\s*e\b|\bm&e\b))re"};
  RE2 score{R"re((?i)\b(isolated\s+(music\s+)?score|score\s+only)\b)re"};
  RE2 original{R"re((?i)\b(original|orig|vo|vost)\b)re"};
  RE2 dub{R"re((?i)\b(dub|dubbed)\b)re"};
  // The channel suffix is optional, so a bare number such as "2" or "5.1" also counts as a format
  // word.
  RE2 format_words{
      R"re((?i)(\bdolby\b|\bdigital\b|\bplus\b|\bdts(-?hd)?(:x)?\b|\btrue-?hd\b|\batmos\b|\bhe-?aac\b|\baac(-?lc)?\b|\be?-?ac-?3\b|\bddp?\b|\bdd\+|\bdd[257]\.[01]\b|\bflac\b|\balac\b|\bl?pcm\b|\bopus\b|\bvorbis\b|\bmp[23]\b|\bstereo\b|\bmono\b|\bsurround\b|\blossless\b|\bmaster\b|\baudio\b|\btrack\b|\bmain\b|\bhra?\b|\bma\b|\bes\b|\bx\b|\bimax\b|\bjoc\b|\b\d+(\.\d)?\s*(ch|channels?)?\b|\b\d+\s*kbps\b|\b\d+\s*khz\b|\b\d+[ -]?bit\b))re"};
  RE2 separators{R"re([\s\-–—·|/,:;()\[\]+&.]+)re"};
  RE2 leading_word{R"re((?i)^(audio|track)\s*[:\-–—]?\s*)re"};
  RE2 layout_number{R"re(^(\d\.\d))re"};
};

// The object is never freed, so it stays usable while other statics are destroyed at exit.
// Initialisation of a local static is thread-safe.
const Patterns& P() {
  static const Patterns* p = new Patterns();
  return *p;
}

// Matches anywhere in the text unless the expression anchors itself.
bool Find(const RE2& re, std::string_view text) { return RE2::PartialMatch(text, re); }

// A title with more to say than languages, format words and markers.
bool Informative(std::string_view title, std::string_view language_name) {
  std::string text(title);
  const Patterns& p = P();
  // Format words go before separators, because they contain separator characters themselves:
  // "E-AC-3" split into "E AC 3" would no longer match. For an English track, "English Dolby
  // Digital 5.1" leaves only "English" and says nothing new, while "With the director" leaves
  // words that do.
  RE2::GlobalReplace(&text, p.format_words, " ");
  RE2::GlobalReplace(&text, p.original, " ");
  RE2::GlobalReplace(&text, p.dub, " ");
  RE2::GlobalReplace(&text, p.separators, " ");
  for (std::string_view w : Fields(text)) {
    if (!language_name.empty() && EqualFoldASCII(w, language_name)) continue;
    // The word may be a language code, which has a name, or a language name itself; both only
    // repeat the language.
    if (!LanguageName(w).empty()) continue;
    if (IsLanguageName(w)) continue;
    if (EqualFoldASCII(w, "default")) continue;
    return true;
  }
  return false;
}

// Gives the whole title, less a leading "Audio" or "Track", when it says more than that this is a
// commentary. "Audio: Commentary with the director" becomes "Commentary with the director", while
// "Commentary 2" gives an empty string because a bare number is not informative.
std::string CommentaryDetail(std::string_view title) {
  const Patterns& p = P();
  if (!Find(p.commentary, title)) return "";
  std::string r(title);
  RE2::Replace(&r, p.leading_word, "");
  r = std::string(TrimSpace(r));
  if (EqualFoldASCII(r, "commentary")) return "";
  std::string rest = r;
  RE2::GlobalReplace(&rest, p.commentary, "");
  if (!Informative(rest, "")) return "";
  return r;
}

// The order settles tracks with several flags: description beats commentary, which beats effects
// and karaoke. An empty purpose means the flags say nothing and the caller should look elsewhere.
AudioPurpose DispositionPurpose(const Stream& s) {
  const Disposition& d = s.disposition;
  if (d.visual_impaired || d.descriptions) return kPurposeDescription;
  if (d.commentary) return kPurposeCommentary;
  if (d.clean_effects) return kPurposeEffects;
  if (d.karaoke) return kPurposeScore;
  return {};
}

// The first match wins. Description comes last, and its expression also accepts the bare word
// "ad", so "Commentary (AD)" remains a commentary.
AudioPurpose TitlePurpose(std::string_view title) {
  if (title.empty()) return {};
  const Patterns& p = P();
  if (Find(p.commentary, title)) return kPurposeCommentary;
  if (Find(p.effects, title)) return kPurposeEffects;
  if (Find(p.score, title)) return kPurposeScore;
  if (Find(p.description, title)) return kPurposeDescription;
  return {};
}

// Leaves out the ISO 639 codes that name no single language: undetermined, uncoded, no linguistic
// content and multiple.
bool Spoken(std::string_view code) {
  std::string c = ToLowerASCII(TrimSpace(code));
  return !(c.empty() || c == "und" || c == "mis" || c == "zxx" || c == "mul");
}

// What labelling remembers about one audio stream besides its label.
struct Track {
  // Points into the stream list given to ClassifyAudio, so a Track must not outlive that list.
  const Stream* stream;
  bool dub;
  // Kept apart from the label's own flag, which holds only the file's word until MarkOriginals
  // joins the two.
  bool title_original;
};

// Finds a reference track, the first default main track or else the first main one, and relabels
// later tracks that look like a poorer companion to it. Without a main track there is nothing to
// compare with and the labels stay as they are.
void GuessCommentaries(std::vector<AudioLabel>& labels, const std::vector<Track>& tracks) {
  int main = -1;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (labels[i].purpose == kPurposeMain && tracks[i].stream->is_default) {
      main = static_cast<int>(i);
      break;
    }
  }
  if (main < 0) {
    for (size_t i = 0; i < labels.size(); ++i) {
      if (labels[i].purpose == kPurposeMain) {
        main = static_cast<int>(i);
        break;
      }
    }
  }
  if (main < 0) return;
  const Stream& m = *tracks[main].stream;
  for (size_t i = main + 1; i < labels.size(); ++i) {
    const Stream& s = *tracks[i].stream;
    AudioLabel& l = labels[i];
    // A source other than default means that flags, language or title already had a say. That
    // includes main tracks the file flags as original or dubbed, so those are not guessed at.
    if (s.is_default || l.purpose != kPurposeMain || l.source != kSourceDefault) continue;
    if (!EqualFoldASCII(s.language, m.language)) continue;
    if (s.channels > 2 || AudioLossless(s)) continue;
    bool fewer = s.channels < m.channels;
    // A bit rate of 0 means unknown and proves nothing. Beside a stereo main track at 256000, a
    // lossy stereo track at 96000 qualifies; with either rate missing, only fewer channels would
    // do.
    bool leaner = s.bit_rate > 0 && m.bit_rate > 0 && s.bit_rate < m.bit_rate;
    if (!fewer && !leaner) continue;
    l.purpose = kPurposeCommentary;
    l.source = kSourcePosition;
    // AudioName shows a commentary's detail in place of the word "Commentary", so a title kept for
    // a main track would hide the new purpose.
    l.detail.clear();
  }
}

void MarkOriginals(std::vector<AudioLabel>& labels, const std::vector<Track>& tracks) {
  std::set<std::string> spoken;
  for (const AudioLabel& l : labels) {
    if (Spoken(l.language)) spoken.insert(LanguageTag(l.language));
  }
  // "Original" only tells people something next to another language. Two English tracks and one
  // marked "und" count as one language, so the marks are cleared.
  if (spoken.size() < 2) {
    for (AudioLabel& l : labels) l.original = false;
    return;
  }
  bool marked = false;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (labels[i].original || tracks[i].title_original) marked = true;
  }
  for (size_t i = 0; i < labels.size(); ++i) {
    AudioLabel& l = labels[i];
    // A dub is never the original, even if its title or flag says so, and neither is a track
    // without a spoken language.
    if (Spoken(l.language) && !tracks[i].dub) {
      l.original = marked && (l.original || tracks[i].title_original);
    } else {
      l.original = false;
    }
  }
}

}  // namespace

// An empty result also hides the title from the purpose, original and dub checks in ClassifyAudio,
// not just from display.
std::string StreamTitle(const Stream& s) {
  std::string_view t = TrimSpace(s.title);
  if (Find(P().noise, t)) return "";
  return std::string(t);
}

std::vector<AudioLabel> ClassifyAudio(const std::vector<Stream>& streams,
                                      const AudioDetection& detection) {
  std::vector<AudioLabel> labels;
  std::vector<Track> tracks;
  const Patterns& p = P();
  for (const Stream& s : streams) {
    if (s.kind != "audio") continue;
    AudioLabel l;
    l.stream_index = s.index;
    l.language = ToLowerASCII(TrimSpace(s.language));
    l.purpose = kPurposeMain;
    l.source = kSourceDefault;
    l.original = s.disposition.original;
    Track t{&s, s.disposition.dub, false};
    std::string title = StreamTitle(s);

    // Evidence is tried from strongest to weakest: the file's flags, then the "zxx" language, then
    // the title. A "zxx" track titled "Isolated Score" is therefore effects, as its title is not
    // asked.
    if (AudioPurpose d = DispositionPurpose(s); !d.empty()) {
      l.purpose = d;
      l.source = kSourceFile;
    } else if (l.language == "zxx") {
      l.purpose = kPurposeEffects;
      l.source = kSourceLanguage;
    } else if (detection.titles) {
      if (AudioPurpose tp = TitlePurpose(title); !tp.empty()) {
        l.purpose = tp;
        l.source = kSourceTitle;
      }
    }

    // If the file sets either flag, the title is not searched for "original" or "dub". The source
    // changes only when nothing else has decided the purpose.
    if (s.disposition.original || s.disposition.dub) {
      if (l.source == kSourceDefault) l.source = kSourceFile;
    } else if (detection.titles && !title.empty()) {
      t.title_original = Find(p.original, title);
      t.dub = Find(p.dub, title);
    }

    // The detail depends on the final purpose, so this follows the steps above. Purposes other
    // than commentary and main get none.
    if (l.purpose == kPurposeCommentary) {
      l.detail = CommentaryDetail(title);
    } else if (l.purpose == kPurposeMain && detection.keep_titles &&
               Informative(title, LanguageName(l.language))) {
      l.detail = title;
    }
    labels.push_back(std::move(l));
    tracks.push_back(t);
  }
  if (detection.guess_commentary) GuessCommentaries(labels, tracks);
  // Runs whatever the switches say, since until here the label carries the file's raw flag.
  MarkOriginals(labels, tracks);
  return labels;
}

// An empty language or purpose in the stored label keeps the automatic one, but the name is taken
// even when empty. The stored original flag and detail are not read.
AudioLabel OverrideAudioLabel(const AudioLabel& automatic, const AudioLabel& stored) {
  AudioLabel l = automatic;
  if (!stored.language.empty()) l.language = stored.language;
  if (!stored.purpose.empty() && stored.purpose != automatic.purpose) {
    // The detail was derived for the automatic purpose and would describe the wrong thing under a
    // new one.
    l.purpose = stored.purpose;
    l.detail.clear();
  }
  l.name = std::string(TrimSpace(stored.name));
  l.source = kSourceManual;
  return l;
}

std::vector<AudioLabel> ResolveAudioLabels(const std::vector<Stream>& streams,
                                           const AudioDetection& detection,
                                           const std::vector<AudioLabel>& stored) {
  std::vector<AudioLabel> labels = ClassifyAudio(streams, detection);
  // Stored labels whose index matches no audio stream have no effect. If two share an index, the
  // second is applied on top of the first.
  for (const AudioLabel& s : stored) {
    for (AudioLabel& l : labels) {
      if (l.stream_index == s.stream_index) l = OverrideAudioLabel(l, s);
    }
  }
  return labels;
}

// Joins language, purpose or detail, and format, as in "English (Original) · Commentary · Dolby
// Digital 5.1". A name chosen by hand replaces all of it.
std::string AudioName(const Stream& s, const AudioLabel& label) {
  if (std::string_view name = TrimSpace(label.name); !name.empty()) return std::string(name);
  std::string code = ToLowerASCII(TrimSpace(label.language.empty() ? s.language : label.language));
  std::string language;
  if (code == "mul") {
    language = "Multiple Languages";
  } else if (code == "zxx") {
    // The effects and score labels already imply that there is no speech.
    if (label.purpose != kPurposeEffects && label.purpose != kPurposeScore) {
      language = "No Dialogue";
    }
  } else {
    language = LanguageName(code);
  }
  std::vector<std::string> parts;
  if (!language.empty()) parts.push_back(label.original ? language + " (Original)" : language);
  // The detail contains the word "commentary" itself, so it stands in for the label. A commentary
  // without detail falls to the last branch and shows the plain label.
  if (label.purpose == kPurposeCommentary && !label.detail.empty()) {
    parts.push_back(label.detail);
  } else if (label.purpose == kPurposeMain || label.purpose.empty()) {
    if (!label.detail.empty()) parts.push_back(label.detail);
  } else if (std::string_view words = label.purpose.Label(); !words.empty()) {
    parts.emplace_back(words);
  }
  if (std::string format = AudioFormat(s); !format.empty()) parts.push_back(std::move(format));
  if (parts.empty()) return "Audio";
  return fmt::format("{}", fmt::join(parts, " \u00b7 "));
}

std::string AudioFormat(const Stream& s) {
  // Trimming removes the joining space when the codec or the layout is empty.
  return std::string(TrimSpace(AudioCodecLabel(s) + " " + ChannelLayout(s)));
}

std::string AudioCodecLabel(const Stream& s) {
  std::string codec = ToLowerASCII(s.codec);
  std::string profile = ToLowerASCII(s.profile);
  if (codec == "dts") {
    // Tested first because a profile can name both, as in "DTS-HD MA + DTS:X", and would otherwise
    // stop at the next line.
    if (Contains(profile, "dts:x")) return "DTS:X";
    if (Contains(profile, "hd ma")) return "DTS-HD MA";
    if (Contains(profile, "hd hra")) return "DTS-HD HRA";
    if (Contains(profile, "express")) return "DTS Express";
    if (Contains(profile, "dts-es")) return "DTS-ES";
    return "DTS";
  }
  if (codec == "aac") return Contains(profile, "he-aac") ? "HE-AAC" : "AAC";
  if (codec == "ac3") return "Dolby Digital";
  if (codec == "eac3") {
    return Contains(profile, "atmos") ? "Dolby Digital Plus with Atmos" : "Dolby Digital Plus";
  }
  if (codec == "truehd") {
    return Contains(profile, "atmos") ? "Dolby TrueHD with Atmos" : "Dolby TrueHD";
  }
  if (codec == "flac") return "FLAC";
  if (codec == "alac") return "ALAC";
  if (codec == "opus") return "Opus";
  if (codec == "vorbis") return "Vorbis";
  if (codec == "mp2") return "MP2";
  if (codec == "mp3") return "MP3";
  if (codec.starts_with("pcm_")) return "PCM";
  if (codec.empty()) return "";
  // An unlisted codec is shown by its own name in capitals, such as "WMAV2".
  return ToUpperASCII(s.codec);
}

std::string ChannelLayout(const Stream& s) {
  std::string layout = ToLowerASCII(TrimSpace(s.channel_layout));
  if (layout == "mono") return "Mono";
  if (layout == "stereo" || layout == "downmix") return "Stereo";
  // Without this, four channels would reach ChannelCount and come out as "3.1".
  if (layout == "quad" || layout == "quad(side)") return "4.0";
  std::string number;
  // Takes the leading number, so "5.1(side)" gives "5.1". A layout that does not start with one
  // falls back to the channel count.
  if (RE2::PartialMatch(layout, P().layout_number, &number)) return number;
  return ChannelCount(s.channels);
}

// Above two channels, one is taken to be the low-frequency channel: 6 gives "5.1" and 8 gives
// "7.1". Zero or less means unknown and gives an empty string.
std::string ChannelCount(int channels) {
  if (channels <= 0) return "";
  if (channels == 1) return "Mono";
  if (channels == 2) return "Stereo";
  return fmt::format("{}.1", channels - 1);
}

}  // namespace kavrin::media
