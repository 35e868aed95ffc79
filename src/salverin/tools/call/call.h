// salverin-call, the tree's own check of the farm's access rules from outside: it signs one
// request with a credential folder, as a member of the farm would, and shows the answer.
//
//   salverin-call --cred DIR [-X METHOD] [-d BODY | -d @FILE] [-H 'Name: value'] [-N] URL
//   salverin-call join --server URL --token KEY --ca-hash sha256:... --cred DIR
//
// The answer's body goes to standard output (as it arrives with -N, for event streams) and
// "HTTP <status>" to standard error. A test tool: never installed or shipped.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace salverin::tools::call {

// One signed request, as the flags say.
struct Request {
  std::string cred;    // the credential folder
  std::string method;  // GET, or POST when there is a body
  std::string url;
  std::string body;  // "-d": the text itself, or "@file" for a file's bytes
  std::vector<std::pair<std::string, std::string>> headers;
  bool stream = false;  // "-N": the body is copied as it arrives, with no time limit
};

// The flags after the program's name. "-h" asks for the usage text (an error whose message it is).
base::Result<Request> ParseRequest(const std::vector<std::string>& args);

// Runs the program: the exit status (0 for a 2xx answer, 1 for another answer, 2 when nothing
// was answered or the flags are wrong).
int Main(const std::vector<std::string>& args, int out_fd, int err_fd);

}  // namespace salverin::tools::call
