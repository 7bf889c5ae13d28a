#include "mgr/cmd/standin_services.h"

#include <utility>

namespace tolvamgr::cmd {

StandInService::StandInService(std::string name) {
  Init(std::move(name), [](const services::Context& ctx) { ctx.Wait(); });
}

}  // namespace tolvamgr::cmd
