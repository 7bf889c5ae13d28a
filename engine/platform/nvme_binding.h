// NVMe controllers as Windows sees them, by the driver that owns them (the
// product's NVMe miniport or the inbox NVMe driver), and the moves between the
// two. A controller is named by its storage-port interface path (UTF-8).

#ifndef TOLVA_ENGINE_PLATFORM_NVME_BINDING_H_
#define TOLVA_ENGINE_PLATFORM_NVME_BINDING_H_

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "engine/platform/pci_config.h"

namespace tolva {

// Adds to `paths` each present controller whose driver is the product's
// (`owned_by_product`) or the inbox one. 0.
int tolva_os_nvme_list(std::set<std::string>* paths, bool owned_by_product);

// Installs the product's driver (`bind`) or the inbox driver on the
// controller. 0 (also when no fitting driver exists, or already done), -2
// when the device cannot be opened, -22 when its driver cannot be changed.
int set_nvme_driver(const std::wstring& path, bool bind);

// Under the rebinding lock and between the service commands.
int bind_nvme(const std::string& nqn);
int unbind_nvme(const std::string& name, const std::string& path);
int unbind_nvme_by_nqn(const std::string& nqn);

// At start: gives every controller of the product's driver whose NQN is not
// among `nqns` back to the inbox driver (without the lock or the commands).
int build_bind_map(const std::vector<std::string>& nqns);

int get_pci_address_by_nqn(const std::string& nqn, PciAddress* address, bool owned_by_product);
int get_slot_bdf_by_nqn(const std::string& nqn, PciAddress* address, bool owned_by_product);
int get_numa_node_by_nqn(const std::string& nqn, int* node);
int get_device_numa_node(const std::string& path, int* node);

}  // namespace tolva

#endif  // TOLVA_ENGINE_PLATFORM_NVME_BINDING_H_
