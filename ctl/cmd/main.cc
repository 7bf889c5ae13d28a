// tolvactl: one command per process; the exit status is the status of the command's error.

#include <windows.h>

#include <string>
#include <vector>

#include "ctl/cmd/root.h"
#include "ctl/tvlog/logger.h"

int main(int argc, char** argv) {
  std::vector<std::string> words(argv, argv + argc);
  tolvactl::tvlog::New();
  auto root = tolvactl::NewRootCmd(words);
  if (!tolvactl::CheckFirstArg(*root, words)) {
    tolvactl::tvlog::Free();
    // A word that names no command is wrong arguments, never a success.
    return tolvactl::kUnknownCommandStatus;
  }
  int status = tolvactl::Execute(*root, words);
  std::fflush(stdout);
  std::fflush(stderr);
  // The channel and its threads end with the process; nothing is torn down on the way out.
  ExitProcess(static_cast<UINT>(status));
}
