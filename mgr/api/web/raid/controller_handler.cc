/*
 * Answers the controller reads by joining live controllers with the drive groups and GPU sensor
 * readings taken for the same request. Both use cases are built over the same orchestrator, while
 * the readings come from a monitor that may be absent. The list and the single read build their
 * rows with the same parseController call.
 */
#include "mgr/api/web/raid/controller_handler.h"

#include "mgr/api/web/common/respond/envelope.h"
#include "mgr/api/web/common/respond/list.h"
#include "mgr/internal/common/numbers.h"

namespace tolvamgr::api::web::raid {

namespace {

constexpr common::StatusCode kCxNotFound = 1000;

}  // namespace

ControllerHandler::ControllerHandler(std::shared_ptr<usecases::ResourceOrchestrator> orch,
                                     GpuSensors* sysMonitor)
    : sysMonitor(sysMonitor), CxUsecase(orch), DgUsecase(orch) {}

// Without a monitor the result is an empty list, not an error, so controllers are still answered.
std::vector<GpuReading> ControllerHandler::Readings() {
  return sysMonitor ? sysMonitor->GetCurrentGPUInfo() : std::vector<GpuReading>{};
}

std::vector<entity::DriveGroupRef> ControllerHandler::SortedDgs() {
  return DgUsecase.GetSortedList(
      [](const entity::DriveGroupRef& a, const entity::DriveGroupRef& b) { return a->Id < b->Id; });
}

void ControllerHandler::GetCXList(HttpContext& c) {
  // Groups and readings are taken once, before the loop, so every row is built from the same two
  // lists.
  std::vector<entity::DriveGroupRef> dgs = SortedDgs();
  std::vector<GpuReading> readings = Readings();
  std::vector<ControllerInfo> rows;
  for (const entity::ControllerRef& cx :
       CxUsecase.GetSortedList([](const entity::ControllerRef&a, const entity::ControllerRef&b) {
         return a->Id < b->Id;
       })) {
    rows.push_back(parseController(*cx, dgs, readings));
  }
  respond::ListWithFilter(c, rows, respond::VoidOptions{});
}

void ControllerHandler::GetCX(HttpContext& c) {
  // A uuid that does not parse is refused with 201 before any lookup; one that parses but is not
  // found gets 1000.
  auto [uuid, parseErr] = common::ParseUint64(c.Param("uuid"));
  if (parseErr) {
    respond::Error(c, 201, parseErr.Message());
    return;
  }
  auto [cx, err] = CxUsecase.GetDetail(uuid);
  if (err) {
    respond::Error(c, kCxNotFound, err.Message());
    return;
  }
  respond::WithMetadata(c, parseController(*cx, SortedDgs(), Readings()));
}

}  // namespace tolvamgr::api::web::raid
