/*
 * Keeps the engine's RAID configuration as one protobuf message in memory and persists it to a
 * file and to the metadata areas of member drives. Load reads, checks and upgrades the file, or
 * creates a first one, and Instance publishes the result under the instance mutex. The add, update
 * and remove methods change only the message in memory; nothing is durable until a caller runs
 * Save. SED keys cross two forms: the key map holds them sealed, drive records hold a clear copy,
 * and Outgoing takes that copy out before anything is written. A caller that must undo a change
 * takes a ConfigSnapshot first and hands it to Restore when the save fails.
 */
#include "engine/host/config_store.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "common/release_version.h"
#include "common/uuid_text.h"
#include "common/version.h"
#include "engine/host/object_uuid.h"
#include "engine/host/process_state.h"
#include "engine/host/protected_sed_key.h"
#include "engine/host/sed_key_codec.h"
#include "engine/host/task_group.h"
#include "engine/host/utf8_text.h"
#include "engine/platform/file_io.h"
#include "engine/platform/nvme_query.h"
#include "engine/platform/paths.h"
#include "engine/raid/enum_text.h"
#include "engine/raid/meta_header.h"

namespace tolva {
namespace {

// A configured NVMe drive is present when Windows shows a controller with its
// NQN, on the inbox driver or on ours; a failed listing counts as absent.
bool NvmeDrivePresent(const std::string& guid) {
  std::string path;
  return find_nvme_path_by_nqn(guid, &path, false) == 0 ||
         find_nvme_path_by_nqn(guid, &path, true) == 0;
}

constexpr int kMaxPhysicalDrives = 32;
constexpr uint64_t kNoRebuild = UINT64_MAX;

std::shared_ptr<TolvaConfig> g_config;

// What to do about a configuration file that exists but cannot be used.
void LogRestoreHint(const std::string& path) {
  spdlog::error(
      "The configuration file {} is not used and not replaced. Restore it from the member drives "
      "with `tolvactl restore config` while the service is stopped, then start the service again.",
      path);
}

// Why a decoded file cannot be a configuration this engine wrote, or empty
// text when it can. A torn file or stray bytes often decode: the fields
// present must still make sense before the file is used, upgraded or saved.
std::string Implausibility(const tvapi::TolvaConfig& config) {
  // ListFields reports only set fields that the schema knows. Stray bytes that decode purely as
  // unknown fields therefore give an empty list and are refused.
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  config.GetReflection()->ListFields(config, &fields);
  if (fields.empty()) return "no known field";
  // A newer version's rules are its own; it is refused as newer.
  if (config.config_ver() > CONFIG_VERSION) return std::string();
  // Load sets a software version before it saves a new or upgraded file, so 0 in a current-version
  // file means the field is missing. Older versions are let through here and take the running
  // version later in Load.
  if (config.config_ver() == CONFIG_VERSION && config.tolva_ver() == 0)
    return "no software version";
  // The identity exists from version 2 on; both halves 0 stand for none yet.
  constexpr uint64_t kLowest = uint64_t{1} << 61;
  constexpr uint64_t kHighest = uint64_t{1} << 62;
  auto drawn = [](uint64_t half) { return half >= kLowest && half <= kHighest; };
  // Only a pair of zeros counts as no identity. A low half of 0 with a high half of 2^61 is not
  // none, and 0 fails the range test, so the file is refused as half an identity.
  bool none = config.uuid_low() == 0 && config.uuid_high() == 0;
  if (config.config_ver() >= 2 && !none && !(drawn(config.uuid_low()) && drawn(config.uuid_high())))
    return "identity out of range";
  return std::string();
}

// Keys in the clear end up in the drive records of older files and in
// memory: cleared from a string before it goes.
void Forget(std::string* key) {
  // Callers count on the string being empty afterwards: Outgoing removes a record's key from the
  // written message by this call alone.
  ForgetSedKey(key);
}

// Covers both drive maps, the one keyed by id and the older one keyed by identifier, because a
// loaded message may hold keys in either.
void ForgetRecordKeys(tvapi::TolvaConfig* config) {
  for (auto& [id, record] : *config->mutable_pd_map_v3()) Forget(record.mutable_sed_key());
  for (auto& [guid, record] : *config->mutable_pd_map()) Forget(record.mutable_sed_key());
}

void ForgetKeys(tvapi::SedConfig* keys) {
  for (auto& [identifier, ranges] : *keys->mutable_key_map())
    for (auto& [range, key] : *ranges.mutable_range_key()) Forget(&key);
}

// The bytes a load read hold whatever keys the file held: wiped when the
// load is done with them, on every way out.
class ForgetOnExit {
 public:
  // Holds a pointer, so the string must outlive the guard. Declaring the guard after the string
  // ensures this, as locals are destroyed in reverse order.
  explicit ForgetOnExit(std::string* bytes) : bytes_(bytes) {}
  ~ForgetOnExit() { Forget(bytes_); }
  ForgetOnExit(const ForgetOnExit&) = delete;
  ForgetOnExit& operator=(const ForgetOnExit&) = delete;

 private:
  std::string* bytes_;
};

// Keeps the file as it was beside it before an upgrade rewrites it (see
// TolvaConfig::KeptOriginal), so an upgrade of a file that was not what it
// seemed loses nothing.
bool KeepOriginal(const std::string& path, std::string kept) {
  // The copy is taken by value, so this function owns its own bytes and must wipe them; the
  // caller's guard covers only the content it read.
  ForgetOnExit forget(&kept);
  const std::string copy = path + ".bak";
  int rc = replace_file(copy, kept);
  if (rc != 0) {
    spdlog::error("Failed to keep the config file {} as {} before upgrading it: {}", path, copy,
                  -rc);
    // Load gives up on false before its Save, so the file is not rewritten while no copy of it has
    // been kept.
    return false;
  }
  return true;
}

// Decides which drives take part in a save. Fake drives, drives that are not healthy and drives
// flagged as having no metadata area are skipped without an error, so a save can succeed with no
// drive written.
bool EligibleForCopy(const ConfigCopyDrive& drive) {
  return drive.pd_type() != tvapi::PDT_FAKE && is_pd_healthy(drive.state()) &&
         (drive.flags() & tvapi::PDF_NO_METADATA) == 0;
}

// Copies only the fields that change at run time. The record's uuid, guid, type and key stay as
// AddPhysicalDrive or the file set them.
void ApplyDriveUpdate(const PhysicalDriveUpdate& drive, tvapi::PhysicalDriveConfig* record) {
  record->set_dg_id(drive.dg_id);
  record->set_flags(drive.flags);
  record->set_rebuild_pos(drive.rebuild_pos);
  record->set_timeout_ms(drive.timeout_ms);
}

template <typename Map>
int32_t SmallestFreeId(const Map& map) {
  // Gaps are filled first: with ids 0, 1 and 3 in use the result is 2, and an empty map gives 0.
  // There is no upper limit here, which is why AddPhysicalDrive runs its own bounded search.
  int32_t id = 0;
  while (map.count(id) != 0) ++id;
  return id;
}

}  // namespace

std::shared_ptr<TolvaConfig> TolvaConfig::Instance() {
  // Held across the whole load, so two first callers cannot both find no file and create
  // configurations with different identities.
  std::lock_guard<std::recursive_mutex> lock(InstanceMutex());
  if (g_config) return g_config;
  LoadOptions options;
  options.path = get_config_path();
  options.running_version = std::string(ReleaseVersionText());
  options.nvme_present = NvmeDrivePresent;
  auto config = Load(options);
  if (!config) return nullptr;
  g_config = config;
  // Drops only the global reference. The object, and the clear keys its destructor wipes, last
  // until the other holders release theirs.
  AddProcessCleanup([] {
    std::lock_guard<std::recursive_mutex> lock(InstanceMutex());
    g_config.reset();
  });
  return config;
}

std::shared_ptr<TolvaConfig> TolvaConfig::Load(const LoadOptions& options) {
  // Parsed before the file is touched, so a version text that cannot be read never leads to a
  // created or rewritten configuration.
  int64_t running = ParseRunningVersion(options.running_version);
  if (running < 0) return nullptr;
  const std::string& path = options.path;

  std::string content;
  ForgetOnExit forget(&content);
  int rc = read_file(path, &content, false);
  // Missing file or folder: a first start.
  bool missing = rc == -2 || rc == -3;
  if (rc != 0 && !missing) {
    spdlog::error("Failed to open config file {}: {}", path, -rc);
    return nullptr;
  }
  // The constructor is private, so std::make_shared cannot reach it. From here on msg refers to
  // the message inside config, and changes to it are what Save writes.
  std::shared_ptr<TolvaConfig> config(new TolvaConfig(path, options.clock));
  tvapi::TolvaConfig& msg = config->config_;

  if (missing) {
    msg.set_config_ver(CONFIG_VERSION);
    msg.set_tolva_ver(static_cast<uint64_t>(running));
    msg.set_config_epoch(0);
    // Each half has to fall within the range Implausibility accepts, or the next load would refuse
    // the file written here.
    msg.set_uuid_low(NewRandomId());
    msg.set_uuid_high(NewRandomId());
    create_parent_dirs(path);
    // A configuration that cannot be persisted is not used: its uuid would
    // be lost with the process and every drive copy would turn foreign.
    if (config->Save() != 0) return nullptr;
  } else {
    // An existing file is never silently replaced: an empty or torn file
    // most likely lost a configuration that still lives on the drives.
    if (content.empty()) {
      // Protobuf parses zero bytes successfully as a message with no field set, so the empty file
      // is caught here and logged with its own reason.
      spdlog::error("Invalid Tolva config file: {} (the file is empty)", path);
      LogRestoreHint(path);
      return nullptr;
    }
    if (!msg.ParseFromString(content)) {
      spdlog::error("Invalid Tolva config file: {}", path);
      LogRestoreHint(path);
      return nullptr;
    }
    if (std::string why = Implausibility(msg); !why.empty()) {
      spdlog::error("Invalid Tolva config file: {} ({})", path, why);
      LogRestoreHint(path);
      return nullptr;
    }
    // Has to run before the upgrades. KeptOriginal looks up the sealed keys to put into the .bak
    // copy, and Outgoing needs them in the key map to leave the records' keys out of the saved
    // file.
    config->AdoptSedKeys();
    bool original_kept = false;
    if (msg.config_ver() < CONFIG_VERSION) {
      spdlog::info("Detected config of previous version; upgrade config...");
      uint32_t stored = msg.config_ver();
      if (!UpgradeConfig(&msg)) {
        spdlog::error("Failed to upgrade config from version {} to {}", stored, CONFIG_VERSION);
        return nullptr;
      }
      msg.set_config_ver(CONFIG_VERSION);
      // The order matters: the upgrade succeeds in memory first, then the original is kept, then
      // the file is replaced. A failure at any of these steps returns before the next one.
      if (!KeepOriginal(path, config->KeptOriginal(content))) return nullptr;
      original_kept = true;
      if (config->Save() != 0) return nullptr;
      spdlog::info("TOLVA config upgrade done");
    } else if (msg.config_ver() > CONFIG_VERSION) {
      spdlog::error("Detected config of newer version; abort...");
      return nullptr;
    } else if (msg.uuid_low() == 0 && msg.uuid_high() == 0) {
      msg.set_uuid_low(NewRandomId());
      msg.set_uuid_high(NewRandomId());
    }

    // Only an older software version triggers this step. A file from newer software with the same
    // configuration version loads and keeps its higher tolva_ver.
    if (msg.tolva_ver() < static_cast<uint64_t>(running)) {
      spdlog::info("Detected old Tolva version {}; upgrade Tolva version to v{}...",
                   VersionText(msg.tolva_ver()), VersionText(static_cast<uint64_t>(running)));
      if (!UpgradeRunningVersion(&msg, options.nvme_present)) {
        spdlog::error("Failed to upgrade running version from {} to {}",
                      VersionText(msg.tolva_ver()), options.running_version);
        return nullptr;
      }
      msg.set_tolva_ver(static_cast<uint64_t>(running));
      // The content is still the bytes first read, even after a configuration upgrade has saved,
      // so one .bak copy serves both upgrades.
      if (!original_kept && !KeepOriginal(path, config->KeptOriginal(content))) return nullptr;
      if (config->Save() != 0) return nullptr;
      spdlog::info("TOLVA running version upgrade done");
    }
  }
  spdlog::info("Config UUID: {}", config->UuidText());
  return config;
}

// Works in two passes. The first seals the key map's entries in place, the second moves record
// keys into the map for drives that have none there. Entries already sealed are skipped, so
// running it on every load changes nothing once all keys are converted.
void TolvaConfig::AdoptSedKeys() {
  if (config_.has_sed_conf()) {
    for (auto& [identifier, keys] : *config_.mutable_sed_conf()->mutable_key_map()) {
      for (auto& [range, stored] : *keys.mutable_range_key()) {
        if (IsProtectedForm(stored)) continue;
        std::string key = DecodeSedKey(stored, identifier);
        std::string sealed;
        uint32_t rc = ProtectSedKey(key, identifier, &sealed);
        Forget(&key);
        if (rc != 0) {
          spdlog::error("The SED key of drive {} (range {}) could not be sealed: error {}",
                        identifier, range, rc);
          // The entry stays in the mixed form. GetSedKey and KeptOriginal test the form of each
          // entry, so sealed and mixed keys can stand side by side.
          continue;
        }
        Forget(&stored);
        stored = std::move(sealed);
      }
    }
  }
  auto adopt = [this](const std::string& identifier, tvapi::PhysicalDriveConfig& record) {
    // A record's hex form is decoded with the record's own guid, the same value Outgoing encodes
    // it with. The two must stay paired, or a key that could not be sealed would not survive a
    // save and a load.
    if (IsHexForm(record.sed_key())) {
      std::string key = DecodeSedKey(record.sed_key(), record.guid());
      Forget(record.mutable_sed_key());
      record.set_sed_key(std::move(key));
    }
    // A key already in the map wins over the record's copy. This also settles a drive present in
    // both record maps: the id-keyed record goes first, and once its key is in the map the older
    // record's key is not taken.
    if (record.sed_key().empty() || identifier.empty() || HasSedKey(identifier, 0)) return;
    if (uint32_t rc = SetSedKey(identifier, 0, record.sed_key()); rc != 0) {
      spdlog::error("The SED key of drive {} could not be sealed: error {}", identifier, rc);
    }
  };
  for (auto& [id, record] : *config_.mutable_pd_map_v3()) adopt(record.guid(), record);
  // Records of files before version 3 are keyed by the drive's identifier.
  for (auto& [guid, record] : *config_.mutable_pd_map()) adopt(guid, record);
}

TolvaConfig::~TolvaConfig() {
  ForgetRecordKeys(&config_);
}

void TolvaConfig::Restore(const ConfigSnapshot& before) {
  // CopyFrom would release the old key strings without wiping them, so this has to come first.
  ForgetRecordKeys(&config_);
  // The consistency-check manager keeps a pointer to its record inside the
  // message. An assignment of the whole message deletes the records it
  // holds, so that one is taken out first and given the snapshot's contents
  // in place.
  std::unique_ptr<tvapi::CCConfig> kept(config_.release_cc_conf());
  config_.CopyFrom(before.message());
  if (!kept) return;
  // Swap exchanges contents, not addresses: the kept object receives the snapshot's values and the
  // one CopyFrom made receives the old ones. Handing the kept object back then deletes the other,
  // and the manager's pointer stays valid. If the snapshot has no such record, the kept one ends
  // up empty but present.
  kept->Swap(config_.mutable_cc_conf());
  config_.set_allocated_cc_conf(kept.release());
}

ConfigSnapshot::~ConfigSnapshot() {
  ForgetRecordKeys(&message_);
}

std::string TolvaConfig::KeptOriginal(const std::string& content) const {
  tvapi::TolvaConfig original;
  if (!original.ParseFromString(content)) return content;
  bool changed = false;
  // Finds the sealed form this load holds for a drive and range. Null means there is none,
  // including when sealing failed, and the callers then leave the original's key as it was.
  auto sealed = [this](const std::string& identifier, uint32_t range) -> const std::string* {
    if (!config_.has_sed_conf()) return nullptr;
    auto keys = config_.sed_conf().key_map().find(identifier);
    if (keys == config_.sed_conf().key_map().end()) return nullptr;
    auto stored = keys->second.range_key().find(range);
    if (stored == keys->second.range_key().end() || !IsProtectedForm(stored->second))
      return nullptr;
    return &stored->second;
  };
  if (original.has_sed_conf()) {
    for (auto& [identifier, keys] : *original.mutable_sed_conf()->mutable_key_map()) {
      for (auto& [range, stored] : *keys.mutable_range_key()) {
        const std::string* now = sealed(identifier, range);
        if (IsProtectedForm(stored) || now == nullptr) continue;
        Forget(&stored);
        stored = *now;
        changed = true;
      }
    }
  }
  // A record's key is the drive's key of range 0, which the key map now
  // holds sealed: the record drops it, and the kept key map holds it sealed
  // as the load adopted it.
  auto strip = [&](const std::string& identifier, tvapi::PhysicalDriveConfig& record) {
    if (record.sed_key().empty() || identifier.empty()) return;
    const std::string* now = sealed(identifier, 0);
    if (now == nullptr) return;
    Forget(record.mutable_sed_key());
    auto& kept = (*original.mutable_sed_conf()->mutable_key_map())[identifier];
    // The loop above has already replaced the key map's own range 0 entry if there was one, so the
    // record's key is added only where the original map had none.
    if (kept.range_key().count(0) == 0) (*kept.mutable_range_key())[0] = *now;
    changed = true;
  };
  for (auto& [id, record] : *original.mutable_pd_map_v3()) strip(record.guid(), record);
  for (auto& [guid, record] : *original.mutable_pd_map()) strip(guid, record);
  std::string kept;
  // Serializing again may order or encode fields differently from the file, so it is done only
  // when a key was replaced; otherwise the original bytes are returned.
  if (changed) original.SerializeToString(&kept);
  ForgetRecordKeys(&original);
  ForgetKeys(original.mutable_sed_conf());
  if (!changed) return content;
  spdlog::info("The SED keys in {}.bak, the copy of the file as it was, are sealed", path_);
  return kept;
}

tvapi::TolvaConfig TolvaConfig::Outgoing() const {
  // Works on a copy, so the clear keys in the live records remain available after a save.
  tvapi::TolvaConfig out = config_;
  // A record's key that the key map holds is a copy for the drive's bring-up
  // and is not written out again. One the key map could not take (sealing
  // failed at load) goes out as the older files had it, so it is not lost.
  auto strip = [this](const std::string& identifier, tvapi::PhysicalDriveConfig& record) {
    if (record.sed_key().empty()) return;
    if (HasSedKey(identifier, 0)) {
      Forget(record.mutable_sed_key());
    } else {
      std::string mixed = EncodeSedKey(record.sed_key(), record.guid());
      Forget(record.mutable_sed_key());
      record.set_sed_key(std::move(mixed));
    }
  };
  for (auto& [id, record] : *out.mutable_pd_map_v3()) strip(record.guid(), record);
  for (auto& [guid, record] : *out.mutable_pd_map()) strip(guid, record);
  return out;
}

int TolvaConfig::Save(const ConfigDriveTable* drives, bool* file_written) {
  if (file_written) *file_written = false;
  // A string that is not UTF-8 encodes but never decodes again: refuse it
  // before it can cost the configuration. Only the field's name is logged.
  tvapi::TolvaConfig out = Outgoing();
  std::string bad_field = FindInvalidUtf8Field(out);
  if (!bad_field.empty()) {
    spdlog::error("Config not saved: field {} is not valid UTF-8", bad_field);
    return kConfigNotUtf8;
  }
  // The new epoch goes into the outgoing copy only. With epoch 7 in memory the encoded bytes carry
  // 8, and a failed encoding or size check still leaves 7 in memory.
  out.set_config_epoch(config_.config_epoch() + 1);
  std::string bytes;
  if (!out.SerializeToString(&bytes)) {
    spdlog::error("Failed to serialize config");
    return -5;
  }
  // A copy that no drive can hold would make every member unreadable at the
  // next start: refuse it before the file or any drive is touched.
  const uint64_t region = kMetadataRegions[kMetaConfigRegion].size;
  if (bytes.size() > region) {
    spdlog::error("Config not saved: {} bytes exceed the {} bytes of the drives' config region",
                  bytes.size(), region);
    return -132;
  }
  // Taken over before the file is replaced, so after a failed write the memory is one epoch ahead
  // of the file. Restore with a snapshot from before the change brings the old epoch back.
  config_.set_config_epoch(out.config_epoch());
  int rc = replace_file(path_, bytes);
  if (rc != 0) {
    spdlog::error("Failed to write config to file {}", path_);
    return rc;
  }
  if (file_written) *file_written = true;
  // Load saves without a drive table, so a created or upgraded configuration reaches the file
  // alone; the drives get it with the next save that passes them.
  if (drives == nullptr) return 0;

  // Built from the exact bytes written behind it, and shared by all drives, so each copy of one
  // save carries the same header.
  TolvaMetaHeader header =
      BuildMetaHeader(wall_seconds(clock_), config_.uuid_low(), config_.uuid_high(), bytes);
  const std::string header_bytes(reinterpret_cast<const char*>(&header), sizeof(header));
  TaskGroup group;
  for (const auto& [identifier, drive] : *drives) {
    if (!drive || !EligibleForCopy(*drive)) continue;
    ConfigCopyDrive* target = drive.get();
    // The tasks borrow the header, the bytes and the drive pointers. They stay valid because
    // WaitAll runs before this function returns, and the table's shared pointers keep the drives
    // alive meanwhile.
    group.Run([this, target, &header_bytes, &bytes] {
      return WriteDriveMetadata(*target, header_bytes, bytes);
    });
  }
  rc = group.WaitAll();
  if (rc < 0) {
    spdlog::error("Failed to write config to metadata");
    return rc;
  }
  return 0;
}

int TolvaConfig::WriteDriveMetadata(ConfigCopyDrive& drive, const std::string& header,
                                    const std::string& bytes) {
  // The header goes first, and a failure there leaves this drive's configuration region unwritten.
  // The other drives' tasks are not affected.
  int rc = drive.write_metadata_region(kMetaHeaderRegion, header.data(), header.size());
  if (rc != 0) {
    spdlog::error("Failed to write meta header to PD{} ", drive.pd_id());
    return rc;
  }
  rc = drive.write_metadata_region(kMetaConfigRegion, bytes.data(), bytes.size());
  if (rc != 0) {
    spdlog::error("Failed to write config to PD{} ", drive.pd_id());
    return rc;
  }
  spdlog::debug("PD{}: metadata updated successfully", drive.pd_id());
  return 0;
}

int TolvaConfig::AddPhysicalDrive(const std::string& guid, int32_t pd_type, uint32_t flags,
                                  int32_t requested_id, uint32_t timeout_ms,
                                  uint64_t restricted_nr_sects, uint64_t uuid) {
  auto* records = config_.mutable_pd_map_v3();
  int32_t id = requested_id;
  // Asking for -1 takes the lowest free id: with 0 and 2 in use the drive gets 1. Any other
  // negative value is handed straight back, so a caller can pass on an error code in place of an
  // id.
  if (requested_id == -1) {
    id = 0;
    while (id < kMaxPhysicalDrives && records->count(id) != 0) ++id;
    if (id == kMaxPhysicalDrives) return -28;
  } else if (requested_id < 0) {
    return requested_id;
  } else if (requested_id >= kMaxPhysicalDrives) {
    // Ids index fixed tables of 32 drives everywhere below the configuration.
    return kConfigIdOutOfRange;
  } else if (records->count(requested_id) != 0) {
    // Taking a used id would silently replace another drive's record.
    return kConfigIdInUse;
  }
  tvapi::PhysicalDriveConfig& record = (*records)[id];
  record.Clear();
  record.set_uuid(uuid != 0 ? uuid : NewObjectUuid(kUuidTypePhysicalDrive));
  record.set_pd_id(id);
  record.set_dg_id(-1);
  record.set_guid(guid);
  record.set_flags(flags);
  record.set_rebuild_pos(kNoRebuild);
  record.set_pd_type(static_cast<tvapi::PhysicalDriveType>(pd_type));
  record.set_timeout_ms(timeout_ms);
  record.set_restricted_nr_sects(restricted_nr_sects);
  // Gives the new record its clear copy for bring-up when the map already knows the drive. If the
  // key cannot be opened here, GetSedKey returns empty text and the record has no key.
  if (HasSedKey(guid, 0)) record.set_sed_key(GetSedKey(guid, 0));
  return id;
}

tvapi::DriveGroupConfig* TolvaConfig::AddDriveGroup(int32_t mode, int32_t init_type,
                                                    const std::vector<DriveGroupMember>& members) {
  auto* groups = config_.mutable_dg_map();
  int32_t id = SmallestFreeId(*groups);
  tvapi::DriveGroupConfig& group = (*groups)[id];
  uint64_t smallest = UINT64_MAX;
  bool backend = false;
  for (const DriveGroupMember& member : members) {
    // The smallest member sets the size for all: members of 1000, 900 and 1200 usable sectors pass
    // 900 to DriveGroupBlocks.
    smallest = std::min(smallest, member.usable_sectors);
    backend = backend || member.backend_flag;
  }
  // Without members the minimum would still be UINT64_MAX and would be taken for a real capacity.
  if (members.empty()) smallest = 0;
  group.set_uuid(NewObjectUuid(kUuidTypeDriveGroup));
  group.set_dg_id(id);
  group.set_mode(static_cast<tvapi::DriveGroupMode>(mode));
  group.set_block_num(DriveGroupBlocks(mode, smallest, members.size()));
  group.set_rebuild_speed(backend ? tvapi::RBS_LOW : tvapi::RBS_HIGH);
  group.set_init_type(static_cast<tvapi::DriveGroupInitType>(init_type));
  // Such a group starts without the initialization flag and with its sync position at the maximum.
  // The others start with DGF_INIT and position 0, so the whole group is still ahead of them.
  if (mode == tvapi::DGM_RAID0 || init_type == tvapi::DGIT_FORCE_CLEAN) {
    group.set_flags(tvapi::DGF_SKIP_HEAD_STRIPE);
    group.set_sync_pos(UINT64_MAX);
  } else {
    group.set_flags(tvapi::DGF_SKIP_HEAD_STRIPE | tvapi::DGF_INIT);
    group.set_sync_pos(0);
  }
  for (size_t i = 0; i < members.size(); ++i) {
    (*group.mutable_physical_drives_map())[static_cast<int32_t>(i)] = members[i].guid;
    // The member's record takes the fields exactly as the caller filled them in, dg_id included;
    // the id chosen above is not put in here.
    UpdatePhysicalDrive(members[i].drive);
  }
  // The pointer leads into the message's map. It is valid until the group is removed or Restore
  // replaces the message, so it should not be kept across either.
  return &group;
}

tvapi::VirtualDriveConfig* TolvaConfig::AddVirtualDrive(
    int32_t dg_id, const std::function<std::string(int32_t, uint64_t)>& make_serial,
    uint64_t block_offset, uint64_t block_num) {
  auto group = config_.mutable_dg_map()->find(dg_id);
  if (group == config_.mutable_dg_map()->end()) return nullptr;
  auto* drives = group->second.mutable_virtual_drives_map();
  int32_t id = SmallestFreeId(*drives);
  tvapi::VirtualDriveConfig& vd = (*drives)[id];
  // The serial depends on the id, so the id has to be chosen first. The same serial then ends the
  // NQN, which keeps the two in step.
  std::string serial = make_serial(id, block_num);
  vd.set_uuid(NewObjectUuid(kUuidTypeVirtualDrive));
  vd.set_dg_id(dg_id);
  vd.set_vd_id(id);
  vd.set_block_offset(block_offset);
  vd.set_block_num(block_num);
  vd.set_model("SER0001");
  vd.set_serial(serial);
  vd.set_nqn(std::string(kVirtualDriveNqnPrefix) + "SER0001" + serial);
  vd.set_fw_rev("0.01");
  vd.set_cache_dg_vd_id(-1);
  return &vd;
}

void TolvaConfig::RemovePhysicalDrive(int32_t pd_id) {
  auto record = config_.mutable_pd_map_v3()->find(pd_id);
  if (record == config_.mutable_pd_map_v3()->end()) return;
  // Erasing the record frees the string without wiping it, so the key is cleared first.
  Forget(record->second.mutable_sed_key());
  config_.mutable_pd_map_v3()->erase(record);
}

void TolvaConfig::RemoveDriveGroup(int32_t dg_id) {
  // The group's virtual drives are nested in its record and go with it. The member drives' own
  // records are not touched and keep their dg_id until UpdatePhysicalDrive changes it.
  config_.mutable_dg_map()->erase(dg_id);
}

void TolvaConfig::RemoveVirtualDrive(int32_t dg_id, int32_t vd_id) {
  auto group = config_.mutable_dg_map()->find(dg_id);
  if (group != config_.mutable_dg_map()->end())
    group->second.mutable_virtual_drives_map()->erase(vd_id);
}

int TolvaConfig::GetPhysicalDriveGuid(int32_t pd_id, std::string* guid) const {
  auto record = config_.pd_map_v3().find(pd_id);
  if (record == config_.pd_map_v3().end()) return -2;
  *guid = record->second.guid();
  return 0;
}

void TolvaConfig::UpdatePhysicalDrive(const PhysicalDriveUpdate& drive) {
  auto record = config_.mutable_pd_map_v3()->find(drive.pd_id);
  if (record == config_.mutable_pd_map_v3()->end()) {
    spdlog::error("PD{}: no configuration record to update", drive.pd_id);
    return;
  }
  ApplyDriveUpdate(drive, &record->second);
}

void TolvaConfig::SetPhysicalDriveSlot(int32_t pd_id, uint32_t slot_address) {
  auto record = config_.mutable_pd_map_v3()->find(pd_id);
  if (record == config_.mutable_pd_map_v3()->end()) return;
  // For example, 0x01020304 is stored as domain 0x01 and device address 0x020304.
  record->second.set_backup_slot_domain(slot_address >> 24);
  record->second.set_backup_slot_bdf(slot_address & 0xFFFFFF);
}

void TolvaConfig::UpdateDriveGroup(const DriveGroupUpdate& update) {
  auto group = config_.mutable_dg_map()->find(update.dg_id);
  if (group == config_.mutable_dg_map()->end()) {
    spdlog::error("DG{}: no configuration record to update", update.dg_id);
    return;
  }
  group->second.set_flags(update.flags);
  group->second.set_sync_pos(update.sync_pos);
  group->second.set_rebuild_speed(static_cast<tvapi::RebuildSpeed>(update.rebuild_speed));
  auto* members = group->second.mutable_physical_drives_map();
  for (size_t i = 0; i < update.members.size(); ++i) {
    (*members)[static_cast<int32_t>(i)] = update.members[i].guid;
    UpdatePhysicalDrive(update.members[i].drive);
  }
}

void TolvaConfig::UpdateVirtualDriveCache(int32_t dg_id, int32_t vd_id, int32_t cache_dg_vd_id,
                                          bool exported) {
  auto group = config_.mutable_dg_map()->find(dg_id);
  if (group == config_.mutable_dg_map()->end()) return;
  auto vd = group->second.mutable_virtual_drives_map()->find(vd_id);
  if (vd == group->second.mutable_virtual_drives_map()->end()) return;
  // A partner in group 1 with virtual drive 2 arrives here as (1 << 16) | 2 = 65538.
  vd->second.set_cache_dg_vd_id(cache_dg_vd_id);
  vd->second.set_exported(exported);
}

bool TolvaConfig::HasSedKey(const std::string& identifier, uint32_t range) const {
  if (!config_.has_sed_conf()) return false;
  auto keys = config_.sed_conf().key_map().find(identifier);
  return keys != config_.sed_conf().key_map().end() && keys->second.range_key().count(range) != 0;
}

std::string TolvaConfig::GetSedKey(const std::string& identifier, uint32_t range) const {
  if (!HasSedKey(identifier, range)) return std::string();
  const std::string& stored = config_.sed_conf().key_map().at(identifier).range_key().at(range);
  // A key that could not be sealed at load is still in the mixed form.
  if (!IsProtectedForm(stored)) return DecodeSedKey(stored, identifier);
  std::string key;
  if (uint32_t rc = UnprotectSedKey(stored, identifier, &key); rc != 0) {
    spdlog::warn(
        "The SED key of drive {} (range {}) cannot be opened on this machine (error {}); the "
        "drive stays locked. Set its key again with `tolvactl edit config sed {}`.",
        identifier, range, rc, identifier);
    return std::string();
  }
  return key;
}

uint32_t TolvaConfig::SetSedKeys(const tvapi::SedConfig& keys) {
  // All keys are sealed into this separate message first, so a failure on the third of three keys
  // returns with the configuration unchanged. The second loop then merges them: given ranges are
  // overwritten, other drives and ranges stay.
  tvapi::SedConfig sealed;
  for (const auto& [identifier, ranges] : keys.key_map()) {
    auto& target = (*sealed.mutable_key_map())[identifier];
    for (const auto& [range, key] : ranges.range_key()) {
      std::string stored;
      if (uint32_t rc = ProtectSedKey(key, identifier, &stored); rc != 0) return rc;
      (*target.mutable_range_key())[range] = stored;
    }
  }
  auto* map = config_.mutable_sed_conf()->mutable_key_map();
  for (const auto& [identifier, ranges] : sealed.key_map()) {
    for (const auto& [range, stored] : ranges.range_key())
      (*(*map)[identifier].mutable_range_key())[range] = stored;
  }
  return 0;
}

uint32_t TolvaConfig::SetSedKey(const std::string& identifier, uint32_t range,
                                const std::string& key) {
  tvapi::SedConfig one;
  (*(*one.mutable_key_map())[identifier].mutable_range_key())[range] = key;
  uint32_t rc = SetSedKeys(one);
  // The temporary message holds the key in the clear, so it is wiped whether or not sealing
  // succeeded.
  ForgetKeys(&one);
  return rc;
}

void TolvaConfig::RemoveSedKey(const std::string& identifier, uint32_t range) {
  // Records carry only the range 0 key. If their copies stayed, Outgoing would find no key in the
  // map, write the record's copy in the mixed form, and the next load would adopt the removed key
  // again.
  if (range == 0) {
    for (auto& [id, record] : *config_.mutable_pd_map_v3())
      if (record.guid() == identifier) Forget(record.mutable_sed_key());
    auto legacy = config_.mutable_pd_map()->find(identifier);
    if (legacy != config_.mutable_pd_map()->end()) Forget(legacy->second.mutable_sed_key());
  }
  if (!config_.has_sed_conf()) return;
  auto* map = config_.mutable_sed_conf()->mutable_key_map();
  auto keys = map->find(identifier);
  if (keys == map->end()) return;
  keys->second.mutable_range_key()->erase(range);
  // An identifier without any range left is dropped, so no empty entries pile up in the saved
  // message.
  if (keys->second.range_key().empty()) map->erase(keys);
}

void TolvaConfig::RemoveAllSedKeys() {
  // Clears the record copies as well as the map, for the same reason as in RemoveSedKey: a copy
  // left behind would be saved and adopted again.
  ForgetRecordKeys(&config_);
  config_.mutable_sed_conf()->mutable_key_map()->clear();
}

void TolvaConfig::SetLedConfig(const tvapi::LedConfig& led) {
  *config_.mutable_led_conf() = led;
}

std::string TolvaConfig::UuidText() const {
  return ConfigUuidText(config_.uuid_low(), config_.uuid_high());
}

}  // namespace tolva
