/*
 * Checks the path from picture to frame to crop, each stage alone and then through Analyze.
 * Synthetic pictures stand for the flat and the detailed case, and a photo read from the test data
 * directory covers real detection. CountingDetector shows when the classifier's data is asked for,
 * which is how the tests prove that flat pictures skip it and that a failed load is not repeated.
 * Random input comes from generators with fixed seeds, so each run sees the same pictures and
 * frames.
 */
#include "kavrin/services/framing/framing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>

#include "base/fs.h"
#include "kavrin/services/artwork/image.h"

namespace kavrin::framing {
namespace {

// Every byte is filled with v first, then each fourth one is set to 255, which leaves an opaque
// grey whose luma is v.
artwork::Image Solid(int w, int h, uint8_t v = 120) {
  artwork::Image img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4, v)};
  for (size_t i = 3; i < img.pixels.size(); i += 4) img.pixels[i] = 255;
  return img;
}

// Equal red, green and blue make the pixel's luma v; alpha stays as it was. The caller keeps x and
// y inside the picture, since the index is not checked.
void Set(artwork::Image& img, int x, int y, uint8_t v) {
  uint8_t* p = &img.pixels[(static_cast<size_t>(y) * img.width + x) * 4];
  p[0] = p[1] = p[2] = v;
}

// A flat grey picture with a patch of fine random detail whose columns run from x0 to x1.
artwork::Image Detail(int w, int h, int x0, int x1) {
  artwork::Image img = Solid(w, h);
  std::mt19937 rng(7);
  // The patch covers the middle half of the rows, 180 to 539 of 720, so the rows above and below
  // stay flat.
  for (int y = h / 4; y < 3 * h / 4; ++y) {
    // The generator's raw output is used because the standard fixes its sequence, while the
    // results of a distribution may differ between libraries.
    for (int x = x0; x < x1; ++x) Set(img, x, y, static_cast<uint8_t>(rng() % 256));
  }
  return img;
}

// A detector whose cascade comes from load, counting the loads.
struct CountingDetector {
  // Declared before detector, so the counter exists before the lambda that captures this is built.
  // The detector keeps that pointer, so the struct has to stay where it was made; its members
  // already rule out copying.
  std::atomic<int> loads = 0;
  FaceDetector detector;
  explicit CountingDetector(FaceDetector::Loader load)
      : detector([this, load = std::move(load)] {
          ++loads;
          return load();
        }) {}
};

TEST(Crop, Table) {
  Frame center;
  Frame subject;  // a subject on the right that fits a portrait crop of 1920 x 1080
  // Across 1920 pixels this is 1344 to 1728, 384 wide, which fits the 607.5 of a 9:16 crop.
  subject.subject = Box{0.7, 0.2, 0.9, 0.6};
  subject.focus_x = 0.5;
  subject.focus_y = 0.5;
  Frame wide = subject;  // a subject wider than a portrait crop: only the focus counts across
  // From 192 to 1728 it is 1536 wide, more than 607.5, so x stays at 656.25 as for the centre
  // frame.
  wide.subject = Box{0.1, 0.2, 0.9, 0.6};
  Frame tall = subject;  // a subject taller than 65 % of the crop: only the focus counts down
  // At 1000 x 2000 and 3:4 the crop is 1333.3 high and 65 % of it is 866.7. The subject takes
  // 1600, so y stays at 1000 - 444.4 = 555.6.
  tall.subject = Box{0.4, 0.1, 0.6, 0.9};
  Frame low = subject;  // a subject low in the picture: the crop moves down to hold it
  // Here the subject runs from 1100 to 1500 and fits, so y rises from 555.6 to 1500 - 866.7 =
  // 633.3.
  low.subject = Box{0.4, 0.55, 0.6, 0.75};
  Frame edge;  // the focus at the right edge
  // A 3:4 crop of 1920 x 1080 is 810 wide; centred on 1920 it would start at 1515, and the
  // picture's edge pulls it back to 1110.
  edge.focus_x = 1.0;
  struct Case {
    const char* label;
    // A reference, so the frames above must outlive the table.
    const Frame& frame;
    int w, h;
    Aspect aspect;
    Rect want;
  } cases[] = {
      {"center 9x16", center, 1920, 1080, {9, 16}, {656, 0, 1264, 1080}},
      {"center 3x4", center, 1000, 1000, {3, 4}, {125, 0, 875, 1000}},
      {"center 2x3", center, 600, 1200, {2, 3}, {0, 300, 600, 1200}},
      // x = 1728 - 607.5 = 1120.5, rounded away from zero.
      {"subject moves the crop right", subject, 1920, 1080, {9, 16}, {1121, 0, 1729, 1080}},
      {"subject wider than the crop", wide, 1920, 1080, {9, 16}, {656, 0, 1264, 1080}},
      {"subject taller than the crop", tall, 1000, 2000, {3, 4}, {0, 556, 1000, 1889}},
      {"subject low", low, 1000, 2000, {3, 4}, {0, 633, 1000, 1966}},
      {"focus at the edge stays inside", edge, 1920, 1080, {3, 4}, {1110, 0, 1920, 1080}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.frame.Crop(c.w, c.h, c.aspect), c.want) << c.label;
  }
}

TEST(Crop, StaysInsideThePicture) {
  // Any frame, any size: the crop lies inside the picture and has the aspect's shape.
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(0, 1);
  for (int i = 0; i < 2000; ++i) {
    Frame f;
    double a = u(rng), b = u(rng), c = u(rng), d = u(rng);
    // Sorting each pair keeps the corners in order, as Crop expects of a subject with any extent.
    f.subject = Box{std::min(a, b), std::min(c, d), std::max(a, b), std::max(c, d)};
    f.focus_x = u(rng);
    f.focus_y = u(rng);
    // Sizes run from 1 to 3000, so very thin pictures, where rounding weighs most, are drawn too.
    int w = 1 + static_cast<int>(rng() % 3000);
    int h = 1 + static_cast<int>(rng() % 3000);
    for (const char* key : {"9x16", "3x4", "2x3"}) {
      Aspect asp = *FindAspect(key);
      Rect r = f.Crop(w, h, asp);
      ASSERT_GE(r.left, 0) << w << "x" << h << " " << key;
      ASSERT_GE(r.top, 0) << w << "x" << h << " " << key;
      ASSERT_LE(r.right, w) << w << "x" << h << " " << key;
      ASSERT_LE(r.bottom, h) << w << "x" << h << " " << key;
      // Crop shortens one side at most, so the other must still span the picture after rounding.
      ASSERT_TRUE(r.Width() == w || r.Height() == h) << w << "x" << h << " " << key;
    }
  }
}

TEST(Aspects, Table) {
  EXPECT_EQ(FindAspect("9x16")->h, 16);
  EXPECT_EQ(FindAspect("3x4")->w, 3);
  EXPECT_EQ(FindAspect("2x3")->h, 3);
  // Keys are compared exactly: another case or a trailing space is refused.
  for (auto key : {"1x1", "16x9", "9X16", "", "9x16 "}) EXPECT_FALSE(FindAspect(key)) << key;
}

TEST(FrameJSON, RoundTripAndRefusals) {
  Frame f;
  f.method = "faces";
  f.faces = 2;
  f.subject = Box{0.1, 0.2, 0.3, 0.4};
  f.focus_x = 0.25;
  f.focus_y = 0.125;
  auto back = DecodeFrame(EncodeFrame(f));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->method, "faces");
  EXPECT_EQ(back->faces, 2);
  // Exact equality is fair here, because the JSON library writes doubles with enough digits to
  // read the same value back.
  EXPECT_DOUBLE_EQ(back->subject.y1, 0.4);
  EXPECT_DOUBLE_EQ(back->focus_y, 0.125);
  // "[]" is turned away by the object check. The objects parse and fail later, on a missing key
  // or, in the last one, on a version that is a string.
  for (auto bad : {"", "[]", "{}", R"({"version":1,"method":"center"})",
                   R"({"version":"1","method":"center","subject":{},"focus_x":0,"focus_y":0})"})
    EXPECT_FALSE(DecodeFrame(bad)) << bad;
}

TEST(Analysis, DownscaleAndResize) {
  struct Case {
    int w, h, want_w, want_h;
  } cases[] = {
      {1280, 720, 640, 360}, {640, 480, 640, 480}, {300, 900, 300, 900}, {1920, 2, 640, 1}};
  for (const auto& c : cases) {
    auto out = Downscale(Solid(c.w, c.h));
    EXPECT_EQ(out.width, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(out.height, c.want_h) << c.w << "x" << c.h;
    EXPECT_EQ(out.pixels.size(), static_cast<size_t>(c.want_w) * c.want_h * 4);
  }
  auto a = Resize(Solid(400, 200), 0, 50);
  EXPECT_EQ(a.width, 100);
  EXPECT_EQ(a.height, 50);
  auto b = Resize(Solid(400, 200), 100, 0);
  EXPECT_EQ(b.height, 50);
  // With both sides given the aspect ratio is not kept.
  auto c = Resize(Solid(400, 200), 30, 70);
  EXPECT_EQ(c.width, 30);
  EXPECT_EQ(c.height, 70);
}

TEST(Analysis, FlatPicturesNeverLoadTheClassifier) {
  // The loader fails on purpose: if a flat picture reached the detector, Analyze would return an
  // error as well as raise the count.
  CountingDetector d([]() -> base::Result<std::string> { return base::Errorf("no cascade"); });
  artwork::Image noisy = Solid(1280, 720);
  std::mt19937 rng(1);
  for (size_t i = 0; i < noisy.pixels.size(); i += 4) {
    // Values from 118 to 122 can deviate by at most 2, well under kFlatDeviation.
    uint8_t v = static_cast<uint8_t>(118 + rng() % 5);  // luma within a few steps
    noisy.pixels[i] = noisy.pixels[i + 1] = noisy.pixels[i + 2] = v;
  }
  for (const auto& img : {Solid(1920, 1080), Solid(1, 1), noisy}) {
    auto f = Analyze(img, d.detector);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(f->method, "center");
    EXPECT_EQ(f->version, 1);
    EXPECT_DOUBLE_EQ(f->focus_x, 0.5);
  }
  EXPECT_EQ(d.loads, 0);
  EXPECT_TRUE(Flat(Solid(5, 5)));
  // Half the rows are noise over 0 to 255, giving a deviation of roughly 50.
  EXPECT_FALSE(Flat(Detail(100, 100, 0, 100)));
}

TEST(Analysis, AFailedLoadIsKept) {
  struct Case {
    const char* label;
    FaceDetector::Loader load;
  } cases[] = {
      {"loader fails", []() -> base::Result<std::string> { return base::Errorf("no cascade"); }},
      {"not a cascade", []() -> base::Result<std::string> { return std::string("<x>1</x>"); }},
      {"not XML", []() -> base::Result<std::string> { return std::string("\x01\x02garbage"); }},
  };
  for (auto& c : cases) {
    // A fresh detector for each case, so the count starts at 0 and no earlier outcome is carried
    // over.
    CountingDetector d(c.load);
    auto first = Analyze(Detail(640, 360, 400, 500), d.detector);
    // A different picture that is not flat either, so it gets as far as the detector and must meet
    // the kept error.
    auto second = Analyze(Detail(640, 360, 100, 200), d.detector);
    ASSERT_FALSE(first) << c.label;
    ASSERT_FALSE(second) << c.label;
    EXPECT_EQ(first.error().Message(), second.error().Message()) << c.label;
    // Two detections but one load, since the outcome is marked as loaded before the loader runs.
    EXPECT_EQ(d.loads, 1) << c.label;
    // Flat pictures still get the centre frame.
    EXPECT_TRUE(Analyze(Solid(640, 360), d.detector)) << c.label;
  }
}

TEST(Analysis, SaliencyFindsTheDetail) {
  struct Case {
    const char* label;
    int x0, x1;
    bool right;
  } cases[] = {
      {"detail on the right", 960, 1160, true},
      {"detail on the left", 80, 280, false},
  };
  for (const auto& c : cases) {
    // Uses the embedded cascade. The picture is halved to 640 x 360, where the crop is 360 * 9 /
    // 16 = 202 wide and the detail 100, so one crop can hold it all.
    auto f = Analyze(Detail(1280, 720, c.x0, c.x1));
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(f->method, "saliency") << c.label;
    EXPECT_EQ(f->faces, 0) << c.label;
    if (c.right) {
      // A crop of 202 that holds columns 480 to 580 starts at 378 or later, beyond the middle at
      // 320.
      EXPECT_GE(f->subject.x0, 0.5) << c.label;
    } else {
      EXPECT_LE(f->subject.x1, 0.5) << c.label;
    }
    // The subject holds the detail and the focus is its centre.
    EXPECT_LE(f->subject.x0, c.x0 / 1280.0) << c.label;
    // Dividing by the original width works because fractions are the same on the halved copy.
    EXPECT_GE(f->subject.x1, c.x1 / 1280.0) << c.label;
    EXPECT_DOUBLE_EQ(f->focus_x, (f->subject.x0 + f->subject.x1) / 2) << c.label;
  }
}

TEST(Analysis, BestCropRefusesCropsThatDoNotFit) {
  auto img = Detail(200, 100, 150, 190);
  // An empty width, then one pixel too wide, then one pixel too high.
  EXPECT_FALSE(BestCrop(img, 0, 100));
  EXPECT_FALSE(BestCrop(img, 201, 100));
  EXPECT_FALSE(BestCrop(img, 50, 101));
  auto r = BestCrop(img, 56, 100);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Width(), 56);
  EXPECT_EQ(r->Height(), 100);
  // To hold columns 150 to 190 and stay inside 200, a crop of 56 must start between 134 and 144;
  // the bound leaves some slack.
  EXPECT_GE(r->left, 120);
}

TEST(Analysis, FacePhoto) {
  auto data = base::fs::ReadFile(std::string(FRAMING_TESTDATA) + "/face.jpg");
  ASSERT_TRUE(data);
  auto img = artwork::Decode(*data);
  ASSERT_TRUE(img);
  auto faces = FaceDetector::Embedded().Detect(*img);
  ASSERT_TRUE(faces) << faces.error().Message();
  ASSERT_GE(faces->size(), 1u);
  const Face& face = faces->front();
  // The astronaut's face lies in the upper middle of the picture.
  EXPECT_NEAR(face.col, 112, 25);
  EXPECT_NEAR(face.row, 55, 25);
  EXPECT_GE(face.score, kMinFaceScore);

  auto f = Analyze(*img);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->method, "faces");
  EXPECT_GE(f->faces, 1);
  // Scaled back to the decoded picture's pixels, so the comparison with face holds whether or not
  // Analyze shrank its copy.
  double fx = f->focus_x * img->width;
  double fy = f->focus_y * img->height;
  EXPECT_GE(fx, face.col - face.size / 2.0);
  EXPECT_LE(fx, face.col + face.size / 2.0);
  // The focus sits a tenth of the face's size above its centre, well within half a side.
  EXPECT_GE(fy, face.row - face.size / 2.0);
  EXPECT_LE(fy, face.row + face.size / 2.0);
  EXPECT_LE(f->subject.x0, fx / img->width);
  EXPECT_GE(f->subject.x1, fx / img->width);
}

TEST(Faces, FaceFrame) {
  // Faces in a 1000 x 500 picture.
  Face big{.row = 200, .col = 300, .size = 100, .score = 9};
  // Exactly half of big, so it counts and moves the right edge to (700 + 37.5) / 1000 = 0.7375.
  // Its rows lie within those of big.
  Face half{.row = 250, .col = 700, .size = 50, .score = 9};
  // One pixel short of half: 49 * 2 = 98 < 100.
  Face small{.row = 250, .col = 900, .size = 49, .score = 9};
  // Left and top come out negative and are clamped to 0; the right is 95 / 1000 and the bottom 130
  // / 500.
  Face edge{.row = 20, .col = 20, .size = 100, .score = 9};
  struct Case {
    const char* label;
    std::vector<Face> faces;
    int count;
    Box subject;
    double focus_x, focus_y;
  } cases[] = {
      {"one face", {big}, 1, {0.225, 0.22, 0.375, 0.62}, 0.3, 0.38},
      {"a face half as large counts", {big, half}, 2, {0.225, 0.22, 0.7375, 0.62}, 0.3, 0.38},
      {"a smaller face does not", {big, small}, 1, {0.225, 0.22, 0.375, 0.62}, 0.3, 0.38},
      {"clamped at the edges", {edge}, 1, {0.0, 0.0, 0.095, 0.26}, 0.02, 0.02},
  };
  for (const auto& c : cases) {
    Frame f = FaceFrame(c.faces, 1000, 500);
    EXPECT_EQ(f.method, "faces") << c.label;
    EXPECT_EQ(f.faces, c.count) << c.label;
    EXPECT_NEAR(f.subject.x0, c.subject.x0, 1e-9) << c.label;
    EXPECT_NEAR(f.subject.y0, c.subject.y0, 1e-9) << c.label;
    EXPECT_NEAR(f.subject.x1, c.subject.x1, 1e-9) << c.label;
    EXPECT_NEAR(f.subject.y1, c.subject.y1, 1e-9) << c.label;
    EXPECT_NEAR(f.focus_x, c.focus_x, 1e-9) << c.label;
    EXPECT_NEAR(f.focus_y, c.focus_y, 1e-9) << c.label;
  }
}

TEST(Faces, MergeAndKeep) {
  // Five hits on one face merge into one face of score 5; two stray hits stay below the bar.
  std::vector<Hit> hits = {{100, 100, 40}, {102, 100, 40}, {100, 102, 40}, {98, 98, 44},
                           {101, 101, 38}, {300, 50, 30},  {302, 52, 30}};
  auto merged = MergeHits(hits);
  ASSERT_EQ(merged.size(), 2u);
  // Each hit is compared with the first of its group; the two strays overlap each other and so
  // form the second face.
  EXPECT_EQ(merged[0].score, 5);
  EXPECT_NEAR(merged[0].col, 120, 1);
  EXPECT_NEAR(merged[0].row, 120, 1);
  EXPECT_EQ(merged[1].score, 2);
  auto kept = KeepDistinct(merged);
  ASSERT_EQ(kept.size(), 1u);
  // The sizes add up to 202, and 202 / 5 = 40.4 rounds to 40.
  EXPECT_EQ(kept[0].size, 40);

  // A face whose centre lies within half the side of a larger one is dropped; one just beyond
  // is kept; the result is largest first.
  Face a{.row = 100, .col = 100, .size = 80, .score = 6};
  // Its centre is 40 away from a's both ways, exactly half of 80, and that still counts as within.
  // The higher score does not help, because size decides the order.
  Face inside{.row = 140, .col = 60, .size = 60, .score = 9};
  // 41 columns away is just outside, and a score of 5 just meets kMinFaceScore.
  Face beyond{.row = 100, .col = 141, .size = 30, .score = 5};
  // The largest of the four, yet dropped by its score before sizes are compared.
  Face weak{.row = 400, .col = 400, .size = 90, .score = 4.9f};
  auto out = KeepDistinct({beyond, inside, weak, a});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].size, 80);
  EXPECT_EQ(out[1].size, 30);
}

}  // namespace
}  // namespace kavrin::framing
