// Tests: a machine with two NVMe SSDs on the inbox driver (disks 1 and 2),
// C: on the first of them, the boot disk (disk 0, no volume), a SCSI disk with an NAA id (disk 5),
// a product disk (disk 7) and a volume spanning disks 2 and 5.

#ifndef TOLVA_ENGINE_PLATFORM_DISK_FIXTURE_H_
#define TOLVA_ENGINE_PLATFORM_DISK_FIXTURE_H_

#include <string>

#include "sim/machine/machine.h"
#include "sim/machine/machine_builder.h"
#include "sim/machine/test_machine.h"

namespace disk_fixture {

// The text wwid_from_device_id_descriptor makes of the SCSI disk's identifier: the type's prefix,
// then 16 bytes as 32 upper-case digits.
inline constexpr const char* kScsiWwid = "naa.600A0B800011223344556677889900AA";
// The vendor part is padded with spaces to eight characters, and the spaces are part of the id.
inline constexpr const char* kProductWwid = "t10.TOLVA   VD0001";

// The constructor fills in the paths, so a test can open a disk by its path at once and change the
// simulated state through m().
class DiskMachine {
 public:
  DiskMachine()
      : machine_(sim::MachineSpec{.nvme_count = 2, .gpu_count = 0, .product_installed = false}) {
    // Type 3 is an NAA identifier; association 0 ties it to the disk itself, the one association
    // the WWID search accepts.
    scsi_path = AddDisk("SCSI\\DISK&VEN_SAS&PROD_DATA\\4&aa&0&000100", "SAS DATA DISK", 5,
                        {{{"code_set", 1},
                          {"type", 3},
                          {"association", 0},
                          {"hex", "600A0B800011223344556677889900AA"}}});
    std::string t10 = "TOLVA   VD0001";
    std::string hex;
    // The machine takes identifier bytes as hex digits, so the letter T (0x54) is added as 54.
    for (unsigned char c : t10) hex += Hex2(c);
    // The friendly name begins with TOLVA, which is what makes list_disk_paths count this disk as
    // a product disk.
    product_path = AddDisk("SCSI\\DISK&VEN_TOLVA&PROD_VD\\4&bb&0&000200", "TOLVA VD", 7,
                           {{{"code_set", 2}, {"type", 1}, {"association", 0}, {"hex", hex}}});
    m().Update([&](nlohmann::json& s) {
      // D: has an extent on disk 2 and one on disk 5, so it belongs to both; disk 7 is left
      // without a volume for the tests that need such a disk.
      s["volumes"] = nlohmann::json::array(
          {{{"name", "\\\\?\\Volume{00000000-0000-0000-0000-000000000001}\\"},
            {"mount", "C:\\"},
            {"extents", {{{"disk", 1}, {"offset", 1048576}, {"length", 1 << 30}}}}},
           {{"name", "\\\\?\\Volume{00000000-0000-0000-0000-000000000002}\\"},
            {"mount", "D:\\"},
            {"extents",
             {{{"disk", 2}, {"offset", 1048576}, {"length", 1 << 20}},
              {{"disk", 5}, {"offset", 1048576}, {"length", 1 << 20}}}}}});
      return true;
    });
    // The boot disk and the SSDs come with the machine, so their links are looked up by disk
    // number instead of being built here.
    for (const auto& d : m().Devices()) {
      if (d.kind != "disk" || !d.disk_number) continue;
      if (*d.disk_number == 0) boot_path = d.interfaces[0].symbolic_link;
      if (*d.disk_number == 1) nvme_paths[0] = d.interfaces[0].symbolic_link;
      if (*d.disk_number == 2) nvme_paths[1] = d.interfaces[0].symbolic_link;
    }
  }

  sim::Machine& m() { return machine_.machine(); }

  std::string boot_path, scsi_path, product_path;
  std::string nvme_paths[2];

 private:
  static std::string Hex2(unsigned char c) {
    static const char kDigits[] = "0123456789ABCDEF";
    return {kDigits[c >> 4], kDigits[c & 15]};
  }

  // Adds the device and its storage data, joined by the instance id, and returns the interface
  // link that opens the disk.
  std::string AddDisk(const std::string& id, const std::string& name, uint32_t number,
                      const nlohmann::json& identifiers) {
    sim::Device d;
    d.instance_id = id;
    d.class_guid = sim::kClassDiskDrive;
    d.kind = "disk";
    d.disk_number = number;
    d.driver = {"Disk drive", "disk.inf", "disk", "10.0.26100.1", "Microsoft"};
    d.properties["FriendlyName"] = name;
    std::string link = "\\\\?\\" + id + "#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
    // An interface link has # where the instance id has a backslash, and is lower case here. The
    // first four characters, indexes 0 to 3, are the link's own lead and keep their backslashes.
    for (char& c : link) {
      if (c == '\\' && &c - link.data() > 3) c = '#';
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    d.interfaces.push_back({sim::kInterfaceDisk, link, true});
    m().AddDevice(d);
    m().Update([&](nlohmann::json& s) {
      s["disks"].push_back({{"device", id},
                            {"size_bytes", uint64_t{8} << 30},
                            {"product_id", name},
                            {"identifiers", identifiers}});
      return true;
    });
    return link;
  }

  sim::TestMachine machine_;
};

}  // namespace disk_fixture

#endif  // TOLVA_ENGINE_PLATFORM_DISK_FIXTURE_H_
