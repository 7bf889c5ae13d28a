/*
 * Calls the exported functions of the kernel library directly, in the place of a miniport, so
 * tests can register drives and raise events. Each call looks its functions up in the image that
 * is already loaded, so the library's state is the one the simulated kernel uses. A map from drive
 * id to adapter object links RegisterDrive with the later UnregisterDrive. OpenSuiteMachine comes
 * before all of these, CloseSuiteMachine last.
 */
#include "engine/platform/nvme_drive_test_util.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "engine/platform/kernel_channel.h"
#include "kernel/tolvadriver_dll/tolvadriver_dll.h"
#include "sim/machine/machine.h"
#include "sim/wdk/io_manager.h"
#include "sim/wdk/kernel.h"
#include "sim/wdk/physical_memory.h"

namespace nvme_drive_test {
namespace {

// An export of the library image the kernel has loaded (null when it has not).
template <typename F>
F* Export(const char* name) {
  std::filesystem::path image = sim::Kernel::Instance().DriverDirectory() / "tolvadriver_dll.sys";
  // RTLD_NOLOAD yields a handle only if this image is already in the process; it does not load
  // one.
  void* handle = dlopen(image.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return nullptr;
  void* symbol = dlsym(handle, name);
  dlclose(handle);  // the kernel still holds the image
  return reinterpret_cast<F*>(symbol);
}
// One name gives both the function type, from its declaration, and the symbol text to look up.
#define LIBRARY_EXPORT(name) Export<decltype(name)>(#name)

std::map<int, PDEVICE_OBJECT>& Adapters() {
  static std::map<int, PDEVICE_OBJECT> adapters;
  return adapters;
}

}  // namespace

int RegisterDrive(const std::string& nqn, uint64_t sectors, bool notify) {
  auto alloc = LIBRARY_EXPORT(tolva_alloc_pd_qp_id);
  auto reg = LIBRARY_EXPORT(tolva_register_pci_nvme);
  // Checked before an id is taken, so a missing library leaves nothing to undo.
  if (!alloc || !reg) return -1;
  int id = alloc();
  if (id < 0) return -1;
  PDEVICE_OBJECT adapter = sim::CreatePdo("TEST\\NVME\\" + std::to_string(id));
  Adapters()[id] = adapter;
  PciNvmeRecord r{};
  r.usable_sectors = sectors;
  r.pd_qp_id = id;
  r.gpu_queue_count = 4;
  r.db_stride = 4;
  r.lba_shift = 9;
  // The record was zeroed, so a shorter NQN is padded with zeros. One that fills the field has no
  // terminator.
  memcpy(r.nqn, nqn.data(), std::min(nqn.size(), sizeof(r.nqn)));
  r.adapter_fdo = reinterpret_cast<uint64_t>(adapter);
  reg(&r, notify ? 1 : 0);
  return id;
}

void UnregisterDrive(int id, bool notify) {
  auto unreg = LIBRARY_EXPORT(tolva_unregister_pci_nvme);
  auto free_id = LIBRARY_EXPORT(tolva_free_pd_qp_id);
  if (!unreg || !free_id) return;
  // The drive is unregistered before its id is freed, so the id cannot be handed out while still
  // in use. The adapter goes last because the record pointed at it.
  unreg(id, notify ? 1 : 0);
  free_id(id);
  auto it = Adapters().find(id);
  if (it == Adapters().end()) return;
  sim::DeletePdo(it->second);
  Adapters().erase(it);
}

void SendEvent(uint32_t type, const std::string& nqn) {
  auto send = LIBRARY_EXPORT(tolva_send_event);
  if (!send) return;
  char field[kNqnLength] = {};
  memcpy(field, nqn.data(), std::min(nqn.size(), sizeof(field)));
  send(type, field);
}

bool UseMachineWithNodes0And3(const std::filesystem::path& folder) {
  std::filesystem::remove_all(folder);
  sim::MachineSpec spec;
  spec.nvme_count = 0;
  spec.gpu_count = 0;
  sim::Machine::Create(folder, spec);
  sim::Machine& machine = sim::Machine::UseFolder(folder);
  machine.Update([](nlohmann::json& s) {
    // The second node is number 3 at position 1, so number and position differ. 8ull << 30 is 8
    // GiB, and the same sizes are given to the physical memory below.
    s["numa_nodes"] =
        nlohmann::json::array({{{"id", 0}, {"processors", 4}, {"memory_bytes", 8ull << 30}},
                               {{"id", 3}, {"processors", 4}, {"memory_bytes", 8ull << 30}}});
    return true;
  });
  return sim::PhysicalMemory::Instance().Configure({{0, 8ull << 30}, {3, 8ull << 30}});
}

void OpenSuiteMachine(const std::string& prefix, std::filesystem::path* folder,
                      KernelChannel* channel) {
  *folder = std::filesystem::path(testing::TempDir()) / (prefix + std::to_string(getpid()));
  // A failed assertion returns from this function only; the calling set-up goes on unless it
  // checks for it.
  ASSERT_TRUE(UseMachineWithNodes0And3(*folder));
  *channel = open_kernel_interface();
  ASSERT_TRUE(*channel);
}

void CloseSuiteMachine(const std::filesystem::path& folder, KernelChannel* channel) {
  // The channel is closed while the kernel is still running, and the folder is removed only after
  // the shutdown.
  channel->reset();
  sim::Kernel::Instance().Shutdown();
  std::filesystem::remove_all(folder);
}

}  // namespace nvme_drive_test
