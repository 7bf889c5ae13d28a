// TolvaUninst.exe [controller|virtual-nvme|nvme|tolvanvme|directio|all|upgrade]...

#include "setup/uninstall.h"

// Without arguments the usage text is printed and the run ends before any service or device is
// touched.
int wmain(int argc, wchar_t** argv) {
  UninstallOptions options;
  if (!ParseUninstallArgs(argc, argv, options)) {
    PrintUsage();
    return kExitBadArguments;
  }
  return RunUninstall(options);
}
