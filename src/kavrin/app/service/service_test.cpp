/*
 * Exercises the service package end to end without touching the real service manager: a recorder
 * replaces the host's two command functions, and the file paths are moved into temporary folders.
 * Tests build a host and a spec, call the package, then compare the recorded command lines, the
 * files on disk and the error texts. Recorded calls are compared as whole ordered lists, so an
 * added, missing or reordered command fails a test. Some tests do leave the process: they run
 * `python3`, `systemd-analyze` or small shell scripts through the real process runner. Several
 * expectations depend on who owns files such as /bin/sh and on the account running the test.
 */
#include "kavrin/app/service/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/process.h"
#include "base/testing.h"

namespace kavrin::service {
namespace {

// The baseline most tests start from and then alter. Its update arguments are set, so on Linux it
// brings the two update units along, and never_as_root stays false, so a system-wide install
// without an account is accepted unless a test turns the flag on.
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
  // Each command as one line, program and arguments joined by single blanks, in call order. A
  // failing call is recorded too, because the line is stored before it is compared with `fail`.
  std::vector<std::string> calls;
  // Compared with the whole line, not a prefix. Empty means nothing fails, since a recorded line
  // holds at least the program's name.
  std::string fail;  // a call that fails, by its words
  // What a successful output call returns, whatever the command was.
  std::string answer;
  // Both functions capture `this`, so the recorder must outlive the host and its copies and must
  // stay where it is. In return, `fail` and `answer` may be set after the host is made, as they
  // are read at call time. No user is set, so a system-wide unit has no account until the test
  // names one.
  Host Make(const std::string& root, bool system_wide) {
    Host h{.os = "linux",
           .root = system_wide,
           .home = root + "/home",
           .uid = 1000,
           .exe = "/opt/kavrin/kavrin",
           .data_dir = root + "/data",
           .system_root = root + "/etc"};
    // Used for commands where only success matters. The error has the form the real runner gives,
    // so tests can check that it reaches the caller unchanged.
    h.run = [this](const std::string& p, const std::vector<std::string>& args) -> base::Status {
      std::string line = p;
      for (const auto& a : args) line += " " + a;
      calls.push_back(line);
      if (line == fail) return base::Errorf("{}: exit status 1: boom", line);
      return base::Ok();
    };
    // Used for queries. On failure the answer is withheld and only the error comes back.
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

// Covers each reason to quote: empty text, blank, tab, either kind of quote and backslash. The
// four characters of a"b become a\"b inside double quotes, and reading that back must give the
// input again.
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
  // A lone double quote is both first and last character. Unquote must not take it for an opening
  // and a closing quote at once, so it comes back untouched.
  EXPECT_EQ(Unquote("\""), "\"");
}

// Compares whole unit texts, so a changed directive or a changed order shows up here. The data
// folder holds a blank, which forces quotes around the entire DATA_DIR assignment; without them
// systemd would split the value at the blank.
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
            "NoNewPrivileges=yes\n"
            "ProtectSystem=full\n"
            "PrivateTmp=yes\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  // No "User=" for root nor for a per-user unit; an empty argument is two quotes.
  h.user = "root";
  EXPECT_EQ(RenderSystemd(h, ServerLike()).find("User="), std::string::npos);
  // A per-user manager already runs as its own account, so the name "ada" must be ignored here,
  // although the same name produced a User= line system-wide.
  h.root = false;
  h.user = "ada";
  Spec s = ServerLike();
  s.args = {"serve", ""};
  std::string unit = RenderSystemd(h, s);
  EXPECT_EQ(unit.find("User="), std::string::npos);
  // Without the two quotes the empty argument would vanish from the command line and the program
  // would receive one argument instead of two.
  EXPECT_NE(unit.find("ExecStart=/opt/k/kavrin serve \"\"\n"), std::string::npos);
  EXPECT_NE(unit.find("WantedBy=default.target\n"), std::string::npos);

  // The host is still the per-user one, so both units lack the system-wide sandbox lines.
  // PathExists takes the rest of its line as one path, which is why the blank in the folder stays
  // unquoted there while the Environment line needs quotes.
  auto [path_unit, service_unit] = RenderUpdateUnits(h, ServerLike());
  EXPECT_EQ(path_unit,
            "[Unit]\nDescription=Kavrin: install a downloaded update\n\n[Path]\n"
            "PathExists=/srv/my data/update/ready\nUnit=kavrin-update.service\n\n[Install]\n"
            "WantedBy=default.target\n");
  EXPECT_EQ(service_unit,
            "[Unit]\nDescription=Kavrin: install a downloaded update\n\n[Service]\nType=oneshot\n"
            "EnvironmentFile=/etc/kavrin.env\nEnvironment=\"DATA_DIR=/srv/my data\"\n"
            "Environment=KAVRIN_SERVICE=systemd\nExecStart=/opt/k/kavrin update apply\n"
            "TimeoutStartSec=10min\nNoNewPrivileges=yes\n");
}

// The system-wide update unit runs as root only for a program that root alone can change, and
// then reads no environment file another account could change; otherwise it runs as the
// service's account. Both are sandboxed, with the program's folder and the data folder writable.
TEST(RenderUpdateUnits, RootRunsOnlyWhatRootAloneCanChange) {
  // Two folders are needed because the first is opened to every account below. A sticky folder
  // placed inside it could itself be renamed by others, so its contents would not count as root's
  // alone.
  base::testing::TempFolder tmp("service");
  base::testing::TempFolder own_tmp("service");
  std::string own = tmp / "kavrin", env = tmp / "kavrin.env", sticky = own_tmp / "sticky";
  ASSERT_TRUE(base::fs::WriteAtomic(own, "#!/bin/sh\n", 0755));
  ASSERT_TRUE(base::fs::WriteAtomic(env, "ADDR=:9\n", 0644));
  // A folder every account may write, and one whose sticky bit keeps root's entries root's.
  ASSERT_EQ(::chmod(tmp.Path().c_str(), 0777), 0);
  std::filesystem::create_directories(sticky);
  // The mode is set by chmod because the process's umask would strip bits from a mode given at
  // creation.
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  ASSERT_TRUE(base::fs::WriteAtomic(sticky + "/kavrin", "#!/bin/sh\n", 0755));
  const bool root = ::geteuid() == 0;  // the files are root's own only when the test is root
  struct Case {
    const char* name;
    std::string exe, user, env_file;
    // Expected results: as_root means the unit has no User= line, env_kept that it still names the
    // environment file.
    bool as_root, env_kept;
  };
  // In the first case /bin/sh qualifies for root, but the environment file lies in the open folder
  // and is dropped. In the second the program lies there too, so the unit falls back to ada and
  // may keep the file. The last case depends on the test's own account: run as root it behaves
  // like the first, otherwise the program belongs to someone else and it behaves like the second.
  const Case cases[] = {
      {"program only root can change", "/bin/sh", "ada", env, true, false},
      {"program in a folder others can write", own, "ada", env, false, true},
      {"program only root can change, environment file too", "/bin/sh", "ada", "/etc/passwd", true,
       true},
      {"root's program in a sticky folder", sticky + "/kavrin", "ada", env, root, !root},
  };
  for (const Case& c : cases) {
    Host h{.os = "linux",
           .root = true,
           .user = c.user,
           .exe = c.exe,
           .data_dir = "/srv/kavrin",
           .env_file = c.env_file};
    std::string unit = RenderUpdateUnits(h, ServerLike()).second;
    // In a system-wide unit, leaving out User= is what makes systemd run it as root, so the
    // absence of the line is the thing to check.
    EXPECT_EQ(unit.find("User=ada\n") == std::string::npos, c.as_root) << c.name << "\n" << unit;
    EXPECT_EQ(unit.find("EnvironmentFile=") != std::string::npos, c.env_kept) << c.name << unit;
    // Required in every case, whichever account runs the update. ProtectSystem=strict makes the
    // file system read-only, so the update could replace neither the program nor its data without
    // the two writable paths. For /bin/sh the last line reads "ReadWritePaths=/bin /srv/kavrin".
    EXPECT_NE(unit.find("NoNewPrivileges=yes\nProtectSystem=strict\nProtectHome=read-only\n"
                        "PrivateTmp=yes\nReadWritePaths=" +
                        base::path::Dir(c.exe) + " /srv/kavrin\n"),
              std::string::npos)
        << c.name << unit;
  }
}

// The order matters: systemd learns of new unit files only through daemon-reload, so that comes
// before enable. Using restart instead of start also covers a reinstall, where the old process is
// still running. The update path unit is enabled last, once the service is up.
TEST(Install, LinuxWritesUnitsAndRunsSystemctlInOrder) {
  base::testing::TempFolder tmp("service");
  struct Case {
    bool system_wide;
    bool updates;
    std::vector<std::string> calls;
  };
  // The two cases can share one temporary folder because system-wide files go below etc and
  // per-user files below home.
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
    // Without update arguments no update units are written, so the fourth command disappears and
    // CanUpdate turns false.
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
    // Only the per-user installation has something to tell the person; the system-wide note must
    // be empty.
    EXPECT_EQ(got->note.empty(), c.system_wide);
  }
}

// The failing command is the second of four, so restart and the update unit's enable must not
// appear. The second daemon-reload belongs to the rollback, and the error returned must still be
// that of the enable.
TEST(Install, AFailingStepStopsTheRest) {
  base::testing::TempFolder tmp("service");
  Recorder rec;
  rec.fail = "systemctl enable kavrin";
  Host h = rec.Make(tmp.Path(), true);
  auto got = Install(h, ServerLike());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "systemctl enable kavrin: exit status 1: boom");
  // The rest does not run; the manager forgets the units that were taken back.
  EXPECT_EQ(rec.calls,
            (std::vector<std::string>{"systemctl daemon-reload", "systemctl enable kavrin",
                                      "systemctl daemon-reload"}));

  // The copy shares the recorder through its functions. On a system without a manager, Install
  // names the system in its error, while Uninstall finds no service file and reports the ordinary
  // "not installed".
  Host other = h;
  other.os = "plan9";
  auto none = Install(other, ServerLike());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "can't install a service on plan9");
  EXPECT_TRUE(base::Is(Uninstall(other, ServerLike()).error(), ErrNotInstalled));
}

// A failed installation leaves the unit files as they were before it, and a login without a
// service manager of its own is told so in a sentence.
TEST(Install, AFailureLeavesTheFilesAsTheyWere) {
  base::testing::TempFolder tmp("service");
  // The raw text systemctl gives when no user bus exists. The expected message replaces it, so
  // none of its wording may reach the person.
  const std::string no_bus =
      "systemctl --user daemon-reload: exit status 1: Failed to connect to bus: No medium found";
  struct Case {
    const char* name;
    bool system_wide, installed_before;
    std::string fail, want;
  };
  // The failures strike at different steps: the first reload, the enable and the restart. The
  // reinstall case also proves that rollback restores the earlier files instead of merely deleting
  // the new ones.
  const Case cases[] = {
      {"no user service manager", false, false, "systemctl --user daemon-reload",
       "your login has no service manager of its own"},
      {"system-wide restart fails", true, false, "systemctl restart kavrin",
       "systemctl restart kavrin: exit status 1: boom"},
      {"reinstall fails", true, true, "systemctl enable kavrin", "systemctl enable kavrin: "},
  };
  for (const Case& c : cases) {
    Recorder rec;
    // Each case gets a root of its own, so files left by one can't be mistaken for another's.
    Host h = rec.Make(tmp / c.name, c.system_wide);
    // The service unit plus both update units: all three must be rolled back together.
    std::vector<std::string> files = {Path(h, ServerLike())};
    for (const auto& u : UpdateUnits(h, ServerLike())) files.push_back(u);
    if (c.installed_before) {
      for (const auto& f : files) {
        std::filesystem::create_directories(base::path::Dir(f));
        // The text includes the file's own path, so a rollback that put one unit's content into
        // another would be noticed.
        ASSERT_TRUE(base::fs::WriteAtomic(f, "old " + f, 0644));
      }
    }
    if (c.fail == "systemctl --user daemon-reload") {
      // Matches the per-user form only, where the arguments are "--user" and "daemon-reload". It
      // fails each time, so a reload made during rollback fails too, and the first error must
      // still be the one reported.
      h.run = [&](const std::string&, const std::vector<std::string>& args) -> base::Status {
        if (args.size() == 2 && args[1] == "daemon-reload") return base::Error(no_bus);
        return base::Ok();
      };
    } else {
      rec.fail = c.fail;
    }
    auto got = Install(h, ServerLike());
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Message().starts_with(c.want))
        << c.name << ": " << got.error().Message();
    EXPECT_EQ(got.error().Message().find("No medium"), std::string::npos) << c.name;
    for (const auto& f : files) {
      auto text = base::fs::ReadFile(f);
      // A file must exist afterwards exactly when it existed before.
      EXPECT_EQ(text.has_value(), c.installed_before) << c.name << ": " << f;
      if (text) {
        EXPECT_EQ(*text, "old " + f) << c.name;
      }
    }
  }
}

// The server's own unit never runs it as root: a system-wide installation names an account.
TEST(Install, TheServerNeverRunsAsRoot) {
  base::testing::TempFolder tmp("service");
  Spec s = ServerLike();
  s.never_as_root = true;
  // Both spellings mean root: an empty account leaves out the User= line, and systemd then runs
  // the unit as root.
  for (const char* user : {"", "root"}) {
    Recorder rec;
    Host h = rec.Make(tmp.Path(), true);
    h.user = user;
    auto got = Install(h, s);
    ASSERT_FALSE(got) << user;
    EXPECT_NE(got.error().Message().find("doesn't run its server as root"), std::string::npos);
    // The refusal must come before any effect: no command has run and no unit file is left.
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_FALSE(IsInstalled(h, s));
  }
  // Nor with a program the account could change: it could never be updated.
  {
    Recorder rec;
    Host h = rec.Make(tmp.Path(), true);
    // An account that normally exists on Linux, so the refusal below is about the program and not
    // about the user.
    h.user = "nobody";
    h.exe = tmp / "open/kavrin";
    std::filesystem::create_directories(tmp / "open");
    // Any account could replace the program in this folder, whatever the mode of the file itself.
    ASSERT_EQ(::chmod((tmp / "open").c_str(), 0777), 0);
    ASSERT_TRUE(base::fs::WriteAtomic(h.exe, "#!/bin/sh\n", 0755));
    auto got = Install(h, s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(),
              h.exe +
                  " can be changed by accounts other than root, so Kavrin couldn't install its "
                  "updates as a system service; put the program where only root can write and "
                  "install the service from there: `sudo install -m 755 " +
                  h.exe +
                  " /usr/local/bin/kavrin` and then `sudo /usr/local/bin/kavrin service install`");
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_FALSE(IsInstalled(h, s));
  }
  // The accepted counterpart: a real account and a program only root can change. Two levels of the
  // data folder are missing, so Install has to create them.
  Recorder rec;
  Host h = rec.Make(tmp.Path(), true);
  h.user = "nobody";
  h.exe = "/bin/sh";
  h.data_dir = tmp / "new/data";
  ASSERT_TRUE(Install(h, s));
  struct stat st {};
  ASSERT_EQ(::stat(h.data_dir.c_str(), &st), 0);  // made for the sandbox, owned by the account
  // 65534 is the usual id of "nobody" on Linux. The service runs under that account and couldn't
  // write to a folder left to root.
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_NE(base::fs::ReadFile(Path(h, s))->find("User=nobody\n"), std::string::npos);
}

// Before installation both Uninstall and Control must report the missing unit file. Afterwards the
// update path unit is disabled first, so it can't start an update while the service is being
// removed, and the reload comes last so that the manager drops the deleted units.
TEST(Uninstall, RemovesUnitsAndReloads) {
  base::testing::TempFolder tmp("service");
  Recorder rec;
  Host h = rec.Make(tmp.Path(), false);
  EXPECT_TRUE(base::Is(Uninstall(h, ServerLike()).error(), ErrNotInstalled));
  EXPECT_TRUE(base::Is(Control(h, ServerLike(), "start").error(), ErrNotInstalled));
  ASSERT_TRUE(Install(h, ServerLike()));
  // Forgets the commands of the installation, so the list below holds only those of the removal.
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
  h.user = "nobody";
  h.exe = "/bin/sh";
  // The blank here, and the blank and double quotes in the data folder, make this a real round
  // trip: the reader must undo whatever quoting the writer applied, or the paths come back
  // changed.
  h.env_file = tmp.Path() + "/my env";
  h.data_dir = tmp.Path() + "/lib \"quoted\"";
  auto got = Install(h, ServerLike());
  ASSERT_TRUE(got);
  Existing e = ExistingSystemd(got->path);
  EXPECT_EQ(e.user, "nobody");
  EXPECT_EQ(e.env_file, h.env_file);
  EXPECT_EQ(e.data_dir, h.data_dir);
  // A file that can't be read yields empty fields, not an error.
  Existing none = ExistingSystemd(tmp.Path() + "/missing.service");
  EXPECT_TRUE(none.user.empty() && none.env_file.empty() && none.data_dir.empty());
}

TEST(Running, ReadsTheManagersAnswer) {
  base::testing::TempFolder tmp("service");
  struct Case {
    std::string os, answer, fail;
    bool running;
  };
  // The word must match as a whole: "inactive" contains "active" and must not count. Cases with
  // `fail` set carry an answer that says running, so they prove both that a failed call wins over
  // its text and that the command line is exactly the one given; a different command would not
  // fail and would report true.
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

// Covers the launchd side: file location, commands, escaping and control actions.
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
  // The bootout comes first because launchd refuses to load a label that is already loaded. A
  // reinstall therefore has to remove the old job before it loads the new file.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"launchctl bootout gui/1000/net.example.kavrin&x",
                                                 "launchctl bootstrap gui/1000 " + got->path}));
  EXPECT_EQ(got->check, "tail -f " + s.log_file);
  EXPECT_EQ(got->note, "It runs while you're logged in.");
  EXPECT_TRUE(UpdateUnits(h, s).empty());
  auto text = base::fs::ReadFile(got->path);
  ASSERT_TRUE(text);
  // Paths are XML text in this file, so "&" and the angle brackets must appear as entities.
  EXPECT_NE(text->find("\t\t<string>" + tmp.Path() + "/Films &amp; &lt;Shows&gt;</string>\n"),
            std::string::npos);
  EXPECT_NE(text->find("<string>net.example.kavrin&x</string>"), std::string::npos);

  // Python's property-list reader, with the label written plainly as the format's own example
  // does (an unescaped "&" is the caller's choice of label, not ours).
  s.label = "net.example.kavrin";
  // A second installation over a service already in place; the path changes with the label, so the
  // result is taken anew.
  got = Install(h, s);
  ASSERT_TRUE(got);
  std::string script =
      "import plistlib,sys,json\n"
      "d=plistlib.load(open(sys.argv[1],'rb'))\n"
      "print(json.dumps([d['Label'],d['ProgramArguments'],d['EnvironmentVariables']['DATA_DIR'],"
      "d['EnvironmentVariables']['KAVRIN_SERVICE'],d['RunAtLoad'],d['KeepAlive'],"
      "d['StandardOutPath'],d['StandardErrorPath']]))\n";
  // Reading the file with an independent parser checks value types as well as text: RunAtLoad must
  // be a true boolean and KeepAlive a dictionary.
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

  // Stop sends a signal and leaves the job loaded, which is why a plain kickstart can start it
  // again. KeepAlive with SuccessfulExit false makes launchd restart the job only after a failed
  // exit, so a program that ends with status 0 on SIGTERM stays stopped.
  rec.calls.clear();
  ASSERT_TRUE(Control(h, s, "restart"));
  ASSERT_TRUE(Control(h, s, "stop"));
  ASSERT_TRUE(Control(h, s, "start"));
  EXPECT_EQ(rec.calls,
            (std::vector<std::string>{"launchctl kickstart -k gui/1000/net.example.kavrin",
                                      "launchctl kill SIGTERM gui/1000/net.example.kavrin",
                                      "launchctl kickstart gui/1000/net.example.kavrin"}));
  // An action with no launchctl counterpart is an error that names both the action and the system.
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
  // The checker looks for the program named in ExecStart, so a path that exists is needed in place
  // of the recorder's made-up one.
  h.exe = "/bin/true";
  h.data_dir = tmp.Path() + "/my data";
  auto got = Install(h, ServerLike());
  ASSERT_TRUE(got);
  std::vector<std::string> files = {got->path};
  for (const auto& u : UpdateUnits(h, ServerLike())) files.push_back(u);
  // Indexes 1 and 2 are valid because the baseline spec has update arguments and so names two
  // update units.
  auto out = base::Run(base::Context::Background(),
                       base::Command{.program = "systemd-analyze",
                                     .args = {"verify", files[0], files[1], files[2]}});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->status.code, 0) << out->out << out->err_tail;
  // The checker can print a warning and still exit with 0, so its error output must not mention
  // these units either.
  EXPECT_EQ(out->err_tail.find("kavrin"), std::string::npos) << out->err_tail;
}

// The real RunCommand against a stand-in program on PATH: arguments reach it unchanged and a
// failure carries the program's output.
TEST(RunCommand, PassesArgumentsAndReportsFailures) {
  base::testing::TempFolder tmp("service");
  std::string prog = tmp / "systemctl";
  // The script appends each argument followed by "|" to a log beside itself, which shows where one
  // argument ends and the next begins. A first argument of "fail" writes to standard error and
  // exits with 5.
  ASSERT_TRUE(base::fs::WriteAtomic(prog,
                                    "#!/bin/sh\nprintf '%s|' \"$@\" >>\"$0.log\"\n"
                                    "[ \"$1\" = fail ] && { echo 'no such unit' >&2; exit 5; }\n"
                                    "echo active\n",
                                    0755));
  ASSERT_TRUE(RunCommand(prog, {"restart", "a b"}));
  // "a b" arrives as one argument; splitting at the blank would have logged "a|b|". The log is
  // read before the next call, which would append to it.
  EXPECT_EQ(*base::fs::ReadFile(prog + ".log"), "restart|a b|");
  auto bad = RunCommand(prog, {"fail", "x"});
  ASSERT_FALSE(bad);
  // The output's final newline is trimmed in an error message, whereas OutputCommand below hands
  // it over untouched.
  EXPECT_EQ(bad.error().Message(), prog + " fail x: exit status 5: no such unit");
  auto out = OutputCommand(prog, {"is-active"});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "active\n");
}

// A service manager that hangs is killed at the deadline, and the call says it got no answer.
TEST(RunCommand, AHangingManagerEndsAtTheDeadline) {
  base::testing::TempFolder tmp("service");
  std::string prog = tmp / "launchctl";
  // With exec, sleep takes the shell's place, so the kill reaches the sleeping process itself and
  // leaves no child behind that keeps the output open. Ten minutes is far beyond the 200 ms
  // deadline.
  ASSERT_TRUE(base::fs::WriteAtomic(prog, "#!/bin/sh\nexec sleep 600\n", 0755));
  auto ran = RunCommand(prog, {"kickstart", "gui/501/x"}, std::chrono::milliseconds(200));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().Message(), prog + " kickstart gui/501/x: no answer within 200ms");
  auto out = OutputCommand(prog, {"print", "gui/501/x"}, std::chrono::milliseconds(200));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), prog + " print gui/501/x: no answer within 200ms");
}

TEST(EnvironmentFile, ReadsAsTheServiceManagerDoes) {
  base::testing::TempFolder tmp{"env-file"};
  const std::string path = tmp.Path() + "/kavrin.env";
  // One line per rule: both comment signs, a blank line, blanks around name and value, escapes in
  // double quotes, single quotes, a continued line, a line without "=" that is skipped without an
  // error, a carriage return to trim, and a last line without a newline.
  ASSERT_TRUE(base::fs::WriteAtomic(path,
                                    "# comment\n; another\n\n  ADDR = 127.0.0.1:29999  \n"
                                    "QUOTED=\"a \\\"b\\\" c\"\nSINGLE='x y'\nLONG=one\\\ntwo\n"
                                    "no equals sign\nADDR=127.0.0.1:30000\r\nLAST=end"));
  auto vars = ReadEnvironmentFile(path);
  ASSERT_TRUE(vars) << vars.error().Message();
  // Building a map doesn't overwrite a key already inserted, so the later ADDR can appear here
  // only if the reader itself dropped the earlier one.
  std::map<std::string, std::string> got(vars->begin(), vars->end());
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"ADDR", "127.0.0.1:30000"},
                                                     {"QUOTED", "a \"b\" c"},
                                                     {"SINGLE", "x y"},
                                                     {"LONG", "onetwo"},
                                                     {"LAST", "end"}}));
  // Unlike ExistingSystemd, this reader reports a missing file as an error, and the message must
  // name it.
  auto missing = ReadEnvironmentFile(tmp.Path() + "/none.env");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("environment file " + tmp.Path()))
      << missing.error().Message();
}

}  // namespace
}  // namespace kavrin::service
