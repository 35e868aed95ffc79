/*
 * Pins how a pair of folders, one as Kavrin sees it and one as Salverin does, is parsed, printed,
 * derived from two examples, used to translate paths and written as JSON. The Parse and Derive
 * cases are tables run by one loop each, where an empty err selects the success branch. Failing
 * cases compare the whole message, so a change of wording breaks them too. Expected folders are in
 * cleaned form, without doubled slashes, dot segments or a trailing slash, since translation
 * compares whole folders.
 */
#include "kavrin/data/sharepath/sharepath.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kavrin::sharepath {
namespace {

TEST(ParseTest, Table) {
  struct Case {
    std::string text;
    Map want;
    std::string err;  // empty: success
  } cases[] = {
      {"   ", {}, ""},
      {"=", {}, ""},
      {" /Volumes/Media/ = /mnt//media/./x/.. ", {"/Volumes/Media", "/mnt/media"}, ""},
      {"/Volumes/Media",
       {},
       "invalid share mapping: expected KAVRIN_PATH=SALVERIN_PATH, got \"/Volumes/Media\""},
      {"/a=",
       {},
       "invalid share mapping: set both folders, or neither when Kavrin and Salverin see media "
       "at the same path"},
      {"media=/mnt/media", {}, "invalid share mapping: \"media\" is not an absolute folder"},
      {"/media=mnt", {}, "invalid share mapping: \"mnt\" is not an absolute folder"},
      {"a=b", {}, "invalid share mapping: \"a\" is not an absolute folder"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Message(), c.err);
      // The message alone would not show that callers can still recognise the kind of failure, so
      // the sentinel is checked apart from the text.
      EXPECT_TRUE(base::Is(got.error(), ErrInvalidMapping));
    }
  }
}

TEST(MapTest, StringRoundTrip) {
  EXPECT_EQ(Map{}.String(), "");
  Map m{"/Volumes/Media", "/mnt/media"};
  EXPECT_EQ(m.String(), "/Volumes/Media=/mnt/media");
  // What String prints must parse back to an equal map, so the text form can be stored and read
  // again.
  EXPECT_EQ(*Parse(m.String()), m);
  EXPECT_TRUE(Map{}.IsZero());
  EXPECT_FALSE(m.IsZero());
}

TEST(MapTest, Translate) {
  Map m{"/Volumes/Media", "/mnt/media"};
  EXPECT_EQ(*m.ToSalverin("/Volumes/Media/Films/A.mkv"), "/mnt/media/Films/A.mkv");
  EXPECT_EQ(*m.ToSalverin("/Volumes/Media"), "/mnt/media");
  EXPECT_EQ(*m.ToSalverin("/Volumes/Media/"), "/mnt/media");
  EXPECT_EQ(*m.ToKavrin("/mnt/media/Films/A.mkv"), "/Volumes/Media/Films/A.mkv");
  // The path is cleaned before the folder is taken off: /mnt/media//Films/./B.mkv leaves
  // Films/B.mkv to put under the other folder.
  EXPECT_EQ(*m.ToKavrin("/mnt/media//Films/./B.mkv"), "/Volumes/Media/Films/B.mkv");

  // Each path fails in its own way: MediaX only begins with the same letters, media differs in
  // case, the one with .. cleans to /Volumes/Other/a.mkv, Films/A.mkv is relative, and / lies
  // above the folder.
  for (const char* outside : {"/Volumes/MediaX/a.mkv", "/Volumes/media/a.mkv",
                              "/Volumes/Media/../Other/a.mkv", "Films/A.mkv", "/"}) {
    auto got = m.ToSalverin(outside);
    ASSERT_FALSE(got) << outside;
    EXPECT_TRUE(base::Is(got.error(), ErrOutside));
  }
  EXPECT_EQ(m.ToSalverin("/Volumes/MediaX/a.mkv").error().Message(),
            "the path is outside the shared media folder: /Volumes/MediaX/a.mkv is not under "
            "/Volumes/Media");
  auto back = m.ToKavrin("/Volumes/Media/a.mkv");
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().Message(), "/Volumes/Media/a.mkv is not under /mnt/media");

  // The root already ends in the slash that other folders lack, so joining must not double it:
  // /share/x becomes /x, not //x.
  Map root{"/", "/share"};
  EXPECT_EQ(*root.ToSalverin("/any/where.mkv"), "/share/any/where.mkv");
  EXPECT_EQ(*root.ToSalverin("/"), "/share");
  EXPECT_EQ(*root.ToKavrin("/share/x"), "/x");

  // An unset map hands paths through untouched, so even a relative path and a doubled slash
  // survive.
  Map none;
  EXPECT_EQ(*none.ToSalverin("relative//x"), "relative//x");
  EXPECT_EQ(*none.ToKavrin("/a/b"), "/a/b");
}

TEST(DeriveTest, Table) {
  struct Case {
    std::string kavrin, salverin;
    Map want;
    std::string err;
  } cases[] = {
      {"/Volumes/Media/Films", "/mnt/media/Films", {"/Volumes/Media", "/mnt/media"}, ""},
      {"/Volumes/Media/Films/", "/mnt/media/Films", {"/Volumes/Media", "/mnt/media"}, ""},
      {"/data/Films", "/data/Films", {}, ""},
      {"/x/Films", "/Films", {"/x", "/"}, ""},
      {"/a/Films",
       "/b/films",
       {},
       "invalid share mapping: \"/a/Films\" and \"/b/films\" share no trailing folder"},
      {"Films",
       "/b/Films",
       {},
       "invalid share mapping: both \"Films\" and \"/b/Films\" must be absolute"},
      {"/", "/", {}, "invalid share mapping: \"/\" and \"/\" share no trailing folder"},
  };
  for (const auto& c : cases) {
    // Equal trailing folders are taken off both sides: the Films pair leaves /Volumes/Media and
    // /mnt/media. Two equal paths give the unset map, and a side with nothing left becomes /.
    auto got = Derive(c.kavrin, c.salverin);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.kavrin << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.kavrin;
    } else {
      ASSERT_FALSE(got) << c.kavrin;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(MapTest, Json) {
  nlohmann::json j = Map{};
  EXPECT_EQ(j.dump(), R"({"kavrin":"","salverin":""})");
  // The ordered type keeps the order in which keys are inserted, while plain json sorts them, so
  // only this one shows that kavrin is written first.
  nlohmann::ordered_json o = Map{"/a", "/b"};
  EXPECT_EQ(o.dump(), R"({"kavrin":"/a","salverin":"/b"})");
  // A missing key leaves its side empty, although Parse refuses a mapping with one side.
  EXPECT_EQ(nlohmann::json::parse(R"({"salverin":"/b"})").get<Map>(), (Map{"", "/b"}));
}

}  // namespace
}  // namespace kavrin::sharepath
