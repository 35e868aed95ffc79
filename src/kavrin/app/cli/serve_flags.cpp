/*
 * Turns the words after `serve` into a ServeFlags and holds the matching help text.
 * ParseServeFlags walks the arguments once, left to right, and returns either the filled struct or
 * an error for the first bad flag. ServeUsage is a separate fixed text, so a flag added to the
 * parser has to be added there by hand.
 */
#include "kavrin/app/cli/serve_flags.h"

#include <charconv>
#include <optional>

namespace kavrin::cli {

std::string ServeUsage() {
  return "Usage of serve:\n"
         "  -headless\n"
         "    \tdon't open a browser; print the network address instead\n"
         "  -log-file string\n"
         "    \twrite output to this file instead of the terminal (relative to the data folder)\n"
         "  -port int\n"
         "    \tlisten on this port (default 34200, or the port chosen in Settings)\n"
         "  -print-paths\n"
         "    \tprint where each kind of data is kept, and exit\n";
}

namespace {

base::Result<bool> ParseBool(const std::string& name, const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    return false;
  }
  return base::Errorf("invalid boolean value {} for -{}: parse error", base::Quote(v), name);
}

}  // namespace

base::Result<ServeFlags> ParseServeFlags(const std::vector<std::string>& args) {
  ServeFlags f;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is shorter than two characters, so it counts as the first plain argument and
    // stays in rest.
    if (a.size() < 2 || a[0] != '-') break;
    int dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return base::Errorf("bad flag syntax: {}", a);
    }
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "help" || name == "h") return ErrHelp;
    // A boolean takes its value only from "=value": in "-headless false" the flag is true, and
    // "false" ends the parsing and lands in rest.
    if (name == "headless" || name == "print-paths") {
      bool b = true;
      if (value) {
        auto parsed = ParseBool(name, *value);
        if (!parsed) return parsed.error();
        b = *parsed;
      }
      (name == "headless" ? f.headless : f.print_paths) = b;
      continue;
    }
    if (name != "port" && name != "log-file") {
      return base::Errorf("flag provided but not defined: -{}", name);
    }
    if (!value) {
      if (i + 1 >= args.size()) return base::Errorf("flag needs an argument: -{}", name);
      // The next argument is taken even if it starts with a dash; ++i keeps the loop from reading
      // it again as a flag.
      value = args[++i];
    }
    if (name == "log-file") {
      f.log_file = *value;
      continue;
    }
    int port = 0;
    const char* end = value->data() + value->size();
    auto [p, ec] = std::from_chars(value->data(), end, port);
    // from_chars stops at the first character that doesn't fit, so "80x" gives 80 with p short of
    // end, and p != end refuses it. Overflow shows up in ec.
    if (value->empty() || ec != std::errc() || p != end) {
      return base::Errorf("invalid value {} for flag -port: parse error", base::Quote(*value));
    }
    f.port = port;
  }
  f.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return f;
}

}  // namespace kavrin::cli
