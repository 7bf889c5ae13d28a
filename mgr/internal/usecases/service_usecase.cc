/*
 * Each question goes to the engine's repository, and on failure the value is replaced by a fixed
 * neutral one, so a caller that reads it despite the error gets nothing half filled.
 */
#include "mgr/internal/usecases/service_usecase.h"

namespace tolvamgr::usecases {

common::Result<std::string> ServiceUsecase::GetVersion(const services::Context& ctx) const {
  auto answer = commonRepo.GetVersion(ctx);
  if (answer.err) return {{}, answer.err};
  return answer;
}

common::Result<common::GPUType> ServiceUsecase::GetGPUType(const services::Context& ctx) const {
  auto answer = commonRepo.GetGPUType(ctx);
  if (answer.err) return {common::GPU_UNKNOWN, answer.err};
  return answer;
}

common::Result<std::string> ServiceUsecase::GetGPUModel(const services::Context& ctx) const {
  auto [type, err] = commonRepo.GetGPUType(ctx);
  if (err) return {{}, err};
  // A second way to fail: the engine answered, but the mapper has no name for the type, as for 99.
  // The text is then empty beside the mapper's error.
  auto model = mapper->ModelName(type);
  if (model.err) return {{}, model.err};
  return model;
}

common::Result<common::LedConf> ServiceUsecase::GetLEDConf(const services::Context& ctx) const {
  auto answer = commonRepo.GetLEDConf(ctx);
  if (answer.err) return {{}, answer.err};
  return answer;
}

common::Result<bool> ServiceUsecase::IsNeedReboot(const services::Context& ctx) const {
  auto [status, err] = commonRepo.GetStatus(ctx);
  if (err) return {false, err};
  return {status.NeedReboot, {}};
}

}  // namespace tolvamgr::usecases
