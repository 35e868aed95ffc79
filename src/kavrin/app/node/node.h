// Worker nodes: another computer joins a server with a join key and then runs the same two
// worker processes the server runs locally (the media worker and the farm worker), pointed at
// the server and identified by the node's client certificate.
//
// Joining proves the key over TLS that trusts only the authority whose fingerprint the join
// command carries, and stores the authority, the node's key and certificate and "node.json" in
// the folder "node" of the data folder; "node.json" is written last and marks the join as
// finished. Running supervises both children for the stored address and follows the server
// when it announces that it moved: only an address that answers with the same authority and
// the node's certificate is adopted, and both children then start again for it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/http/http.h"
#include "kavrin/app/builtin/builtin.h"
#include "kavrin/app/service/service.h"

namespace kavrin::node {

inline const base::Sentinel ErrNotJoined{
    "this computer hasn't joined a server yet; run the command from Workers → Add a computer"};
inline const base::Sentinel ErrRemoved{
    "the server removed this computer; join it again from Workers → Add a computer"};

// The folder of the node's files inside the data folder.
inline constexpr std::string_view kFolder = "node";
// The name the server's certificate carries whatever its address.
inline constexpr std::string_view kServerName = "kavrin";

// "node.json": where the node works and who it is.
struct Config {
  std::string server_url;  // without trailing "/"
  std::string id;
  std::string name;
  // What the server said about the join, for the person joining (not saved).
  std::string warning;
};

// A request to join, filled in by the `join` command.
struct Join {
  std::string server;   // the address given with --server
  std::string token;    // the join key
  std::string ca_hash;  // "sha256:" and 64 hexadecimal digits
  std::string name;     // the name asked for; empty lets the server choose
  std::string hostname;
  std::string mac;  // the hardware identity the node's farm worker also presents

  // Joins and writes the node's files into dir. Nothing is written before the server accepted
  // the key and returned a certificate that pairs with the new key; an earlier "node.json" is
  // removed before the new files go in, so an interrupted join leaves the computer not joined.
  base::Result<Config> Run(const base::Context& ctx, const std::string& dir) const;
};

// Reads "node.json"; ErrNotJoined when it is missing.
base::Result<Config> Load(const std::string& dir);
// Writes "node.json" (two-space indent, mode 0600) through a ".tmp" sibling.
base::Status Save(const std::string& dir, const Config& cfg);

struct FilePaths {
  std::string ca;    // "ca.pem"
  std::string cert;  // "node.pem"
  std::string key;   // "node-key.pem"
};
FilePaths Files(const std::string& dir);

// The node's client for the server: trusts only "ca.pem", presents "node.pem" with
// "node-key.pem", expects the name "kavrin", 20 s per request.
base::Result<std::shared_ptr<base::http::Client>> ClientFor(const std::string& dir);

// The address with an http scheme turned into https (https stays as it is).
std::string HTTPS(const std::string& address);

// The server's current address as GET /join/settings at address answers it (trailing "/"
// removed; may be empty). ErrRemoved for 403.
base::Result<std::string> ServerURL(const base::Context& ctx, base::http::Client& client,
                                    const std::string& address);

// Asks the server for its address every interval (the first time one interval after the start)
// and returns a new address once the server names one that answers too; none when ctx ends.
// Failures are logged and retried at the next tick.
std::optional<std::string> Follow(const base::Context& ctx, base::http::Client& client,
                                  const std::string& current, base::Duration interval);

// The service that runs `node` for the data folder.
service::Spec ServiceSpec(const std::string& data_dir);

// The two children for a server address; creates the node folder and the work folder's "hls"
// and "salverin" folders (0700) on the way, ignoring failures. env is the node's own
// environment, which gives MEDIA_ROOT and WORK_DIR.
std::vector<builtin::Child> Children(const std::string& data_dir, const Config& cfg,
                                     const base::Env& env);

// The environment of a child: the node's own entries, those the child sets replaced by its own.
std::vector<std::string> ChildEnviron(const base::Env& env, const builtin::Child& child);

struct RunOptions {
  const base::Env* env = nullptr;  // null: the process environment
  std::string program;             // what the children run; empty: this executable
  base::Duration interval = std::chrono::seconds(60);
  builtin::SuperviseOptions supervise;
};

// Runs the node of the data folder until ctx ends (no error then). Fails when the node has not
// joined, its files cannot be used, or "node.json" cannot be saved after a move.
base::Status Run(const base::Context& ctx, const std::string& data_dir,
                 const RunOptions& opts = {});

}  // namespace kavrin::node
