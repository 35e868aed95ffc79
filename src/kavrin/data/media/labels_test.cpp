/*
 * Checks how audio streams become labels and how labels become the names a player shows.
 * Hand-built streams go through ClassifyAudio; its automatic labels are then corrected by
 * OverrideAudioLabel or ResolveAudioLabels and rendered by AudioName, while the codec, channel and
 * title helpers are also tested on their own. Many tests are tables in which one input differs
 * from case to case. The only shared state is a constant set of default detection settings, so the
 * tests do not depend on their order.
 */
#include "kavrin/data/media/labels.h"

#include <gtest/gtest.h>

namespace kavrin::media {
namespace {

// A stereo AAC track whose other fields keep the defaults of Stream, so a test sets only what it
// is about. Names built from it end in "AAC Stereo" unless the label carries a name of its own.
Stream Audio(int index, const char* lang, const char* title = "") {
  return Stream{.index = index,
                .kind = "audio",
                .codec = "aac",
                .channels = 2,
                .channel_layout = "stereo",
                .language = lang,
                .title = title};
}

// The tests below rely on these defaults reading titles, keeping them as details and not guessing
// commentary.
const AudioDetection kDefaults{};

// Every case classifies one stream and checks the purpose together with the evidence that decided
// it: "file" for a disposition flag, "language" for the code zxx, "title" for words in the title,
// and "default" when nothing matched.
TEST(Labels, PurposeSources) {
  // Two flags on one track fix their rank: description is reported and commentary is not.
  Stream both = Audio(1, "eng");
  both.disposition.commentary = true;
  both.disposition.visual_impaired = true;
  Stream zxx = Audio(2, "zxx");
  Stream karaoke = Audio(3, "eng");
  karaoke.disposition.karaoke = true;
  Stream effects = Audio(4, "eng", "Music & Effects");
  Stream score = Audio(5, "eng", "Isolated Music Score");
  Stream described = Audio(6, "eng", "Audio Description");
  // The title does say Commentary, but the release-name words beside it make the whole title count
  // as noise, so the track stays main.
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
      {"zxx with titles off", zxx, {.titles = false}, "effects", "language"},
      {"karaoke is a score", karaoke, kDefaults, "score", "file"},
      {"effects title", effects, kDefaults, "effects", "title"},
      {"effects title with titles off", effects, {.titles = false}, "main", "default"},
      {"score title", score, kDefaults, "score", "title"},
      {"description title", described, kDefaults, "description", "title"},
      {"noise title", noise, kDefaults, "main", "default"},
      {"plain", plain, kDefaults, "main", "default"},
  };
  for (const Case& c : cases) {
    auto labels = ClassifyAudio({c.s}, c.d);
    // Stops the test before labels[0] is read from an empty list.
    ASSERT_EQ(labels.size(), 1u);
    EXPECT_EQ(labels[0].purpose.Str(), c.purpose) << c.name;
    EXPECT_EQ(labels[0].source, c.source) << c.name;
    EXPECT_EQ(labels[0].stream_index, c.s.index);
  }
}

// A label's position in the result is not its stream index. The audio streams with index 1 and 3
// land at positions 0 and 1, because video and subtitle streams are left out rather than given
// empty labels.
TEST(Labels, OnlyAudioStreamsAreLabelled) {
  std::vector<Stream> streams = {{.index = 0, .kind = "video", .codec = "h264"},
                                 Audio(1, " ENG "),
                                 {.index = 2, .kind = "subtitle", .codec = "subrip"},
                                 Audio(3, "fre")};
  auto labels = ClassifyAudio(streams, kDefaults);
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels[0].stream_index, 1);
  // The code " ENG " reaches the label trimmed and lower-cased.
  EXPECT_EQ(labels[0].language, "eng");
  EXPECT_EQ(labels[1].stream_index, 3);
}

// The detail is what a title adds beyond language, purpose, codec, layout and flags. "English
// Commentary DD 2.0" consists only of such words and leaves nothing, while a title with something
// more to say is kept whole: "Commentary with the director and cast" does not lose its first word.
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
      {"Director's Cut Mix", {.keep_titles = false}, ""},
      {"English DTS-HD MA 5.1", kDefaults, ""},
      {"Original Stereo Default", kDefaults, ""},
      {"  ", kDefaults, ""},
  };
  for (const Case& c : cases) {
    auto labels = ClassifyAudio({Audio(1, "eng", c.title)}, c.d);
    EXPECT_EQ(labels[0].detail, c.want) << c.title;
  }
}

// A track is marked original when it carries a marker, is not a dub, and the file has another
// spoken language to set it apart from. Each expectation takes one of these conditions away.
TEST(Labels, Originals) {
  // Reduces the labels to their original flags, one per track in stream order, so that an
  // expectation covers the whole file at once.
  auto originals = [](const std::vector<Stream>& streams) {
    std::vector<bool> out;
    for (const AudioLabel& l : ClassifyAudio(streams, kDefaults)) out.push_back(l.original);
    return out;
  };
  Stream eng_orig = Audio(1, "eng", "Original");
  eng_orig.disposition.original = true;
  // The first track has both the flag and the title marker, yet both tracks are English, so
  // neither is marked.
  EXPECT_EQ(originals({eng_orig, Audio(2, "eng")}), (std::vector<bool>{false, false}));
  EXPECT_EQ(originals({Audio(1, "eng"), Audio(2, "fre", "Français VO")}),
            (std::vector<bool>{false, true}));
  // Two languages without a marker: nothing is concluded from the order or the language alone.
  EXPECT_EQ(originals({Audio(1, "eng"), Audio(2, "fre")}), (std::vector<bool>{false, false}));

  // The dub flag outranks the original flag on the same track. The French track still counts as a
  // second language, which lets the English one be marked.
  Stream dubbed = Audio(2, "fre");
  dubbed.disposition.dub = true;
  dubbed.disposition.original = true;
  EXPECT_EQ(originals({eng_orig, dubbed}), (std::vector<bool>{true, false}));
  auto labels = ClassifyAudio({eng_orig, dubbed}, kDefaults);
  // A track with just these two flags reports "file", where an unflagged one reports "default".
  EXPECT_EQ(labels[1].source, "file");

  // Markers in titles are not read with the titles switch off.
  auto off = ClassifyAudio({Audio(1, "eng"), Audio(2, "fre", "VO")}, {.titles = false});
  EXPECT_FALSE(off[1].original);

  // A dub marker in the title keeps the track from being original.
  EXPECT_EQ(originals({Audio(1, "eng", "Original"), Audio(2, "ger", "Original Dubbed")}),
            (std::vector<bool>{true, false}));
  // Unspoken languages never count.
  EXPECT_EQ(originals({Audio(1, "eng", "VO"), Audio(2, "und"), Audio(3, "zxx", "VO")}),
            (std::vector<bool>{false, false, false}));
  // Two codes of one language are one language.
  EXPECT_EQ(originals({Audio(1, "fre", "VO"), Audio(2, "fra")}), (std::vector<bool>{false, false}));
}

// With guessing on, a track becomes commentary when it comes after the main track, has the same
// language and is leaner than it. Here 2 channels at 96000 stand against 6 channels at 640000; the
// other variants break one condition each and stay main.
TEST(Labels, CommentaryGuess) {
  Stream main{.index = 1,
              .kind = "audio",
              .codec = "eac3",
              .bit_rate = 640000,
              .channels = 6,
              .channel_layout = "5.1(side)",
              .language = "eng",
              .is_default = true};
  // "ENG" against the main track's "eng" also shows that languages are compared without regard to
  // case.
  Stream stereo = Audio(2, "ENG");
  stereo.bit_rate = 96000;
  // Differs from the guessed track only in codec and index; a FLAC track is not taken for
  // commentary although it has fewer channels.
  Stream flac = stereo;
  flac.index = 3;
  flac.codec = "flac";
  Stream other = stereo;
  other.index = 4;
  other.language = "fre";
  Stream before = stereo;
  before.index = 0;

  auto labels = ClassifyAudio({before, main, stereo, flac, other}, {.guess_commentary = true});
  EXPECT_EQ(labels[0].purpose, kPurposeMain);  // before the main track
  EXPECT_EQ(labels[1].purpose, kPurposeMain);
  EXPECT_EQ(labels[2].purpose, kPurposeCommentary);
  // The source "position" tells a guess apart from evidence found in the file.
  EXPECT_EQ(labels[2].source, "position");
  EXPECT_EQ(labels[3].purpose, kPurposeMain);
  EXPECT_EQ(labels[4].purpose, kPurposeMain);

  auto off = ClassifyAudio({main, stereo}, kDefaults);
  EXPECT_EQ(off[1].purpose, kPurposeMain);

  // Same channels but a lower bit rate still counts.
  Stream stereo_main = Audio(1, "eng");
  stereo_main.is_default = true;
  // Both tracks have 2 channels, so the bit rate decides: 96000 is below 256000.
  stereo_main.bit_rate = 256000;
  auto lean = ClassifyAudio({stereo_main, stereo}, {.guess_commentary = true});
  EXPECT_EQ(lean[1].purpose, kPurposeCommentary);
}

// A stored label replaces the fields it fills in, leaves the automatic value where it is silent,
// and turns the source into "manual".
TEST(Labels, Overrides) {
  AudioLabel automatic{.stream_index = 1,
                       .language = "eng",
                       .purpose = "main",
                       .original = true,
                       .detail = "Director's Mix",
                       .source = "default"};
  // The purpose changes from main to commentary, so the detail that described the main track is
  // dropped. The original flag is not mentioned by the stored label and survives.
  AudioLabel l = OverrideAudioLabel(automatic, {.stream_index = 1, .purpose = "commentary"});
  EXPECT_EQ(l.purpose, kPurposeCommentary);
  EXPECT_EQ(l.detail, "");
  EXPECT_EQ(l.source, "manual");
  EXPECT_TRUE(l.original);
  // The purpose stays main, so the detail stays too. The stored stream_index of 9 does not replace
  // 1, and the name is trimmed.
  l = OverrideAudioLabel(
      automatic, {.stream_index = 9, .language = "fre", .purpose = "main", .name = "  Mine "});
  EXPECT_EQ(l.detail, "Director's Mix");
  EXPECT_EQ(l.language, "fre");
  EXPECT_EQ(l.name, "Mine");
  EXPECT_EQ(l.stream_index, 1);

  std::vector<Stream> streams = {Audio(1, "eng"), Audio(2, "eng")};
  // Corrections are matched by stream_index, not by position. The one for 2 changes the second
  // label; the one for 7 finds no stream and adds no label.
  auto resolved = ResolveAudioLabels(
      streams, kDefaults,
      {{.stream_index = 2, .purpose = "effects"}, {.stream_index = 7, .purpose = "score"}});
  ASSERT_EQ(resolved.size(), 2u);
  EXPECT_EQ(resolved[0].source, "default");
  EXPECT_EQ(resolved[1].purpose, kPurposeEffects);
  EXPECT_EQ(resolved[1].source, "manual");
  EXPECT_EQ(AudioName(streams[1], resolved[1]), "English · Music & Effects · AAC Stereo");
  // A name in the label replaces the whole built name, including language and format.
  EXPECT_EQ(AudioName(streams[1], {.name = " My Track "}), "My Track");
}

// Info::AudioLabels keys its result by stream index, so the only audio track is found at 1
// although it is the first label.
TEST(Labels, InfoAudioLabels) {
  Info info;
  info.streams = {{.index = 0, .kind = "video", .codec = "h264"}, Audio(1, "eng", "Commentary")};
  auto labels = info.AudioLabels();
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(labels.at(1).purpose, kPurposeCommentary);
  // Stored labels now take precedence over the title "Commentary". The entry for stream 0 yields
  // nothing, as that stream is video, and the entry for stream 1 comes back unchanged.
  info.labels = {{.stream_index = 0, .purpose = "score"},
                 {.stream_index = 1, .purpose = "main", .name = "Main", .source = "manual"}};
  labels = info.AudioLabels();
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(labels.at(1), info.labels[1]);
}

// A name is made of language, purpose or detail, and format. Parts that are empty leave no
// separator behind.
TEST(Labels, Names) {
  Stream atmos{.index = 1,
               .kind = "audio",
               .codec = "truehd",
               .profile = "Dolby TrueHD + Dolby Atmos",
               .channels = 8,
               .channel_layout = "7.1",
               .language = "eng",
               .is_default = true};
  Stream french = Audio(2, "fre");
  auto labels = ClassifyAudio({atmos, french}, kDefaults);
  // Set by hand, because neither stream carries a marker that would make the classifier do it.
  labels[0].original = true;
  EXPECT_EQ(AudioName(atmos, labels[0]), "English (Original) · Dolby TrueHD with Atmos 7.1");

  // For effects the purpose already says that nobody speaks, so zxx adds no language part. With
  // purpose main, the same code reads "No Dialogue".
  Stream me = Audio(3, "zxx");
  EXPECT_EQ(AudioName(me, ClassifyAudio({me}, kDefaults)[0]), "Music & Effects · AAC Stereo");

  // A stream with nothing known still gets "Audio". The code qaa has no English name, so
  // "(Original)" disappears along with the language. The label's "de" wins over the stream's
  // "eng". A detail takes the place of the word Commentary but is ignored for a description.
  struct Case {
    Stream s;
    AudioLabel l;
    const char* want;
  } cases[] = {
      {{.kind = "audio"}, {.purpose = "main"}, "Audio"},
      {Audio(1, "zxx"), {.purpose = "main"}, "No Dialogue · AAC Stereo"},
      {Audio(1, "zxx"), {.purpose = "score"}, "Isolated Score · AAC Stereo"},
      {Audio(1, "mul"), {.purpose = "main"}, "Multiple Languages · AAC Stereo"},
      {Audio(1, "qaa"), {.purpose = "main", .original = true}, "AAC Stereo"},
      {Audio(1, "eng"),
       {.language = "de", .purpose = "commentary"},
       "German · Commentary · AAC Stereo"},
      {Audio(1, "eng"),
       {.purpose = "commentary", .detail = "with the cast"},
       "English · with the cast · AAC Stereo"},
      {Audio(1, "eng"),
       {.purpose = "description", .detail = "ignored"},
       "English · Audio Description · AAC Stereo"},
      {Audio(1, "eng"), {.detail = "Home Mix"}, "English · Home Mix · AAC Stereo"},
  };
  for (const Case& c : cases) EXPECT_EQ(AudioName(c.s, c.l), c.want);
}

// The profile refines the codec. DTS:X replaces the whole label, while Atmos is appended to the
// base name. A profile without a label of its own, such as "DTS 96/24", falls back to the codec,
// and an unknown codec is shown in upper case.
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
    EXPECT_EQ(AudioCodecLabel(Stream{.codec = c.codec, .profile = c.profile}), c.want) << c.codec;
  }
}

// A recognised layout wins after trimming, case folding and loss of a suffix such as "(side)".
// Otherwise the channel count decides: "hexagonal" with 6 gives "5.1", and 3 channels give "2.1".
// Zero or negative counts give an empty string.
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
    EXPECT_EQ(ChannelLayout(Stream{.channels = c.channels, .channel_layout = c.layout}), c.want)
        << c.layout << " " << c.channels;
  }
  EXPECT_EQ(ChannelCount(-1), "");
  // With one half missing, the other stands alone without a stray space.
  EXPECT_EQ(AudioFormat(Stream{.codec = "aac"}), "AAC");
  EXPECT_EQ(AudioFormat(Stream{.channels = 2}), "Stereo");
}

// One release-name sign blanks the whole title: a resolution, a source, a file extension or a
// video codec. The digits and dot in "Surround 5.1" are not such a sign.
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
  for (const Case& c : cases) EXPECT_EQ(StreamTitle(Stream{.title = c.title}), c.want) << c.title;
}

}  // namespace
}  // namespace kavrin::media
