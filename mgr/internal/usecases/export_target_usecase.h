// Reads and changes of the NVMe-oF export targets. This platform's engine offers no target
// change, so each ends with the client's "not supported" once its mark is released.
#ifndef TOLVA_MGR_INTERNAL_USECASES_EXPORT_TARGET_USECASE_H_
#define TOLVA_MGR_INTERNAL_USECASES_EXPORT_TARGET_USECASE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mgr/internal/common/enums.h"
#include "mgr/internal/common/errors.h"
#include "mgr/internal/entity/export_target.h"
#include "mgr/internal/services/context.h"
#include "mgr/internal/usecases/resource_orchestrator.h"

namespace tolvamgr::usecases {

using ExportTargetLess =
    std::function<bool(const entity::ExportTargetRef&, const entity::ExportTargetRef&)>;

class ExportTargetUsecase {
 public:
  explicit ExportTargetUsecase(std::shared_ptr<ResourceOrchestrator> orch);

  std::vector<entity::ExportTargetRef> GetList() const;
  std::vector<entity::ExportTargetRef> GetSortedList(const ExportTargetLess& sortFunc) const;
  common::Result<entity::ExportTargetRef> GetDetail(uint64_t uuid) const;

  // Marks nothing: the target does not exist before.
  common::Result<entity::ExportTargetRef> Create(const services::Context& ctx,
                                                 const std::string& iface, const std::string& ip,
                                                 common::ETTransType transType,
                                                 common::ETAddrFam addrFam,
                                                 const std::string& serviceId);
  common::Error Delete(const services::Context& ctx, uint64_t uuid, bool force);

 private:
  std::shared_ptr<ResourceOrchestrator> orch;
  std::shared_ptr<quorvex::TolvaAPIClient> client;
  std::shared_ptr<ExportTargetStore> etStore;
};

}  // namespace tolvamgr::usecases

#endif  // TOLVA_MGR_INTERNAL_USECASES_EXPORT_TARGET_USECASE_H_
