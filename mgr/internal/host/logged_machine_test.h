// The host tests' fixture: a simulated machine and the manager's log on it at debug level,
// read back as text.
#ifndef TOLVA_MGR_INTERNAL_HOST_LOGGED_MACHINE_TEST_H_
#define TOLVA_MGR_INTERNAL_HOST_LOGGED_MACHINE_TEST_H_

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "mgr/internal/log/logger.h"
#include "sim/machine/paths.h"
#include "sim/machine/test_machine.h"

namespace tolvamgr::host {

class LoggedMachineTest : public ::testing::Test {
 protected:
  static constexpr char kLog[] = "C:\\Program Files\\Quorvex Management Console\\logs\\host.log";

  // An empty machine.
  LoggedMachineTest() { StartLog(); }
  explicit LoggedMachineTest(const sim::MachineSpec& spec) : machine_(spec) { StartLog(); }
  ~LoggedMachineTest() override {
    log::FileLogLvl.SetLevel(log::InfoLevel);
    log::Free();
  }

  // Closes the log first, so that everything written so far is in the file.
  std::string LogText() {
    log::Free();
    std::ifstream in(sim::MapWindowsPath(kLog, machine_.machine().drive_c()).host);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  sim::TestMachine machine_;

 private:
  static void StartLog() {
    log::New(kLog, log::OptNoStderr);
    log::FileLogLvl.SetLevel(log::DebugLevel);
  }
};

}  // namespace tolvamgr::host

#endif  // TOLVA_MGR_INTERNAL_HOST_LOGGED_MACHINE_TEST_H_
