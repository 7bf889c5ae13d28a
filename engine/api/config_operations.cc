#include "engine/api/config_operations.h"

#include "engine/api/config_not_saved.h"

#include <string>

#include "engine/host/config_store.h"
#include "engine/platform/led_manager.h"
#include "tolvaapi_public.pb.h"

namespace tolva {
namespace {

// The whole key store goes at once with this flag.
constexpr uint32_t kDeleteAllKeys = 1;
// Deletion by identifier concerns the global locking range.
constexpr uint32_t kGlobalRange = 0;

Status UnknownType(int type) {
  return Status(StatusCode::kNotFound, "Unknown config type: " + std::to_string(type));
}

// A key under an empty identifier would name no drive: the whole edit is
// refused before anything changes.
bool NamesEveryDrive(const tvapi::SedConfig& keys) {
  for (const auto& [identifier, ranges] : keys.key_map()) {
    if (identifier.empty()) return false;
  }
  return true;
}

}  // namespace

Status ConfigOperations::ConfigEdit(const tvapi::ConfigEditRequest& request,
                                    tvapi::ConfigEditReply* /*reply*/) {
  TolvaConfig& config = service_.config();
  const ConfigSnapshot before(config);
  switch (request.type()) {
    case tvapi::CT_LED: {
      // The accessor gives the empty message when the request carries the
      // SED member or none. The slots show it only once it is saved.
      const tvapi::LedConfig& led = request.led_conf();
      config.SetLedConfig(led);
      if (service_.save_config_and_notify(before) < 0) return ConfigNotSaved();
      // An edit is never trusted with the enable command.
      if (TolvaLedManager* leds = service_.led_configuration())
        leds->apply_led_config(led, /*trusted=*/false);
      return Status();
    }
    case tvapi::CT_SED: {
      const tvapi::SedConfig& keys = request.sed_conf();
      if (!NamesEveryDrive(keys))
        return Status(StatusCode::kInvalidArgument, "SED key without a drive identifier");
      // Nothing of the edit is kept unless every key could be sealed.
      if (uint32_t rc = config.SetSedKeys(keys); rc != 0)
        return Status(StatusCode::kInternal,
                      "Failed to protect the SED keys: error " + std::to_string(rc));
      break;
    }
    default:
      return UnknownType(request.type());
  }
  if (service_.save_config_and_notify(before) < 0) return ConfigNotSaved();
  return Status();
}

Status ConfigOperations::ConfigDescribe(const tvapi::ConfigDescribeRequest& request,
                                        tvapi::ConfigDescribeReply* reply) {
  const tvapi::TolvaConfig& stored = service_.config().message();
  switch (request.type()) {
    case tvapi::CT_LED: {
      TolvaLedManager* leds = service_.led_configuration();
      if (leds == nullptr || !leds->configuration_set())
        return Status(StatusCode::kNotFound, "LED config does not exist");
      *reply->mutable_led_conf() = stored.led_conf();
      return Status();
    }
    case tvapi::CT_SED:
      // Identifiers only: a key never leaves the engine.
      for (const auto& [identifier, ranges] : stored.sed_conf().key_map())
        reply->mutable_sed_reply()->add_guids(identifier);
      return Status();
    default:
      return UnknownType(request.type());
  }
}

Status ConfigOperations::ConfigDelete(const tvapi::ConfigDeleteRequest& request,
                                      tvapi::ConfigDeleteReply* /*reply*/) {
  TolvaConfig& config = service_.config();
  const ConfigSnapshot before(config);
  switch (request.type()) {
    case tvapi::CT_LED:
      config.message().clear_led_conf();
      if (service_.save_config_and_notify(before) < 0) return ConfigNotSaved();
      // Slots and patterns keep what they show; only the set flag drops.
      if (TolvaLedManager* leds = service_.led_configuration()) leds->clear_led_config();
      return Status();
    case tvapi::CT_SED: {
      const tvapi::SedDeleteRequest& target = request.sed_req();
      if (target.flags() == kDeleteAllKeys) {
        config.RemoveAllSedKeys();
        break;
      }
      if (!config.HasSedKey(target.guid(), kGlobalRange))
        return Status(StatusCode::kNotFound, target.guid() + " not found in SED key map");
      config.RemoveSedKey(target.guid(), kGlobalRange);
      break;
    }
    default:
      return UnknownType(request.type());
  }
  if (service_.save_config_and_notify(before) < 0) return ConfigNotSaved();
  return Status();
}

}  // namespace tolva
