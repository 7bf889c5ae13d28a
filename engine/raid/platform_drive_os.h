// The drives' storage calls on the real platform: each passes straight
// through to the platform's storage layer, except the choice of which paths
// may back a block-device drive, which is the engine's own rule.

#ifndef TOLVA_ENGINE_RAID_PLATFORM_DRIVE_OS_H_
#define TOLVA_ENGINE_RAID_PLATFORM_DRIVE_OS_H_

#include <string>

#include "engine/raid/drive_environment.h"

namespace tolva {

class PlatformDriveOs : public DriveOs {
 public:
  // `block_file_dir`: the only folder whose files may back block-device
  // drives (the "blk_file_dir" setting, `default_block_file_dir` by default).
  explicit PlatformDriveOs(std::string block_file_dir);

  int find_nvme_path_by_nqn(const std::string& nqn, std::string* path, int mode) override;
  int bind_nvme(const std::string& nqn) override;
  int unbind_nvme(const std::string& nqn, const std::string& path) override;
  int get_slot_bdf_by_nqn(const std::string& nqn, uint64_t* bdf) override;
  int get_dev_bdf_by_nqn(const std::string& nqn, uint64_t* bdf) override;
  std::shared_ptr<TolvaHandle> open_device_handle(const std::string& path) override;
  int nvme_identify(const std::string& path, uint64_t* caps) override;
  int nvme_get_smart_log(const std::string& path, uint8_t page[512]) override;
  int nvme_get_vwc(const std::string& path, bool* enabled) override;
  int nvme_set_vwc(const std::string& path, bool enable) override;
  int nvme_dealloc_path(const std::string& path) override;
  int get_device_numa_node(const std::string& path, int32_t* node) override;
  int list_disks(DiskList* list) override;
  int find_scsi_path_by_wwid(const std::string& wwid, std::string* path) override;
  int scsi_get_dev_info(const std::string& path, std::string* model, uint64_t* size,
                        bool* backend) override;
  int get_device_size(const std::string& path, uint64_t* size) override;
  int raw_io(const std::string& path, void* buffer, uint64_t offset, uint64_t length,
             bool read) override;
  int get_pdo_name(const std::string& path, std::string* name) override;
  bool block_path_allowed(const std::string& path) override;
  int sed_discovery0(const KernelChannel& channel, uint32_t pd_id, bool* locked) override;
  int sed_unlock_global_range(const KernelChannel& channel, uint32_t pd_id,
                              const std::string& key) override;

 private:
  const std::string block_file_dir_;
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_RAID_PLATFORM_DRIVE_OS_H_
