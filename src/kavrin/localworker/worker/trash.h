// The worker's trash: deleted media files are moved, with their sidecars, into a hidden
// ".kavrin-trash" folder on their own file system, one folder per entry, where they keep their
// paths relative to the media root. The server's catalogue keeps the entries; the worker keeps
// no list of them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/http.h"

namespace kavrin::worker {

class Server;

inline const base::Sentinel ErrBadTrashRequest{"bad trash request"};
inline const base::Sentinel ErrTrashConflict{"a file already exists at the original path"};

// The name of every trash folder.
inline constexpr std::string_view kTrashDir = ".kavrin-trash";

// Entry ids: 1 to 64 letters, digits and "-".
bool ValidTrashID(std::string_view id);

// The files beside file that travel with it: same folder, name starting with the file's stem and
// "." or "-", with a subtitle or ".nfo" extension or ending in "-thumb.jpg". A candidate that
// another video in the folder claims with a longer stem stays with that video. Name order.
std::vector<std::string> TrashSidecars(const std::string& file);

// Moves src to dst, making dst's missing folders (0755). Across file systems the file is copied
// to dst + ".part" with its mode and modification time, synced, renamed into place, the folder
// synced, and only then is src removed; a failed copy removes the ".part" file and keeps src.
base::Status MoveFile(const std::string& src, const std::string& dst);

// The status a trash route answers an error with: 404 for a missing file, 409 for a restore
// conflict, 400 for a bad request, else 500.
int TrashStatus(const base::Error& err);

// Adds POST /trash, POST /trash/restore and DELETE /trash/{id} for the server's media root.
void AddTrashRoutes(base::http::Router& r, const Server& s);

}  // namespace kavrin::worker
