// The request catalogue of the virtual NVMe controller. Every length, id and
// index from the engine is checked before it is used.

#include "kernel/tolvadriver_dll/tolvadriver_dll.h"
#include "sim/vnvme/doorbell_forwarding_thread.h"
#include "sim/vnvme/vd_queue.h"
#include "sim/vnvme/virt_nvme.h"
#include "sim/vnvme/virt_nvme_device.h"
#include "sim/vnvme/vnvme_disks.h"
#include "wdk/sim_ext.h"

namespace vnvme {
namespace {

constexpr uint32_t kDriveGroups = 4;
constexpr uint32_t kQueryRecordSize = 384;
constexpr uint32_t kBlkRecordSize = 776;
constexpr uint32_t kDgRecordSize = 160;
constexpr uint32_t kVdRecordSize = 392;
constexpr uint32_t kDgResumeSize = 140;
constexpr uint32_t kInternalIoHeader = 40;
constexpr uint32_t kSetPdDgIdSize = 228;
constexpr uint32_t kPciAccessSize = 24;

// Copies the bytes instead of casting the pointer, since a payload field need not be aligned. The
// offset is not checked here, so callers test the payload's size first.
uint32_t U32(const Call& c, size_t offset) {
  uint32_t v;
  memcpy(&v, c.payload.data() + offset, 4);
  return v;
}

// The payload must be `in` bytes and the output room at least `out`.
NTSTATUS Sizes(const Call& c, size_t in, size_t out) {
  if (c.payload.size() != in) return STATUS_INVALID_PARAMETER;
  if (c.out_size < out) return STATUS_BUFFER_TOO_SMALL;
  return STATUS_SUCCESS;
}

// Records the size as answered, which DispatchControl reports as the IRP's information. The room
// is not tested here: callers have done so through Sizes or, as in VirtualDrive, by comparing
// out_size themselves.
NTSTATUS Answer(Call& c, const void* data, uint32_t size) {
  memcpy(c.out, data, size);
  c.answered = size;
  return STATUS_SUCCESS;
}

// A name that fills the whole field has no terminator, so the scan is bounded by the field's
// length as well as by the first zero byte.
std::string NqnField(const uint8_t* field) {
  size_t n = 0;
  while (n < kNqnLength && field[n]) ++n;
  return std::string(reinterpret_cast<const char*>(field), n);
}

// The query serves as an existence test. A successful one is paired with a release straight away,
// because nothing in the record is needed.
bool DriveRegistered(uint32_t id) {
  PciNvmeRecord r{};
  if (tolva_query_pci_nvme_by_id(static_cast<int32_t>(id), &r) != 0) return false;
  tolva_release_pci_nvme(&r);
  return true;
}

// A kernel drive id the controller knows: a registered NVMe drive, a block
// drive or an id handed out for a drive without a device.
bool KnownDrive(DeviceState& s, uint32_t id) {
  // The bound comes before the casts to int32_t, so 0xFFFFFFFF is refused instead of being looked
  // up as -1. The function locks s.mu, so its caller must not hold it.
  if (id >= kMaxPhysicalDrives) return false;
  std::lock_guard<std::mutex> lock(s.mu);
  return s.blk_ids.count(static_cast<int32_t>(id)) || s.fake_ids.count(static_cast<int32_t>(id)) ||
         DriveRegistered(id);
}

NTSTATUS PciAccess(Call& c, bool write) {
  // The payload holds the address at byte 0, the register offset at 8, the value at 12 and the
  // width at 16. A read needs four bytes of output room whatever its width; a write needs none.
  if (NTSTATUS st = Sizes(c, kPciAccessSize, write ? 0 : 4); !NT_SUCCESS(st)) return st;
  uint64_t address, width;
  memcpy(&address, c.payload.data(), 8);
  memcpy(&width, c.payload.data() + 16, 8);
  uint32_t offset = U32(c, 8), value = U32(c, 12);
  // The address packs function, device and bus into one byte each from the bottom, with the
  // segment above them: 0x10203 is bus 1, device 2, function 3, segment 0. Refusing bits from 41
  // up leaves the segment at most 17 bits, so the cast to ULONG loses nothing.
  if (address >> 41) return STATUS_INVALID_PARAMETER;
  ULONG fn = address & 0xFF, dev = (address >> 8) & 0xFF, bus = (address >> 16) & 0xFF;
  ULONG segment = static_cast<ULONG>(address >> 24);
  if (width != 1 && width != 2 && width != 4) return STATUS_INVALID_PARAMETER;
  if (write)
    return SimPciWriteConfig(segment, bus, dev, fn, offset, static_cast<ULONG>(width), value);
  ULONG read = 0;
  NTSTATUS st = SimPciReadConfig(segment, bus, dev, fn, offset, static_cast<ULONG>(width), &read);
  if (!NT_SUCCESS(st)) return st;
  uint32_t answer = read;
  return Answer(c, &answer, 4);
}

NTSTATUS MapRequest(Call& c, bool map) {
  // Mapping hands the request structure back as tolva_map_address left it, so it needs output room
  // of the same size. Unmapping answers nothing.
  if (NTSTATUS st = Sizes(c, sizeof(MapAddressRequest), map ? sizeof(MapAddressRequest) : 0);
      !NT_SUCCESS(st))
    return st;
  MapAddressRequest r;
  memcpy(&r, c.payload.data(), sizeof(r));
  NTSTATUS st = map ? tolva_map_address(&r) : tolva_unmap_address(&r);
  if (!NT_SUCCESS(st) || !map) return st;
  return Answer(c, &r, sizeof(r));
}

NTSTATUS QueryDrive(Call& c) {
  if (NTSTATUS st = Sizes(c, kQueryRecordSize, kQueryRecordSize); !NT_SUCCESS(st)) return st;
  // The answer starts as zeros with the NQN copied from the request, so an unknown drive gets its
  // own name back and the request still succeeds.
  std::vector<uint8_t> answer(kQueryRecordSize, 0);
  memcpy(answer.data() + 76, c.payload.data() + 76, kNqnLength);
  std::string nqn = NqnField(c.payload.data() + 76);
  PciNvmeRecord r{};
  // A drive that is not registered is answered with capacity 0.
  if (tolva_query_pci_nvme(nqn.c_str(), &r) == 0) {
    memcpy(answer.data(), &r, kQueryRecordSize);
    tolva_release_pci_nvme(&r);
  }
  return Answer(c, answer.data(), kQueryRecordSize);
}

NTSTATUS DriveGroupRecord(DeviceState& s, Call& c, size_t size, bool create) {
  if (NTSTATUS st = Sizes(c, size, 0); !NT_SUCCESS(st)) return st;
  uint32_t dg = U32(c, 0);
  if (dg >= kDriveGroups) return STATUS_INVALID_PARAMETER;
  // The lock is held from the lookup to the change, so of two creates for the same group the
  // second finds the first one's record and returns a collision.
  std::lock_guard<std::mutex> lock(s.mu);
  if (create) {
    // Byte 17 is the member count, 1 to 32, and byte 16 may be 0 to 2. Both are tested before the
    // payload is stored as the group's record.
    uint8_t members = c.payload[17];
    if (members == 0 || members > 32 || c.payload[16] > 2) return STATUS_INVALID_PARAMETER;
    if (s.drive_groups.count(dg)) return STATUS_OBJECT_NAME_COLLISION;
    s.drive_groups[dg] = c.payload;
  } else {
    auto it = s.drive_groups.find(dg);
    if (it == s.drive_groups.end()) return STATUS_NOT_FOUND;
    // A resume replaces this one byte and leaves the rest as created. Offset 20 lies inside the
    // stored record because create accepted nothing but 160 bytes.
    memcpy(it->second.data() + 20, c.payload.data() + 4, 1);  // the new state class
    ResumeGroupQueues(dg);
  }
  s.counters[2] = static_cast<uint32_t>(s.drive_groups.size());
  return STATUS_SUCCESS;
}

// Destroy removes the group's record once no virtual drive refers to it; reset keeps the records
// and turns to the queues. A number out of range and a group that was not created get the same
// status.
NTSTATUS DriveGroupId(DeviceState& s, Call& c, bool destroy) {
  if (NTSTATUS st = Sizes(c, 4, 0); !NT_SUCCESS(st)) return st;
  uint32_t dg = U32(c, 0);
  std::lock_guard<std::mutex> lock(s.mu);
  if (dg >= kDriveGroups || !s.drive_groups.count(dg)) return STATUS_NOT_FOUND;
  if (destroy) {
    for (const auto& [key, vd] : s.virtual_drives) {
      if ((key >> 16) == dg) return STATUS_DEVICE_NOT_READY;  // its virtual drives go first
    }
    s.drive_groups.erase(dg);
    s.counters[2] = static_cast<uint32_t>(s.drive_groups.size());
  } else {
    // The engine clears the group's virtual queues next.
    ResetGroupQueues(dg);
  }
  return STATUS_SUCCESS;
}

// The drive's extent in its group, for the kernels (the 392-byte record).
void PublishDriveNamespace(uint32_t key, const std::vector<uint8_t>& record) {
  uint64_t first, blocks;
  memcpy(&first, record.data(), 8);
  memcpy(&blocks, record.data() + 8, 8);
  PublishNamespace(key >> 16, key & 0xFFFF, first, blocks);
}

NTSTATUS VirtualDrive(DeviceState& s, Call& c) {
  if (NTSTATUS st = Sizes(c, kVdRecordSize, 0); !NT_SUCCESS(st)) return st;
  uint32_t dg = U32(c, 16), vd = U32(c, 20);
  if (dg >= kDriveGroups || vd > 0xFFFF) return STATUS_INVALID_PARAMETER;
  // Group 1 and drive 2 give key 0x10002. The drive number was limited to 16 bits above, so it
  // cannot spill into the group's half and name another group's drive.
  uint32_t key = dg << 16 | vd;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.drive_groups.count(dg)) return STATUS_NOT_FOUND;
    if (s.virtual_drives.count(key)) return STATUS_OBJECT_NAME_COLLISION;
    s.virtual_drives[key] = c.payload;
    s.counters[3] = static_cast<uint32_t>(s.virtual_drives.size());
  }
  // The record is in the table by now and the lock is released, so the simulated machine and its
  // device events are not entered with s.mu held.
  PublishDriveNamespace(key, c.payload);
  PresentVirtualDisk(key, c.payload);
  // The echo is optional: with room for 392 bytes the caller gets the record back, with less the
  // request succeeds without output.
  if (c.out_size >= kVdRecordSize) return Answer(c, c.payload.data(), kVdRecordSize);
  return STATUS_SUCCESS;
}

NTSTATUS VirtualDriveNumber(DeviceState& s, Call& c, bool destroy) {
  // Destroy takes the 4-byte key alone. Resume takes the key and a 4-byte value that replaces the
  // one at byte 24 of the stored record.
  if (NTSTATUS st = Sizes(c, destroy ? 4 : 8, 0); !NT_SUCCESS(st)) return st;
  uint32_t key = U32(c, 0);
  // A unique_lock is used because destroy has to release the mutex before it calls
  // RemoveVirtualDisk.
  std::unique_lock<std::mutex> lock(s.mu);
  auto it = s.virtual_drives.find(key);
  if (it == s.virtual_drives.end()) return STATUS_NOT_FOUND;
  if (destroy) {
    PublishNamespace(key >> 16, key & 0xFFFF, 0, 0);  // its commands fail from now on
    s.virtual_drives.erase(it);
    s.counters[3] = static_cast<uint32_t>(s.virtual_drives.size());
    lock.unlock();
    RemoveVirtualDisk(key);  // the disk goes once the drive is gone
  } else {
    uint32_t ready = U32(c, 4);
    memcpy(it->second.data() + 24, &ready, 4);
    // The extent is published again before the queues resume, so that commands which run again
    // find their namespace.
    PublishDriveNamespace(key, it->second);
    ResumeGroupQueues(key >> 16);
  }
  return STATUS_SUCCESS;
}

NTSTATUS BlockCreate(DeviceState& s, Call& c) {
  if (NTSTATUS st = Sizes(c, kBlkRecordSize, kBlkRecordSize); !NT_SUCCESS(st)) return st;
  const uint8_t* name = c.payload.data() + 8;
  // The name field is the 768 bytes behind the 8-byte head. It must hold at least one character
  // and end with a zero inside the field.
  if (!memchr(name, 0, 768) || name[0] == 0) return STATUS_INVALID_PARAMETER;
  // The id is drawn after the checks, so a refused request uses none up. Its entry in blk_ids
  // makes KnownDrive accept it and lets kBlkDestroy free it.
  int32_t id = tolva_alloc_pd_qp_id();
  if (id < 0) return STATUS_INSUFFICIENT_RESOURCES;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.blk_ids.insert(id);
  }
  std::vector<uint8_t> answer = c.payload;
  memcpy(answer.data(), &id, 4);
  return Answer(c, answer.data(), kBlkRecordSize);
}

// The member pointer selects fake_ids or blk_ids. Erasing doubles as the ownership test: an id
// from the other table, or one that was freed already, is not found and does not reach
// tolva_free_pd_qp_id.
NTSTATUS ReleaseId(DeviceState& s, Call& c, std::set<int32_t> DeviceState::*table) {
  if (NTSTATUS st = Sizes(c, 4, 0); !NT_SUCCESS(st)) return st;
  auto id = static_cast<int32_t>(U32(c, 0));
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (!(s.*table).erase(id)) return STATUS_INVALID_PARAMETER;
  }
  // The id is freed after it has left the table. In the other order another request could be given
  // the same number while the old entry still stood, and the erase would then remove the new
  // owner's entry.
  tolva_free_pd_qp_id(id);
  return STATUS_SUCCESS;
}

// Checks a payload of group and drive without acting on it. For kBlkReset this is the whole
// request, while kPciNvmeReset goes on to ForwardDriveControl with the two numbers in the other
// order.
NTSTATUS DriveAndGroup(DeviceState& s, Call& c) {
  if (NTSTATUS st = Sizes(c, 8, 0); !NT_SUCCESS(st)) return st;
  if (U32(c, 0) >= kDriveGroups || !KnownDrive(s, U32(c, 4))) return STATUS_INVALID_PARAMETER;
  return STATUS_SUCCESS;
}

NTSTATUS DriveId(DeviceState& s, Call& c) {
  if (NTSTATUS st = Sizes(c, 4, 0); !NT_SUCCESS(st)) return st;
  return KnownDrive(s, U32(c, 0)) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS DoorbellSetup(DeviceState& s, Call& c) {
  if (NTSTATUS st = Sizes(c, 12, 0); !NT_SUCCESS(st)) return st;
  uint32_t id = U32(c, 0), count = U32(c, 4), dg = U32(c, 8);
  if (dg >= kDriveGroups) return STATUS_INVALID_PARAMETER;
  NTSTATUS st = DblFw_AddPd(id, count);
  // The group is noted after DblFw_AddPd has accepted the drive, so a refused setup leaves no
  // entry. Map and wanted flag change under one lock; otherwise a clear running at the same time
  // could switch forwarding off after this entry was added.
  if (NT_SUCCESS(st)) {
    std::lock_guard<std::mutex> lock(s.mu);
    s.forwarding_groups[id] = dg;
    SetDoorbellForwardingWanted(true);
  }
  return st;
}

}  // namespace

// Must be called without s.mu held. Where output was written, c.answered tells the dispatcher how
// much; the default case refuses codes that are not listed.
NTSTATUS HandleRequest(DeviceState& s, Call& c) {
  switch (c.code) {
    case kGetDmaPool: {
      if (NTSTATUS st = Sizes(c, 0, kDmaPoolDescriptionSize); !NT_SUCCESS(st)) return st;
      // The description is written straight into the caller's buffer instead of through Answer, so
      // the room is tested first and answered is set by hand.
      NTSTATUS st = tolva_get_dma_pool(c.out);
      c.answered = NT_SUCCESS(st) ? kDmaPoolDescriptionSize : 0;
      return st;
    }
    case kGetPrealloc: {
      if (NTSTATUS st = Sizes(c, 0, kMemTableEntries * 8); !NT_SUCCESS(st)) return st;
      NTSTATUS st = tolva_get_dma_prealloc(c.out);
      c.answered = NT_SUCCESS(st) ? kMemTableEntries * 8 : 0;
      return st;
    }
    case kMapAddress:
      return MapRequest(c, true);
    case kUnmapAddress:
      return MapRequest(c, false);
    case kQueryPciNvme:
      return QueryDrive(c);
    case kAllocId: {
      if (NTSTATUS st = Sizes(c, 0, 4); !NT_SUCCESS(st)) return st;
      int32_t id = tolva_alloc_pd_qp_id();
      if (id < 0) return STATUS_INSUFFICIENT_RESOURCES;
      {
        std::lock_guard<std::mutex> lock(s.mu);
        // Recording the id makes it a known drive for later requests and lets kFreeId accept it.
        s.fake_ids.insert(id);
      }
      return Answer(c, &id, 4);
    }
    case kFreeId:
      return ReleaseId(s, c, &DeviceState::fake_ids);
    case kBlkCreate:
      return BlockCreate(s, c);
    case kBlkDestroy:
      return ReleaseId(s, c, &DeviceState::blk_ids);
    case kPciNvmeReset:
      if (NTSTATUS st = DriveAndGroup(s, c); !NT_SUCCESS(st)) return st;
      return ForwardDriveControl(U32(c, 4), true, U32(c, 0));
    case kBlkReset:
      return DriveAndGroup(s, c);
    case kPciNvmeCtrlerDisable:
      if (NTSTATUS st = DriveId(s, c); !NT_SUCCESS(st)) return st;
      return ForwardDriveControl(U32(c, 0), false, 0);
    case kPciNvmeDealloc:
      return DriveId(s, c);
    case kDgCreate:
      return DriveGroupRecord(s, c, kDgRecordSize, true);
    case kDgResume:
      return DriveGroupRecord(s, c, kDgResumeSize, false);
    case kDgDestroy:
      return DriveGroupId(s, c, true);
    case kDgReset:
      return DriveGroupId(s, c, false);
    case kVdCreate:
      return VirtualDrive(s, c);
    case kVdDestroy:
      return VirtualDriveNumber(s, c, true);
    case kVdResume:
      return VirtualDriveNumber(s, c, false);
    case kGetCpuNr: {
      if (NTSTATUS st = Sizes(c, 0, 4); !NT_SUCCESS(st)) return st;
      uint32_t count = KeQueryActiveProcessorCountEx(ALL_PROCESSOR_GROUPS);
      return Answer(c, &count, 4);
    }
    case kDblfwSetup:
      return DoorbellSetup(s, c);
    case kDblfwClear: {
      if (NTSTATUS st = Sizes(c, 4, 0); !NT_SUCCESS(st)) return st;
      if (U32(c, 0) >= kMaxPhysicalDrives) return STATUS_INVALID_PARAMETER;
      DblFw_RemovePd(U32(c, 0));
      std::lock_guard<std::mutex> lock(s.mu);
      s.forwarding_groups.erase(U32(c, 0));
      // Forwarding stays wanted while another drive is left in the map. Clearing a drive without
      // an entry also succeeds, as erase ignores a missing key.
      SetDoorbellForwardingWanted(!s.forwarding_groups.empty());
      return STATUS_SUCCESS;
    }
    case kGetVersion: {
      if (NTSTATUS st = Sizes(c, 0, 64); !NT_SUCCESS(st)) return st;
      char text[64] = {};
      // Copying at most 63 characters into a zeroed buffer keeps the text terminated, and 64 bytes
      // are answered whatever its length.
      strncpy(text, kVersionText, sizeof(text) - 1);
      return Answer(c, text, 64);
    }
    case kForcekmemSet: {
      if (NTSTATUS st = Sizes(c, kNqnLength, 0); !NT_SUCCESS(st)) return st;
      return NvmeDevSetForceKmem(NqnField(c.payload.data()).c_str());
    }
    case kSetPdDgId: {
      if (NTSTATUS st = Sizes(c, kSetPdDgIdSize, 0); !NT_SUCCESS(st)) return st;
      std::string nqn = NqnField(c.payload.data());
      uint32_t dg = U32(c, 224);
      if (dg >= kDriveGroups) return STATUS_INVALID_PARAMETER;
      // The drive has to be registered at this moment, but the binding is kept by NQN, so the
      // record can be released before the map is changed.
      PciNvmeRecord r{};
      if (tolva_query_pci_nvme(nqn.c_str(), &r) != 0) return STATUS_NOT_FOUND;
      tolva_release_pci_nvme(&r);
      std::lock_guard<std::mutex> lock(s.mu);
      s.pd_drive_groups[nqn] = dg;
      return STATUS_SUCCESS;
    }
    case kGetTestInfo: {
      if (NTSTATUS st = Sizes(c, 0, 16); !NT_SUCCESS(st)) return st;
      std::lock_guard<std::mutex> lock(s.mu);
      return Answer(c, s.counters.data(), 16);
    }
    case kPciInternalIo: {
      // The header must be there before its type and length are read; the exact size depends on
      // both.
      if (c.payload.size() < kInternalIoHeader) return STATUS_INVALID_PARAMETER;
      uint64_t length;
      memcpy(&length, c.payload.data() + 32, 8);
      uint32_t type = U32(c, 8);
      // Type 1 carries its data behind the header, so a length of 512 calls for a payload of 552
      // bytes. Other types are the bare 40 bytes. A length so large that the sum wraps gives less
      // than 40, which the test above has excluded.
      if (type == 1 ? c.payload.size() != kInternalIoHeader + length
                    : c.payload.size() != kInternalIoHeader) {
        return STATUS_INVALID_PARAMETER;
      }
      if (!KnownDrive(s, U32(c, 4))) return STATUS_INVALID_PARAMETER;
      return ForwardInternalIo(c);
    }
    case kOpalSecuritySend:
      return ForwardSecurity(c, true);
    case kOpalSecurityRecv:
      return ForwardSecurity(c, false);
    case kPciConfigRead:
      return PciAccess(c, false);
    case kPciConfigWrite:
      return PciAccess(c, true);
    default:
      return STATUS_INVALID_DEVICE_REQUEST;
  }
}

}  // namespace vnvme
