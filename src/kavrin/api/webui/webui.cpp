#include "kavrin/api/webui/webui.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/path.h"

namespace kavrin::webui {

namespace http = base::http;

bool IsFile(const FileSet& files, std::string_view path) { return files.contains(path); }

namespace {

// What the application loads: its own scripts, styles, images and fonts; the player's media and
// the playlist player's worker also come from blob: addresses it makes itself. Nothing may frame
// a page, so a form where an admin types a password cannot be overlaid by another site.
constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "media-src 'self' blob:; worker-src 'self' blob:; connect-src 'self'; font-src 'self'; "
    "manifest-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'; "
    "frame-ancestors 'none'";

void SetSecurityHeaders(http::ResponseWriter& w) {
  w.Headers().Set("Content-Security-Policy", std::string(kPolicy));
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.Headers().Set("Referrer-Policy", "same-origin");
}

}  // namespace

std::optional<http::Handler> NewHandler(const FileSet& files, std::string_view api_base) {
  auto index = files.find("index.html");
  if (index == files.end()) return std::nullopt;
  std::string index_html(index->second);
  std::string config = base::JsonCompact(nlohmann::ordered_json{{"apiBaseUrl", api_base}});

  return [&files, index_html, config](http::ResponseWriter& w, http::Request& r) {
    SetSecurityHeaders(w);
    if (r.method != "GET" && r.method != "HEAD") {
      http::WriteError(w, "method not allowed", 405);
      return;
    }
    std::string p = base::path::Clean("/" + r.url.path);
    if (p.starts_with('/')) p.erase(0, 1);

    if (p == "config.json") {
      w.Headers().Set("Cache-Control", "no-cache, no-store, must-revalidate");
      w.Headers().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      if (r.method != "HEAD") (void)w.Write(config);
      return;
    }
    if (!p.empty() && p != "index.html") {
      if (auto f = files.find(p); f != files.end()) {
        w.Headers().Set("Cache-Control", p.starts_with("assets/")
                                             ? "public, max-age=31536000, immutable"
                                             : "no-cache");
        if (p.ends_with(".webmanifest")) {
          w.Headers().Set("Content-Type", "application/manifest+json");
        }
        auto src = http::StringSource(std::string(f->second));
        http::ServeContent(w, r, http::ContentInfo{p, std::nullopt, ""}, *src);
        return;
      }
      std::string_view last = p;
      if (size_t slash = last.rfind('/'); slash != std::string_view::npos) {
        last.remove_prefix(slash + 1);
      }
      // A missing file ("x.png") is not found; a page whose last part only has a number with a
      // dot (a channel such as "/live/5.1") is a page of the application.
      size_t dot = last.rfind('.');
      if (dot != std::string_view::npos &&
          last.find_first_not_of("0123456789", dot + 1) != std::string_view::npos) {
        http::WriteError(w, "404 page not found", 404);
        return;
      }
    }
    w.Headers().Set("Cache-Control", "no-cache");
    w.Headers().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(200);
    if (r.method != "HEAD") (void)w.Write(index_html);
  };
}

std::optional<http::Handler> Handler(std::string_view api_base) {
  return NewHandler(Dist(), api_base);
}

}  // namespace kavrin::webui
