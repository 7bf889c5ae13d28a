// tvapi_skeleton_server [port]: serves the three control API services on 127.0.0.1 (port 0 or
// none: a free port) until SIGINT or SIGTERM. Only Version and Ping are answered.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "proto/control_server.h"
#include "proto/skeleton_services.h"

int main(int argc, char** argv) {
  int port = 0;
  if (argc > 2) {
    std::fprintf(stderr, "usage: %s [port]\n", argv[0]);
    return 2;
  }
  if (argc == 2) {
    char* end = nullptr;
    long value = std::strtol(argv[1], &end, 10);
    if (*argv[1] == '\0' || *end != '\0' || value < 0 || value > 65535) {
      std::fprintf(stderr, "invalid port: %s\n", argv[1]);
      return 2;
    }
    port = static_cast<int>(value);
  }

  // Blocked before the server starts its threads, so that only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  tvapi::SkeletonPublicService public_service;
  tvapi::TolvaAPIPrivate::Service private_service;
  tvapi::AsyncApiCallbackService async_service;
  tvapi::ControlServer server =
      tvapi::StartControlServer(port, &public_service, &private_service, &async_service);
  if (server.server == nullptr) {
    std::fprintf(stderr, "failed to listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("Server listening on %s\n", server.address.c_str());
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  server.server->Shutdown();
  return 0;
}
