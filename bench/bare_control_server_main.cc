// bare_control_server PORT: the control API server with the three service bases and nothing
// behind them, on 127.0.0.1:PORT until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "proto/control_server.h"

int main(int argc, char** argv) {
  int port = argc == 2 ? std::atoi(argv[1]) : 0;
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }

  // Blocked before the server starts its threads, so that only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  tvapi::TolvaAPIPublic::Service public_service;
  tvapi::TolvaAPIPrivate::Service private_service;
  tvapi::AsyncApiCallbackService async_service;
  tvapi::ControlServer server =
      tvapi::StartControlServer(port, &public_service, &private_service, &async_service);
  if (server.server == nullptr) {
    std::fprintf(stderr, "failed to listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  server.server->Shutdown();
  return 0;
}
