/*
 * Lays out fixed-format request buffers for security-protocol transfers and sends them through a
 * shared native handle. Each transfer first checks usable_, which Open sets, then has a Build
 * function fill in the bytes and passes them to Request, directly for NVMe and by way of
 * PassThrough for SCSI and ATA. NVMe send data travels inside the request itself, while a SCSI or
 * ATA record holds just the address of the caller's buffer, which must therefore stay valid until
 * the call returns. Request tests the handle again, because it can become unusable after Open.
 */
#include "engine/raid/opal_transport.h"

#include <cstring>

#include "engine/platform/kernel_requests.h"

namespace tolva {
namespace {

// Holds the 56-byte structure and the 64 sense bytes that start at offset 60 and end at 123.
constexpr uint32_t kScsiRecordSize = 256;
constexpr uint32_t kAtaRecordSize = 48;
constexpr uint32_t kPassThroughTimeoutSeconds = 3;

// Stores the lowest byte first, so 0x07FE in two bytes becomes FE 07. There is no bounds check: at
// + size must not pass the end of the vector.
void PutLe(std::vector<uint8_t>* bytes, size_t at, uint64_t value, int size) {
  for (int i = 0; i < size; ++i) (*bytes)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Stores the highest byte first, as SCSI commands need it: 0x07FE in two bytes becomes 07 FE.
void PutBe(std::vector<uint8_t>* bytes, size_t at, uint64_t value, int size) {
  for (int i = 0; i < size; ++i)
    (*bytes)[at + i] = static_cast<uint8_t>(value >> (8 * (size - 1 - i)));
}

uint64_t AddressOf(const void* buffer) {
  return reinterpret_cast<uintptr_t>(buffer);
}

}  // namespace

bool IsHandleValid(const std::shared_ptr<TolvaHandle>& handle) {
  if (!handle) return false;
  void* native = handle->native();
  // All bits set is INVALID_HANDLE_VALUE, the result of a failed CreateFile, so a null test alone
  // would accept it.
  return native != nullptr && native != reinterpret_cast<void*>(~uintptr_t{0});
}

std::vector<uint8_t> BuildOpalSecurityRequest(uint32_t drive_id, uint8_t protocol, uint16_t com_id,
                                              const void* data, uint32_t length) {
  // Null data counts as length 0, which keeps memcpy away from a null source and the length field
  // in step with the bytes that follow.
  const uint32_t n = data != nullptr ? length : 0;
  std::vector<uint8_t> request(16 + static_cast<size_t>(n), 0);
  PutLe(&request, 0, drive_id, 4);
  request[4] = protocol;
  PutLe(&request, 6, com_id, 2);
  PutLe(&request, 8, n, 4);
  if (n != 0) std::memcpy(request.data() + 12, data, n);
  return request;
}

std::vector<uint8_t> BuildScsiSecurityRecord(bool out, void* buffer, uint32_t length,
                                             uint8_t protocol, uint16_t com_id) {
  std::vector<uint8_t> record(kScsiRecordSize, 0);
  PutLe(&record, 0, 56, 2);  // Length of the pass-through record
  record[4] = 1;             // TargetId
  record[6] = 12;            // CdbLength
  record[7] = 64;            // SenseInfoLength
  record[8] = out ? 0 : 1;   // DataIn
  PutLe(&record, 12, length, 4);
  PutLe(&record, 16, kPassThroughTimeoutSeconds, 4);
  PutLe(&record, 24, AddressOf(buffer), 8);
  PutLe(&record, 32, 60, 4);  // SenseInfoOffset
  // The command block starts here. Its fields are big-endian, unlike the rest of the record: a
  // length of 4096 is stored at 42-45 as 00 00 10 00. Byte 40 stays 0, so the length counts bytes
  // and not 512-byte units.
  record[36] = out ? 0xB5 : 0xA2;
  record[37] = protocol;
  PutBe(&record, 38, com_id, 2);
  PutBe(&record, 42, length, 4);
  return record;
}

std::vector<uint8_t> BuildAtaTrustedRecord(bool out, void* buffer, uint32_t length,
                                           uint8_t protocol, uint16_t com_id) {
  std::vector<uint8_t> record(kAtaRecordSize, 0);
  PutLe(&record, 0, kAtaRecordSize, 2);
  PutLe(&record, 2, out ? 4 : 2, 2);  // ATA_FLAGS_DATA_OUT / ATA_FLAGS_DATA_IN
  record[5] = 1;                      // TargetId
  PutLe(&record, 8, length, 4);
  PutLe(&record, 12, kPassThroughTimeoutSeconds, 4);
  PutLe(&record, 24, AddressOf(buffer), 8);
  record[40] = protocol;
  // The task file counts 512-byte blocks: 4096 bytes give 8. The length has to be a multiple of
  // 512, and one byte holds at most 255 blocks.
  record[41] = static_cast<uint8_t>(length / 512);
  // The low ComID byte goes to 43 and the high one to 44; byte 42 before them stays 0.
  PutLe(&record, 43, com_id, 2);
  record[46] = out ? 0x5C : 0x5E;
  return record;
}

uint32_t COpalInvoker::Open() {
  usable_ = IsHandleValid(handle_);
  return 0;
}

COpalWinInvoker::COpalWinInvoker(std::shared_ptr<TolvaHandle> handle)
    : COpalInvoker(std::move(handle)) {
  // A virtual call in a constructor runs the version known to this class, so an Open overridden in
  // a further derived class would not run here.
  Open();
}

uint32_t COpalWinInvoker::Request(uint32_t code, const std::vector<uint8_t>& input, void* output,
                                  uint32_t output_size) {
  // A share of the handle is held for the time of the check and the request.
  std::shared_ptr<TolvaHandle> handle = handle_;
  if (!IsHandleValid(handle)) return kOpalNotConnected;
  uint32_t error = 0;
  if (SendControlRequest(handle->native(), code, input.data(), static_cast<uint32_t>(input.size()),
                         output, output_size, &error)) {
    return 0;
  }
  // A failed request that left the error at 0 must not look like success, so it gets a code of its
  // own.
  return error != 0 ? error : kOpalNotConnected;
}

uint32_t COpalWinInvoker::PassThrough(uint32_t code, std::vector<uint8_t>* record) {
  return Request(code, *record, record->data(), static_cast<uint32_t>(record->size()));
}

uint32_t COpalWinInvoker::NvmeSecuritySend(uint32_t drive_id, const void* buffer, uint32_t length,
                                           uint8_t protocol, uint16_t com_id) {
  if (!usable_) return kOpalNotConnected;
  // Without this test the builder would turn a null buffer into a valid request with no data. Null
  // with length 0 is accepted.
  if (buffer == nullptr && length != 0) return kOpalInvalidParameter;
  std::vector<uint8_t> request =
      BuildOpalSecurityRequest(drive_id, protocol, com_id, buffer, length);
  return Request(IOCTL_OPAL_SECURITY_SEND, request, nullptr, 0);
}

uint32_t COpalWinInvoker::NvmeSecurityReceive(uint32_t drive_id, void* buffer, uint32_t length,
                                              uint8_t protocol, uint16_t com_id) {
  if (!usable_) return kOpalNotConnected;
  std::vector<uint8_t> request = BuildOpalSecurityRequest(drive_id, protocol, com_id, nullptr, 0);
  // The request names no receive length: its length field is 0, and the size of the answer is
  // given by the output size alone.
  return Request(IOCTL_OPAL_SECURITY_RECV, request, buffer, length);
}

uint32_t COpalWinInvoker::ScsiSecurityProtocolOut(void* buffer, uint32_t length, uint8_t protocol,
                                                  uint16_t com_id) {
  if (!usable_) return kOpalNotConnected;
  std::vector<uint8_t> record = BuildScsiSecurityRecord(true, buffer, length, protocol, com_id);
  return PassThrough(IOCTL_SCSI_PASS_THROUGH_DIRECT, &record);
}

uint32_t COpalWinInvoker::ScsiSecurityProtocolIn(void* buffer, uint32_t length, uint8_t protocol,
                                                 uint16_t com_id) {
  if (!usable_) return kOpalNotConnected;
  std::vector<uint8_t> record = BuildScsiSecurityRecord(false, buffer, length, protocol, com_id);
  return PassThrough(IOCTL_SCSI_PASS_THROUGH_DIRECT, &record);
}

uint32_t COpalWinInvoker::AtaTrustedSend(void* buffer, uint32_t length, uint8_t protocol,
                                         uint16_t com_id) {
  if (!usable_) return kOpalNotConnected;
  std::vector<uint8_t> record = BuildAtaTrustedRecord(true, buffer, length, protocol, com_id);
  return PassThrough(IOCTL_ATA_PASS_THROUGH_DIRECT, &record);
}

uint32_t COpalWinInvoker::AtaTrustedReceive(void* buffer, uint32_t length, uint8_t protocol,
                                            uint16_t com_id) {
  if (!usable_) return kOpalNotConnected;
  std::vector<uint8_t> record = BuildAtaTrustedRecord(false, buffer, length, protocol, com_id);
  return PassThrough(IOCTL_ATA_PASS_THROUGH_DIRECT, &record);
}

}  // namespace tolva
