// What the engine asks Windows about disks: which disk device interfaces
// exist, a disk's SCSI-style identity (WWID, product id, size), which NVMe
// drives the inbox NVMe driver serves, which disk has a given WWID, the
// \\.\PHYSICALDRIVEn path of a product disk and a device interface's PDO
// name. Nothing is cached: each call reads the machine again. Results are 0
// or negative errno-style numbers.

#ifndef TOLVA_ENGINE_PLATFORM_DISK_QUERY_H_
#define TOLVA_ENGINE_PLATFORM_DISK_QUERY_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace tolva {

// A namespace of an NVMe controller as its disk shows it.
struct NvmeNamespaceEntry {
  std::string kind = "ns";
  uint32_t nsid = 0;
  std::string wwid;
  uint64_t capacity = 0;  // bytes
  std::string path;       // disk interface path
};

// One way to reach an NVMe controller.
struct NvmePathEntry {
  std::string kind = "ctrl";
  std::string address;    // "%.4x:%.2x:%.2x.%.1x"
  std::string transport;  // "pcie"
  std::string path;       // disk interface path
  int32_t numa_node = -1;
};

struct NvmeControllerRecord {
  std::string vendor;  // left empty
  std::string nqn;
  std::string model;
  std::string serial;
  std::string firmware;
  std::map<uint32_t, NvmeNamespaceEntry> namespaces;
  std::map<std::string, NvmePathEntry> paths;  // keyed by kind
};

// What a WWID names: the controller's NQN and the disk kind (1, NVMe).
struct WwidIndexEntry {
  std::string nqn;
  uint32_t kind = 1;
};

struct NvmeDiskTable {
  std::map<std::string, NvmeControllerRecord> controllers;  // by NQN
  std::map<std::string, WwidIndexEntry> wwids;
};

// PCI address text of the record's first path entry; empty when none.
std::string disk_info_first_name(const NvmeControllerRecord& record);
// NUMA node of the record's first path entry; -1 when none.
int32_t disk_info_first_index(const NvmeControllerRecord& record);
// True when no path entry has the transport "pcie".
bool is_fabric(const NvmeControllerRecord& record);

// Adds every present disk interface whose product-disk property (friendly
// name beginning "tolva", any case) equals `product` and whose NVMe property
// (path containing "ven_nvme" or "VEN_NVME") equals `nvme`. 0.
int list_disk_paths(std::set<std::string>* paths, bool product, bool nvme);
// Ordinary disks: neither product nor NVMe.
int list_scsi_disks(std::set<std::string>* paths);

// Handle level: `handle` is an open disk handle (a Windows HANDLE).
int scsi_get_dev_model(void* handle, std::string* model);  // 0, -2, -22, -12
int scsi_get_dev_wwid(void* handle, std::string* wwid);    // 0, -2, -22, -12
int scsi_get_dev_size(void* handle, uint64_t* size);       // 0, -5

// The WWID of a device-id descriptor of `size` bytes: the last identifier of
// association 0 taken by the precedence T10 < EUI-64 < NAA, SCSI name string.
// Identifiers that do not lie wholly inside the descriptor end the walk.
// 0, -2 when none is usable, -22 when the header is not valid.
int wwid_from_device_id_descriptor(const uint8_t* descriptor, size_t size, std::string* wwid);

// WWID, model and size of the disk at `path`; only the size decides the
// result. 0, -5, or the negated Windows error when it cannot be opened.
// `backend` is set to false.
int scsi_get_dev_info(const std::string& path, std::string* wwid, std::string* model,
                      uint64_t* size, bool* backend);
// 0, -13 (cannot open) or -5; on failure errno holds the reason.
int get_device_size(const std::string& path, uint64_t* size);

// The ordinary disk reporting exactly `wwid`. 0 or -2.
int find_scsi_disk_path_by_wwid(const std::string& wwid, std::string* path);

// "\\.\PHYSICALDRIVEn" of the product disk whose WWID matches `wwid`, its
// interface path when the device number cannot be read, or "N/A".
void get_physical_drive_path(const std::string& wwid, std::string* path);

// The PDO name ("\Device\...") of the device behind an interface path, read
// into a 512-byte buffer. 0, -2 or -22.
int get_pdo_name(const std::string& interface_path, std::string* name);

// The table of NVMe disks of the inbox driver. 0 or a negative result.
int list_disks(NvmeDiskTable* table);

}  // namespace tolva

#endif  // TOLVA_ENGINE_PLATFORM_DISK_QUERY_H_
