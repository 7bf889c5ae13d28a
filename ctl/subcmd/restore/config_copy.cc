/*
 * Finds, reads and verifies the configuration copy stored near the end of one disk. ReadConfigCopy
 * opens the disk, works out the header's place from the capacity, and then reads header and
 * configuration in sequence from the same handle, so the order of the reads matters. Each check
 * guards the step after it: the capacity before the seek, the header CRC before the size field is
 * used, the configuration CRC before decoding. A failure ends in a skip line for the caller to
 * show, and the caller's info is filled in only after the last check.
 */
#include "ctl/subcmd/restore/config_copy.h"

#include <windows.h>

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "common/uuid_text.h"
#include "ctl/subcmd/restore/windowslib/windowslib.h"
#include "engine/raid/meta_header.h"

namespace tolvactl {

namespace {

constexpr uint64_t kHeaderBytes = sizeof(tolva::TolvaMetaHeader);
constexpr uint64_t kPageBytes = 4096;
constexpr uint64_t kAreaBytes = tolva::kMetadataAreaSectors * tolva::kSectorSize;  // 64 MiB
// Upper limit for the size field of a header, which keeps the buffer allocated from it within the
// region reserved for the configuration.
constexpr uint64_t kConfigRegionBytes = tolva::kMetadataRegions[tolva::kMetaConfigRegion].size;

// Owns the disk handle, so that the many early returns of ReadConfigCopy all close it. Copying is
// deleted because two owners would close the same handle twice.
class DiskHandle {
 public:
  explicit DiskHandle(HANDLE handle) : handle_(handle) {}
  ~DiskHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  DiskHandle(const DiskHandle&) = delete;
  DiskHandle& operator=(const DiskHandle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// Reads exactly `length` bytes at the handle's position.
bool ReadExactly(HANDLE disk, void* buffer, uint64_t length, std::string* error) {
  auto* bytes = static_cast<char*>(buffer);
  while (length > 0) {
    // Pieces of at most 1 MiB keep the 64-bit length within the DWORD that ReadFile takes.
    DWORD chunk = static_cast<DWORD>(std::min<uint64_t>(length, 1u << 20));
    DWORD got = 0;
    if (!ReadFile(disk, bytes, chunk, &got, nullptr)) {
      *error = windowslib::ErrorText(GetLastError());
      return false;
    }
    // ReadFile succeeds with fewer bytes at the end of the disk, so a short count is turned into
    // an end-of-file error here.
    if (got != chunk) {
      *error = windowslib::ErrorText(ERROR_HANDLE_EOF);
      return false;
    }
    bytes += got;
    length -= got;
  }
  return true;
}

// True for powers of two up to 4096: 512 and 4096 pass, 0 and 520 do not. Zero has to be refused
// first, since the caller divides by the block size.
bool IsUsableBlockSize(uint32_t block_size) {
  return block_size != 0 && (block_size & (block_size - 1)) == 0 && block_size <= kPageBytes;
}

}  // namespace

bool ReadConfigCopy(const DevInfo& device, TolvaConfigInfo* info, std::string* skip_line) {
  const std::string& name = device.name;
  auto skip = [&](const std::string& reason) {
    *skip_line = fmt::format("Skip {}: {}\n", name, reason);
    return false;
  };
  DiskHandle disk(CreateFileW(windowslib::Widen(name).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr));
  if (disk.get() == INVALID_HANDLE_VALUE) {
    return skip("CreateFile() failed: " + windowslib::ErrorText(GetLastError()));
  }
  uint64_t block_count = 0;
  uint32_t block_size = 0;
  Status status = windowslib::QueryDiskSizeByHandle(disk.get(), &block_count, &block_size);
  if (!status.ok()) return skip("QueryDiskSizeByHandle() failed: " + status.message());
  // A block size that does not divide a page would put the header off its place.
  if (!IsUsableBlockSize(block_size)) return skip(fmt::format("invalid block size {}", block_size));
  uint64_t blocks_per_page = kPageBytes / block_size;
  // Drops the blocks beyond the last whole page. With 512-byte blocks there are 8 to a page, so
  // 2097155 blocks become 2097152, exactly 1 GiB, and the header is looked for at 960 MiB.
  uint64_t rounded_blocks = block_count - block_count % blocks_per_page;
  // Tested by division because the product itself could wrap around and pass for a small,
  // plausible capacity.
  if (rounded_blocks > UINT64_MAX / block_size) {
    return skip(fmt::format("invalid capacity ({} blocks of {} bytes)", block_count, block_size));
  }
  uint64_t disk_bytes = rounded_blocks * block_size;
  // Keeps the subtraction below from going under zero.
  if (disk_bytes < kAreaBytes + kHeaderBytes) {
    return skip(fmt::format("disk too small ({} bytes)", disk_bytes));
  }
  uint64_t offset = disk_bytes - kAreaBytes;
  status = windowslib::SeekFile(disk.get(), offset);
  if (!status.ok()) return skip("SeekFile() failed: " + status.message());

  tolva::TolvaMetaHeader header{};
  std::string error;
  if (!ReadExactly(disk.get(), &header, kHeaderBytes, &error)) {
    return skip("ReadFile() failed: " + error);
  }
  // The field need not end in a zero byte, so the length is bounded by the array.
  std::string magic(header.Magic, strnlen(header.Magic, sizeof header.Magic));
  if (magic.find("Tolvamark Magic") == std::string::npos) return skip("no config found");
  uint32_t header_crc = tolva::MetaHeaderCrc(header);
  if (header_crc != header.HeaderCrc) {
    return skip(fmt::format("header CRC mismatch ({} != {})", header_crc, header.HeaderCrc));
  }
  uint64_t size = header.TolvaConfSize;
  if (size > kConfigRegionBytes) {
    return skip(fmt::format("config size {} above the {}-byte region", size, kConfigRegionBytes));
  }
  // Reads on a raw disk must cover whole sectors, so the size is rounded up to full pages: 5000
  // bytes need a buffer of 8192, and 0 needs none.
  std::vector<char> bytes((size + kPageBytes - 1) / kPageBytes * kPageBytes);
  if (!bytes.empty() && !ReadExactly(disk.get(), bytes.data(), bytes.size(), &error)) {
    return skip("ReadFile() failed: " + error);
  }
  // Only the stated size is summed and decoded; the padding read up to the page end belongs to
  // neither.
  uint32_t config_crc = tolva::MetaCrc32(bytes.data(), size);
  if (config_crc != header.TolvaConfCrc) {
    return skip(fmt::format("config CRC mismatch ({} != {})", config_crc, header.TolvaConfCrc));
  }
  tvapi::TolvaConfig config;
  if (!config.ParseFromArray(bytes.data(), static_cast<int>(size))) {
    return skip("failed to decode config");
  }
  info->Devpath = name;
  info->Timestamp = static_cast<int64_t>(header.Timestamp);
  info->Uuid = tolva::ConfigUuidText(header.UuidLow, header.UuidHigh);
  info->Config = std::move(config);
  return true;
}

}  // namespace tolvactl
