// The host's network interfaces with their addresses, for the web API's host answer.
#ifndef TOLVA_MGR_INTERNAL_HOST_NETWORK_H_
#define TOLVA_MGR_INTERNAL_HOST_NETWORK_H_

#include <cstdint>
#include <string>
#include <vector>

#include "mgr/internal/common/errors.h"

namespace tolvamgr::host {

// The state bits of an interface.
enum NetFlag : uint32_t {
  FlagUp = 1,
  FlagBroadcast = 2,
  FlagLoopback = 4,
  FlagPointToPoint = 8,
  FlagMulticast = 16,
  FlagRunning = 32,
};

struct netIface {
  std::string Name;
  uint32_t Flags = 0;
  int MTU = 0;
  std::vector<uint8_t> HardwareAddr;
  // Unicast addresses with their prefix length ("192.168.1.10/24"), multicast ones plain.
  std::vector<std::string> Addr;
  std::vector<std::string> McastAddr;
};

// The interfaces in the system's order; a failed listing answers none and a manager error
// (status internal) with the system's reason.
common::Result<std::vector<netIface>> GetNetIfaces();

}  // namespace tolvamgr::host

#endif  // TOLVA_MGR_INTERNAL_HOST_NETWORK_H_
