// A server run: opens the kernel control channel, serves, and winds down in
// order once the gRPC server has shut down. Shared by the service main
// function and the console run.

#ifndef TOLVA_ENGINE_HOST_SERVER_RUN_H_
#define TOLVA_ENGINE_HOST_SERVER_RUN_H_

namespace tolva {

// Results of a run (a console run's exit code; a POSIX parent sees the low
// 8 bits: -19 as 237, -9 as 247, -22 as 234, -100 as 156, -16 as 240).
inline constexpr int kRunOk = 0;
inline constexpr int kRunNoKernelChannel = -19;
inline constexpr int kRunNoConfiguration = -9;
inline constexpr int kRunNoDeviceNotifications = -22;
inline constexpr int kRunServerNotStarted = -100;
inline constexpr int kRunAnotherEngine = -16;  // EBUSY

// Arguments are the service's and are not read.
int RunServer(int argc, wchar_t** argv);

}  // namespace tolva

#endif  // TOLVA_ENGINE_HOST_SERVER_RUN_H_
