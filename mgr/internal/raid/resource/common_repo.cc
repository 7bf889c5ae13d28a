/*
 * Answers questions about the engine as a whole, with one client call per method and no state kept
 * between calls. GetVersion, GetUUID and Ping hand the client's result straight on; the others
 * check the error first and rebuild the answer in the manager's own types only when there is none.
 */
#include "mgr/internal/raid/resource/common_repo.h"

#include "mgr/internal/common/wrapped_error.h"
#include "mgr/internal/log/printf.h"

namespace tolvamgr::raid::resource {

using common::Result;

Result<std::string> CommonRepo::GetVersion(const services::Context& ctx) const {
  return client->GetVersion(ctx);
}

Result<common::GPUType> CommonRepo::GetGPUType(const services::Context& ctx) const {
  auto [code, err] = client->GetGPUType(ctx);
  if (err) return {common::GPU_UNKNOWN, err};
  // The engine's number becomes the enumerator of the same value without translation, so both
  // sides have to number the GPU types alike.
  return {static_cast<common::GPUType>(code), {}};
}

Result<common::LedConf> CommonRepo::GetLEDConf(const services::Context& ctx) const {
  auto [has, err] = client->HasLedConf(ctx);
  if (err) return {common::LedConf{false}, err};
  return {common::LedConf{has}, {}};
}

Result<ServiceStatus> CommonRepo::GetStatus(const services::Context& ctx) const {
  auto [status, err] = client->GetStatus(ctx);
  if (err) {
    return {{}, common::Wrap(log::Sprintf("failed to GetStatus from tolva server: %w", err), err)};
  }
  // Filled by position: all three are bools, so a changed field order in ServiceStatus would still
  // compile and swap their meanings.
  return {ServiceStatus{status.Ready, status.ControllerAvailable, status.NeedReboot}, {}};
}

Result<std::map<std::string, EventType>> CommonRepo::GetEventTypes(
    const services::Context& ctx) const {
  auto [entries, err] = client->GetEventTypes(ctx);
  if (err) return {{}, err};
  std::map<std::string, EventType> types;
  for (const auto& [name, entry] : entries) {
    types[name] = EventType{entry.Code, entry.Severity, entry.Messages};
  }
  return {std::move(types), {}};
}

Result<std::vector<EventInfo>> CommonRepo::GetEvents(const services::Context& ctx,
                                                     uint64_t start_time) const {
  auto [events, err] = client->GetEvents(ctx, start_time);
  if (err) return {{}, err};
  std::vector<EventInfo> out;
  out.reserve(events.size());
  for (const auto& e : events) {
    // Positional too. ID and Epoch share a type, as do MessageVersion and EventType, so the
    // compiler would not notice a swap.
    out.push_back(EventInfo{e.ID, e.Epoch, e.Severity, e.MessageVersion, e.EventType, e.EventKeys});
  }
  return {std::move(out), {}};
}

Result<quorvex::EngineUUID> CommonRepo::GetUUID(const services::Context& ctx) const {
  return client->GetUUID(ctx);
}

common::Error CommonRepo::Ping(const services::Context& ctx) const {
  return client->Ping(ctx);
}

}  // namespace tolvamgr::raid::resource
