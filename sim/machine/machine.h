// The simulated machine: one folder that every process of the system opens.
//
//   <folder>/machine.json   device tree, NUMA nodes, NVMe SSDs, GPUs, driver
//                           store, faults, and sections of other layers
//                           (e.g. "services"); see README section in the repo
//   <folder>/registry.json  the registry
//   <folder>/machine.lock   the lock every writer of shared state holds
//   <folder>/drive_c/       the C: drive
//   <folder>/nvme/*.img     sparse backing files of the NVMe SSDs
//   <folder>/pci/*.cfg      4 KiB configuration space of each PCI function
//
// The folder comes from TOLVA_SIM_MACHINE; when that is unset the default
// machine under $XDG_DATA_HOME/tolva-sim/default (or
// ~/.local/share/tolva-sim/default) is used. A new or empty folder is given
// the default machine (MachineSpec{}) on first use; a folder that holds files
// but no machine.json, or that this process cannot write, is refused.

#ifndef TOLVA_SIM_MACHINE_MACHINE_H_
#define TOLVA_SIM_MACHINE_MACHINE_H_

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/machine/device_tree.h"
#include "sim/machine/faults.h"
#include "sim/machine/json_file.h"
#include "sim/machine/registry.h"

namespace sim {

// What `Machine::Create` builds.
struct MachineSpec {
  int nvme_count = 4;
  uint64_t nvme_size_bytes = uint64_t{32} << 30;
  int slots = -1;  // PCIe slots with a port; -1: one per NVMe SSD
  int gpu_count = 1;
  int numa_nodes = 1;
  bool product_installed = true;  // the product's drivers in the driver store
                                  // and its virtual NVMe controller present
};

// Exit status of a program whose machine cannot be opened (the reason goes
// to standard error); EX_CONFIG of sysexits.
inline constexpr int kUnusableMachineExitCode = 78;

class Machine {
 public:
  // The machine of this process (see the folder rules above). A machine that
  // cannot be opened ends the program with kUnusableMachineExitCode.
  static Machine& Current();
  // Switches this process to the machine in `folder` (tests build one machine
  // per case). Earlier machines stay alive, so references stay valid; what the
  // process ran of the machine it leaves stops first (see LeaveCurrent).
  static Machine& UseFolder(const std::filesystem::path& folder);
  // Layers of the simulated host that run something of the current machine
  // inside this process (the kernel, which boots on the machine and starts
  // its drivers on the machine's devices) add a hook that stops it: a machine
  // that the process left must not answer for the one it uses next.
  static void AddLeaveHook(std::function<void()> hook);
  // Runs the leave hooks while the current machine is still current; nothing
  // when no machine has been opened. UseFolder calls it when the folder
  // changes; a test's machine calls it when it ends.
  static void LeaveCurrent();
  // Folder of the default machine when TOLVA_SIM_MACHINE is unset.
  static std::filesystem::path DefaultFolder();

  // Writes a new machine into `folder` (created when missing). Throws
  // std::runtime_error when the folder already holds a machine or other files.
  static void Create(const std::filesystem::path& folder, const MachineSpec& spec);
  // Writes a machine with an empty device tree: a fixture for tests, which then
  // add exactly the devices they need.
  static void CreateEmpty(const std::filesystem::path& folder);

  // Opens the machine in `folder`, creating the default machine there when the
  // folder is new or empty. Throws std::runtime_error with the reason when the
  // folder cannot be used.
  explicit Machine(std::filesystem::path folder);

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path drive_c() const { return folder_ / "drive_c"; }
  std::filesystem::path lock_file() const { return folder_ / "machine.lock"; }

  // The whole machine.json document, newest version. Other layers keep their
  // own sections in it ("services", ...) and change them with `Update`.
  std::shared_ptr<const nlohmann::json> State() { return state_.Read(); }
  // Read-modify-write of machine.json under the machine lock; return false
  // from `change` to write nothing.
  void Update(const std::function<bool(nlohmann::json&)>& change) { state_.Update(change); }
  // The count of machine.json's writes by any process, read without a lock
  // (see JsonFile::WriteCount): what a caller read from State stays current
  // while the count stays the same and even.
  std::optional<uint64_t> StateWriteCount() const { return state_.WriteCount(); }

  // Device tree, in enumeration order.
  std::vector<Device> Devices();
  std::optional<Device> FindDevice(std::string_view instance_id);
  struct InterfaceMatch {
    Device device;
    DeviceInterface interface;
  };
  std::optional<InterfaceMatch> FindInterface(std::string_view symbolic_link);
  std::optional<Device> FindDiskByNumber(uint32_t disk_number);

  // Fixture and model changes; each is one locked update of machine.json.
  // They throw std::invalid_argument for unknown devices or duplicates.
  void AddDevice(const Device& device);
  void RemoveDevice(std::string_view instance_id);
  void AddInterface(std::string_view instance_id, const DeviceInterface& interface);
  void SetInterfaceActive(std::string_view symbolic_link, bool active);
  void SetProperty(std::string_view instance_id, std::string_view name,
                   const nlohmann::json& value);
  void SetPresent(std::string_view instance_id, bool present);
  // Installs `driver` on the device. For an NVMe controller the inbox NVMe
  // driver ("stornvme") presents its namespace as a disk: the disk child is
  // present while that driver is bound and absent otherwise.
  void Bind(std::string_view instance_id, const DriverBinding& driver);

  // Faults injected into platform calls (persisted, so they reach every
  // process of the machine).
  void AddFault(const Fault& fault);
  void ClearFaults();
  // Whether any fault is armed: cheap, for a caller that would otherwise build
  // the targets of a TakeFault on every request.
  bool HoldsFaults();
  // The first fault that matches, counted as used; none when nothing matches.
  std::optional<Fault> TakeFault(std::string_view api, const std::vector<std::string>& targets,
                                 std::optional<uint32_t> control_code = std::nullopt);

  Registry& registry() { return registry_; }

  // Host path of a file of the machine folder given relative to it.
  std::filesystem::path HostPath(std::string_view relative) const { return folder_ / relative; }

 private:
  void Mutate(const std::function<void(std::vector<Device>&)>& change);
  // The device tree of the newest machine.json. It is read from the document
  // once per version of it: every PCI configuration access and device request
  // looks devices up, and decoding the whole tree each time cost more than
  // the rest of the engine's start.
  std::shared_ptr<const std::vector<Device>> DeviceTree();

  const std::filesystem::path folder_;
  JsonFile state_;
  Registry registry_;
  std::mutex tree_mu_;
  std::shared_ptr<const nlohmann::json> tree_state_;  // the document tree_ was read from
  std::shared_ptr<const std::vector<Device>> tree_;
  std::atomic<uint64_t> faults_known_{0};  // see HoldsFaults
};

}  // namespace sim

#endif  // TOLVA_SIM_MACHINE_MACHINE_H_
