/*
 * Generates the starting content of a simulated machine: the JSON document in memory, the PCI
 * configuration images and sparse SSD files on disk, and the first registry values. The caller
 * takes the document from EmptyMachineState, has BuildMachine fill it and then saves it as
 * machine.json; the registry is seeded after that. The build works from the top of the device tree
 * down, because each step returns the instance id that the next one stores as its parent. Ports,
 * SSDs and GPUs are described twice, as a tree entry and as a configuration image, so a change to
 * one side usually needs the other changed too.
 */
#include "sim/machine/machine_builder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <system_error>

#include "sim/machine/device_tree.h"
#include "sim/machine/machine.h"
#include "sim/machine/nvme_layout.h"
#include "sim/machine/pci_config.h"
#include "sim/machine/registry.h"

namespace sim {
namespace {

using nlohmann::json;

// The simulated hardware's PCI vendor, and NVIDIA's for the GPUs that the
// CUDA layer expects.
constexpr uint16_t kVendor = 0x7E57;
constexpr uint16_t kGpuVendor = 0x10DE;
constexpr uint16_t kNvmeDeviceId = 0x0001;
constexpr uint16_t kPortDeviceId = 0x0100;
// Equal to kVendor in value only: this is a device id under kGpuVendor, and the two can change
// independently.
constexpr uint16_t kGpuDeviceId = 0x7E57;

// Reaches the SSD record and the disk's FriendlyName through this constant. The disk's instance id
// and hardware ids spell out the first 16 characters of the model by hand ("Simulated_NVMe_S") and
// do not follow a change made here.
constexpr const char* kSsdModel = "Simulated NVMe SSD";
constexpr const char* kSsdFirmware = "1.0";

// printf-style formatting into a fixed buffer: a result over 511 characters is cut off without an
// error. The arguments go through C varargs, so a std::string has to be passed as c_str() and each
// type must fit its conversion.
std::string Format(const char* fmt, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which a plain char above 0x7F can be.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "\\?\" + the instance id with '\' turned into '#' + "#" + the class GUID.
std::string InterfaceLink(const std::string& instance_id, const std::string& class_guid,
                          bool lower) {
  // For example ROOT\SYSTEM\0000 becomes \\?\root#system#0000#{guid} when `lower` is set. The GUID
  // is lowercased in either case; the instance id keeps its case when `lower` is false.
  std::string body = instance_id;
  for (char& c : body) {
    if (c == '\\') c = '#';
  }
  if (lower) body = Lower(body);
  return "\\\\?\\" + body + "#" + Lower(class_guid);
}

// ftruncate extends the file with a hole that reads as zeros, so a 32 GiB SSD takes almost no disk
// space until it is written. An existing file would be resized rather than refused;
// Machine::Create checks for an empty folder before it gets here.
void MakeSparseFile(const std::filesystem::path& file, uint64_t size) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "create " + file.string());
  int rc = ::ftruncate(fd, static_cast<off_t>(size));
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) throw std::system_error(err, std::generic_category(), "size " + file.string());
}

// The name is the hexadecimal PCI address, so bus 1, device 0 in domain 0, function 0 gives
// pci/0000-01-00.0.cfg. Two functions at one address would share a file.
std::string ConfigFileName(const PciFunction& f) {
  return Format("pci/%.4x-%.2x-%.2x.%x.cfg", f.domain, f.bus, f.device, f.function);
}

// A PCI Express capability at 0x70: `port_type` 0 endpoint, 4 root port.
void AddPcieCapability(PciConfigImage& cfg, int port_type, int slot, int gen, int width) {
  uint32_t at = cfg.AddCapability(0x10, 0x70);
  // Capability version 2, the port type in bits 4 to 7 and the "slot implemented" bit 0x100. A
  // root port with a slot gets 0x142, an endpoint 0x002. A negative slot leaves out the slot
  // registers as well.
  uint16_t caps = 0x2 | (port_type << 4) | (slot >= 0 ? 0x100 : 0);
  cfg.Put16(at + 2, caps);
  // Speed in the low four bits, width above them: generation 4 with four lanes is 0x44. Capability
  // and status carry the same value, so the link appears trained to its maximum.
  cfg.Put32(at + 0x0C, gen | (width << 4));  // link capabilities
  cfg.Put16(at + 0x12, gen | (width << 4));  // link status
  if (slot >= 0) {
    // Attention and power indicators present, physical slot number.
    cfg.Put32(at + 0x14, 0x18 | (uint32_t(slot) << 19));
    cfg.Put16(at + 0x18, 0x3C0);  // both indicators off
  }
}

// The part that SSDs and GPUs share. The PCI Express capability is not included: Nvme adds it at
// 0x70 afterwards and fills in the MSI-X registers, while Gpu writes the image as returned here.
PciConfigImage EndpointConfig(uint16_t vendor, uint16_t device, uint32_t class_code,
                              uint64_t bar0) {
  PciConfigImage cfg;
  cfg.Put16(0x00, vendor);
  cfg.Put16(0x02, device);
  cfg.Put16(0x04, 0x0006);  // memory space, bus master
  // The class code takes the upper three bytes and the revision the lowest: an NVMe controller's
  // 0x010802 is stored as 0x01080201.
  cfg.Put32(0x08, (class_code << 8) | 0x01);
  // The low four bits of a memory BAR are flags, so `bar0` must be aligned to at least 16 bytes.
  // For 0xF0200000 this register holds 0xF0200004 and the next one, the upper half, holds 0.
  cfg.Put32(0x10, static_cast<uint32_t>(bar0) | 0x4);  // 64-bit memory BAR
  cfg.Put32(0x14, static_cast<uint32_t>(bar0 >> 32));
  cfg.Put16(0x2C, vendor);
  cfg.Put16(0x2E, device);
  cfg.AddCapability(0x01, 0x40);  // power management
  cfg.AddCapability(0x11, 0x50);  // MSI-X
  return cfg;
}

// Holds references to the arguments of BuildMachine and must not outlive that call. Tree entries,
// SSD and GPU records and driver store entries are all appended to the one `state` document.
struct Builder {
  const std::filesystem::path& folder;
  const MachineSpec& spec;
  json& state;

  // Needs the pci folder, which Run creates before it adds the first port.
  void Write(const PciFunction& f, const PciConfigImage& cfg) {
    if (!cfg.Write(folder / f.config_file))
      throw std::runtime_error("cannot write " + f.config_file);
  }

  // The file name is derived from the address, so bus and device must be set before ConfigFileName
  // is called. The slot plays no part in the name, which lets Nvme reset it later.
  PciFunction Function(uint32_t bus, uint32_t dev, int slot) {
    PciFunction f;
    f.bus = bus;
    f.device = dev;
    f.slot = slot;
    f.config_file = ConfigFileName(f);
    return f;
  }

  // The order of these calls becomes the enumeration order that Machine::Devices returns.
  void Add(const Device& d) { state["devices"].push_back(d); }

  std::string RootComplex(int node) {
    Device d;
    d.instance_id = Format("ACPI\\PNP0A08\\%d", node);
    d.class_guid = kClassSystem;
    d.kind = "root_complex";
    d.numa_node = node;
    d.driver = {"PCI Express Root Complex", "machine.inf", "pci", "10.0.26100.1", "Microsoft"};
    d.properties["DeviceDesc"] = "PCI Express Root Complex";
    d.properties["HardwareIds"] = json::array({"ACPI\\PNP0A08", "*PNP0A08"});
    // Each node's root bus is 0x80 above the previous one: 0 for node 0 and 128 for node 1. Run
    // uses the same step to number the buses below.
    d.properties["LocationInfo"] = Format("PCI bus %d", node * 0x80);
    Add(d);
    return d.instance_id;
  }

  std::string Port(const std::string& parent, int node, uint32_t bus, uint32_t dev, int slot,
                   uint32_t secondary_bus) {
    Device d;
    PciFunction f = Function(bus, dev, slot);
    // The last field is the device number times 8, the usual device/function byte with function 0:
    // device 3 ends in 18. The node is added to the middle field, so ports with the same device
    // number on two nodes have different ids.
    d.instance_id = Format("PCI\\VEN_%04X&DEV_%04X&SUBSYS_00000000&REV_01\\3&%08x&0&%02X", kVendor,
                           kPortDeviceId, 0x2f0a1c00u + node, dev * 8);
    d.class_guid = kClassSystem;
    d.parent = parent;
    d.kind = "pci_port";
    d.numa_node = node;
    d.pci = f;
    d.driver = {"PCI Express Root Port", "machine.inf", "pci", "10.0.26100.1", "Microsoft"};
    d.properties["DeviceDesc"] = "PCI Express Root Port";
    d.properties["HardwareIds"] = json::array(
        {Format("PCI\\VEN_%04X&DEV_%04X&SUBSYS_00000000&REV_01", kVendor, kPortDeviceId),
         Format("PCI\\VEN_%04X&DEV_%04X&CC_060400", kVendor, kPortDeviceId)});
    d.properties["LocationInfo"] = Format("PCI bus %u, device %u, function 0", bus, dev);
    // Nvme repeats this path and appends #PCI(0000) for the SSD behind the port, so both formats
    // have to change together.
    d.properties["LocationPaths"] = json::array({Format("PCIROOT(%d)#PCI(%02X00)", node, dev)});
    Add(d);

    PciConfigImage cfg;
    cfg.Put16(0x00, kVendor);
    cfg.Put16(0x02, kPortDeviceId);
    cfg.Put16(0x04, 0x0007);
    cfg.Put32(0x08, (0x060400u << 8) | 0x01);
    cfg.Put8(0x0E, 0x01);  // type 1 header
    cfg.Put8(0x18, static_cast<uint8_t>(bus));
    // Secondary and subordinate bus are equal because exactly one bus lies behind the port, with
    // no further bridge on it.
    cfg.Put8(0x19, static_cast<uint8_t>(secondary_bus));
    cfg.Put8(0x1A, static_cast<uint8_t>(secondary_bus));
    cfg.AddCapability(0x01, 0x40);
    AddPcieCapability(cfg, 4, slot, 4, 4);
    cfg.AddExtendedCapability(0x0001, 1, 0x100);  // advanced error reporting
    Write(f, cfg);
    return d.instance_id;
  }

  // `index` counts SSDs from 0 and `slot` counts slots from 1; Run passes s - 1 and s. Writes the
  // controller's tree entry, its "nvme" record, backing file and configuration image, and then the
  // disk child.
  void Nvme(int index, const std::string& port, int node, uint32_t bus, int slot) {
    PciFunction f = Function(bus, 0, slot);
    // The physical slot belongs to the port above. The SSD's own record still keeps the number
    // under "slot".
    f.slot = -1;
    Device d;
    // SUBSYS holds the subsystem device id first and the vendor second, giving SUBSYS_00017E57,
    // the same pair that EndpointConfig stores at 0x2E and 0x2C.
    std::string hwid = Format("PCI\\VEN_%04X&DEV_%04X&SUBSYS_%04X%04X&REV_01", kVendor,
                              kNvmeDeviceId, kNvmeDeviceId, kVendor);
    d.instance_id = hwid + Format("\\4&%08x&0&0000", 0x1c3e5a00u + index);
    d.class_guid = kClassScsiAdapter;
    d.parent = port;
    d.kind = "nvme";
    d.numa_node = node;
    d.pci = f;
    d.properties["HardwareIds"] =
        json::array({hwid,
                     Format("PCI\\VEN_%04X&DEV_%04X&SUBSYS_%04X%04X", kVendor, kNvmeDeviceId,
                            kNvmeDeviceId, kVendor),
                     Format("PCI\\VEN_%04X&DEV_%04X&CC_010802", kVendor, kNvmeDeviceId),
                     Format("PCI\\VEN_%04X&DEV_%04X&CC_0108", kVendor, kNvmeDeviceId)});
    // The generic PCI\CC_010802 is the id that the driver store entries for stornvme and tolvanvme
    // list, so either driver fits this controller.
    d.properties["CompatibleIds"] = json::array(
        {Format("PCI\\VEN_%04X&DEV_%04X&REV_01", kVendor, kNvmeDeviceId),
         Format("PCI\\VEN_%04X&DEV_%04X", kVendor, kNvmeDeviceId),
         Format("PCI\\VEN_%04X&CC_010802", kVendor), Format("PCI\\VEN_%04X&CC_0108", kVendor),
         Format("PCI\\VEN_%04X", kVendor), "PCI\\CC_010802", "PCI\\CC_0108"});
    // An SSD starts on the inbox driver even when the product is installed. This is the binding
    // under which Machine::Bind shows the disk child; binding any other service hides it.
    d.driver = {kInboxNvmeDescription, "stornvme.inf", kInboxNvmeService, "10.0.26100.1",
                "Microsoft"};
    d.properties["DeviceDesc"] = kInboxNvmeDescription;
    d.properties["Manufacturer"] = "Standard NVM Express Controller";
    d.properties["LocationInfo"] = Format("PCI bus %u, device 0, function 0", bus);
    d.properties["LocationPaths"] =
        json::array({Format("PCIROOT(%d)#PCI(%02X00)#PCI(0000)", node, port_device_of(slot))});
    d.interfaces.push_back(
        {kInterfaceStoragePort, InterfaceLink(d.instance_id, kInterfaceStoragePort, true), true});
    Add(d);

    // Always 20 characters for indexes up to 99999, the length of the NVMe serial number field:
    // index 2 gives SIM00002000000000000.
    std::string serial = Format("SIM%05d%012d", index, 0);
    std::string model = kSsdModel;
    uint64_t size = spec.nvme_size_bytes;
    std::string backing = Format("nvme/nvme%d.img", index);
    // The file gets the same size that "capacity_bytes" reports below. With "lba_shift" 9, meaning
    // 512-byte blocks, the default 32 GiB is 67108864 blocks.
    MakeSparseFile(folder / backing, size);
    std::string nqn = Format("nqn.2014.08.org.nvmexpress:%04x%04x", kVendor, kVendor) + serial;
    json ssd = {{"device", d.instance_id},
                {"index", index},
                {"nqn", nqn},
                {"serial", serial},
                {"model", model},
                {"firmware", kSsdFirmware},
                {"capacity_bytes", size},
                {"lba_shift", 9},
                {"version", "1.4"},
                {"mdts", 5},
                {"max_queue_entries", 1024},
                {"max_io_queues", 128},
                {"doorbell_stride", 0},
                {"volatile_write_cache", true},
                {"security", true},
                {"backing", backing},
                {"slot", slot},
                {"numa_node", node}};
    state["nvme"].push_back(ssd);

    Write(f, [&] {
      PciConfigImage cfg =
          EndpointConfig(kVendor, kNvmeDeviceId, 0x010802, 0xF0000000ull + index * 0x100000ull);
      // MSI-X: the table and pending bits in BAR0, where the SSD model keeps
      // them; PCI Express: 256-byte payloads, function-level reset.
      cfg.Put16(kMsixCapOffset + 2, kMsixVectors - 1);
      // The low three bits of this word and the next select the BAR, with 0 for BAR0, so both
      // offsets must be multiples of 8.
      cfg.Put32(kMsixCapOffset + 4, kMsixTableOffset);
      cfg.Put32(kMsixCapOffset + 8, kMsixPbaOffset);
      AddPcieCapability(cfg, 0, -1, 4, 4);
      // kPcieCapOffset has to name the place where AddPcieCapability puts the capability, 0x70;
      // otherwise this write lands in other registers.
      cfg.Put32(kPcieCapOffset + 4, 0x1 | 1u << 28);
      cfg.AddExtendedCapability(0x0001, 1, 0x100);
      return cfg;
    }());

    // The namespace as the inbox driver presents it; Machine::Bind keeps its
    // presence in step with the controller's driver.
    Device disk;
    std::string prod = "SIMULATED_NVME_S";
    disk.instance_id =
        Format("SCSI\\DISK&VEN_NVME&PROD_%s\\5&%08x&0&000000", prod.c_str(), 0x3a7c9e00u + index);
    disk.class_guid = kClassDiskDrive;
    // Machine::Bind finds the disk by this parent together with the kind "disk"; changing either
    // would leave the disk's presence unaffected by driver changes.
    disk.parent = d.instance_id;
    disk.kind = "disk";
    disk.numa_node = node;
    // Number 0 is the boot disk, so the first SSD is disk 1.
    disk.disk_number = static_cast<uint32_t>(index + 1);
    disk.driver = {"Disk drive", "disk.inf", "disk", "10.0.26100.1", "Microsoft"};
    disk.properties["DeviceDesc"] = "Disk drive";
    disk.properties["FriendlyName"] = std::string("NVMe ") + model;
    disk.properties["HardwareIds"] =
        json::array({"SCSI\\DiskNVMe____Simulated_NVMe_S1.0", "SCSI\\DiskNVMe____",
                     "SCSI\\DiskNVMe", "GenDisk"});
    disk.interfaces.push_back(
        {kInterfaceDisk, InterfaceLink(disk.instance_id, kInterfaceDisk, true), true});
    Add(disk);
  }

  // Used for the port's own address and for the SSD's location path, so that both name the same
  // device: slot 3 gives device 3, written as PCI(0300).
  static uint32_t port_device_of(int slot) { return 0x01 + (slot - 1) % 16; }

  void Gpu(int index, const std::string& port, int node, uint32_t bus) {
    PciFunction f = Function(bus, 0, -1);
    Device d;
    std::string hwid = Format("PCI\\VEN_%04X&DEV_%04X&SUBSYS_%04X%04X&REV_A1", kGpuVendor,
                              kGpuDeviceId, kGpuDeviceId, kGpuVendor);
    d.instance_id = hwid + Format("\\4&%08x&0&0000", 0x2d4f6b00u + index);
    d.class_guid = kClassDisplay;
    d.parent = port;
    d.kind = "gpu";
    d.numa_node = node;
    d.pci = f;
    d.driver = {"Simulated GPU", "oem10.inf", "simgpu", "1.0.0.0", "Simulation"};
    d.properties["DeviceDesc"] = "Simulated GPU";
    d.properties["HardwareIds"] = json::array({hwid});
    d.properties["LocationInfo"] = Format("PCI bus %u, device 0, function 0", bus);
    Add(d);
    // GPU register windows are 16 MiB apart, so index 1 starts at 0xE1000000. The SSD windows
    // begin at 0xF0000000 and are 1 MiB apart.
    Write(f,
          EndpointConfig(kGpuVendor, kGpuDeviceId, 0x030200, 0xE0000000ull + index * 0x1000000ull));
    state["gpus"].push_back({{"device", d.instance_id},
                             {"index", index},
                             {"uuid", Format("GPU-7e570000-0000-4000-8000-%012d", index)},
                             {"name", "Simulated GPU"},
                             {"pci", f.Text()},
                             {"sm_count", 24},
                             {"compute_capability", "8.6"},
                             {"driver_version", 12040},
                             {"memory_bytes", uint64_t{16} << 30},
                             {"numa_node", node}});
  }

  // Hangs directly off a root complex, not an NVMe controller, so Machine::Bind never changes its
  // presence. It has no "nvme" record and no backing file.
  void BootDisk(const std::string& parent) {
    Device disk;
    disk.instance_id = "SCSI\\DISK&VEN_SIM&PROD_BOOT_DISK\\4&0b0d15c0&0&000000";
    disk.class_guid = kClassDiskDrive;
    disk.parent = parent;
    disk.kind = "disk";
    disk.numa_node = 0;
    disk.disk_number = 0;
    disk.driver = {"Disk drive", "disk.inf", "disk", "10.0.26100.1", "Microsoft"};
    disk.properties["DeviceDesc"] = "Disk drive";
    disk.properties["FriendlyName"] = "SIM BOOT DISK";
    disk.properties["HardwareIds"] =
        json::array({"SCSI\\DiskSIM_____BOOT_DISK", "SCSI\\DiskSIM_____", "GenDisk"});
    disk.interfaces.push_back(
        {kInterfaceDisk, InterfaceLink(disk.instance_id, kInterfaceDisk, true), true});
    Add(disk);
  }

  // Adds two root-enumerated devices, which have no parent and no PCI function, and three driver
  // packages. The INF and service names in the device bindings repeat those of the oem2 and oem3
  // packages and must stay equal to them.
  void Product() {
    Device v;
    v.instance_id = "ROOT\\SCSIADAPTER\\0000";
    v.class_guid = kClassScsiAdapter;
    v.kind = "virtual_nvme";
    v.numa_node = -1;
    v.driver = {"TOLVA Virtual NVMe Controller", "oem2.inf", "tolvavnvme", "1.0.0.0", "Quorvex"};
    v.properties["DeviceDesc"] = "TOLVA Virtual NVMe Controller";
    v.properties["HardwareIds"] = json::array({"ROOT\\TOLVAMARK\\VIRTUAL-NVME"});
    v.interfaces.push_back(
        {kInterfaceStoragePort, InterfaceLink(v.instance_id, kInterfaceStoragePort, true), true});
    Add(v);

    Device c;
    c.instance_id = "ROOT\\SYSTEM\\0000";
    c.class_guid = kClassSystem;
    c.kind = "controller";
    c.driver = {"TOLVA Controller", "oem3.inf", "tolvactrl", "1.0.0.0", "Quorvex"};
    c.properties["DeviceDesc"] = "TOLVA Controller";
    c.properties["HardwareIds"] = json::array({"ROOT\\TOLVAMARK\\CONTROLLER"});
    Add(c);

    json& store = state["driver_store"];
    // The product's driver for physical SSDs is only staged here: no device is bound to it until
    // Machine::Bind is called.
    store.push_back(
        {{"published", "oem1.inf"},
         {"original", "tolvanvme.inf"},
         {"class_guid", kClassScsiAdapter},
         {"provider", "Quorvex"},
         {"version", "1.0.0.0"},
         {"drivers", json::array({{{"description", "Tolva NVMe Controller"},
                                   {"service", "tolvanvme"},
                                   {"hardware_ids", json::array({"PCI\\CC_010802"})}}})}});
    store.push_back(
        {{"published", "oem2.inf"},
         {"original", "tolvavnvme.inf"},
         {"class_guid", kClassScsiAdapter},
         {"provider", "Quorvex"},
         {"version", "1.0.0.0"},
         {"drivers",
          json::array({{{"description", "TOLVA Virtual NVMe Controller"},
                        {"service", "tolvavnvme"},
                        {"hardware_ids", json::array({"ROOT\\TOLVAMARK\\VIRTUAL-NVME"})}}})}});
    store.push_back(
        {{"published", "oem3.inf"},
         {"original", "tolvactrl.inf"},
         {"class_guid", kClassSystem},
         {"provider", "Quorvex"},
         {"version", "1.0.0.0"},
         {"drivers",
          json::array({{{"description", "TOLVA Controller"},
                        {"service", "tolvactrl"},
                        {"hardware_ids", json::array({"ROOT\\TOLVAMARK\\CONTROLLER"})}}})}});
  }

  // The spec is checked before anything is created, so a rejected one leaves no folders behind. A
  // node count below 1 counts as 1, which guarantees that roots[0] exists for the boot disk.
  void Run() {
    int nodes = spec.numa_nodes < 1 ? 1 : spec.numa_nodes;
    int slots = spec.slots < 0 ? spec.nvme_count : spec.slots;
    if (slots < spec.nvme_count) throw std::invalid_argument("fewer slots than NVMe SSDs");
    if (slots > 64) throw std::invalid_argument("at most 64 slots");
    std::filesystem::create_directories(folder / "pci");
    std::filesystem::create_directories(folder / "nvme");

    // Replaces the single node that EmptyMachineState supplies; appending to it would list node 0
    // twice.
    state["numa_nodes"] = json::array();
    for (int n = 0; n < nodes; ++n) {
      state["numa_nodes"].push_back(
          {{"id", n}, {"processors", 8}, {"memory_bytes", uint64_t{64} << 30}});
    }
    std::vector<std::string> roots;
    for (int n = 0; n < nodes; ++n) roots.push_back(RootComplex(n));
    BootDisk(roots[0]);

    // Slots fill the nodes in turn, the first ones on node 0.
    int per_node = (slots + nodes - 1) / nodes;
    // per_node is rounded up: 5 slots on 2 nodes give (5 + 1) / 2 = 3, so slots 1 to 3 go to node
    // 0 and slots 4 and 5 to node 1. With no slots per_node may be 0, but then the loop body that
    // divides by it does not run.
    for (int s = 1; s <= slots; ++s) {
      int node = (s - 1) / per_node;
      uint32_t root_bus = node * 0x80;
      uint32_t dev = port_device_of(s);
      // The slot number is counted across all nodes, so in that example slot 4 is bus 0x84 on node
      // 1.
      uint32_t bus = root_bus + s;
      std::string port = Port(roots[node], node, root_bus, dev, s, bus);
      // Slots beyond the SSD count still get a port and stay empty.
      if (s <= spec.nvme_count) Nvme(s - 1, port, node, bus, s);
    }
    // GPUs alternate between nodes instead of filling them: with two nodes, GPU 1 sits on node 1,
    // bus 0xC1, behind port device 0x11. Slot -1 leaves their ports without slot registers.
    for (int g = 0; g < spec.gpu_count; ++g) {
      int node = g % nodes;
      uint32_t root_bus = node * 0x80;
      uint32_t bus = root_bus + 0x40 + g;
      std::string port = Port(roots[node], node, root_bus, 0x10 + g, -1, bus);
      Gpu(g, port, node, bus);
    }
    // Added with or without the product, since the SSDs start out bound to this driver.
    state["driver_store"].push_back(
        {{"published", "stornvme.inf"},
         {"original", "stornvme.inf"},
         {"inbox", true},
         {"class_guid", kClassScsiAdapter},
         {"provider", "Microsoft"},
         {"version", "10.0.26100.1"},
         {"drivers", json::array({{{"description", kInboxNvmeDescription},
                                   {"service", kInboxNvmeService},
                                   {"hardware_ids", json::array({"PCI\\CC_010802"})}}})}});
    if (spec.product_installed) Product();
  }
};

}  // namespace

// Lists are present even when empty, so a machine from Machine::CreateEmpty has the same sections
// as a built one. The kernel32.dll version matches the build number that SeedRegistry writes,
// 26100; change them together.
json EmptyMachineState() {
  return json{{"version", 1},
              {"numa_nodes",
               json::array({{{"id", 0}, {"processors", 8}, {"memory_bytes", uint64_t{64} << 30}}})},
              {"devices", json::array()},
              {"nvme", json::array()},
              {"gpus", json::array()},
              {"driver_store", json::array()},
              {"faults", json::array()},
              {"file_versions", {{"C:\\Windows\\System32\\kernel32.dll", "10.0.26100.1"}}}};
}

// Expects `state` to come from EmptyMachineState and `folder` to be new or empty. The files are
// written at once, but the document changes only in memory; the caller saves it. Throws
// std::invalid_argument for a slot count that does not fit.
void BuildMachine(const std::filesystem::path& folder, const MachineSpec& spec, json& state) {
  Builder b{folder, spec, state};
  b.Run();
}

// Each key is created before its values are set. Build numbers are strings, as Windows stores
// them, and HwSchMode 2 is the Windows setting for hardware-accelerated GPU scheduling turned on.
void SeedRegistry(Registry& registry) {
  const char* graphics = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers";
  registry.CreateKey(graphics);
  registry.SetValue(graphics, "HwSchMode", Registry::Dword(2));
  const char* version = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  registry.CreateKey(version);
  registry.SetValue(version, "CurrentBuild", Registry::String("26100"));
  registry.SetValue(version, "CurrentBuildNumber", Registry::String("26100"));
  const char* current = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
  registry.CreateKey(current);
  registry.SetValue(current, "ProgramFilesDir", Registry::String("C:\\Program Files"));
  registry.CreateKey("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services");
}

}  // namespace sim
