/*
 * Runs one command between log setup and process exit. A command that calls Exit itself keeps its
 * own code, and an escaping std::exception is what leads to the error text.
 */
#include "mgr/cmd/command_wrapper.h"

#include <exception>
#include <string>

#include "mgr/cmd/console.h"
#include "mgr/cmd/paths.h"
#include "mgr/internal/log/logger.h"

namespace tolvamgr::cmd {

void commandWrapper(const std::function<void()>& command) {
  log::New(LogFilePath(), log::OptNoStderr);
  log::ConsoleLogLvl.SetLevel(log::InfoLevel);
  log::FileLogLvl.SetLevel(log::InfoLevel);
  std::string failure;
  try {
    command();
    Exit(0);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  Print("Error: " + failure + "\r\n\r\n");
  Exit(1);
}

}  // namespace tolvamgr::cmd
