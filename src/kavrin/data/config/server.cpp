#include "kavrin/data/config/server.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "kavrin/data/config/urlparts.h"

namespace kavrin::config {
namespace {

constexpr std::string_view kServerFileName = "server.json";

std::string ServerFilePath(const std::string& data_dir) {
  if (data_dir.empty()) return std::string(kServerFileName);
  if (data_dir.ends_with('/')) return data_dir + std::string(kServerFileName);
  return data_dir + "/" + std::string(kServerFileName);
}

base::Error TypeError(std::string_view key, std::string_view want) {
  return base::Errorf("json: the value of {} is not {}", base::Quote(key), want);
}

base::Result<ServerFile> DecodeServerFile(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return base::Error("invalid JSON");
  ServerFile f;
  if (j.is_null()) return f;
  if (!j.is_object()) return base::Error("json: the content is not an object");
  auto present = [&](const char* key) -> const nlohmann::json* {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
  };
  if (auto* v = present("port")) {
    if (!v->is_number_integer()) return TypeError("port", "an integer");
    auto n = v->get<int64_t>();
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) {
      return TypeError("port", "an integer of range");
    }
    f.port = static_cast<int>(n);
  }
  auto text_of = [&](const char* key, std::string& out) -> base::Status {
    if (auto* v = present(key)) {
      if (!v->is_string()) return TypeError(key, "a string");
      out = v->get<std::string>();
    }
    return base::Ok();
  };
  auto bool_of = [&](const char* key, std::optional<bool>& out) -> base::Status {
    if (auto* v = present(key)) {
      if (!v->is_boolean()) return TypeError(key, "a boolean");
      out = v->get<bool>();
    }
    return base::Ok();
  };
  if (auto s = text_of("salverin", f.salverin); !s) return s.error();
  if (auto s = bool_of("local_worker", f.local_worker); !s) return s.error();
  if (auto s = text_of("tmdb_key", f.tmdb_key); !s) return s.error();
  if (auto* v = present("share_map")) {
    if (!v->is_object()) return TypeError("share_map", "an object");
    sharepath::Map m;
    for (auto [key, field] : {std::pair{"kavrin", &m.kavrin}, {"salverin", &m.salverin}}) {
      auto it = v->find(key);
      if (it == v->end() || it->is_null()) continue;
      if (!it->is_string()) return TypeError(std::string("share_map.") + key, "a string");
      *field = it->get<std::string>();
    }
    f.share_map = m;
  }
  if (auto s = text_of("update_channel", f.update_channel); !s) return s.error();
  if (auto s = bool_of("auto_update", f.auto_update); !s) return s.error();
  if (auto s = text_of("playback_engine", f.playback_engine); !s) return s.error();
  return f;
}

// strconv.ParseBool's forms; anything else reads as false.
bool ReadBool(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True";
}

}  // namespace

std::string EncodeServerFile(const ServerFile& f) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (f.port != 0) j["port"] = f.port;
  if (!f.salverin.empty()) j["salverin"] = f.salverin;
  if (f.local_worker) j["local_worker"] = *f.local_worker;
  if (!f.tmdb_key.empty()) j["tmdb_key"] = f.tmdb_key;
  if (f.share_map) j["share_map"] = *f.share_map;
  if (!f.update_channel.empty()) j["update_channel"] = f.update_channel;
  if (f.auto_update) j["auto_update"] = *f.auto_update;
  if (!f.playback_engine.empty()) j["playback_engine"] = f.playback_engine;
  return base::JsonIndent(j, "", "  ");
}

base::Result<ServerFile> LoadServerFile(const std::string& data_dir) {
  std::string path = ServerFilePath(data_dir);
  auto text = base::fs::ReadFile(path);
  if (!text) {
    if (base::Is(text.error(), base::fs::ErrNotExist)) return ServerFile{};
    return text.error();
  }
  auto f = DecodeServerFile(*text);
  if (!f) return base::Wrap(f.error(), path);
  return f;
}

base::Status SaveServerFile(const std::string& data_dir, const ServerFile& f) {
  return base::fs::WriteAtomic(ServerFilePath(data_dir), EncodeServerFile(f), 0600);
}

base::Result<int> AddrPort(std::string_view addr) {
  auto missing = [&](std::string_view why) { return base::Errorf("address {}: {}", addr, why); };
  size_t i = addr.rfind(':');
  if (i == std::string_view::npos) return missing("missing port in address");
  size_t j = 0;
  size_t k = 0;
  if (!addr.empty() && addr[0] == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos) return missing("missing ']' in address");
    if (end + 1 == addr.size()) return missing("missing port in address");
    if (end + 1 != i) {
      if (addr[end + 1] == ':') return missing("too many colons in address");
      return missing("missing port in address");
    }
    j = 1;
    k = end + 1;
  } else if (addr.substr(0, i).find(':') != std::string_view::npos) {
    return missing("too many colons in address");
  }
  if (addr.substr(j).find('[') != std::string_view::npos) {
    return missing("unexpected '[' in address");
  }
  if (addr.substr(k).find(']') != std::string_view::npos) {
    return missing("unexpected ']' in address");
  }
  std::string_view port = addr.substr(i + 1);
  int value = 0;
  bool ok = !port.empty() && port.size() <= 5;
  for (char c : port) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    value = value * 10 + (c - '0');
  }
  if (!ok || value > 65535) return base::Errorf("invalid port {}", base::Quote(port));
  return value;
}

ServerFile Server::File(const ServerFile& base) const {
  ServerFile f = base;
  if (!fixed.contains("port")) f.port = port;
  if (!fixed.contains("salverin")) f.salverin = salverin;
  if (!fixed.contains("local_worker")) f.local_worker = local_worker;
  if (!fixed.contains("tmdb_key")) f.tmdb_key = tmdb_key;
  if (!fixed.contains("playback_engine")) {
    f.playback_engine = playback_engine == "kavrin" ? "" : playback_engine;
  }
  if (!fixed.contains("share_map")) {
    if (share_map.IsZero()) {
      f.share_map.reset();
    } else {
      f.share_map = share_map;
    }
  }
  return f;
}

base::Result<Server> ResolveServer(const std::string& data_dir, int port, const base::Env& env) {
  auto file = LoadServerFile(data_dir);
  if (!file) return file.error();
  Server s;
  if (file->port != 0) s.port = file->port;
  if (!file->salverin.empty()) s.salverin = file->salverin;
  if (file->local_worker) s.local_worker = *file->local_worker;
  s.tmdb_key = file->tmdb_key;
  if (!file->playback_engine.empty()) s.playback_engine = file->playback_engine;
  if (file->share_map) {
    auto m = file->share_map->Normalize();
    if (!m) return base::Wrap(m.error(), ServerFilePath(data_dir));
    s.share_map = *m;
  }

  if (port != 0) {
    s.port = port;
    s.fixed["port"] = "--port " + std::to_string(port);
  } else if (env.IsSet("ADDR")) {
    std::string addr = env.Get("ADDR");
    auto p = AddrPort(addr);
    if (!p) return base::Wrap(p.error(), "ADDR");
    s.port = *p;
    s.fixed["port"] = "ADDR=" + addr;
  }

  if (env.IsSet("SALVERIN_API_URL")) {
    s.salverin = env.Get("SALVERIN_API_URL");
    s.fixed["salverin"] = "SALVERIN_API_URL";
  } else if (env.IsSet("SALVERIN")) {
    std::string v = env.Get("SALVERIN");
    s.salverin = v == "off" ? "off" : "builtin";
    s.fixed["salverin"] = "SALVERIN=" + v;
  }

  if (env.IsSet("LOCAL_WORKER")) {
    std::string v = env.Get("LOCAL_WORKER");
    s.local_worker = v != "off";
    s.fixed["local_worker"] = "LOCAL_WORKER=" + v;
  }

  if (env.IsSet("PLAYBACK_ENGINE")) {
    s.playback_engine = env.Get("PLAYBACK_ENGINE");
    s.fixed["playback_engine"] = "PLAYBACK_ENGINE=" + s.playback_engine;
  }

  if (env.IsSet("TMDB_API_KEY")) {
    s.tmdb_key = env.Get("TMDB_API_KEY");
    s.fixed["tmdb_key"] = "TMDB_API_KEY";
  }

  if (env.IsSet("SALVERIN_SHARE_MAP")) {
    auto m = sharepath::Parse(env.Get("SALVERIN_SHARE_MAP"));
    if (!m) return base::Wrap(m.error(), "SALVERIN_SHARE_MAP");
    s.share_map = *m;
    s.fixed["share_map"] = "SALVERIN_SHARE_MAP";
  }
  return s;
}

base::Result<std::string> NormalizeSalverin(std::string_view mode) {
  std::string v = internal::TrimTrailingSlashes(base::text::TrimSpace(mode));
  if (v == "builtin" || v == "off") return v;
  auto u = internal::SplitURL(v);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
    return base::Error("the Salverin address must be an http or https URL");
  }
  if (!u->path.empty()) return v;
  return v + "/salverin/v1";
}

base::Result<updates::Prefs> LoadUpdatePrefs(const std::string& data_dir, const base::Env& env) {
  auto file = LoadServerFile(data_dir);
  if (!file) return file.error();
  updates::Prefs p;
  p.channel = file->update_channel;
  p.auto_install = file->auto_update.value_or(false);
  std::string channel(base::text::TrimSpace(env.Get("KAVRIN_UPDATE_CHANNEL")));
  if (!channel.empty()) {
    for (char& c : channel) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    p.channel = channel;
    p.channel_fixed = "KAVRIN_UPDATE_CHANNEL";
  }
  std::string auto_update(base::text::TrimSpace(env.Get("KAVRIN_AUTO_UPDATE")));
  if (!auto_update.empty()) {
    p.auto_install = ReadBool(auto_update);
    p.auto_install_fixed = "KAVRIN_AUTO_UPDATE";
  }
  return p;
}

base::Status SaveUpdatePrefs(const std::string& data_dir, std::string_view channel,
                             bool auto_install) {
  auto file = LoadServerFile(data_dir);
  if (!file) return file.error();
  file->update_channel = std::string(channel);
  file->auto_update = auto_install;
  return SaveServerFile(data_dir, *file);
}

}  // namespace kavrin::config
