// The driver loader of the simulated kernel: driver images are shared
// libraries named "<service>.sys" in the driver directory; an image's imports
// are the driver images among its needed libraries.

#include <dlfcn.h>
#include <elf.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include "sim/machine/device_object.h"
#include "sim/machine/device_tree.h"
#include "sim/machine/machine.h"
#include "sim/wdk/io_manager.h"
#include "sim/wdk/kernel.h"
#include "sim/wdk/physical_memory.h"
#include "wdk/wdm.h"

#ifndef TOLVA_SIM_DEFAULT_DRIVER_DIR
#define TOLVA_SIM_DEFAULT_DRIVER_DIR "drivers"
#endif

namespace sim {
namespace {

// `size` bytes of `in` from `offset`; empty when the file is shorter.
std::vector<char> ReadAt(std::ifstream& in, uint64_t offset, uint64_t size) {
  std::vector<char> bytes(size);
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) return {};
  return bytes;
}

// Names of the libraries an ELF image needs (DT_NEEDED). Only the headers,
// the dynamic section and its string table are read: an image with debug
// information is many megabytes, and the kernel reads one per driver.
std::vector<std::string> NeededLibraries(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> needed;
  std::vector<char> header = ReadAt(in, 0, sizeof(Elf64_Ehdr));
  if (header.empty()) return needed;
  Elf64_Ehdr eh;
  memcpy(&eh, header.data(), sizeof(eh));
  if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return needed;
  std::vector<char> table = ReadAt(in, eh.e_phoff, uint64_t{eh.e_phnum} * sizeof(Elf64_Phdr));
  if (table.empty()) return needed;
  std::vector<Elf64_Phdr> ph(eh.e_phnum);
  memcpy(ph.data(), table.data(), table.size());
  const Elf64_Phdr* dynamic = nullptr;
  for (const Elf64_Phdr& p : ph) {
    if (p.p_type == PT_DYNAMIC) dynamic = &p;
  }
  if (!dynamic) return needed;
  auto file_offset = [&](uint64_t vaddr) -> uint64_t {
    for (const Elf64_Phdr& p : ph) {
      if (p.p_type == PT_LOAD && vaddr >= p.p_vaddr && vaddr < p.p_vaddr + p.p_filesz) {
        return vaddr - p.p_vaddr + p.p_offset;
      }
    }
    return UINT64_MAX;
  };
  std::vector<char> section = ReadAt(in, dynamic->p_offset, dynamic->p_filesz);
  std::vector<Elf64_Dyn> dyn(section.size() / sizeof(Elf64_Dyn));
  memcpy(dyn.data(), section.data(), dyn.size() * sizeof(Elf64_Dyn));
  uint64_t strtab = UINT64_MAX;
  uint64_t strsz = 0;
  std::vector<uint64_t> names;
  for (const Elf64_Dyn& d : dyn) {
    if (d.d_tag == DT_NULL) break;
    if (d.d_tag == DT_STRTAB) strtab = file_offset(d.d_un.d_ptr);
    if (d.d_tag == DT_STRSZ) strsz = d.d_un.d_val;
    if (d.d_tag == DT_NEEDED) names.push_back(d.d_un.d_val);
  }
  if (strtab == UINT64_MAX || strsz == 0) return needed;
  std::vector<char> strings = ReadAt(in, strtab, strsz);
  if (strings.empty()) return needed;
  strings.push_back('\0');  // a name cut at the table's end still ends
  for (uint64_t off : names) {
    if (off < strsz) needed.emplace_back(strings.data() + off);
  }
  return needed;
}

struct Image {
  std::string service;
  void* handle = nullptr;
  bool library = false;  // export library (DllInitialize/DllUnload)
  int importers = 0;     // libraries: images that import it
  std::vector<std::string> imports;
  PDRIVER_OBJECT driver = nullptr;
  std::wstring registry_path;
};

struct StartedDevice {
  std::string instance_id;
  std::string service;
  PDEVICE_OBJECT pdo;
  std::shared_ptr<DriverDevice> object;
};

constexpr uint32_t kDriverTag = PoolTag("Drvo");

}  // namespace

struct Kernel::Impl {
  std::recursive_mutex mu;
  std::filesystem::path dir;
  std::vector<Image> images;  // in load order
  std::vector<StartedDevice> devices;
  bool enumerated = false;  // the machine's devices with loadable drivers were started

  Image* Find(std::string_view service) {
    for (Image& i : images) {
      if (EqualsIgnoreCase(i.service, service)) return &i;
    }
    return nullptr;
  }

  std::filesystem::path PathOf(std::string_view service) const {
    return dir / (std::string(service) + ".sys");
  }

  // Loads `service` and, first, what it imports; returns null on failure.
  Image* Load(std::string_view service, int depth = 0) {
    if (Image* loaded = Find(service)) return loaded;
    std::filesystem::path path = PathOf(service);
    if (depth > 8 || !std::filesystem::exists(path)) return nullptr;
    Image image;
    image.service = std::string(service);
    for (const std::string& lib : NeededLibraries(path)) {
      if (lib.size() <= 4 || lib.substr(lib.size() - 4) != ".sys") continue;
      std::string dep = lib.substr(0, lib.size() - 4);
      if (!std::filesystem::exists(PathOf(dep))) continue;
      Image* imported = Load(dep, depth + 1);
      if (!imported || !imported->library) return nullptr;
      ++imported->importers;
      image.imports.push_back(imported->service);
    }
    image.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!image.handle) {
      fprintf(stderr, "simulated kernel: cannot load %s: %s\n", path.c_str(), dlerror());
      ReleaseImports(image);
      return nullptr;
    }
    std::string key = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + image.service;
    image.registry_path.assign(key.begin(), key.end());
    auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(image.handle, "DriverEntry"));
    UNICODE_STRING reg{static_cast<USHORT>(image.registry_path.size() * sizeof(WCHAR)),
                       static_cast<USHORT>(image.registry_path.size() * sizeof(WCHAR)),
                       image.registry_path.data()};
    if (entry) {
      image.driver = NewDriverObject(image.service);
      if (!NT_SUCCESS(entry(image.driver, &reg))) {
        FreeDriverObject(image.driver);
        dlclose(image.handle);
        ReleaseImports(image);
        return nullptr;
      }
    } else {
      image.library = true;
      auto init = reinterpret_cast<PDLL_INITIALIZE>(dlsym(image.handle, "DllInitialize"));
      if (init && !NT_SUCCESS(init(&reg))) {
        dlclose(image.handle);
        ReleaseImports(image);
        return nullptr;
      }
    }
    images.push_back(std::move(image));
    return &images.back();
  }

  void ReleaseImports(const Image& image) {
    for (const std::string& dep : image.imports) {
      if (Image* i = Find(dep)) --i->importers;
    }
  }

  static PDRIVER_OBJECT NewDriverObject(const std::string& service) {
    size_t bytes = sizeof(DRIVER_OBJECT) + sizeof(DRIVER_EXTENSION);
    auto* d = static_cast<PDRIVER_OBJECT>(ExAllocatePool2(POOL_FLAG_NON_PAGED, bytes, kDriverTag));
    d->Type = 4;
    d->Size = sizeof(DRIVER_OBJECT);
    d->DriverExtension = reinterpret_cast<DRIVER_EXTENSION*>(d + 1);
    d->DriverExtension->DriverObject = d;
    return d;
  }
  static void FreeDriverObject(PDRIVER_OBJECT d) { ExFreePoolWithTag(d, kDriverTag); }

  // Unloads images newest first: drivers get DriverUnload; an export library
  // gets DllUnload once nothing imports it any more.
  void UnloadAll() {
    while (!images.empty()) {
      size_t i = images.size();
      while (i > 0 && images[i - 1].library && images[i - 1].importers > 0) --i;
      if (i == 0) i = images.size();  // a cycle cannot happen; be safe anyway
      Image image = std::move(images[i - 1]);
      images.erase(images.begin() + static_cast<long>(i - 1));
      if (image.driver) {
        if (image.driver->DriverUnload) image.driver->DriverUnload(image.driver);
        FreeDriverObject(image.driver);
      } else if (auto unload = reinterpret_cast<PDLL_UNLOAD>(dlsym(image.handle, "DllUnload"))) {
        unload();
      }
      ReleaseImports(image);
      DrainKernelWork();
      dlclose(image.handle);
    }
  }
};

Kernel::Kernel() {
  const char* env = getenv("TOLVA_SIM_DRIVERS");
  impl().dir = env && *env ? std::filesystem::path(env)
                           : std::filesystem::path(TOLVA_SIM_DEFAULT_DRIVER_DIR);
}

Kernel& Kernel::Instance() {
  static Kernel* kernel = new Kernel();
  return *kernel;
}

Kernel::Impl& Kernel::impl() {
  static Impl* impl = new Impl();
  return *impl;
}

void Kernel::SetDriverDirectory(const std::filesystem::path& dir) {
  std::lock_guard<std::recursive_mutex> lock(impl().mu);
  impl().dir = dir;
}

std::filesystem::path Kernel::DriverDirectory() const {
  std::lock_guard<std::recursive_mutex> lock(const_cast<Kernel*>(this)->impl().mu);
  return const_cast<Kernel*>(this)->impl().dir;
}

bool Kernel::LoadDriver(std::string_view service) {
  std::lock_guard<std::recursive_mutex> lock(impl().mu);
  return impl().Load(service) != nullptr;
}

std::shared_ptr<DeviceObject> Kernel::StartDevice(const Device& device) {
  Impl& k = impl();
  std::lock_guard<std::recursive_mutex> lock(k.mu);
  if (!k.enumerated) {
    // As Plug and Play at boot: every present device whose driver is a
    // loadable image starts with the kernel (the NVMe controllers bound to
    // the product's miniport among them).
    k.enumerated = true;
    for (const Device& d : Machine::Current().Devices()) {
      if (d.present && !d.driver.service.empty() &&
          !EqualsIgnoreCase(d.instance_id, device.instance_id) &&
          std::filesystem::exists(k.PathOf(d.driver.service))) {
        StartDevice(d);
      }
    }
  }
  for (const StartedDevice& d : k.devices) {
    if (EqualsIgnoreCase(d.instance_id, device.instance_id)) return d.object;
  }
  if (device.driver.service.empty() || !device.present) return nullptr;
  Image* image = k.Load(device.driver.service);
  if (!image || !image->driver || !image->driver->DriverExtension->AddDevice) return nullptr;
  PDEVICE_OBJECT pdo = CreatePdo(device.instance_id);
  if (!NT_SUCCESS(image->driver->DriverExtension->AddDevice(image->driver, pdo)) ||
      !NT_SUCCESS(SendPnp(pdo, IRP_MN_START_DEVICE))) {
    DeletePdo(pdo);
    return nullptr;
  }
  auto object = std::make_shared<DriverDevice>(device.instance_id, pdo);
  k.devices.push_back({device.instance_id, image->service, pdo, object});
  return object;
}

void Kernel::RestartDevice(const Device& device) {
  Impl& k = impl();
  std::lock_guard<std::recursive_mutex> lock(k.mu);
  // A use of the device between the binding's change and this call has
  // started the new driver already: Windows starts it once, so it stays.
  for (const StartedDevice& d : k.devices) {
    if (EqualsIgnoreCase(d.instance_id, device.instance_id) &&
        EqualsIgnoreCase(d.service, device.driver.service) && device.present)
      return;
  }
  ReinsertDevice(device);
}

void Kernel::ReinsertDevice(const Device& device) {
  Impl& k = impl();
  std::lock_guard<std::recursive_mutex> lock(k.mu);
  for (auto it = k.devices.begin(); it != k.devices.end(); ++it) {
    if (!EqualsIgnoreCase(it->instance_id, device.instance_id)) continue;
    StartedDevice d = *it;
    k.devices.erase(it);
    SendPnp(d.pdo, IRP_MN_REMOVE_DEVICE);
    d.object->Detach();
    DeletePdo(d.pdo);
    DeviceObjects::Instance().Unregister(d.instance_id);
    break;
  }
  // Only a kernel that is up starts devices on its own; before that the
  // first open starts it.
  if (k.images.empty() || !device.present || device.driver.service.empty() ||
      !std::filesystem::exists(k.PathOf(device.driver.service)))
    return;
  if (std::shared_ptr<DeviceObject> object = StartDevice(device))
    DeviceObjects::Instance().Register(device.instance_id, object);
}

void Kernel::Shutdown() {
  Impl& k = impl();
  std::lock_guard<std::recursive_mutex> lock(k.mu);
  DrainWorkItems();
  while (!k.devices.empty()) {
    StartedDevice d = k.devices.back();
    k.devices.pop_back();
    SendPnp(d.pdo, IRP_MN_REMOVE_DEVICE);
    d.object->Detach();
    DeletePdo(d.pdo);
    DeviceObjects::Instance().Unregister(d.instance_id);
  }
  DrainWorkItems();
  k.UnloadAll();
  k.enumerated = false;
}

std::vector<std::string> Kernel::LoadedImages() const {
  Impl& k = const_cast<Kernel*>(this)->impl();
  std::lock_guard<std::recursive_mutex> lock(k.mu);
  std::vector<std::string> names;
  for (const Image& i : k.images) names.push_back(i.service);
  return names;
}

void* Kernel::ImageExport(std::string_view service, const char* symbol) const {
  Impl& k = const_cast<Kernel*>(this)->impl();
  std::lock_guard<std::recursive_mutex> lock(k.mu);
  const Image* image = k.Find(service);
  return image ? dlsym(image->handle, symbol) : nullptr;
}

std::vector<ControlRecord> Kernel::ControlRequests() const {
  return RecordedControls();
}
void Kernel::ClearControlRequests() {
  ClearRecordedControls();
}
void Kernel::DrainWorkItems() {
  DrainKernelWork();
}
void Kernel::EndCurrentProcess() {
  EndUserProcess();
}

namespace {

// Opening a device whose driver is a loadable image starts it.
const int kFactory =
    DeviceObjects::Instance().AddHostFactory([](const Device& device, const DeviceInterface*) {
      return Kernel::Instance().StartDevice(device);
    });

// A driver installed on a device: the stack of the driver it had goes (the
// driver sees the device removed), and a loadable new driver starts on it at
// once, as Plug and Play does after an install.
const bool kDriverChangeHook = [] {
  DeviceObjects::Instance().AddDriverChangeHook(
      [](const Device& device) { Kernel::Instance().RestartDevice(device); });
  return true;
}();

// The kernel booted on the machine the process used: it enumerated that
// machine's devices and holds their stacks (and their memory). A process that
// leaves the machine shuts it down, so that the next machine boots a kernel of
// its own instead of reaching stacks of devices that share an id.
const bool kLeaveHook = [] {
  Machine::AddLeaveHook([] { Kernel::Instance().Shutdown(); });
  return true;
}();

}  // namespace
}  // namespace sim
