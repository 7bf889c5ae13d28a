// The engine's persisted RAID configuration: one TolvaConfig message, kept in
// conf\tolva.conf and, behind a TolvaMetaHeader, in the metadata area of every
// eligible member drive.
//
// Loading creates a configuration when there is none, upgrades one written by
// an older configuration version or software version (keeping the file as it
// was in "<file>.bak" first), and refuses a newer, empty or undecodable one,
// or one whose fields cannot be this engine's (no known field, no software
// version in a current one, an identity half outside [2^61, 2^62]). A refused
// file is left as it is. Every save increments the epoch, replaces the file
// in one step (a crash leaves the old or the new file, never none) and then
// writes the copy to all eligible drives in parallel.
//
// The object has no lock: its users hold the service mutex.

#ifndef TOLVA_ENGINE_HOST_CONFIG_STORE_H_
#define TOLVA_ENGINE_HOST_CONFIG_STORE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/platform/clock.h"
#include "engine/raid/drive_group_geometry.h"
#include "tolvaapi_private.pb.h"

namespace tolva {

// The configuration version this software writes.
inline constexpr uint32_t CONFIG_VERSION = 4;

// Results of the store besides the errno-style ones of its file and drives.
inline constexpr int kConfigIdInUse = -17;       // AddPhysicalDrive: requested id taken
inline constexpr int kConfigIdOutOfRange = -22;  // AddPhysicalDrive: requested id above 31
inline constexpr int kConfigNotUtf8 = -84;       // Save: a string is not valid UTF-8

// What a save needs of a drive of the service's drive table.
class ConfigCopyDrive {
 public:
  virtual ~ConfigCopyDrive() = default;
  virtual int32_t pd_id() const = 0;
  virtual int32_t pd_type() const = 0;  // PhysicalDriveType
  virtual int32_t state() const = 0;    // PhysicalDriveState
  virtual uint32_t flags() const = 0;   // PhysicalDriveFlag bits
  // Writes `length` bytes at the start of metadata region `index`.
  virtual int write_metadata_region(int index, const void* buffer, uint64_t length) = 0;
};

// Drive identifier -> drive, in the identifiers' byte order.
using ConfigDriveTable = std::map<std::string, std::shared_ptr<ConfigCopyDrive>>;

// The fields a runtime physical drive writes back into its record.
struct PhysicalDriveUpdate {
  int32_t pd_id = -1;
  int32_t dg_id = -1;
  uint32_t flags = 0;
  uint64_t rebuild_pos = UINT64_MAX;
  uint32_t timeout_ms = 0;
};

// One member of a drive group, in member order.
struct DriveGroupMember {
  PhysicalDriveUpdate drive;
  std::string guid;
  uint64_t usable_sectors = 0;
  bool backend_flag = false;  // the drive is served through another backend
};

// The fields a runtime drive group writes back into its record.
struct DriveGroupUpdate {
  int32_t dg_id = -1;
  uint32_t flags = 0;
  uint64_t sync_pos = 0;
  int32_t rebuild_speed = 0;
  std::vector<DriveGroupMember> members;  // member position i at index i
};

class ConfigSnapshot;

class TolvaConfig {
 public:
  struct LoadOptions {
    std::string path;             // the configuration file (a Windows path)
    std::string running_version;  // major.minor.patch[...]-build[...]
    // Whether an NVMe drive with that guid is present (running-version
    // upgrade); without it no drive counts as present.
    std::function<bool(const std::string& guid)> nvme_present;
    Clock* clock = Clock::Default();  // stamps the drives' copies
  };

  // The process-wide configuration, loaded from the install path on first use
  // under the instance mutex. Empty when it cannot be loaded; a later call
  // tries again.
  static std::shared_ptr<TolvaConfig> Instance();

  // Loads (or creates) the configuration at `options.path`; not published.
  static std::shared_ptr<TolvaConfig> Load(const LoadOptions& options);

  TolvaConfig(const TolvaConfig&) = delete;
  // Wipes the clear keys the drive records hold in memory.
  ~TolvaConfig();
  TolvaConfig& operator=(const TolvaConfig&) = delete;

  // The message; fields without an operation below are used directly.
  tvapi::TolvaConfig& message() { return config_; }
  const tvapi::TolvaConfig& message() const { return config_; }

  // Increments the epoch, replaces the file, then writes the copy to every
  // eligible drive of `drives` in parallel. 0; kConfigNotUtf8 (nothing
  // written, epoch unchanged); -132 when the encoding exceeds the drives'
  // configuration region (nothing written, epoch unchanged); -5 when the
  // message cannot be encoded; the
  // file's negative result (no drive written); or the last failing drive's
  // result in table order (the file and the other drives are written).
  // `file_written`, when given, tells whether the file now holds this save.
  int Save(const ConfigDriveTable* drives = nullptr, bool* file_written = nullptr);

  // Puts the message back as `before` holds it: after a change whose save
  // did not reach the file, which still holds `before`.
  void Restore(const ConfigSnapshot& before);

  // The id used; -28 when -1 was asked and ids 0..31 are all in use;
  // kConfigIdOutOfRange above 31; kConfigIdInUse when the requested id has a
  // record; any other negative id is returned unchanged. Nothing is added on
  // failure.
  int AddPhysicalDrive(const std::string& guid, int32_t pd_type, uint32_t flags,
                       int32_t requested_id, uint32_t timeout_ms, uint64_t restricted_nr_sects,
                       uint64_t uuid);
  tvapi::DriveGroupConfig* AddDriveGroup(int32_t mode, int32_t init_type,
                                         const std::vector<DriveGroupMember>& members);
  // `make_serial` is the drive group's identity text for (vd id, block count).
  // Null when the drive group has no record.
  tvapi::VirtualDriveConfig* AddVirtualDrive(
      int32_t dg_id,
      const std::function<std::string(int32_t vd_id, uint64_t block_num)>& make_serial,
      uint64_t block_offset, uint64_t block_num);

  void RemovePhysicalDrive(int32_t pd_id);
  void RemoveDriveGroup(int32_t dg_id);
  void RemoveVirtualDrive(int32_t dg_id, int32_t vd_id);

  // Fills `guid` and returns 0; -2 if no record has that id.
  int GetPhysicalDriveGuid(int32_t pd_id, std::string* guid) const;

  void UpdatePhysicalDrive(const PhysicalDriveUpdate& drive);
  // Bits 31..24 (PCI segment) and 23..0 (bus, device, function).
  void SetPhysicalDriveSlot(int32_t pd_id, uint32_t slot_address);
  void UpdateDriveGroup(const DriveGroupUpdate& group);
  // `cache_dg_vd_id`: (partner group << 16) | partner vd, or -1 without one.
  void UpdateVirtualDriveCache(int32_t dg_id, int32_t vd_id, int32_t cache_dg_vd_id, bool exported);

  // Keys of self-encrypting drives are held sealed with this machine's
  // data-protection secret, in memory as in the file and the drives' copies;
  // a drive record keeps its key in the clear in memory only, for the
  // drive's bring-up.
  bool HasSedKey(const std::string& identifier, uint32_t range) const;
  // The key text, or empty text when there is none or when it cannot be
  // opened here (a configuration from another machine: logged as a warning
  // that names the drive, never the key).
  std::string GetSedKey(const std::string& identifier, uint32_t range) const;
  // Seals and stores every key of `keys`, or none: 0, or the Windows error of
  // the sealing call with nothing changed.
  uint32_t SetSedKeys(const tvapi::SedConfig& keys);
  uint32_t SetSedKey(const std::string& identifier, uint32_t range, const std::string& key);
  // Removing a drive's global-range key also drops the records' copies of
  // it, so that no later save writes the key out again.
  void RemoveSedKey(const std::string& identifier, uint32_t range);
  void RemoveAllSedKeys();

  void SetLedConfig(const tvapi::LedConfig& led);

  // The configuration identity as 8-4-4-4-12 lower-case hex.
  std::string UuidText() const;

 private:
  TolvaConfig(std::string path, Clock* clock) : path_(std::move(path)), clock_(clock) {}

  // Upgrade steps of an older configuration version; false when the stored
  // configuration is inconsistent (an id or guid it refers to is missing).
  static bool UpgradeConfig(tvapi::TolvaConfig* config);
  // Adjustments after an older software version.
  static bool UpgradeRunningVersion(tvapi::TolvaConfig* config,
                                    const std::function<bool(const std::string&)>& nvme_present);

  // Keys of an older file: those of the key map in the mixed form are sealed
  // (the file holds them sealed from the next save on), and clear or mixed
  // keys of drive records move into the key map unless it has one for the
  // drive; every record gets its clear key back in memory only. A key that
  // cannot be sealed stays as it was: it is not lost, and the next load
  // tries again.
  void AdoptSedKeys();

  // The bytes kept as "<file>.bak" when the file `content` is upgraded: the
  // file as it was, but for its keys that this load has sealed: those of the
  // key map stand sealed as in the key map, and a drive record's key is
  // dropped for the key map's sealed one. Every other field stays as it was;
  // a file without such a key is kept byte for byte. A key that could not be
  // sealed stays as it was, as in the file itself.
  std::string KeptOriginal(const std::string& content) const;

  // The message as it is written to the file and the drives: no drive
  // record's key, which the key map holds sealed.
  tvapi::TolvaConfig Outgoing() const;

  int WriteDriveMetadata(ConfigCopyDrive& drive, const std::string& header,
                         const std::string& bytes);

  std::string path_;
  Clock* clock_;
  tvapi::TolvaConfig config_;
};

// The configuration as it stood before a change, kept to be put back
// (TolvaConfig::Restore) when the change cannot be saved. The clear keys of
// its copy are wiped when it goes.
class ConfigSnapshot {
 public:
  explicit ConfigSnapshot(const TolvaConfig& config) : message_(config.message()) {}
  ~ConfigSnapshot();
  ConfigSnapshot(const ConfigSnapshot&) = delete;
  ConfigSnapshot& operator=(const ConfigSnapshot&) = delete;

  const tvapi::TolvaConfig& message() const { return message_; }

 private:
  tvapi::TolvaConfig message_;
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_HOST_CONFIG_STORE_H_
