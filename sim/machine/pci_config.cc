/*
 * Reads and writes registers in a configuration space file, and builds a whole new image in memory
 * before storing it. Each register access opens the file anew and keeps no copy, so changes by
 * other processes are seen. The image links capabilities as they are added by remembering the last
 * one of each list.
 */
#include "sim/machine/pci_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace sim {

std::optional<uint32_t> ReadPciConfig(const std::filesystem::path& file, uint32_t offset,
                                      int width) {
  // The access must end within the space: 4 bytes at 4092 fit, at 4093 they do not.
  if ((width != 1 && width != 2 && width != 4) || offset + width > kPciConfigSize)
    return std::nullopt;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  uint8_t buf[4] = {};
  ssize_t n = ::pread(fd, buf, width, offset);
  ::close(fd);
  // A file too short for the access is a failure, not zeros.
  if (n != width) return std::nullopt;
  uint32_t v = 0;
  std::memcpy(&v, buf, width);
  return v;
}

bool WritePciConfig(const std::filesystem::path& file, uint32_t offset, int width, uint32_t value) {
  if ((width != 1 && width != 2 && width != 4) || offset + width > kPciConfigSize) return false;
  // Without O_CREAT a missing file makes the write fail instead of leaving a partial space.
  int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = ::pwrite(fd, &value, width, offset);
  ::close(fd);
  return n == width;
}

PciConfigImage::PciConfigImage() = default;

void PciConfigImage::Put16(uint32_t offset, uint16_t v) {
  std::memcpy(&bytes_[offset], &v, 2);
}

void PciConfigImage::Put32(uint32_t offset, uint32_t v) {
  std::memcpy(&bytes_[offset], &v, 4);
}

uint32_t PciConfigImage::AddCapability(uint8_t id, uint32_t offset) {
  bytes_[offset] = id;
  bytes_[offset + 1] = 0;
  // Zero means no capability yet. Adding 0x40 and then 0x50 puts 0x40 at 0x34 and 0x50 at 0x41.
  if (last_cap_ == 0) {
    bytes_[0x34] = static_cast<uint8_t>(offset);
    uint16_t status;
    std::memcpy(&status, &bytes_[0x06], 2);
    Put16(0x06, status | 0x10);
  } else {
    bytes_[last_cap_ + 1] = static_cast<uint8_t>(offset);
  }
  last_cap_ = offset;
  return offset;
}

void PciConfigImage::AddExtendedCapability(uint16_t id, uint8_t version, uint32_t offset) {
  Put32(offset, id | (uint32_t{version} << 16));
  if (last_ext_ != 0) {
    uint32_t header;
    std::memcpy(&header, &bytes_[last_ext_], 4);
    // Keeps the id and version in the low 20 bits and sets the next offset above them: 0x00020001
    // followed by one at 0x140 becomes 0x14020001.
    Put32(last_ext_, (header & 0xFFFFF) | (offset << 20));
  }
  last_ext_ = offset;
}

bool PciConfigImage::Write(const std::filesystem::path& file) const {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ssize_t n = ::write(fd, bytes_.data(), bytes_.size());
  ::fsync(fd);
  ::close(fd);
  return n == static_cast<ssize_t>(bytes_.size());
}

}  // namespace sim
