/*
 * Pins the exact JSON text of the update status and preferences, and the channel names that are
 * accepted. The status cases compare whole dumps, so a changed key, order or omission rule fails
 * them. The preferences are also read back, to check that both directions agree.
 */
#include "kavrin/data/updates/status.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kavrin/data/updates/prefs.h"

namespace kavrin::updates {
namespace {

// The status as the page reads it: members that are empty are left out, except the ones the
// page always shows (the releases list, the channel, the flags).
TEST(StatusJSON, LeavesOutWhatIsEmptyAndKeepsWhatThePageAlwaysReads) {
  struct Case {
    std::string name;
    Status status;
    std::string json;
  };
  // Every status member that can be left out is set here, the counterpart of the Disabled case,
  // where all of them are absent.
  Status full;
  full.enabled = true;
  full.current = "1.4.0";
  full.latest = "1.5.0";
  full.available = true;
  // The literal has to parse, since the result is dereferenced directly, and formatting must give
  // the same text back, since the expected JSON repeats it.
  full.checked_at = *base::ParseRFC3339("2026-12-01T10:00:00Z");
  full.error = "the index couldn't be read";
  // The first release has a commit and notes, with one note that has a ticket and one that has
  // none. The second has neither, so its commit is left out and its notes are null. Improvements
  // is not set and must still appear as [].
  full.releases = {{.version = "1.5.0",
                    .channel = "stable",
                    .published = "2026-11-30T09:00:00Z",
                    .manifest = "https://releases.example/1.5.0/release.json",
                    .commit = "abc123",
                    .notes = Notes{.features = {{.ticket = "K-7", .title = "Films start faster"}},
                                   .fixes = {{.title = "Posters no longer flicker"}}}},
                   {.version = "1.4.5", .channel = "stable", .published = "p", .manifest = "m"}};
  full.install = {.method = "app", .download = "https://releases.example/1.5.0/Kavrin-Server.dmg"};
  full.channel = "beta";
  full.auto_install = true;
  full.channel_fixed = "KAVRIN_UPDATE_CHANNEL";
  full.auto_install_fixed = "KAVRIN_AUTO_UPDATE";
  // The total of -1 checks that only zero is dropped; a serializer that kept just positive values
  // would fail here.
  full.download = Progress{
      .version = "1.5.0", .state = "failed", .bytes = 10, .total = -1, .error = "cut short"};
  full.can_install = false;
  full.install_blocked = "Kavrin can't replace it itself";
  full.installing = true;
  full.in_use = true;
  full.last_result = Result{.version = "1.4.0",
                            .from = "1.3.0",
                            .ok = true,
                            .message = "Updated from 1.3.0 to 1.4.0.",
                            .at = *base::ParseRFC3339("2026-11-01T08:00:00Z")};
  // The expected texts follow the order of assignment in to_json. The adjacent raw strings join
  // into one line without spaces, as dump() prints when it gets no indent.
  const Case cases[] = {
      {"a server without a checker", Disabled("1.4.0"),
       R"({"enabled":false,"current":"1.4.0","available":false,"releases":[],)"
       R"("install":{"method":"manual"},"channel":"","auto_install":false,"can_install":false,)"
       R"("installing":false})"},
      {"everything known", full,
       R"({"enabled":true,"current":"1.4.0","latest":"1.5.0","available":true,)"
       R"("checked_at":"2026-12-01T10:00:00Z","error":"the index couldn't be read","releases":[)"
       R"({"version":"1.5.0","channel":"stable","published":"2026-11-30T09:00:00Z",)"
       R"("manifest":"https://releases.example/1.5.0/release.json","commit":"abc123","notes":)"
       R"({"features":[{"ticket":"K-7","title":"Films start faster"}],"improvements":[],)"
       R"("fixes":[{"title":"Posters no longer flicker"}]}},)"
       R"({"version":"1.4.5","channel":"stable","published":"p","manifest":"m","notes":null}],)"
       R"("install":{"method":"app","download":"https://releases.example/1.5.0/Kavrin-Server.dmg"},)"
       R"("channel":"beta","auto_install":true,"channel_fixed":"KAVRIN_UPDATE_CHANNEL",)"
       R"("auto_install_fixed":"KAVRIN_AUTO_UPDATE","download":{"version":"1.5.0","state":"failed",)"
       R"("bytes":10,"total":-1,"error":"cut short"},"can_install":false,)"
       R"("install_blocked":"Kavrin can't replace it itself","installing":true,"in_use":true,)"
       R"("last_result":{"version":"1.4.0","from":"1.3.0","ok":true,)"
       R"("message":"Updated from 1.3.0 to 1.4.0.","at":"2026-11-01T08:00:00Z"}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nlohmann::ordered_json(c.status).dump(), c.json) << c.name;
  }
}

TEST(Prefs, RoundTripAndDefaults) {
  // One fixed name is set and the other empty, so the dump shows both sides of the omission rule,
  // and reading back must turn the missing key into an empty string.
  Prefs p{.channel = "nightly",
          .auto_install = true,
          .channel_fixed = "KAVRIN_UPDATE_CHANNEL",
          .auto_install_fixed = ""};
  nlohmann::ordered_json j = p;
  EXPECT_EQ(j.dump(),
            R"({"channel":"nightly","auto_install":true,"channel_fixed":"KAVRIN_UPDATE_CHANNEL"})");
  // The comparison covers each member of Prefs, but a member shows that it was carried through
  // only if p gives it a value other than its default.
  EXPECT_EQ(j.get<Prefs>(), p);
  // A stored file from before a member existed reads with that member at its default.
  Prefs old = nlohmann::ordered_json::parse(R"({"channel":"beta"})").get<Prefs>();
  EXPECT_EQ(old.channel, "beta");
  EXPECT_FALSE(old.auto_install);
}

TEST(ValidChannel, OnlyTheThreeChannelsExactly) {
  for (const char* ok : {"stable", "beta", "nightly"}) EXPECT_TRUE(ValidChannel(ok)) << ok;
  // Empty, wrong case, unknown and with a trailing space: the check neither trims nor folds case.
  for (const char* bad : {"", "Stable", "weekly", "stable "})
    EXPECT_FALSE(ValidChannel(bad)) << bad;
}

}  // namespace
}  // namespace kavrin::updates
