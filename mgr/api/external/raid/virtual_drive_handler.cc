/*
 * Answers the virtual-drive requests of outside callers. Reads go from the use case through the
 * view builder straight into the answer. Creation and deletion first validate the body, then run
 * the precheck, and only then queue a task and wait for it, so a refused request never reaches the
 * task manager. Every refusal is answered where it is found, and the method returns at once so
 * that no second answer follows.
 */
#include "mgr/api/external/raid/virtual_drive_handler.h"

#include "mgr/api/common/sort_funcs.h"
#include "mgr/api/external/common/answers.h"
#include "mgr/api/external/raid/task_wait.h"
#include "mgr/api/external/raid/views.h"
#include "mgr/internal/common/numbers.h"
#include "mgr/internal/quorvex/tolva_error.h"
#include "mgr/internal/task/usecase_views.h"
#include "mgr/internal/task/virtual_drive_actions.h"

namespace tolvamgr::api::external::raid {

namespace core = ::tolvamgr::common;
using extcommon::Json;

// The task manager is kept by reference and must outlive the handler; both use cases and the
// precheck work on the same orchestrator.
VirtualDriveHandler::VirtualDriveHandler(std::shared_ptr<usecases::ResourceOrchestrator> orch,
                                         task::TaskAdder& taskMgr)
    : vdUsecase_(std::make_shared<usecases::VirtualDriveUsecase>(orch)),
      dgUsecase_(std::make_shared<usecases::DriveGroupUsecase>(orch)),
      vdPrecheck_(orch),
      taskMgr_(taskMgr) {}

entity::VirtualDriveRef VirtualDriveHandler::getVdFromCtx(httpserver::HttpContext& ctx) {
  auto [uuid, parseErr] = core::ParseUint64(ctx.Param("uuid"));
  if (parseErr) {
    extcommon::ReturnBadRequest(ctx, parseErr.Message());
    return nullptr;
  }
  // The flag tells the precheck whether the request only reads: true for GetVd, false for
  // DeleteVd.
  auto [vd, err] = vdPrecheck_.CheckSource(uuid, ctx.Method() == "GET");
  if (err) {
    extcommon::ReturnStatusError(ctx, err);
    return nullptr;
  }
  return vd;
}

void VirtualDriveHandler::GetVdList(httpserver::HttpContext& ctx) {
  auto vds = vdUsecase_->GetSortedList(
      [](const entity::VirtualDriveRef& a, const entity::VirtualDriveRef& b) {
        return api::common::VirtualDriveSortFunc(*a, *b);
      });
  std::vector<Json> views;
  for (const entity::VirtualDriveRef& vd : vds) views.push_back(VirtualDriveInfoForWin(*vd));
  extcommon::ReturnList(ctx, views);
}

void VirtualDriveHandler::GetVd(httpserver::HttpContext& ctx) {
  entity::VirtualDriveRef vd = getVdFromCtx(ctx);
  if (!vd) return;
  extcommon::Return(ctx, VirtualDriveInfoForWin(*vd));
}

void VirtualDriveHandler::CreateVd(httpserver::HttpContext& ctx) {
  Json body = extcommon::ObjectBody(ctx);
  if (body.is_discarded()) return;
  auto dgText = body.find("dg_uuid");
  if (dgText == body.end() || !dgText->is_string() || dgText->get<std::string>().empty()) {
    return extcommon::ReturnBadRequest(ctx, "dg_uuid is required and must be a string");
  }
  uint64_t size = 0;
  // A null size counts as absent and leaves 0. Negative numbers, fractions and quoted numbers are
  // refused, and so is 4096.0, which JSON parsing stores as a floating-point value.
  if (auto it = body.find("size"); it != body.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) {
      return extcommon::ReturnBadRequest(ctx, "size must be an unsigned number of bytes");
    }
    size = it->get<uint64_t>();
  }
  std::string serial;
  if (auto it = body.find("serial"); it != body.end() && !it->is_null()) {
    if (!it->is_string()) return extcommon::ReturnBadRequest(ctx, "serial must be a string");
    serial = it->get<std::string>();
  }
  auto [dgUuid, dgErr] = core::ParseUint64(dgText->get<std::string>());
  if (dgErr) return extcommon::ReturnBadRequest(ctx, dgErr.Message());
  // A serial that is no number gets the parse message, any other gets the refusal below, so past
  // this block `serial` is always empty.
  if (!serial.empty()) {
    if (core::Error err = core::ParseUint64(serial).err) {
      return extcommon::ReturnBadRequest(ctx, err.Message());
    }
    // The engine takes no serial for a new virtual drive: dropping it would report a success
    // the caller did not get.
    return extcommon::ReturnBadRequest(ctx, "serial is not supported");
  }
  // A failed lookup and a null group get the same answer, which also guards the dereference in
  // CheckCreate's argument.
  auto [dg, lookupErr] = dgUsecase_->GetDetail(dgUuid);
  if (lookupErr || !dg) return extcommon::ReturnError(ctx, 1400);
  if (core::Error err = vdPrecheck_.CheckCreate(*dg, size, serial)) {
    return extcommon::ReturnStatusError(ctx, err);
  }
  auto action = task::CreateVirtualDrive(dgUuid, size, serial, task::ViewOf(vdUsecase_),
                                         task::ViewOf(dgUsecase_));
  entity::VirtualDriveRef created;
  if (!RunResultTaskAndWait(ctx, taskMgr_, std::move(action), created)) return;
  // A missing result or a zero uuid is reported as an empty text, not as "0".
  const uint64_t uuid = created ? created->Uuid : 0;
  extcommon::Return(ctx, Json{{"vd_uuid", uuid ? std::to_string(uuid) : std::string()}});
}

void VirtualDriveHandler::DeleteVd(httpserver::HttpContext& ctx) {
  // An absent body is refused too, so a caller always states whether to force.
  Json body = extcommon::ObjectBody(ctx);
  if (body.is_discarded()) return;
  bool force = false;
  if (auto it = body.find("force"); it != body.end() && !it->is_null()) {
    if (!it->is_boolean()) return extcommon::ReturnBadRequest(ctx, "force must be a boolean");
    force = it->get<bool>();
  }
  entity::VirtualDriveRef vd = getVdFromCtx(ctx);
  if (!vd) return;
  // The precheck does not see `force`; the flag only travels with the task.
  if (core::Error err = vdPrecheck_.CheckDelete(*vd)) {
    return extcommon::ReturnStatusError(ctx, err);
  }
  // The task is awaited here and not through RunTaskAndWait, which would answer every failure with
  // HTTP 500 and leave no way to single out a drive in use.
  auto [queued, submitErr] =
      task::AddTask(taskMgr_, task::DeleteVirtualDrive(vd->Uuid, force, task::ViewOf(vdUsecase_)));
  if (submitErr) return extcommon::ReturnInternalError(ctx, submitErr.Message());
  auto [value, err] = queued->Result();
  (void)value;
  // Must come before the general test: this error is also a failure and would otherwise end as an
  // internal error.
  if (core::Compare(err, quorvex::kTolvaErrVdInUse)) return extcommon::ReturnError(ctx, 1503);
  if (err) return extcommon::ReturnInternalError(ctx, err.Message());
  extcommon::ReturnError(ctx, 0);
}

}  // namespace tolvamgr::api::external::raid
