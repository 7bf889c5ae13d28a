// TolvaUninst: stops the engine service, then clears the machine of the
// product's drivers, devices and driver-store packages. In upgrade mode the
// present NVMe controllers are parked on the placeholder driver first instead
// of being removed.

#ifndef TOLVA_SETUP_UNINSTALL_H_
#define TOLVA_SETUP_UNINSTALL_H_

#include <windows.h>

struct UninstallOptions {
  INT32 SelectController = 0;
  INT32 SelectVirtualNvme = 0;
  INT32 SelectNvme = 0;
  INT32 SelectTolvaNvme = 0;
  INT32 SelectDirectIo = 0;
  INT32 AnySelected = 0;
  INT32 Upgrade = 0;
};

// Exit codes beside 0.
inline constexpr int kExitBadArguments = 160;  // ERROR_BAD_ARGUMENTS
inline constexpr int kExitAccessDenied = 5;    // ERROR_ACCESS_DENIED
inline constexpr int kExitStepFailed = 1;      // an operation failed; its line says which
inline constexpr int kExitServiceRunning = 2;  // the engine did not stop; nothing was touched

// False when there is no argument after the program name.
bool ParseUninstallArgs(int argc, wchar_t** argv, UninstallOptions& options);
void PrintUsage();
// Runs the selected steps in their fixed order; the exit code.
int RunUninstall(const UninstallOptions& options);

#endif  // TOLVA_SETUP_UNINSTALL_H_
