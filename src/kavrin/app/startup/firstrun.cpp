/*
 * Handles what happens around a server's first start: it tells a new installation from one already
 * set up, works out the URLs people can reach, prints them and opens a browser. FirstRun decides
 * whether set-up is still due, ServerURLs turns a listen address into links, and Announce,
 * AnnounceSetup and SetupLink build their text on it. State shared between processes lives in the
 * data folder, as the set-up token and the recorded listen addresses. Output is appended to a
 * caller's string, while failures to open a browser are at most logged.
 */
#include "kavrin/app/startup/firstrun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include "base/fs.h"
#include "base/http/http.h"
#include "base/log.h"
#include "base/net/net.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "database/db/mover.h"
#include "database/db/open.h"
#include "database/db/volume.h"
#include "kavrin/app/setup/token.h"
#include "kavrin/app/startup/standalone.h"
#include "kavrin/data/config/config.h"
#include "kavrin/data/config/server.h"

namespace kavrin::startup {

namespace {

// Matched as name prefixes, so "veth" covers veth12 and "br-" covers br-1a2b, while eth0 and en0
// stay. These are container, virtual machine and tunnel interfaces, whose addresses other
// computers on the LAN usually can't reach.
constexpr std::array<std::string_view, 13> kExcludedInterfaces = {
    "docker",    "br-",  "veth",   "virbr", "cni", "flannel", "cali",
    "tailscale", "utun", "bridge", "vmnet", "lxc", "podman"};

// true when something is at path, false for "does not exist", else the failure.
base::Result<bool> Present(const std::string& path) {
  // lstat does not follow links, so a dangling symlink named kavrin.db still counts as present and
  // the folder is not taken for a new one.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return base::Errorf("lstat {}: {}", path, std::strerror(errno));
}

bool Unspecified(const std::string& host) {
  return host.empty() || host == "0.0.0.0" || host == "::";
}

std::string HostPort(const std::string& host, const std::string& port) {
  // A colon in the host means IPv6, which needs brackets to keep the port apart: "::1" and "8080"
  // give "[::1]:8080".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace

base::Result<bool> FirstRun(const base::Context& ctx, const base::Env& env) {
  // A set DATABASE_URL decides alone; files in DATA_DIR are then not looked at.
  if (std::string url = env.Get("DATABASE_URL"); !url.empty()) {
    auto u = db::Unclaimed(ctx, url);
    if (!u) {
      return base::Wrap(u.error(), fmt::format("the database in DATABASE_URL ({}) can't be used",
                                               config::DatabaseLabel(url)));
    }
    return *u;
  }
  std::string dir = env.Get("DATA_DIR");
  for (const char* name : {"kavrin.db", "database.json"}) {
    auto p = Present(base::path::Join({dir, name}));
    if (!p) return p.error();
    if (*p) return false;
  }
  return true;
}

std::string DataDirProblem(const std::string& dir) {
  auto [verdict, err] = db::CheckVolume(dir);
  // A check that fails is only logged and gives the same empty answer as a good volume, so callers
  // can't tell the two apart.
  if (err) {
    base::log::Warn("could not check the data folder's volume", {{"dir", dir}, {"err", *err}});
    return "";
  }
  return verdict.Reason();
}

std::vector<std::string> LANAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  // On failure the list is empty, which ServerURLs turns into a localhost link.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs may return entries without an address, so this test has to come before sa_family
    // is read.
    if (a->ifa_addr == nullptr || a->ifa_name == nullptr) continue;
    if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    std::string_view name = a->ifa_name;
    bool excluded = false;
    for (auto p : kExcludedInterfaces) excluded = excluded || name.starts_with(p);
    if (excluded) continue;
    in_addr v4{};
    if (a->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* s6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      if (!IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) continue;
      std::memcpy(&v4, &s6->sin6_addr.s6_addr[12], 4);
    } else {
      continue;
    }
    // Host order puts the first two octets in the top 16 bits: 169 is 0xA9 and 254 is 0xFE, so
    // link-local addresses are skipped.
    uint32_t h = ntohl(v4.s_addr);
    if ((h >> 16) == 0xA9FE) continue;  // 169.254.0.0/16
    char buf[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &v4, buf, sizeof buf)) out.emplace_back(buf);
  }
  ::freeifaddrs(list);
  return out;
}

// Every URL ends in a slash, which SetupLink relies on when it cuts the last character. A listen
// address that can't be split gives an empty list, so callers must check before taking the first
// element.
std::vector<std::string> ServerURLs(const std::string& listen_addr, bool lan,
                                    const base::Env& env) {
  auto hp = base::net::SplitHostPort(listen_addr);
  if (!hp) return {};
  std::string scheme = env.IsSet("SERVER_CERT_FILE") ? "https://" : "http://";
  const auto& [host, port] = *hp;
  std::vector<std::string> out;
  if (Unspecified(host)) {
    if (lan) {
      for (const auto& ip : LANAddresses()) out.push_back(scheme + HostPort(ip, port) + "/");
    }
    // Reached when lan is false or no LAN address was found, so a listener on all interfaces still
    // gets one link.
    if (out.empty()) out.push_back(scheme + "localhost:" + port + "/");
    return out;
  }
  out.push_back(scheme + HostPort(host, port) + "/");
  return out;
}

namespace {

constexpr char kListenAddressFile[] = "listen-address";

}  // namespace

base::Status SaveListenAddress(const std::string& data_dir, const std::string& addr) {
  return base::fs::WriteAtomic(base::path::Join({data_dir, kListenAddressFile}), addr + "\n");
}

std::string ListenAddress(const std::string& data_dir) {
  auto text = base::fs::ReadFile(base::path::Join({data_dir, kListenAddressFile}));
  if (!text) return "";
  std::string addr(base::text::TrimSpace(*text));
  // Text that is not host:port reads the same as a missing file, so callers never get a malformed
  // address.
  if (!base::net::SplitHostPort(addr)) return "";
  return addr;
}

bool HasDesktop(const base::Env& env) {
#if defined(__APPLE__)
  (void)env;
  return true;
#else
  return env.IsSet("DISPLAY") || env.IsSet("WAYLAND_DISPLAY");
#endif
}

base::Status OpenBrowser(const std::string& address, const base::Env& env) {
#if defined(__APPLE__)
  const char* opener = "open";
#else
  const char* opener = "xdg-open";
#endif
  if (!HasDesktop(env)) return std::unexpected(ErrNoDesktop.ToError());
  auto program = base::LookPath(opener);
  // Keeps the sentinel, so the announcing callers recognise a missing opener and stay quiet about
  // it.
  if (!program) return std::unexpected(base::WithDetail(ErrNoDesktop, opener));
  // Everything the child needs is ready before fork: after it only exec-safe calls are made.
  std::vector<std::string> args = {*program, address};
  std::vector<char*> argv;
  // These pointers lead into the strings in args, so args must not change or go out of scope
  // before execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The opener runs as a grandchild in a session of its own that nobody waits for: the browser
  // it may start outlives this process, and neither a thread nor a zombie is left here.
  pid_t pid = ::fork();
  if (pid < 0) return base::Errorf("start {}: {}", opener, std::strerror(errno));
  if (pid == 0) {
    ::setsid();
    // The middle process exits at once, which lets the parent's waitpid return quickly and hands
    // the grandchild to another reaper. Exit code 1 reports a failed second fork.
    if (pid_t grandchild = ::fork(); grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    sigset_t none;
    // A blocked signal mask and ignored signals survive exec, so both are reset or the opener
    // could inherit a server that doesn't react to SIGTERM.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGTERM, SIGINT, SIGPIPE, SIGHUP}) ::signal(sig, SIG_DFL);
    // The opener's complaints (no browser it knows, no desktop files) are not the server's.
    if (int null = ::open("/dev/null", O_RDWR); null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::close_range(3, ~0U, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait; without the retry status would be read before it was filled
  // in.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // This covers the middle process only. An execv that fails in the grandchild ends with 127 there
  // and is not seen here.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::Errorf("start {}: could not start it in the background", opener);
  }
  return base::Ok();
}

void Announce(std::string* out, const std::string& listen_addr, bool headless, bool first_run,
              const base::Env& env) {
  // headless doubles as the lan argument: with a browser on this computer localhost is enough,
  // without one the LAN addresses are needed.
  auto urls = ServerURLs(listen_addr, headless, env);
  for (const auto& u : urls) *out += fmt::format("Kavrin is running at {}\n", u);
  if (headless && !env.IsSet("KAVRIN_SERVICE")) {
    *out += "\nStart Kavrin when this machine boots:\n    kavrin service install\n\n";
  }
  std::string joined;
  for (const auto& u : urls) joined += (joined.empty() ? "" : ",") + u;
  base::log::Info("kavrin ready",
                  {{"urls", joined}, {"first_run", first_run}, {"headless", headless}});
  if (first_run && !headless && !urls.empty()) {
    if (auto st = OpenBrowser(urls[0], env); !st && !base::Is(st.error(), ErrNoDesktop)) {
      base::log::Info("could not open a browser", {{"err", st.error()}});
    }
  }
}

std::vector<std::string> AnnounceSetup(std::string* out, const std::string& listen_addr,
                                       bool headless, const std::string& data_dir,
                                       const std::string& token, const base::Env& env) {
  auto urls = ServerURLs(listen_addr, headless, env);
  *out += "Kavrin needs setting up.\n";
  *out += "    Data folder: " + data_dir + "\n";
  std::string database = base::path::Join({data_dir, "kavrin.db"});
  if (std::string url = env.Get("DATABASE_URL"); !url.empty()) {
    database = config::DatabaseLabel(url) + " (DATABASE_URL)";
  }
  *out += "    Database:    " + database + "\n";
  std::string listening = listen_addr;
  if (auto hp = base::net::SplitHostPort(listen_addr); hp) {
    listening = HostPort(hp->first, hp->second);
  }
  *out += "    Listening:   " + listening + "\n\n";
  *out += "Open this link to finish setting up:\n";
  std::vector<std::string> links;
  for (const auto& u : urls) {
    std::string base = u.ends_with("/") ? u.substr(0, u.size() - 1) : u;
    links.push_back(base + "/setup?token=" + token);
    *out += "    " + links.back() + "\n";
  }
  *out += "\nOnly this link can start setup. kavrin setup-link prints it again.\n";
  // The links carry the token, so they go to out and not into this log entry.
  base::log::Info("kavrin setup waiting", {{"headless", headless}});
  if (!headless && !links.empty()) {
    if (auto st = OpenBrowser(links[0], env); !st && !base::Is(st.error(), ErrNoDesktop)) {
      base::log::Info("could not open a browser", {{"err", st.error()}});
    }
  }
  return urls;
}

base::Status SetupLink(std::string* out, base::Env& env) {
  // Has to run before DATA_DIR is read on the next line.
  if (auto st = StandaloneDefaults(env); !st) return st;
  std::string dir = env.Get("DATA_DIR");
  // A token that outlived a finished set-up opens nothing: being set up decides.
  auto first = FirstRun(base::Context::Background(), env);
  if (!first) return first.error();
  if (!*first) return base::Error("Kavrin is already set up");
  auto token = setup::LoadToken(dir);
  if (!token) {
    // Only a missing token means the server was never started; any other read failure is passed on
    // as it is.
    if (!base::Is(token.error(), base::fs::ErrNotExist)) return token.error();
    return base::Error(
        "Kavrin hasn't been started yet; run kavrin serve --headless and it prints the setup "
        "link");
  }
  // The running set-up server recorded where it listens (loopback only when started with a
  // browser on this computer); without it, the configured port on every address.
  std::string listen;
  if (auto addr = setup::LoadAddress(dir); addr && !addr->empty()) {
    listen = *addr;
  } else {
    auto server = config::ResolveServer(dir, 0, env);
    if (!server) return server.error();
    // The empty host makes ServerURLs treat it as every interface, so port 8080 becomes ":8080"
    // and gives one link per LAN address.
    listen = ":" + std::to_string(server->port);
  }
  *out += "Open this link to finish setting up Kavrin:\n";
  for (const auto& u : ServerURLs(listen, true, env)) {
    *out += "    " + u.substr(0, u.size() - 1) + "/setup?token=" + *token + "\n";
  }
  return base::Ok();
}

int Healthcheck(const std::string& addr, const base::Env& env, base::Duration limit) {
  std::string target = env.IsSet("ADDR") ? env.Get("ADDR") : addr;
  base::http::Client client({.timeout = limit, .dial_timeout = limit});
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  auto resp = client.Get(ctx, "http://localhost" + target + "/healthz");
  // Stays 1 when no response arrives, whether the connection is refused or the limit runs out.
  int code = 1;
  if (resp) {
    (void)resp->ReadBody(1 << 16);
    // A redirect counts as unhealthy: 204 gives 0, 302 gives 1.
    code = resp->status < 300 ? 0 : 1;
  }
  cancel();
  return code;
}

}  // namespace kavrin::startup
