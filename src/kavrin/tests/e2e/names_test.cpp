// A film whose name on disk is not UTF-8 (a Latin-1 "é", as older copies and some shares write
// it), in the running server with its built-in farm: the farm's scan records it, the farm's
// worker probes it, the catalogue lists it under a name shown with a replacement character, it
// plays, and the farm goes on with the other films' work. The farm's folders stay in the media
// root of the server on its whole-disk default, whether asked of the server or of its built-in
// coordinator directly.
#include "base/names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "kavrin/tests/e2e/farm_admin_testing.h"
#include "kavrin/tests/e2e/fixture.h"

namespace kavrin::e2e {
namespace {

using NamesTest = ServeFixture;

// The one value the query gives on the server's catalogue; empty when it cannot be read.
std::string One(const std::string& data, const std::string& sql, const std::string& arg = "") {
  auto pool = db::Open(kBg, "sqlite:" + data + "/kavrin.db");
  if (!pool) return "";
  std::string out;
  auto row = arg.empty() ? (*pool)->QueryRow(kBg, sql) : (*pool)->QueryRow(kBg, sql, {arg});
  if (!row->Scan({&out})) out.clear();
  (*pool)->Close();
  return out;
}

TEST_F(NamesTest, AFilmNamedInLatin1IsListedProbedAndPlaysAndTheFarmGoesOn) {
  const std::string raw = films_ + "/Caf\xE9 Noir (2001).mp4";
  ASSERT_NO_FATAL_FAILURE(Make(raw, {"-c:v", "libx264", "-g", "50", "-c:a", "aac"}));
  // Written long ago: the farm holds back files changed in the last minutes.
  for (const auto& e : fs::directory_iterator(films_)) {
    fs::last_write_time(e.path(), fs::file_time_type::clock::now() - 24h);
  }
  ASSERT_NO_FATAL_FAILURE(StartAndSetUp());

  // Probed by the farm's worker: the farm found the file again from the name it recorded.
  std::string cafe;
  ASSERT_TRUE(Eventually([&] { return !(cafe = ProbedFile(" Noir (2001).mp4")).empty(); }, 180s))
      << One(data_, "select coalesce(probe_error, '') from media_files where path like $1",
             "% Noir (2001).mp4")
      << "\n"
      << Out();
  // The catalogue keeps the name in its text form, which gives the bytes on disk back.
  const std::string path = One(data_, "select path from media_files where id = $1", cafe);
  EXPECT_EQ(base::UnescapeName("/" + path), raw) << path;
  EXPECT_EQ(base::EscapeName(base::UnescapeName(path)), path);

  // People read it with a replacement character where the byte is.
  Reply unmatched;
  std::string shown;
  ASSERT_TRUE(Eventually([&] {
    unmatched = Call("GET", "/kavrin/v1/library/unmatched");
    for (const auto& f : unmatched.json.value("items", nlohmann::json::array())) {
      if (f.value("id", "") == cafe) shown = f.value("parsed_title", "");
    }
    return !shown.empty();
  })) << unmatched.body;
  EXPECT_EQ(shown, "Caf\xEF\xBF\xBD Noir");

  // It plays: its bytes come from the file with the Latin-1 name.
  auto info = Call("GET", "/kavrin/v1/files/" + cafe + "/playback?caps=h264,aac");
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(info.json["mode"], "direct") << info.body;
  auto head = Call("GET", info.json.value("direct_url", ""), "", {{"Range", "bytes=0-99"}});
  ASSERT_EQ(head.status, 206) << head.body;
  auto bytes = base::fs::ReadFile(raw);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(head.body, bytes->substr(0, 100));

  // The farm goes on: the other films are probed, and the farm's worker, never blamed for the
  // name, makes trick-play sheets for this film and another.
  std::string direct, hls;
  ASSERT_NO_FATAL_FAILURE(WaitProbed(&direct, &hls));
  auto sheets = [&](const std::string& where) {
    return std::stoi("0" + One(data_,
                               "select cast(count(*) as text) from analyses where trickplay is "
                               "not null" +
                                   where,
                               where.empty() ? "" : cafe));
  };
  ASSERT_TRUE(Eventually([&] { return sheets(" and file_id = $1") == 1 && sheets("") >= 2; }, 240s))
      << sheets("") << "\n"
      << Out();

  // The farm writes what it makes for the library only inside the media root, which on this
  // whole-disk server is the libraries' own folders.
  auto libs = Call("GET", "/kavrin/v1/libraries");
  ASSERT_EQ(libs.status, 200) << libs.body;
  const std::string folder =
      "/kavrin/v1/libraries/" + libs.json["items"][0].value("id", "") + "/generated-folder";
  for (const std::string& outside : {std::string("/etc"), std::string("/"), media_}) {
    auto r = Call("PUT", folder, nlohmann::json{{"folder", outside}}.dump());
    EXPECT_EQ(r.status, 400) << outside << ": " << r.body;
    EXPECT_EQ(r.json["error"]["message"], "bad request: that folder is outside the media root")
        << r.body;
  }
  auto inside = Call("PUT", folder, nlohmann::json{{"folder", films_ + "/.generated"}}.dump());
  EXPECT_EQ(inside.status, 200) << inside.body;
  EXPECT_EQ(inside.json["folder"], films_ + "/.generated") << inside.body;

  // The farm's own folder checks, through the server's relay: a rule may write only in the
  // libraries' folders, and the relay creates no farm library.
  const std::string rule =
      R"({"name":"Out","enabled":false,"priority":0,"rule":{"placement":{"mode":"out_dir",)"
      R"("out_root":"/etc"}}})";
  auto out_etc = Call("POST", "/kavrin/v1/salverin/workflows", rule);
  EXPECT_EQ(out_etc.status, 400) << out_etc.body;
  EXPECT_NE(out_etc.body.find("must be a clean path inside one of the libraries' folders"),
            std::string::npos)
      << out_etc.body;
  auto relayed = Call("POST", "/kavrin/v1/salverin/libraries", R"({"name":"Etc","path":"/etc"})");
  EXPECT_EQ(relayed.status, 404) << relayed.body;

  // The same coordinator called directly with the server's admin credential: its media root is
  // the whole disk only as where paths start; a farm folder outside the server's libraries is
  // refused in the same sentence.
  auto found = FindFarmAdmin(proc_->Pid(), data_);
  ASSERT_NE(found.client, nullptr) << found.why;
  std::shared_ptr<farmclient::Client> admin = found.client;
  farmclient::Client::RelayAnswer farm_libs = found.libraries;
  auto on_farm = [&](std::string_view method, const std::string& path, const std::string& body) {
    auto a = admin->Relay(kBg, method, path,
                          body.empty() ? std::nullopt : std::optional<std::string>(body));
    EXPECT_TRUE(a) << path << ": " << (a ? "" : a.error().Message());
    return a ? *a : farmclient::Client::RelayAnswer{};
  };
  const std::string farm_id = nlohmann::json::parse(farm_libs.body)["items"][0].value("id", "");
  const std::string outside = "that folder is outside the media root";
  for (const std::string& path :
       {std::string("/etc"), std::string("etc"), media_, films_ + "/../../../etc"}) {
    auto created =
        on_farm("POST", "/libraries", nlohmann::json{{"name", "Etc"}, {"path", path}}.dump());
    EXPECT_EQ(created.status, 400) << path << ": " << created.body;
    EXPECT_NE(created.body.find(outside), std::string::npos) << created.body;
  }
  auto moved = on_farm("PUT", "/libraries/" + farm_id,
                       nlohmann::json{{"name", "Films"}, {"path", "/etc"}}.dump());
  EXPECT_EQ(moved.status, 400) << moved.body;
  EXPECT_NE(moved.body.find(outside), std::string::npos) << moved.body;
  auto root = on_farm("PATCH", "/libraries/" + farm_id, R"({"output_root":"/etc"})");
  EXPECT_EQ(root.status, 400) << root.body;
  EXPECT_NE(root.body.find(outside), std::string::npos) << root.body;
  auto kept = on_farm("GET", "/libraries/" + farm_id, "");
  EXPECT_EQ(nlohmann::json::parse(kept.body).value("path", ""), films_) << kept.body;
  // A folder of the server's libraries is still the farm's to use.
  auto extra = on_farm("POST", "/libraries",
                       nlohmann::json{{"name", "Extra"}, {"path", films_ + "/extra"}}.dump());
  EXPECT_EQ(extra.status, 201) << extra.body;
  if (extra.status == 201) {
    EXPECT_EQ(
        on_farm("DELETE", "/libraries/" + nlohmann::json::parse(extra.body).value("id", ""), "")
            .status,
        204);
  }
  ASSERT_NO_FATAL_FAILURE(Stop());
}

}  // namespace
}  // namespace kavrin::e2e
