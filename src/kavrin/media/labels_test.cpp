/*
 * Checks how audio tracks get a purpose, an original mark, a detail text and a display name.
 * ClassifyAudio derives one label for each audio stream from flags, language, title and, if asked,
 * position. Overrides made by hand are laid over those labels, and AudioName joins a stream and
 * its label into the text shown to users. Most tests build their streams with the Audio helper and
 * then change the one or two fields under test.
 */
#include "kavrin/media/labels.h"

#include <gtest/gtest.h>

namespace kavrin::media {
namespace {

// Builds a plain stereo AAC track. Its fixed codec and layout are why so many expected names below
// end in "AAC Stereo".
Stream Audio(int index, const char* lang, const char* title = "") {
  return Stream{.Index = index,
                .Kind = "audio",
                .Codec = "aac",
                .Channels = 2,
                .ChannelLayout = "stereo",
                .Language = lang,
                .Title = title};
}

// Reads titles and keeps them as details, but does not guess commentary from position.
const AudioDetection kDefaults{};

// Pairs each purpose with the source it was taken from. A flag in the file gives "file", the
// language code "language", the title "title", and a track with no evidence is "main" from
// "default".
TEST(Labels, PurposeSources) {
  // Both flags are set, so the case shows which wins: description goes before commentary.
  Stream both = Audio(1, "eng");
  both.Disposition.Commentary = true;
  both.Disposition.VisualImpaired = true;
  // zxx is the code for no spoken content. It marks music and effects without any title, so it
  // works with title reading switched off.
  Stream zxx = Audio(2, "zxx");
  Stream karaoke = Audio(3, "eng");
  karaoke.Disposition.Karaoke = true;
  Stream effects = Audio(4, "eng", "Music & Effects");
  Stream score = Audio(5, "eng", "Isolated Music Score");
  Stream described = Audio(6, "eng", "Audio Description");
  // Words such as 1080p and WEB-DL mark the title as a release name. The whole title is then
  // ignored, including the word Commentary in it.
  Stream noise = Audio(7, "eng", "Commentary 1080p WEB-DL");
  Stream plain = Audio(8, "eng", "Stereo");

  struct Case {
    const char* name;
    Stream s;
    AudioDetection d;
    const char* purpose;
    const char* source;
  } cases[] = {
      {"disposition description wins", both, kDefaults, "description", "file"},
      {"zxx with titles off", zxx, {.Titles = false}, "effects", "language"},
      {"karaoke is a score", karaoke, kDefaults, "score", "file"},
      {"effects title", effects, kDefaults, "effects", "title"},
      {"effects title with titles off", effects, {.Titles = false}, "main", "default"},
      {"score title", score, kDefaults, "score", "title"},
      {"description title", described, kDefaults, "description", "title"},
      {"noise title", noise, kDefaults, "main", "default"},
      {"plain", plain, kDefaults, "main", "default"},
  };
  for (const Case& c : cases) {
    // Each stream is classified alone, so no other track can influence the result.
    auto labels = ClassifyAudio({c.s}, c.d);
    ASSERT_EQ(labels.size(), 1u);
    EXPECT_EQ(labels[0].Purpose.str(), c.purpose) << c.name;
    EXPECT_EQ(labels[0].Source, c.source) << c.name;
    EXPECT_EQ(labels[0].StreamIndex, c.s.Index);
  }
}

TEST(Labels, OnlyAudioStreamsAreLabelled) {
  std::vector<Stream> streams = {{.Index = 0, .Kind = "video", .Codec = "h264"},
                                 Audio(1, " ENG "),
                                 {.Index = 2, .Kind = "subtitle", .Codec = "subrip"},
                                 Audio(3, "fre")};
  auto labels = ClassifyAudio(streams, kDefaults);
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels[0].StreamIndex, 1);
  // The language " ENG " is trimmed and lowered in the label, which lets later comparisons use
  // plain equality.
  EXPECT_EQ(labels[0].Language, "eng");
  EXPECT_EQ(labels[1].StreamIndex, 3);
}

// A title survives as detail only if it says more than the name already does. "English Commentary
// DD 2.0" is all language, purpose, codec and channels, so nothing is left, while "Commentary with
// the director and cast" is kept whole. With KeepTitles off even a telling title is dropped.
TEST(Labels, Details) {
  struct Case {
    const char* title;
    AudioDetection d;
    const char* want;
  } cases[] = {
      {"Commentary with the director and cast", kDefaults, "Commentary with the director and cast"},
      {"Audio: Commentary", kDefaults, ""},
      {"Commentary", kDefaults, ""},
      {"English Commentary DD 2.0", kDefaults, ""},
      {"Director's Cut Mix", kDefaults, "Director's Cut Mix"},
      {"Director's Cut Mix", {.KeepTitles = false}, ""},
      {"English DTS-HD MA 5.1", kDefaults, ""},
      {"Original Stereo Default", kDefaults, ""},
      {"  ", kDefaults, ""},
  };
  for (const Case& c : cases) {
    auto labels = ClassifyAudio({Audio(1, "eng", c.title)}, c.d);
    EXPECT_EQ(labels[0].Detail, c.want) << c.title;
  }
}

// A track is marked original only when something marks it so and the file has another spoken
// language to set it against.
TEST(Labels, Originals) {
  // Gives the original flags in stream order, so a case can be compared as one vector.
  auto originals = [](const std::vector<Stream>& streams) {
    std::vector<bool> out;
    for (const AudioLabel& l : ClassifyAudio(streams, kDefaults)) out.push_back(l.Original);
    return out;
  };
  Stream eng_orig = Audio(1, "eng", "Original");
  eng_orig.Disposition.Original = true;
  // Flag and title both say original, but the two tracks are English, so the mark would tell them
  // apart from nothing.
  EXPECT_EQ(originals({eng_orig, Audio(2, "eng")}), (std::vector<bool>{false, false}));
  EXPECT_EQ(originals({Audio(1, "eng"), Audio(2, "fre", "Français VO")}),
            (std::vector<bool>{false, true}));
  // Two languages without any marker: the first track is not assumed to be the original.
  EXPECT_EQ(originals({Audio(1, "eng"), Audio(2, "fre")}), (std::vector<bool>{false, false}));

  // The dub flag outweighs the original flag on the same track, which leaves English as the sole
  // original.
  Stream dubbed = Audio(2, "fre");
  dubbed.Disposition.Dub = true;
  dubbed.Disposition.Original = true;
  EXPECT_EQ(originals({eng_orig, dubbed}), (std::vector<bool>{true, false}));
  auto labels = ClassifyAudio({eng_orig, dubbed}, kDefaults);
  // A track with these flags reports "file" as its source, where an unmarked track reports
  // "default".
  EXPECT_EQ(labels[1].Source, "file");

  // Markers in titles are not read with the titles switch off.
  auto off = ClassifyAudio({Audio(1, "eng"), Audio(2, "fre", "VO")}, {.Titles = false});
  EXPECT_FALSE(off[1].Original);

  // A dub marker in the title keeps the track from being original.
  EXPECT_EQ(originals({Audio(1, "eng", "Original"), Audio(2, "ger", "Original Dubbed")}),
            (std::vector<bool>{true, false}));
  // Unspoken languages never count.
  EXPECT_EQ(originals({Audio(1, "eng", "VO"), Audio(2, "und"), Audio(3, "zxx", "VO")}),
            (std::vector<bool>{false, false, false}));
  // Two codes of one language are one language.
  EXPECT_EQ(originals({Audio(1, "fre", "VO"), Audio(2, "fra")}), (std::vector<bool>{false, false}));
}

// Guessing needs every condition at once: the track follows the main one, shares its language,
// uses a lossy codec and is leaner in channels or bit rate. Each variant below breaks one
// condition and must stay main.
TEST(Labels, CommentaryGuess) {
  Stream main{.Index = 1,
              .Kind = "audio",
              .Codec = "eac3",
              .BitRate = 640000,
              .Channels = 6,
              .ChannelLayout = "5.1(side)",
              .Language = "eng",
              .Default = true};
  // The upper case is on purpose: the language must still match the main track's "eng".
  Stream stereo = Audio(2, "ENG");
  stereo.BitRate = 96000;
  // Differs from the guessed track by codec and index alone. A lossless codec speaks against
  // commentary, so it stays main.
  Stream flac = stereo;
  flac.Index = 3;
  flac.Codec = "flac";
  Stream other = stereo;
  other.Index = 4;
  other.Language = "fre";
  // The copy is placed ahead of the main track in the list, which is enough to rule it out.
  Stream before = stereo;
  before.Index = 0;

  auto labels = ClassifyAudio({before, main, stereo, flac, other}, {.GuessCommentary = true});
  EXPECT_EQ(labels[0].Purpose, kPurposeMain);  // before the main track
  EXPECT_EQ(labels[1].Purpose, kPurposeMain);
  EXPECT_EQ(labels[2].Purpose, kPurposeCommentary);
  EXPECT_EQ(labels[2].Source, "position");
  EXPECT_EQ(labels[3].Purpose, kPurposeMain);
  EXPECT_EQ(labels[4].Purpose, kPurposeMain);

  auto off = ClassifyAudio({main, stereo}, kDefaults);
  EXPECT_EQ(off[1].Purpose, kPurposeMain);

  // Same channels but a lower bit rate still counts.
  Stream stereo_main = Audio(1, "eng");
  stereo_main.Default = true;
  // Both tracks are stereo here, so 96000 against 256000 is the one sign left that the second is
  // the lesser track.
  stereo_main.BitRate = 256000;
  auto lean = ClassifyAudio({stereo_main, stereo}, {.GuessCommentary = true});
  EXPECT_EQ(lean[1].Purpose, kPurposeCommentary);
}

TEST(Labels, Overrides) {
  AudioLabel automatic{.StreamIndex = 1,
                       .Language = "eng",
                       .Purpose = "main",
                       .Original = true,
                       .Detail = "Director's Mix",
                       .Source = "default"};
  // Changing the purpose clears the detail, as the old text described the track under its old
  // purpose. The original mark stays although the override does not set it.
  AudioLabel l = OverrideAudioLabel(automatic, {.StreamIndex = 1, .Purpose = "commentary"});
  EXPECT_EQ(l.Purpose, kPurposeCommentary);
  EXPECT_EQ(l.Detail, "");
  EXPECT_EQ(l.Source, "manual");
  EXPECT_TRUE(l.Original);
  // The purpose stays main, so the detail is kept this time. The index 9 in the override is
  // ignored: a label always keeps the index of its own stream.
  l = OverrideAudioLabel(
      automatic, {.StreamIndex = 9, .Language = "fre", .Purpose = "main", .Name = "  Mine "});
  EXPECT_EQ(l.Detail, "Director's Mix");
  EXPECT_EQ(l.Language, "fre");
  EXPECT_EQ(l.Name, "Mine");
  EXPECT_EQ(l.StreamIndex, 1);

  std::vector<Stream> streams = {Audio(1, "eng"), Audio(2, "eng")};
  // Overrides are matched by stream index, not by position. The one for stream 7 fits no stream
  // and adds no label, so the result still has two entries.
  auto resolved = ResolveAudioLabels(
      streams, kDefaults,
      {{.StreamIndex = 2, .Purpose = "effects"}, {.StreamIndex = 7, .Purpose = "score"}});
  ASSERT_EQ(resolved.size(), 2u);
  EXPECT_EQ(resolved[0].Source, "default");
  EXPECT_EQ(resolved[1].Purpose, kPurposeEffects);
  EXPECT_EQ(resolved[1].Source, "manual");
  EXPECT_EQ(AudioName(streams[1], resolved[1]), "English · Music & Effects · AAC Stereo");
  // A name given by hand replaces the whole built name and is trimmed first.
  EXPECT_EQ(AudioName(streams[1], {.Name = " My Track "}), "My Track");
}

TEST(Labels, InfoAudioLabels) {
  Info info;
  info.Streams = {{.Index = 0, .Kind = "video", .Codec = "h264"}, Audio(1, "eng", "Commentary")};
  // The result is keyed by stream index, so the audio track is found at 1 even though it is the
  // one entry.
  auto labels = info.AudioLabels();
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(labels.at(1).Purpose, kPurposeCommentary);
  // Stored labels win over classification: the title still says Commentary, but the label says
  // main. The entry for stream 0 is ignored because that stream is video.
  info.Labels = {{.StreamIndex = 0, .Purpose = "score"},
                 {.StreamIndex = 1, .Purpose = "main", .Name = "Main", .Source = "manual"}};
  labels = info.AudioLabels();
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(labels.at(1), info.Labels[1]);
}

TEST(Labels, Names) {
  Stream atmos{.Index = 1,
               .Kind = "audio",
               .Codec = "truehd",
               .Profile = "Dolby TrueHD + Dolby Atmos",
               .Channels = 8,
               .ChannelLayout = "7.1",
               .Language = "eng",
               .Default = true};
  Stream french = Audio(2, "fre");
  auto labels = ClassifyAudio({atmos, french}, kDefaults);
  // Set by hand, since neither track has a marker and classification would leave both unmarked.
  labels[0].Original = true;
  EXPECT_EQ(AudioName(atmos, labels[0]), "English (Original) · Dolby TrueHD with Atmos 7.1");

  Stream me = Audio(3, "zxx");
  // The purpose takes the place of the language here, because zxx names no spoken one.
  EXPECT_EQ(AudioName(me, ClassifyAudio({me}, kDefaults)[0]), "Music & Effects · AAC Stereo");

  // The label's language goes before the stream's, so "de" over "eng" gives German. A detail
  // replaces the word Commentary but never replaces Audio Description. The code qaa has no name to
  // show, so the original mark, which hangs on the language, disappears with it. Empty parts leave
  // no separator behind, and a stream with nothing to say is called "Audio".
  struct Case {
    Stream s;
    AudioLabel l;
    const char* want;
  } cases[] = {
      {{.Kind = "audio"}, {.Purpose = "main"}, "Audio"},
      {Audio(1, "zxx"), {.Purpose = "main"}, "No Dialogue · AAC Stereo"},
      {Audio(1, "zxx"), {.Purpose = "score"}, "Isolated Score · AAC Stereo"},
      {Audio(1, "mul"), {.Purpose = "main"}, "Multiple Languages · AAC Stereo"},
      {Audio(1, "qaa"), {.Purpose = "main", .Original = true}, "AAC Stereo"},
      {Audio(1, "eng"),
       {.Language = "de", .Purpose = "commentary"},
       "German · Commentary · AAC Stereo"},
      {Audio(1, "eng"),
       {.Purpose = "commentary", .Detail = "with the cast"},
       "English · with the cast · AAC Stereo"},
      {Audio(1, "eng"),
       {.Purpose = "description", .Detail = "ignored"},
       "English · Audio Description · AAC Stereo"},
      {Audio(1, "eng"), {.Detail = "Home Mix"}, "English · Home Mix · AAC Stereo"},
  };
  for (const Case& c : cases) EXPECT_EQ(AudioName(c.s, c.l), c.want);
}

// The profile refines the codec where it is known, and DTS:X must win over the DTS-HD MA named in
// the same profile. Unrecognised profiles fall back to the plain codec name, as "DTS 96/24" gives
// "DTS". Unknown codecs are shown in upper case, and an empty one gives an empty label.
TEST(Labels, CodecLabels) {
  struct Case {
    const char* codec;
    const char* profile;
    const char* want;
  } cases[] = {
      {"dts", "DTS-HD MA + DTS:X", "DTS:X"},
      {"dts", "DTS-HD MA", "DTS-HD MA"},
      {"dts", "DTS-HD HRA", "DTS-HD HRA"},
      {"dts", "DTS Express", "DTS Express"},
      {"dts", "DTS-ES", "DTS-ES"},
      {"dts", "DTS 96/24", "DTS"},
      {"DTS", "", "DTS"},
      {"aac", "HE-AAC", "HE-AAC"},
      {"aac", "LC", "AAC"},
      {"ac3", "", "Dolby Digital"},
      {"eac3", "Dolby Digital Plus + Dolby Atmos", "Dolby Digital Plus with Atmos"},
      {"eac3", "", "Dolby Digital Plus"},
      {"truehd", "", "Dolby TrueHD"},
      {"flac", "", "FLAC"},
      {"alac", "", "ALAC"},
      {"opus", "", "Opus"},
      {"vorbis", "", "Vorbis"},
      {"mp2", "", "MP2"},
      {"mp3", "", "MP3"},
      {"pcm_s16le", "", "PCM"},
      {"", "", ""},
      {"wmapro", "", "WMAPRO"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AudioCodecLabel(Stream{.Codec = c.codec, .Profile = c.profile}), c.want) << c.codec;
  }
}

// The layout text is read first, ignoring case, outer spaces and a suffix such as "(side)". If it
// is not recognised, the channel count decides: "hexagonal" with 6 channels gives "5.1", and 3
// channels give "2.1". A count of zero or less gives no text.
TEST(Labels, Channels) {
  struct Case {
    const char* layout;
    int channels;
    const char* want;
  } cases[] = {
      {"mono", 1, "Mono"},
      {" Stereo ", 2, "Stereo"},
      {"downmix", 2, "Stereo"},
      {"quad", 4, "4.0"},
      {"quad(side)", 4, "4.0"},
      {"5.1(side)", 6, "5.1"},
      {"7.1", 8, "7.1"},
      {"", 8, "7.1"},
      {"", 6, "5.1"},
      {"", 3, "2.1"},
      {"", 1, "Mono"},
      {"", 2, "Stereo"},
      {"", 0, ""},
      {"hexagonal", 6, "5.1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChannelLayout(Stream{.Channels = c.channels, .ChannelLayout = c.layout}), c.want)
        << c.layout << " " << c.channels;
  }
  EXPECT_EQ(ChannelCount(-1), "");
  // When the codec or the channels are unknown, the other part stands alone without a stray space.
  EXPECT_EQ(AudioFormat(Stream{.Codec = "aac"}), "AAC");
  EXPECT_EQ(AudioFormat(Stream{.Channels = 2}), "Stereo");
}

// Titles that look like release names, file names or bare codec names are blanked, as they tell a
// listener nothing. "Surround 5.1" is kept, so channel numbers alone do not condemn a title.
TEST(Labels, StreamTitle) {
  struct Case {
    const char* title;
    const char* want;
  } cases[] = {{"  Commentary  ", "Commentary"},
               {"Film.2019.1080p.BluRay.x264", ""},
               {"WEB-DL", ""},
               {"film.mkv", ""},
               {"HEVC", ""},
               {"Surround 5.1", "Surround 5.1"}};
  for (const Case& c : cases) EXPECT_EQ(StreamTitle(Stream{.Title = c.title}), c.want) << c.title;
}

}  // namespace
}  // namespace kavrin::media
