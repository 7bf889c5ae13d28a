// STAND-INS for the services of the tree whose own areas have not landed yet (the two API
// servers). Each holds its place in the tree under the service's exact name: its run function
// waits until its context ends. When the real service lands, it replaces the stand-in at the
// marked start-up step.
#ifndef TOLVA_MGR_CMD_STANDIN_SERVICES_H_
#define TOLVA_MGR_CMD_STANDIN_SERVICES_H_

#include <string>

#include "mgr/internal/services/service_base.h"

namespace tolvamgr::cmd {

// A service that only runs until its context ends.
class StandInService : public services::ServiceBase {
 public:
  explicit StandInService(std::string name);
};

}  // namespace tolvamgr::cmd

#endif  // TOLVA_MGR_CMD_STANDIN_SERVICES_H_
