// The bare HTTP server with a file route, for load tests from outside: "/healthz" answers 204
// and every other path is served from a folder. Runs until SIGTERM or SIGINT.
// Usage: http_file_server <host:port> <root>
#include <csignal>
#include <cstdio>
#include <thread>

#include "base/http/http.h"

int main(int argc, char** argv) {
  using namespace base;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <host:port> <root>\n", argv[0]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  (void)net::RaiseOpenFileLimit();
  auto listener = net::Listen(argv[1]);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().Message().c_str());
    return 1;
  }
  http::Handler files = http::FileServer(argv[2]);
  http::Server server([files](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/healthz") {
      w.WriteHeader(204);
      return;
    }
    files(w, r);
  });
  std::thread serving([&] { (void)server.Serve(**listener); });
  int sig = 0;
  sigwait(&stop, &sig);
  server.Close();
  serving.join();
  return 0;
}
