// Facts of the engine as a whole, asked afresh on every call. Each answers a neutral value
// with the error when the engine does not answer: an empty text, the unknown GPU type, an
// empty LED configuration, false.
#ifndef TOLVA_MGR_INTERNAL_USECASES_SERVICE_USECASE_H_
#define TOLVA_MGR_INTERNAL_USECASES_SERVICE_USECASE_H_

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mgr/internal/common/errors.h"
#include "mgr/internal/common/gpu_type.h"
#include "mgr/internal/common/records.h"
#include "mgr/internal/raid/resource/common_repo.h"
#include "mgr/internal/services/context.h"
#include "mgr/internal/usecases/gpu_model_mapper.h"

namespace tolvamgr::usecases {

class ServiceUsecase {
 public:
  ServiceUsecase(raid::resource::CommonRepo commonRepo,
                 std::shared_ptr<const GpuModelMapper> mapper)
      : commonRepo(std::move(commonRepo)), mapper(std::move(mapper)) {}

  common::Result<std::string> GetVersion(const services::Context& ctx) const;
  common::Result<common::GPUType> GetGPUType(const services::Context& ctx) const;
  // The card's model name for the engine's GPU type.
  common::Result<std::string> GetGPUModel(const services::Context& ctx) const;
  common::Result<common::LedConf> GetLEDConf(const services::Context& ctx) const;
  common::Result<bool> IsNeedReboot(const services::Context& ctx) const;

 private:
  raid::resource::CommonRepo commonRepo;
  std::shared_ptr<const GpuModelMapper> mapper;
};

// The engine's event catalogue and stored events, the repository's answers unchanged.
class EventUsecase {
 public:
  explicit EventUsecase(raid::resource::CommonRepo commonRepo)
      : commonRepo(std::move(commonRepo)) {}

  common::Result<std::map<std::string, raid::resource::EventType>> GetEventTypes(
      const services::Context& ctx) const {
    return commonRepo.GetEventTypes(ctx);
  }
  // The engine's events from `startTime` (Unix seconds) on.
  common::Result<std::vector<raid::resource::EventInfo>> GetEvents(const services::Context& ctx,
                                                                   uint64_t startTime) const {
    return commonRepo.GetEvents(ctx, startTime);
  }

 private:
  raid::resource::CommonRepo commonRepo;
};

}  // namespace tolvamgr::usecases

#endif  // TOLVA_MGR_INTERNAL_USECASES_SERVICE_USECASE_H_
