// Reads and changes of the GPU controllers. This platform's engine offers no controller
// change, so each ends with the client's "not supported" once its mark is released.
#ifndef TOLVA_MGR_INTERNAL_USECASES_CONTROLLER_USECASE_H_
#define TOLVA_MGR_INTERNAL_USECASES_CONTROLLER_USECASE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "mgr/internal/common/errors.h"
#include "mgr/internal/entity/controller.h"
#include "mgr/internal/services/context.h"
#include "mgr/internal/usecases/resource_orchestrator.h"

namespace tolvamgr::usecases {

using ControllerLess =
    std::function<bool(const entity::ControllerRef&, const entity::ControllerRef&)>;

// Reads are const and go to the controller store without calling the engine. A change names its
// controller by uuid, which is translated to the engine's id on the way.
class ControllerUsecase {
 public:
  explicit ControllerUsecase(std::shared_ptr<ResourceOrchestrator> orch);

  std::map<uint64_t, entity::ControllerRef> GetMap() const;
  std::vector<entity::ControllerRef> GetList() const;
  // `sortFunc` is called directly, so an empty function throws std::bad_function_call once two
  // elements have to be compared.
  std::vector<entity::ControllerRef> GetSortedList(const ControllerLess& sortFunc) const;
  common::Result<entity::ControllerRef> GetDetail(uint64_t uuid) const;

  common::Error Enable(const services::Context& ctx, uint64_t uuid);
  common::Error Disable(const services::Context& ctx, uint64_t uuid, bool force);
  common::Error Replace(const services::Context& ctx, uint64_t uuid);
  common::Error Delete(const services::Context& ctx, uint64_t uuid);

 private:
  // `call` receives the engine's int id, not the uuid, and runs while the controller is marked. An
  // error from it is returned at once without waiting for a refresh, which is the path taken while
  // the client answers "not supported".
  common::Error change(const services::Context& ctx, uint64_t uuid,
                       const std::function<common::Error(int id)>& call);

  std::shared_ptr<ResourceOrchestrator> orch;
  // The same store serves the reads and holds the busy marks.
  std::shared_ptr<ControllerStore> cxStore;
  std::shared_ptr<quorvex::TolvaAPIClient> client;
};

}  // namespace tolvamgr::usecases

#endif  // TOLVA_MGR_INTERNAL_USECASES_CONTROLLER_USECASE_H_
