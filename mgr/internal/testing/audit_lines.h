// Tests only: the audit log the tested code wrote on the simulated machine, line by line.
#ifndef TOLVA_MGR_INTERNAL_TESTING_AUDIT_LINES_H_
#define TOLVA_MGR_INTERNAL_TESTING_AUDIT_LINES_H_

#include <fstream>
#include <string>
#include <vector>

#include "sim/machine/test_machine.h"

namespace tolvamgr::testing {

// The lines of the audit log at kAuditPath without their times: "<level> <action> {...}".
inline std::vector<std::string> AuditLines(sim::TestMachine& t) {
  std::ifstream in(t.machine().drive_c() / "Program Files" / "Quorvex Management Console" / "logs" /
                   "tolvamgr_audit.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(24));
  return lines;
}

}  // namespace tolvamgr::testing

#endif  // TOLVA_MGR_INTERNAL_TESTING_AUDIT_LINES_H_
