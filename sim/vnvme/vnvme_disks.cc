/*
 * Turns virtual drives into disk devices of the simulated machine and takes them away again. The
 * drive's key determines the instance id. Presenting looks that id up, refreshes the device found
 * or adds one with the next disk number, attaches its I/O and polls for device events. Removal
 * detaches the I/O and marks the device absent instead of deleting it, so a later drive with the
 * same key can find its old disk. No state is kept here between calls; the machine's device list
 * holds it.
 */
#include "sim/vnvme/vnvme_disks.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>

#include "sim/machine/device_events.h"
#include "sim/machine/machine.h"
#include "sim/machine/machine_builder.h"
#include "sim/vnvme/vd_disk.h"

namespace vnvme {
namespace {

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for the negative values
  // a plain char may hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "\\?\" + the instance id with '\' turned into '#' + "#" + the class GUID,
// lower case, as Plug and Play names a disk's interface.
std::string DiskInterfaceLink(const std::string& instance_id) {
  std::string body = instance_id;
  std::replace(body.begin(), body.end(), '\\', '#');
  return "\\\\?\\" + Lower(body) + "#" + Lower(sim::kInterfaceDisk);
}

// A blank-padded text field of the record, without its padding.
std::string Field(const std::vector<uint8_t>& record, size_t offset, size_t size) {
  std::string text(reinterpret_cast<const char*>(record.data() + offset), size);
  // The explicit length keeps the zero byte in the set; a plain literal would end there and strip
  // blanks alone. A field of padding gives an empty string.
  size_t end = text.find_last_not_of(std::string(" \0", 2));
  return end == std::string::npos ? "" : text.substr(0, end + 1);
}

uint64_t SizeBytes(const std::vector<uint8_t>& record) {
  uint64_t blocks;
  memcpy(&blocks, record.data() + 8, 8);
  return blocks * kVdBlockBytes;
}

std::string ControllerInstanceId(sim::Machine& machine) {
  for (const sim::Device& d : machine.Devices()) {
    if (d.kind == "virtual_nvme") return d.instance_id;
  }
  return "";
}

uint32_t NextDiskNumber(sim::Machine& machine) {
  // One above the highest number in use, so gaps are not filled: disks 0 and 2 give 3. Without a
  // numbered disk the result is 0.
  uint32_t next = 0;
  for (const sim::Device& d : machine.Devices()) {
    if (d.disk_number) next = std::max(next, *d.disk_number + 1);
  }
  return next;
}

}  // namespace

std::string VirtualDiskInstanceId(uint32_t key) {
  char id[96];
  // Key 0x10002 ends the id in 7&0001&0&0002. The id depends on nothing but the key, which is what
  // makes a returning drive match its earlier device.
  std::snprintf(id, sizeof(id), "SCSI\\DISK&VEN_TOLVA&PROD_VIRTUAL_DRIVE\\7&%04x&0&%04x", key >> 16,
                key & 0xFFFF);
  return id;
}

void PresentVirtualDisk(uint32_t key, const std::vector<uint8_t>& record) {
  try {
    sim::Machine& machine = sim::Machine::Current();
    const std::string instance_id = VirtualDiskInstanceId(key);
    const std::string link = DiskInterfaceLink(instance_id);
    // The name may fill its 223 bytes without a terminator, so strnlen bounds the scan.
    std::string nqn(reinterpret_cast<const char*>(record.data() + 68),
                    strnlen(reinterpret_cast<const char*>(record.data() + 68), 223));
    if (machine.FindDevice(instance_id)) {
      // A drive registered again gets its old disk back, with its identity.
      machine.SetProperty(instance_id, "FriendlyName", "TOLVA " + Field(record, 291, 40));
      machine.SetProperty(instance_id, "Nqn", nqn);
      machine.SetProperty(instance_id, "SerialNumber", Field(record, 331, 20));
      machine.SetProperty(instance_id, "SizeBytes", SizeBytes(record));
      machine.SetPresent(instance_id, true);
      machine.SetInterfaceActive(link, true);
    } else {
      sim::Device disk;
      disk.instance_id = instance_id;
      disk.class_guid = sim::kClassDiskDrive;
      disk.parent = ControllerInstanceId(machine);
      disk.kind = "disk";
      disk.disk_number = NextDiskNumber(machine);
      disk.driver = {"Disk drive", "disk.inf", "disk", "10.0.26100.1", "Microsoft"};
      disk.properties["DeviceDesc"] = "Disk drive";
      disk.properties["FriendlyName"] = "TOLVA " + Field(record, 291, 40);
      disk.properties["HardwareIds"] = nlohmann::json::array(
          {"SCSI\\DiskTOLVA___VIRTUAL_DRIVE", "SCSI\\DiskTOLVA___", "GenDisk"});
      // What the disk answers about itself: the virtual drive's identity.
      disk.properties["Nqn"] = nqn;
      disk.properties["SerialNumber"] = Field(record, 331, 20);
      disk.properties["SizeBytes"] = SizeBytes(record);
      disk.interfaces.push_back({sim::kInterfaceDisk, link, true});
      machine.AddDevice(disk);
    }
    // Looking the device up again gives both branches the number the machine has stored, which for
    // a returning disk is its old one.
    if (auto disk = machine.FindDevice(instance_id); disk && disk->disk_number)
      AttachVirtualDisk(key, record, instance_id, *disk->disk_number);
    sim::DeviceEvents::Instance().PollMachine();
  } catch (const std::exception&) {
    // The disk is the host's view of the drive; the registration stands.
  }
}

void RemoveVirtualDisk(uint32_t key) {
  try {
    sim::Machine& machine = sim::Machine::Current();
    const std::string instance_id = VirtualDiskInstanceId(key);
    // Detaching comes before the lookup, so the I/O side ends even when the machine does not know
    // the device.
    DetachVirtualDisk(key);
    if (!machine.FindDevice(instance_id)) return;
    machine.SetInterfaceActive(DiskInterfaceLink(instance_id), false);
    machine.SetPresent(instance_id, false);
    sim::DeviceEvents::Instance().PollMachine();
  } catch (const std::exception&) {
  }
}

}  // namespace vnvme
