// Tests: an SSD's backing image seen as the drive it stores, for writing the
// configuration's copy into its metadata area while no engine runs, as a
// previous run would have left it.

#ifndef TOLVA_ENGINE_HOST_TEST_IMAGE_DRIVE_H_
#define TOLVA_ENGINE_HOST_TEST_IMAGE_DRIVE_H_

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "engine/host/config_store.h"
#include "engine/raid/metadata_region.h"
#include "tolvaapi_private.pb.h"

namespace tolva {

class ImageDrive : public MetadataDrive, public ConfigCopyDrive {
 public:
  // `image`: host path of the backing image (byte i of the drive at i).
  ImageDrive(std::filesystem::path image, int32_t pd_id, uint64_t usable_sectors)
      : image_(std::move(image)), pd_id_(pd_id), usable_(usable_sectors) {}

  int32_t pd_id() const override { return pd_id_; }
  int32_t pd_type() const override { return tvapi::PDT_NVME_PCI; }
  uint64_t usable_sectors() const override { return usable_; }
  uint32_t flags() const override { return tvapi::PDF_USED; }
  int32_t state() const override { return tvapi::PDS_ONLINE; }
  int internal_io(uint32_t type, void* buffer, uint64_t offset, uint64_t length) override {
    if (type != kInternalWrite) return -5;
    std::fstream file(image_, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(static_cast<const char*>(buffer), static_cast<std::streamsize>(length));
    return file.good() ? 0 : -5;
  }
  int write_metadata_region(int index, const void* buffer, uint64_t length) override {
    return tolva::write_metadata_region(static_cast<MetadataDrive&>(*this), index, buffer, length);
  }

 private:
  std::filesystem::path image_;
  int32_t pd_id_;
  uint64_t usable_;
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_HOST_TEST_IMAGE_DRIVE_H_
