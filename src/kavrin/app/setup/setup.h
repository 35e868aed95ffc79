// The first-run set-up service: until somebody holding the set-up link has chosen the server's
// name, the owner, the media folders and the database, the server's port answers only these
// routes, and the completion turns the answers into a working data folder.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "kavrin/data/config/server.h"

namespace salverin::media::hwaccel {
struct Result;
}

namespace kavrin::setup {

inline constexpr std::string_view kAPIPrefix = "/kavrin/v1";
inline constexpr std::string_view kTokenHeader = "X-Kavrin-Setup-Token";

// A validation refusal: the set-up service answers it with 422 and its message.
struct Invalid {};
bool IsInvalid(const base::Error& err);

// A database refusal meant for the user ("enter a postgres:// connection URL", ...): answered
// with 422 and its message.
struct Refusal {};
bool IsRefusal(const base::Error& err);

// What a database check found.
struct Target {
  std::string server;  // the database server's version
  bool fresh = false;  // the current schema has no tables
};
void to_json(nlohmann::json& j, const Target& t);

// Checks that address names a reachable, empty PostgreSQL database; refusals carry Refusal.
base::Result<Target> CheckPostgres(const base::Context& ctx, std::string_view address);

struct OwnerChoice {
  std::string name;
  std::string password;
};

struct LibraryChoice {
  std::string name;
  std::string kind;
  std::string path;
};

// The answers of the set-up page.
struct Request {
  std::string name;
  std::string language;
  OwnerChoice owner;
  std::vector<LibraryChoice> libraries;
  std::string database_url;
  std::optional<std::string> salverin;
  std::optional<bool> local_worker;
  std::string agent;
  std::string tmdb_key;
  std::string device;
};
// Fails (with a message) on a value of the wrong type; unknown keys are ignored.
base::Result<Request> DecodeRequest(std::string_view body);

// What the device that finished set-up receives.
struct Result {
  std::string access_token;
  std::string refresh_token;
  base::Time expires_at{};
  std::string profile_id;
  std::string device_id;
};
void to_json(nlohmann::ordered_json& j, const Result& r);

class Setup {
 public:
  std::string data_dir;
  std::string problem;
  std::string database;  // DATABASE_URL
  std::string root;      // media root (the worker's MEDIA_ROOT); empty means "/"
  std::string token;     // empty authorises nothing
  config::Server server;
  std::string service;
  std::string version;
  base::http::Handler web;
  std::function<std::vector<std::string>()> urls;
  std::function<std::vector<std::string>(const base::Context&)> detect;
  std::function<base::Result<Target>(const base::Context&, std::string_view)> check;
  // The server name offered by default; DefaultServerName when empty.
  std::function<std::string()> default_name;

  Setup();
  ~Setup();
  Setup(const Setup&) = delete;
  Setup& operator=(const Setup&) = delete;

  // The routes. The handler refers to this value, which must outlive it.
  base::http::Handler Handler();

  // Ends (is cancelled) once set-up has finished; the same context for every caller.
  base::Context Done() const { return done_; }

  // Checks the answers, writes the data folder and the database, and issues the device's tokens.
  // Called one at a time (the finish route holds the finishing lock).
  base::Result<Result> Finish(const base::Context& ctx, Request req);

  // Normalises req in place and gives the new server settings, or the first refusal.
  base::Result<config::Server> Validate(const base::Context& ctx, Request& req);

 private:
  void ServeStatus(base::http::ResponseWriter& w, base::http::Request& r);
  void ServeServerStatus(base::http::ResponseWriter& w, base::http::Request& r);
  void ServeBrowse(base::http::ResponseWriter& w, base::http::Request& r);
  void ServeDetect(base::http::ResponseWriter& w, base::http::Request& r);
  void ServeHardware(base::http::ResponseWriter& w, base::http::Request& r);
  void ServeCheck(base::http::ResponseWriter& w, base::http::Request& r);
  void ServeFinish(base::http::ResponseWriter& w, base::http::Request& r);
  bool Authorised(const base::http::Request& r) const;
  std::string MediaRoot() const;

  bool fresh_postgres_ = false;  // the checked PostgreSQL database was empty
  std::once_flag hardware_once_;
  std::vector<std::string> hardware_;
  std::mutex finish_mu_;
  base::Context done_;
  base::CancelFunc close_done_;
};

// How the set-up page asks about the computer's hardware.
struct HardwareProbe {
  std::string ffmpeg;  // empty: $FFMPEG_BIN, else "ffmpeg" on the path
  std::chrono::milliseconds limit = std::chrono::seconds(20);  // for the whole detection
};

// The hardware-acceleration labels this computer offers, sorted: what ffmpeg's test encodes
// show, or, without ffmpeg or when detection fails or runs out of time, what the device files
// suggest.
std::vector<std::string> DetectHardware(const base::Context& ctx, const HardwareProbe& probe = {});

// The labels of a detection's accelerators and usable render nodes, sorted.
std::vector<std::string> HardwareLabels(const salverin::media::hwaccel::Result& r);

// The labels the device files suggest ("/dev/nvidia0", render nodes under "/dev/dri"), sorted.
std::vector<std::string> DeviceFileHardware();

// Writes v as the set-up service's JSON reply (no-store, HTML-safe, trailing line feed).
void WriteJSON(base::http::ResponseWriter& w, int status, const nlohmann::ordered_json& v);
void WriteError(base::http::ResponseWriter& w, int status, std::string_view message,
                std::string_view code = {});

}  // namespace kavrin::setup
