// The runtime drives and drive groups as the configuration store sees them:
// the fields each writes back into its record, and the drive table a save
// writes the on-drive copies through.

#ifndef TOLVA_ENGINE_HOST_CONFIG_RECORDS_H_
#define TOLVA_ENGINE_HOST_CONFIG_RECORDS_H_

#include <map>
#include <memory>
#include <string>

#include "engine/host/config_store.h"
#include "engine/host/drive_config_updates.h"

namespace tolva {

class TolvaDriveGroup;
class TolvaPhysicalDrive;

using PhysicalDriveTable = std::map<std::string, std::shared_ptr<TolvaPhysicalDrive>>;

// The drives of `drives` as targets of the configuration's on-drive copy.
ConfigDriveTable CopyTargetsOf(const PhysicalDriveTable& drives);

}  // namespace tolva

#endif  // TOLVA_ENGINE_HOST_CONFIG_RECORDS_H_
