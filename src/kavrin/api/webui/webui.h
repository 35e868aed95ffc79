// Serves the browser interface: a single-page application built into the program, on the same
// port as the media API. Client-side routes get the entry page; nothing outside the embedded
// files is ever served.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/http.h"

namespace kavrin::webui {

// Files by path relative to the application's root ("index.html", "assets/app-1a2b.js").
using FileSet = std::map<std::string, std::string_view, std::less<>>;

// The files embedded at build time.
const FileSet& Dist();

// The handler over the embedded files, with the application told where the API is; nullopt
// when the embedded files cannot be used.
std::optional<base::http::Handler> Handler(std::string_view api_base);
// The same over any file set (which must outlive the handler).
std::optional<base::http::Handler> NewHandler(const FileSet& files, std::string_view api_base);
// Whether the path names a file of the set (folders are not files).
bool IsFile(const FileSet& files, std::string_view path);

}  // namespace kavrin::webui
