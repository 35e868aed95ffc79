#include "kavrin/app/service/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/testing.h"

namespace kavrin::service {
namespace {

Spec ServerLike() {
  return Spec{.name = "kavrin",
              .label = "net.example.kavrin",
              .description = "Kavrin",
              .args = {"serve", "--headless"},
              .log_file = "",
              .update_args = {"update", "apply"}};
}

// A host in a temporary folder whose commands are recorded instead of run.
struct Recorder {
  std::vector<std::string> calls;
  std::string fail;  // a call that fails, by its words
  std::string answer;
  Host Make(const std::string& root, bool system_wide) {
    Host h{.os = "linux",
           .root = system_wide,
           .home = root + "/home",
           .uid = 1000,
           .exe = "/opt/kavrin/kavrin",
           .data_dir = root + "/data",
           .system_root = root + "/etc"};
    h.run = [this](const std::string& p, const std::vector<std::string>& args) -> base::Status {
      std::string line = p;
      for (const auto& a : args) line += " " + a;
      calls.push_back(line);
      if (line == fail) return base::Errorf("{}: exit status 1: boom", line);
      return base::Ok();
    };
    h.output = [this](const std::string& p,
                      const std::vector<std::string>& args) -> base::Result<std::string> {
      std::string line = p;
      for (const auto& a : args) line += " " + a;
      calls.push_back(line);
      if (line == fail) return std::unexpected(base::Error("exit status 3"));
      return answer;
    };
    return h;
  }
};

TEST(Quote, WritesBareOrQuotedAndReadsBack) {
  struct Case {
    std::string in, out;
  };
  Case cases[] = {
      {"/srv/data", "/srv/data"},     {"", "\"\""},           {"/srv/my data", "\"/srv/my data\""},
      {"a\"b", "\"a\\\"b\""},         {"a\\b", "\"a\\\\b\""}, {"it's", "\"it's\""},
      {"tab\there", "\"tab\there\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.in), c.out) << c.in;
    EXPECT_EQ(Unquote(Quote(c.in)), c.in) << c.in;
  }
  EXPECT_EQ(Unquote("\""), "\"");
}

TEST(RenderSystemd, WritesTheUnitLineByLine) {
  Host h{.os = "linux",
         .root = true,
         .user = "ada",
         .exe = "/opt/k/kavrin",
         .data_dir = "/srv/my data",
         .env_file = "/etc/kavrin.env"};
  EXPECT_EQ(RenderSystemd(h, ServerLike()),
            "[Unit]\n"
            "Description=Kavrin\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n"
            "[Service]\n"
            "User=ada\n"
            "EnvironmentFile=/etc/kavrin.env\n"
            "Environment=\"DATA_DIR=/srv/my data\"\n"
            "Environment=KAVRIN_SERVICE=systemd\n"
            "ExecStart=/opt/k/kavrin serve --headless\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  // No "User=" for root nor for a per-user unit; an empty argument is two quotes.
  h.user = "root";
  EXPECT_EQ(RenderSystemd(h, ServerLike()).find("User="), std::string::npos);
  h.root = false;
  h.user = "ada";
  Spec s = ServerLike();
  s.args = {"serve", ""};
  std::string unit = RenderSystemd(h, s);
  EXPECT_EQ(unit.find("User="), std::string::npos);
  EXPECT_NE(unit.find("ExecStart=/opt/k/kavrin serve \"\"\n"), std::string::npos);
  EXPECT_NE(unit.find("WantedBy=default.target\n"), std::string::npos);

  auto [path_unit, service_unit] = RenderUpdateUnits(h, ServerLike());
  EXPECT_EQ(path_unit,
            "[Unit]\nDescription=Kavrin: install a downloaded update\n\n[Path]\n"
            "PathExists=/srv/my data/update/ready\nUnit=kavrin-update.service\n\n[Install]\n"
            "WantedBy=default.target\n");
  EXPECT_EQ(service_unit,
            "[Unit]\nDescription=Kavrin: install a downloaded update\n\n[Service]\nType=oneshot\n"
            "EnvironmentFile=/etc/kavrin.env\nEnvironment=\"DATA_DIR=/srv/my data\"\n"
            "Environment=KAVRIN_SERVICE=systemd\nExecStart=/opt/k/kavrin update apply\n"
            "TimeoutStartSec=10min\n");
}

TEST(Install, LinuxWritesUnitsAndRunsSystemctlInOrder) {
  base::testing::TempFolder tmp("service");
  struct Case {
    bool system_wide;
    bool updates;
    std::vector<std::string> calls;
  };
  Case cases[] = {
      {true,
       true,
       {"systemctl daemon-reload", "systemctl enable kavrin", "systemctl restart kavrin",
        "systemctl enable --now kavrin-update.path"}},
      {false,
       false,
       {"systemctl --user daemon-reload", "systemctl --user enable kavrin",
        "systemctl --user restart kavrin"}},
  };
  for (const Case& c : cases) {
    Recorder rec;
    Host h = rec.Make(tmp.Path(), c.system_wide);
    Spec s = ServerLike();
    if (!c.updates) s.update_args.clear();
    auto got = Install(h, s);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(rec.calls, c.calls);
    EXPECT_EQ(got->path, c.system_wide ? tmp.Path() + "/etc/kavrin.service"
                                       : tmp.Path() + "/home/.config/systemd/user/kavrin.service");
    EXPECT_TRUE(IsInstalled(h, s));
    EXPECT_EQ(CanUpdate(h, s), c.updates);
    EXPECT_EQ(got->check,
              c.system_wide ? "systemctl status kavrin" : "systemctl --user status kavrin");
    EXPECT_EQ(got->note.empty(), c.system_wide);
  }
}

TEST(Install, AFailingStepStopsTheRest) {
  base::testing::TempFolder tmp("service");
  Recorder rec;
  rec.fail = "systemctl enable kavrin";
  Host h = rec.Make(tmp.Path(), true);
  auto got = Install(h, ServerLike());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "systemctl enable kavrin: exit status 1: boom");
  EXPECT_EQ(rec.calls.size(), 2u);

  Host other = h;
  other.os = "plan9";
  auto none = Install(other, ServerLike());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "can't install a service on plan9");
  EXPECT_TRUE(base::Is(Uninstall(other, ServerLike()).error(), ErrNotInstalled));
}

TEST(Uninstall, RemovesUnitsAndReloads) {
  base::testing::TempFolder tmp("service");
  Recorder rec;
  Host h = rec.Make(tmp.Path(), false);
  EXPECT_TRUE(base::Is(Uninstall(h, ServerLike()).error(), ErrNotInstalled));
  EXPECT_TRUE(base::Is(Control(h, ServerLike(), "start").error(), ErrNotInstalled));
  ASSERT_TRUE(Install(h, ServerLike()));
  rec.calls.clear();
  ASSERT_TRUE(Uninstall(h, ServerLike()));
  EXPECT_EQ(rec.calls,
            (std::vector<std::string>{"systemctl --user disable --now kavrin-update.path",
                                      "systemctl --user disable --now kavrin",
                                      "systemctl --user daemon-reload"}));
  EXPECT_FALSE(IsInstalled(h, ServerLike()));
  EXPECT_FALSE(CanUpdate(h, ServerLike()));
}

TEST(ExistingSystemd, ReadsBackWhatInstallWrote) {
  base::testing::TempFolder tmp("service");
  Recorder rec;
  Host h = rec.Make(tmp.Path(), true);
  h.user = "ada";
  h.env_file = tmp.Path() + "/my env";
  h.data_dir = tmp.Path() + "/lib \"quoted\"";
  auto got = Install(h, ServerLike());
  ASSERT_TRUE(got);
  Existing e = ExistingSystemd(got->path);
  EXPECT_EQ(e.user, "ada");
  EXPECT_EQ(e.env_file, h.env_file);
  EXPECT_EQ(e.data_dir, h.data_dir);
  Existing none = ExistingSystemd(tmp.Path() + "/missing.service");
  EXPECT_TRUE(none.user.empty() && none.env_file.empty() && none.data_dir.empty());
}

TEST(Running, ReadsTheManagersAnswer) {
  base::testing::TempFolder tmp("service");
  struct Case {
    std::string os, answer, fail;
    bool running;
  };
  Case cases[] = {
      {"linux", "active\n", "", true},
      {"linux", "activating\n", "", false},
      {"linux", "inactive\n", "", false},
      {"linux", "active\n", "systemctl --user is-active kavrin", false},
      {"darwin", "gui/1000/x = {\n\tstate = running\n}\n", "", true},
      {"darwin", "\tstate = waiting\n", "", false},
      {"darwin", "\tstate = running\n", "launchctl print gui/1000/net.example.kavrin", false},
      {"plan9", "active", "", false},
  };
  for (const Case& c : cases) {
    Recorder rec;
    rec.answer = c.answer;
    rec.fail = c.fail;
    Host h = rec.Make(tmp.Path(), false);
    h.os = c.os;
    EXPECT_EQ(Running(h, ServerLike()), c.running) << c.os << " " << c.answer;
  }
}

TEST(Launchd, WritesAPropertyListAParserReads) {
  base::testing::TempFolder tmp("service");
  Recorder rec;
  Host h = rec.Make(tmp.Path(), false);
  h.os = "darwin";
  h.data_dir = tmp.Path() + "/Films & <Shows>";
  Spec s = ServerLike();
  s.label = "net.example.kavrin&x";
  s.log_file = tmp.Path() + "/logs/kavrin.log";
  auto got = Install(h, s);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->path, tmp.Path() + "/home/Library/LaunchAgents/net.example.kavrin&x.plist");
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"launchctl bootout gui/1000/net.example.kavrin&x",
                                                 "launchctl bootstrap gui/1000 " + got->path}));
  EXPECT_EQ(got->check, "tail -f " + s.log_file);
  EXPECT_EQ(got->note, "It runs while you're logged in.");
  EXPECT_TRUE(UpdateUnits(h, s).empty());
  auto text = base::fs::ReadFile(got->path);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\t\t<string>" + tmp.Path() + "/Films &amp; &lt;Shows&gt;</string>\n"),
            std::string::npos);
  EXPECT_NE(text->find("<string>net.example.kavrin&x</string>"), std::string::npos);

  // Python's property-list reader, with the label written plainly as the format's own example
  // does (an unescaped "&" is the caller's choice of label, not ours).
  s.label = "net.example.kavrin";
  got = Install(h, s);
  ASSERT_TRUE(got);
  std::string script =
      "import plistlib,sys,json\n"
      "d=plistlib.load(open(sys.argv[1],'rb'))\n"
      "print(json.dumps([d['Label'],d['ProgramArguments'],d['EnvironmentVariables']['DATA_DIR'],"
      "d['EnvironmentVariables']['KAVRIN_SERVICE'],d['RunAtLoad'],d['KeepAlive'],"
      "d['StandardOutPath'],d['StandardErrorPath']]))\n";
  auto out = base::Run(base::Context::Background(),
                       base::Command{.program = "python3", .args = {"-c", script, got->path}});
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_EQ(out->status.code, 0) << out->err_tail;
  EXPECT_EQ(out->out,
            "[\"net.example.kavrin\", [\"/opt/kavrin/kavrin\", \"serve\", \"--headless\"], \"" +
                tmp.Path() +
                "/Films & <Shows>\", \"launchd\", true, "
                "{\"SuccessfulExit\": false}, \"" +
                s.log_file + "\", \"" + s.log_file + "\"]\n");

  rec.calls.clear();
  ASSERT_TRUE(Control(h, s, "restart"));
  ASSERT_TRUE(Control(h, s, "stop"));
  ASSERT_TRUE(Control(h, s, "start"));
  EXPECT_EQ(rec.calls,
            (std::vector<std::string>{"launchctl kickstart -k gui/1000/net.example.kavrin",
                                      "launchctl kill SIGTERM gui/1000/net.example.kavrin",
                                      "launchctl kickstart gui/1000/net.example.kavrin"}));
  auto bad = Control(h, s, "reload");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "can't reload a service on darwin");
}

// The unit as written is accepted by systemd's own checker, where it is installed.
TEST(RenderSystemd, SystemdAnalyzeAcceptsTheUnits) {
  if (!base::LookPath("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  base::testing::TempFolder tmp("service");
  Recorder rec;
  Host h = rec.Make(tmp.Path(), true);
  h.exe = "/bin/true";
  h.data_dir = tmp.Path() + "/my data";
  auto got = Install(h, ServerLike());
  ASSERT_TRUE(got);
  std::vector<std::string> files = {got->path};
  for (const auto& u : UpdateUnits(h, ServerLike())) files.push_back(u);
  auto out = base::Run(base::Context::Background(),
                       base::Command{.program = "systemd-analyze",
                                     .args = {"verify", files[0], files[1], files[2]}});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->status.code, 0) << out->out << out->err_tail;
  EXPECT_EQ(out->err_tail.find("kavrin"), std::string::npos) << out->err_tail;
}

// The real RunCommand against a stand-in program on PATH: arguments reach it unchanged and a
// failure carries the program's output.
TEST(RunCommand, PassesArgumentsAndReportsFailures) {
  base::testing::TempFolder tmp("service");
  std::string prog = tmp / "systemctl";
  ASSERT_TRUE(base::fs::WriteAtomic(prog,
                                    "#!/bin/sh\nprintf '%s|' \"$@\" >>\"$0.log\"\n"
                                    "[ \"$1\" = fail ] && { echo 'no such unit' >&2; exit 5; }\n"
                                    "echo active\n",
                                    0755));
  ASSERT_TRUE(RunCommand(prog, {"restart", "a b"}));
  EXPECT_EQ(*base::fs::ReadFile(prog + ".log"), "restart|a b|");
  auto bad = RunCommand(prog, {"fail", "x"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), prog + " fail x: exit status 5: no such unit");
  auto out = OutputCommand(prog, {"is-active"});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "active\n");
}

}  // namespace
}  // namespace kavrin::service
