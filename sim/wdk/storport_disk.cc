// The disk that Windows builds on a logical unit of a Storport adapter: after
// the adapter starts, the port asks the miniport at 0:0:0 for its inquiry data
// and capacity; a direct-access unit that answers becomes the disk below the
// controller in the device tree (\\.\PhysicalDriveN), whose reads, writes and
// flushes travel as SCSI requests through the miniport. A miniport that
// refuses SCSI requests presents no disk.

#include <algorithm>
#include <cstring>
#include <future>
#include <map>
#include <optional>
#include <shared_mutex>

#include "sim/machine/device_object.h"
#include "sim/machine/machine.h"
#include "sim/wdk/storport_port.h"

namespace sim::storport {
namespace {

// Windows errors of the disk's answers.
constexpr uint32_t kErrorInvalidFunction = 1;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorIoDevice = 1117;
constexpr uint32_t kErrorDeviceNotConnected = 1167;

constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kReadCapacity16 = 0x9E;
constexpr uint8_t kRead16 = 0x88;
constexpr uint8_t kWrite16 = 0x8A;
constexpr uint8_t kSynchronizeCache10 = 0x35;
// The CDB data starts at 144 and the sense bytes take 400 to 417, so both fit in the 512-byte
// block.
constexpr uint32_t kSenseOffset = 400;  // in the record's block, after the CDB
constexpr uint8_t kSenseBytes = 18;

// SCSI fields are big-endian: PutBe(p, 0x1234, 4) stores 00 00 12 34. A value wider than n bytes
// loses its high bytes.
void PutBe(uint8_t* p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
uint64_t Be(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// An EXECUTE_SCSI request with a 16-byte CDB; the caller fills the CDB.
SrbRecord* ScsiRecord(Adapter* a, uint32_t data_bytes, uint8_t** cdb) {
  SrbRecord* r = NewRecord(a, SRB_FUNCTION_EXECUTE_SCSI, data_bytes);
  auto* c = reinterpret_cast<SRBEX_DATA_SCSI_CDB16*>(r->block + SrbRecord::kExDataOffset);
  c->Type = SrbExDataTypeScsiCdb16;
  c->Length = sizeof(SRBEX_DATA_SCSI_CDB16) - sizeof(SRBEX_DATA);
  c->CdbLength = 16;
  c->SenseInfoBufferLength = kSenseBytes;
  // The sense buffer is part of the record's block, so it must be read before FreeRecord.
  c->SenseInfoBuffer = r->block + kSenseOffset;
  PSTORAGE_REQUEST_BLOCK s = r->srb();
  s->NumSrbExData = 1;
  s->SrbExDataOffset[0] = SrbRecord::kExDataOffset;
  s->SrbLength = SrbRecord::kExDataOffset + sizeof(SRBEX_DATA_SCSI_CDB16);
  *cdb = c->Cdb;
  return r;
}

// The top two bits of an SRB status are flags, so 0x81 (success with valid sense) still counts as
// success.
bool Succeeded(uint8_t status) {
  return (status & 0x3F) == SRB_STATUS_SUCCESS;
}

// Sends one SCSI command; its data (`bytes` in, or out into `out`) travels in
// the record's buffer.
bool Scsi(Adapter* a, const uint8_t* cdb16, void* out, const void* in, uint32_t bytes) {
  uint8_t* cdb = nullptr;
  SrbRecord* r = ScsiRecord(a, bytes, &cdb);
  if (bytes && !r->data) {
    FreeRecord(r);
    return false;
  }
  memcpy(cdb, cdb16, 16);
  if (in) memcpy(r->data, in, bytes);
  std::promise<uint8_t> done;
  r->done = [&](SrbRecord* record, uint8_t status) {
    // The copy comes before set_value, which releases the waiting thread to free the record. It is
    // made on failure too, so callers must test the result before using the data.
    if (out) memcpy(out, record->data, bytes);
    done.set_value(status);
  };
  auto status = done.get_future();
  SubmitSrb(a, r);
  bool ok = Succeeded(status.get());
  FreeRecord(r);
  return ok;
}

class LogicalUnitDisk : public DeviceObject {
 public:
  LogicalUnitDisk(Adapter* a, uint32_t block_size) : adapter_(a), block_size_(block_size) {}

  void Dispatch(const DeviceRequestPtr& request) override {
    // Held until the request has completed, not just while adapter_ is read. Requests can run side
    // by side, and Detach waits for them.
    std::shared_lock<std::shared_mutex> lock(mu_);
    if (!adapter_) return request->Complete(kErrorDeviceNotConnected, 0);
    switch (request->kind()) {
      case DeviceRequest::Kind::kRead:
        return Transfer(request, false);
      case DeviceRequest::Kind::kWrite:
        return Transfer(request, true);
      case DeviceRequest::Kind::kFlush: {
        // A zero start block and a zero count ask SYNCHRONIZE CACHE to cover the whole medium.
        uint8_t cdb[16] = {kSynchronizeCache10};
        return request->Complete(Scsi(adapter_, cdb, nullptr, nullptr, 0) ? 0 : kErrorIoDevice, 0);
      }
      default:
        return request->Complete(kErrorInvalidFunction, 0);
    }
  }

  // The adapter is going: requests in flight end first, later ones fail.
  void Detach() {
    // Once this lock is had, no request still uses the adapter, and later ones find null. A thread
    // inside Dispatch must not come here, as it would wait for its own shared lock.
    std::unique_lock<std::shared_mutex> lock(mu_);
    adapter_ = nullptr;
  }

 private:
  // Whole blocks only, in chunks the adapter takes in one request.
  void Transfer(const DeviceRequestPtr& request, bool write) {
    uint64_t offset = request->offset();
    uint64_t length = write ? request->input().size() : request->output().size();
    // With 512-byte blocks, offset 1024 and length 700 fail here before a command is sent. Zero
    // length passes and completes with 0 bytes.
    if (offset % block_size_ || length % block_size_) {
      return request->Complete(kErrorInvalidParameter, 0);
    }
    // Rounds down to whole blocks: a limit of 10000 with 4096-byte blocks gives 8192. A limit
    // below one block gives 0, which the next line raises to one block so that the loop advances.
    uint32_t piece = adapter_->config.MaximumTransferLength / block_size_ * block_size_;
    if (piece == 0) piece = block_size_;
    uint64_t done = 0;
    while (done < length) {
      uint32_t bytes = static_cast<uint32_t>(std::min<uint64_t>(piece, length - done));
      uint8_t cdb[16] = {write ? kWrite16 : kRead16};
      // The CDB counts in blocks: offset 1 MiB with 512-byte blocks is block 2048.
      PutBe(cdb + 2, (offset + done) / block_size_, 8);
      PutBe(cdb + 10, bytes / block_size_, 4);
      bool ok = write ? Scsi(adapter_, cdb, nullptr, request->input().data() + done, bytes)
                      : Scsi(adapter_, cdb, request->output().data() + done, nullptr, bytes);
      // Earlier pieces stay transferred, and done reports their bytes.
      if (!ok) return request->Complete(kErrorIoDevice, done);
      done += bytes;
    }
    request->Complete(0, done);
  }

  std::shared_mutex mu_;
  Adapter* adapter_;
  // Never zero, since PresentLogicalUnit turns such a unit away; Transfer divides by it.
  const uint32_t block_size_;
};

struct Presented {
  std::string disk_id;
  std::shared_ptr<LogicalUnitDisk> disk;
};

std::mutex& PresentedMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::map<Adapter*, Presented>& PresentedDisks() {
  static auto* disks = new std::map<Adapter*, Presented>();
  return *disks;
}

// The disk child of the adapter's controller in the device tree, if any.
std::optional<Device> DiskBelow(const std::string& instance_id) {
  for (const Device& d : Machine::Current().Devices()) {
    if (d.kind == "disk" && EqualsIgnoreCase(d.parent, instance_id)) return d;
  }
  return std::nullopt;
}

void SetDiskPresent(const Device& disk, bool present) {
  Machine& m = Machine::Current();
  m.SetPresent(disk.instance_id, present);
  for (const DeviceInterface& i : disk.interfaces) m.SetInterfaceActive(i.symbolic_link, present);
}

}  // namespace

void PresentLogicalUnit(Adapter* a) {
  uint8_t inquiry[36] = {};
  uint8_t cdb[16] = {kInquiry, 0, 0, 0, sizeof(inquiry)};
  // The low five bits of byte 0 are the device type, 0 for direct access; a CD drive answers 5 and
  // gets no disk.
  if (!Scsi(a, cdb, inquiry, nullptr, sizeof(inquiry)) || (inquiry[0] & 0x1F) != 0) return;
  uint8_t capacity[32] = {};
  uint8_t cdb16[16] = {kReadCapacity16, 0x10};
  PutBe(cdb16 + 10, sizeof(capacity), 4);
  if (!Scsi(a, cdb16, capacity, nullptr, sizeof(capacity))) return;
  // Bytes 8 to 11 hold the block length: 00 00 10 00 gives 4096.
  auto block_size = static_cast<uint32_t>(Be(capacity + 8, 4));
  if (block_size == 0) return;
  std::optional<Device> disk = DiskBelow(a->instance_id);
  if (!disk) return;
  auto object = std::make_shared<LogicalUnitDisk>(a, block_size);
  {
    std::lock_guard<std::mutex> lock(PresentedMutex());
    PresentedDisks()[a] = {disk->instance_id, object};
  }
  // The object is registered before the disk is marked present, so a disk seen as present already
  // has something to serve it.
  DeviceObjects::Instance().Register(disk->instance_id, object);
  SetDiskPresent(*disk, true);
}

ScsiResult ScsiCommand(std::string_view instance_id, const std::vector<uint8_t>& cdb,
                       std::vector<uint8_t>& data) {
  Adapter* a = nullptr;
  if (void* extension = AdapterExtension(instance_id)) a = AdapterOf(extension);
  // An unknown adapter or a CDB that does not fit in 16 bytes is answered without reaching the
  // miniport.
  if (!a || cdb.empty() || cdb.size() > 16) return {SRB_STATUS_NO_DEVICE, 0, {}, 0};
  uint8_t* c = nullptr;
  auto bytes = static_cast<uint32_t>(data.size());
  SrbRecord* r = ScsiRecord(a, bytes, &c);
  auto* ex = reinterpret_cast<SRBEX_DATA_SCSI_CDB16*>(r->block + SrbRecord::kExDataOffset);
  ex->CdbLength = static_cast<UCHAR>(cdb.size());
  memcpy(c, cdb.data(), cdb.size());
  if (bytes) memcpy(r->data, data.data(), bytes);
  std::promise<ScsiResult> done;
  r->done = [&](SrbRecord* record, uint8_t status) {
    auto* x = reinterpret_cast<SRBEX_DATA_SCSI_CDB16*>(record->block + SrbRecord::kExDataOffset);
    // The length is read after completion, so it includes a change the miniport made to it.
    ScsiResult result{status, record->srb()->DataTransferLength, {}, x->ScsiStatus};
    auto* sense = static_cast<uint8_t*>(x->SenseInfoBuffer);
    if (status & SRB_STATUS_AUTOSENSE_VALID)
      result.sense.assign(sense, sense + x->SenseInfoBufferLength);
    if (bytes) memcpy(data.data(), record->data, bytes);
    done.set_value(std::move(result));
  };
  auto result = done.get_future();
  SubmitSrb(a, r);
  ScsiResult answer = result.get();
  FreeRecord(r);
  return answer;
}

void WithdrawLogicalUnit(Adapter* a) {
  Presented p;
  {
    std::lock_guard<std::mutex> lock(PresentedMutex());
    auto it = PresentedDisks().find(a);
    if (it == PresentedDisks().end()) return;
    // The moved-out entry keeps the disk object alive through the steps below, and erasing it
    // makes a second call return early.
    p = std::move(it->second);
    PresentedDisks().erase(it);
  }
  DeviceObjects::Instance().Unregister(p.disk_id);
  // Waits for requests in flight, so the adapter must stay valid until this returns.
  p.disk->Detach();
  if (std::optional<Device> disk = Machine::Current().FindDevice(p.disk_id))
    SetDiskPresent(*disk, false);
}

}  // namespace sim::storport
