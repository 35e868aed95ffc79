#include "kavrin/app/cmd/dispatch.h"

namespace kavrin::cmd {

// clang-format off
const char kUsage[] =
    "usage: kavrin [command]\n"
    "\n"
    "commands:\n"
    "  serve        run the Kavrin server (the default)\n"
    "               --headless  print the network address instead of opening a browser\n"
    "               --port      listen on this port instead of the one chosen in Settings\n"
    "               --log-file  write output to this file (relative to the data folder)\n"
    "  setup-link   print the link that finishes setting up a new server\n"
    "  owner        name the owner and set their password, which joins devices\n"
    "               --profile  the profile to make the owner\n"
    "  worker       run a media and tuner worker\n"
    "  salverin-worker\n"
    "               run a Salverin transcoding worker\n"
    "  service      install | uninstall | status | start | stop | restart\n"
    "               keep Kavrin running in the background (systemd or launchd)\n"
    "  demo-reset   clear every member profile's progress, watchlist, ratings and settings,\n"
    "               and forget devices that joined without approval (for a public demo)\n"
    "               --keep-devices  how long such devices are kept (default 168h)\n"
    "  join-key     print a command that adds another computer as a worker\n"
    "               --once    the key works for one computer\n"
    "               --server  the address other computers use to reach this server\n"
    "  join         join another Kavrin server as a worker (the command from Workers → Add a computer)\n"
    "  node         run this computer's workers for the server it joined\n"
    "  salverin     join             join Salverin as its client \"kavrin\" with a key from\n"
    "               salverin admin join-key -client kavrin\n"
    "               --server   Salverin's address\n"
    "               --token    the join key\n"
    "               --ca-hash  the authority fingerprint printed with the key\n"
    "               migrate-outputs  copy the trickplay or chapter sheets Kavrin already made\n"
    "               beside the media and have Salverin record them as done\n"
    "               --kind     trickplay (the default) or chapters\n"
    "               --library  only this library (its id)\n"
    "               --dry-run  only count what would move and check the share has room\n"
    "               --limit    move at most this many files\n"
    "               --salverin Salverin's API address (default: the server's setting)\n"
    "  update       apply  install the update the server downloaded, restart it, and go back\n"
    "               to this build if the new one doesn't come up (run by the update service)\n"
    "  healthcheck  exit 0 when the local server answers\n"
    "  version      print the version\n";
// clang-format on

}  // namespace kavrin::cmd
