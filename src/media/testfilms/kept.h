// The films the tests make, kept in a folder the tests of a build share: many tests start from
// the same few recipes, and a film made once is copied for every later test instead of being
// encoded again.
//
// A test sees what it saw before: its own copy of the file, written when it asks for it. Within
// one test program's process a recipe is served from the folder once only; asked for again (two
// films of one recipe in a single test), it is made afresh, as two Matroska files from one recipe
// differ in their bytes (the muxer's random segment identity) and a test may rely on that. A test
// that relies on a film being fresh (its bytes, its time) makes it itself.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "media/testfilms/testfilms.h"

namespace salverin::media::testfilms {

// The folder of kept films of this build tree, the same under CTest and for a test program run
// by hand.
const std::string& KeptFolder();

// Every field of the recipe, and the output's extension (which names the container when the
// recipe gives its own codec arguments), each field with its name and its length so that no two
// recipes read alike. A field added to the recipe belongs here too.
std::string RecipeText(const Film& f, const std::string& extension);
// The same for an ffmpeg command line whose output is a file of the given extension.
std::string RecipeText(const std::vector<std::string>& args, const std::string& extension);

// The first line of `ffmpeg -version`: a film made by another ffmpeg is made again; empty when
// ffmpeg does not run.
const std::string& FFmpegVersion();

// The names of the recipes' films in the folder.
std::string KeptName(const Film& film, const std::string& extension);
std::string KeptName(const std::vector<std::string>& args, const std::string& extension);

// Writes the film the recipe describes to path: a copy of the one in `folder` when this process
// has not taken that one yet, else (and when there is no folder it may write in) made by ffmpeg.
base::Status MakeKept(const base::Context& ctx, const std::string& folder, const Film& film,
                      const std::string& path);
base::Status MakeKept(const base::Context& ctx, const Film& film, const std::string& path);

// The same for a test's own command line: `ffmpeg <args> <path>`, where path is the only output.
// The arguments as given and the path's extension are the recipe. A command line with an input
// that is not a lavfi source reads a file, whose bytes the recipe does not hold: it is run as it
// stands, never kept.
base::Status RunKept(const base::Context& ctx, const std::string& folder,
                     const std::vector<std::string>& args, const std::string& path);
base::Status RunKept(const base::Context& ctx, const std::vector<std::string>& args,
                     const std::string& path);

}  // namespace salverin::media::testfilms
