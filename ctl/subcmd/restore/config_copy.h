// One disk's copy of the engine configuration, as the engine leaves it near the end of every
// member drive: the 4096-byte header 64 MiB before the end (the capacity rounded down to 4096
// bytes), directly followed by the encoded configuration.
#ifndef TOLVA_CTL_SUBCMD_RESTORE_CONFIG_COPY_H_
#define TOLVA_CTL_SUBCMD_RESTORE_CONFIG_COPY_H_

#include <cstdint>
#include <string>

#include "tolvaapi_private.pb.h"

namespace tolvactl {

struct DevInfo {
  int fd = 0;
  std::string name;  // "\\.\PhysicalDriveN"
};

struct TolvaConfigInfo {
  std::string Devpath;
  int64_t Timestamp = 0;  // seconds since 1970, when the copy was written
  std::string Uuid;
  tvapi::TolvaConfig Config;
};

// Reads and checks the disk's copy: magic, header CRC, configuration CRC, decoding. False with
// the line to show ("Skip <name>: ...\n") when the disk holds no intact copy or cannot be read.
bool ReadConfigCopy(const DevInfo& device, TolvaConfigInfo* info, std::string* skip_line);

}  // namespace tolvactl

#endif  // TOLVA_CTL_SUBCMD_RESTORE_CONFIG_COPY_H_
