// The built-in coordinator of a running `kavrin serve`, called as the server's own administrator:
// with the admin credential kept in the server's data folder, on the loopback listener of the
// server that answers as the coordinator.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "kavrin/data/config/config.h"
#include "kavrin/fleet/farmclient/farmclient.h"
#include "media/credential/credential.h"

namespace kavrin::e2e {

// The loopback TCP ports the process listens on: its socket inodes among the listening entries
// of its network table.
inline std::vector<int> LoopbackListeners(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(proc + "/fd", ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(e.path(), link_ec).string();
    if (!link_ec && target.starts_with("socket:[") && target.size() > 9) {
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  std::vector<int> ports;
  std::ifstream tcp(proc + "/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the header
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
        inode;
    if (state != "0A" || !local.starts_with("0100007F:") || !inodes.contains(inode)) continue;
    ports.push_back(std::stoi(local.substr(9), nullptr, 16));
  }
  return ports;
}

struct FarmAdmin {
  std::shared_ptr<farmclient::Client> client;  // null when no listener answers as the coordinator
  farmclient::Client::RelayAnswer libraries;   // its answer to the libraries it was found by
  std::string why;                             // why none was found
};

// The coordinator of the server `pid` whose data folder is `data`, found by the one of its
// loopback listeners that lists the farm's libraries to the server's admin credential.
inline FarmAdmin FindFarmAdmin(pid_t pid, const std::string& data) {
  auto cred = salverin::media::credential::Dir(config::FarmAdminCredentialDir(data)).Load();
  if (!cred) return {.why = "the server's farm admin credential: " + cred.error().Message()};
  auto holder = std::make_shared<salverin::media::credential::Holder>(*cred);
  for (int port : LoopbackListeners(pid)) {
    auto c = farmclient::Client::New("http://127.0.0.1:" + std::to_string(port) + "/salverin/v1");
    if (!c || !*c) continue;
    (*c)->UseCredential(holder);
    auto a = (*c)->Relay(base::Context::Background(), "GET", "/libraries", std::nullopt);
    if (a && a->status == 200 && a->body.find("\"items\"") != std::string::npos) {
      return {.client = *c, .libraries = *a};
    }
  }
  return {.why = "no loopback listener of the server answers as its coordinator"};
}

}  // namespace kavrin::e2e
