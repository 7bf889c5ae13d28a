// A drive for tests: a sparse file of the simulated machine whose bytes are
// the drive's bytes, reached through the platform's raw disk I/O, with the
// identity, kind, flags and state a test gives it.

#ifndef TOLVA_ENGINE_RAID_TEST_FILE_DRIVE_H_
#define TOLVA_ENGINE_RAID_TEST_FILE_DRIVE_H_

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/host/config_store.h"
#include "engine/platform/file_io.h"
#include "engine/raid/meta_header.h"
#include "engine/raid/metadata_region.h"
#include "tolvaapi_private.pb.h"

namespace tolva {

class TestFileDrive : public MetadataDrive, public ConfigCopyDrive {
 public:
  // Creates a sparse file of `capacity_bytes` at `path` (a host path).
  TestFileDrive(std::filesystem::path path, int32_t pd_id, uint64_t capacity_bytes)
      : path_(std::move(path)),
        pd_id_(pd_id),
        usable_(MetadataUsableSectors(capacity_bytes / kSectorSize, 0)) {
    { std::ofstream create(path_, std::ios::binary | std::ios::trunc); }
    std::filesystem::resize_file(path_, capacity_bytes);
  }

  const std::filesystem::path& path() const { return path_; }

  int32_t pd_id() const override { return pd_id_; }
  int32_t pd_type() const override { return pd_type_; }
  uint64_t usable_sectors() const override { return usable_; }
  uint32_t flags() const override { return flags_; }
  int32_t state() const override { return state_; }

  int internal_io(uint32_t type, void* buffer, uint64_t offset, uint64_t length) override {
    ++requests_;
    if (fail_io_) return -5;
    if (type == kInternalFlush) return 0;
    return raw_io(path_.string(), buffer, offset, length, type == kInternalRead);
  }

  int write_metadata_region(int index, const void* buffer, uint64_t length) override {
    return tolva::write_metadata_region(static_cast<MetadataDrive&>(*this), index, buffer, length);
  }

  // Bytes straight from the file, past the drive's own checks.
  std::string ReadAt(uint64_t offset, size_t length) const {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string bytes(length, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(length));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
  }
  uint64_t area_offset() const { return usable_ * kSectorSize; }

  void set_pd_type(int32_t type) { pd_type_ = type; }
  void set_flags(uint32_t flags) { flags_ = flags; }
  void set_state(int32_t state) { state_ = state; }
  void set_fail_io(bool fail) { fail_io_ = fail; }
  int requests() const { return requests_; }

 private:
  std::filesystem::path path_;
  int32_t pd_id_;
  uint64_t usable_;
  int32_t pd_type_ = tvapi::PDT_GENERIC_BLK;
  uint32_t flags_ = 0;
  int32_t state_ = tvapi::PDS_ONLINE;
  bool fail_io_ = false;
  int requests_ = 0;
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_RAID_TEST_FILE_DRIVE_H_
