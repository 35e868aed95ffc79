/*
 * Turns the environment into one `Config` by loading the API settings first and deriving the
 * folders and the children's environment from them. Unreadable API settings, proxies or tuner
 * hosts end the load with an error, so a caller gets a complete record or none.
 */
#include "kavrin/app/startup/config.h"

#include <filesystem>

#include "base/path.h"
#include "kavrin/app/builtin/builtin.h"
#include "kavrin/data/config/urlparts.h"
#include "media/session/tuners.h"

namespace kavrin::startup {

namespace {

// The data folder as an absolute path, as the local children are given it.
std::string Absolute(const std::string& dir) {
  std::error_code ec;
  // A relative folder is resolved against the current directory; if that fails, the folder is
  // passed on as given.
  auto abs = std::filesystem::absolute(dir, ec);
  return ec ? dir : base::path::Clean(abs.string());
}

}  // namespace

base::Result<Config> LoadConfig(const base::Env& env) {
  auto api = config::LoadAPI(env);
  if (!api) return api.error();
  Config c;
  c.api = std::move(*api);
  c.debug_log = env.Get("LOG_LEVEL") == "debug";
  // `api` has been moved from, so later steps read `c.api`.
  c.tmdb_api_key = c.api.tmdb_api_key;
  c.tmdb_base_url = env.Get("TMDB_BASE_URL");
  c.tmdb_image_base_url = config::internal::TrimTrailingSlashes(env.Get("TMDB_IMAGE_BASE_URL"));
  c.guide_url = config::internal::TrimTrailingSlashes(env.Get("KAVRIN_GUIDE_URL"));
  c.guide_images_url = config::internal::TrimTrailingSlashes(env.Get("KAVRIN_GUIDE_IMAGES_URL"));
  c.geocoder_url = config::internal::TrimTrailingSlashes(env.Get("KAVRIN_GEOCODER_URL"));
  c.plex_url = config::internal::TrimTrailingSlashes(env.Get("KAVRIN_PLEX_URL"));
  c.plex_sign_in_url = config::internal::TrimTrailingSlashes(env.Get("KAVRIN_PLEX_SIGNIN_URL"));
  c.open_subtitles_key = env.IsSet("OPENSUBTITLES_API_KEY");
  // These switches match exact text: KAVRIN_OPEN_JOIN=true leaves joining closed, since only "1"
  // opens it.
  c.update_check_off = env.Get("KAVRIN_UPDATE_CHECK") == "0";
  c.discovery = env.Get("KAVRIN_DISCOVERY") != "off";
  c.require_devices = env.Get("KAVRIN_REQUIRE_DEVICES") != "0";
  c.open_join = env.Get("KAVRIN_OPEN_JOIN") == "1";
  c.media_mirror = config::internal::TrimTrailingSlashes(env.Get("KAVRIN_MEDIA_MIRROR"));
  auto proxies = settings::ParseNetworks(env.Get("KAVRIN_TRUSTED_PROXIES"));
  if (!proxies) return base::Wrap(proxies.error(), "KAVRIN_TRUSTED_PROXIES");
  c.trusted_proxies = std::move(*proxies);
  // The media worker and the built-in coordinator both read the tuner allow list: an entry
  // neither could read stops the start here.
  if (auto hosts = salverin::media::session::TunerHosts(env.Get("TUNER_HOSTS")); !hosts) {
    // This message already names TUNER_HOSTS, so it needs no wrap.
    return hosts.error();
  }
  c.demo_notice = env.Get("KAVRIN_DEMO_NOTICE");
  c.web_url = config::internal::TrimTrailingSlashes(env.Get("KAVRIN_WEB_URL"));
  c.preview_dir = config::PreviewCacheDir(c.api.data_dir, env);
  c.log_dir = config::LogDir(c.api.data_dir, env);
  c.work_dir = config::WorkDir(Absolute(c.api.data_dir), env);
  // LANG passes through, while WORKER_TOKEN and DATABASE_URL are held back.
  c.inherited = builtin::ChildEnviron(env, {});
  return c;
}

}  // namespace kavrin::startup
