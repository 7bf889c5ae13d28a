// Mount points as systemd names their mount units: the path without its leading "/", every
// "/" as "-", and every byte outside [A-Za-z0-9:_.] (a leading "." too) as "\xNN". The
// escaping is reversible, so /data-x (data\x2dx) and /data/x (data-x) never share a unit.
#ifndef TOLVA_CTL_SUBCMD_UPDATE_MOUNT_UNIT_H_
#define TOLVA_CTL_SUBCMD_UPDATE_MOUNT_UNIT_H_

#include <string>

namespace tolvactl {

// "/data/a" -> "data-a"; "/" -> "-".
std::string MountUnitName(const std::string& mount_point);
// The reverse: "data-a" -> "/data/a"; false for a name that no escaping gives.
bool MountPointOfUnit(const std::string& unit, std::string* mount_point);

}  // namespace tolvactl

#endif  // TOLVA_CTL_SUBCMD_UPDATE_MOUNT_UNIT_H_
