/*
 * Keeps the manager's settings, accounts and check records in one protobuf file that several
 * processes may change. A public operation goes through Locked, which takes the file lock, loads
 * the file into data_, runs a lambda on it and unlocks; a lambda that changes data_ ends with
 * write. The constructor instead runs init, load and upgrade in that order under one hold of the
 * lock, so a missing file is created before it is read. data_ is therefore meaningful only while
 * the lock is held. Lock and file failures go to the logger's RaisePanic or Fatalf, while refused
 * requests come back as an Error.
 */
#include "mgr/internal/mgrconfig/mgr_config.h"

#include <openssl/rand.h>

#include <cstdio>
#include <utility>

#include "mgr/internal/common/numbers.h"
#include "mgr/internal/common/passwords.h"
#include "mgr/internal/common/uuid.h"
#include "mgr/internal/common/win_files.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/mgrconfig/config_file.h"

namespace tolvamgr::mgrconfig {
namespace {

// The format version that write stamps on the message; load and upgrade compare the file's version
// with it.
constexpr uint32_t kVersion = 2;

// A failing random source raises instead of handing back the zero bytes the string starts with,
// which would turn into a predictable UUID or secret.
std::string RandomBytes(size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1)
    log::RaisePanic("random source failed");
  return bytes;
}

// A random (version 4) UUID, lower case, 8-4-4-4-12.
std::string NewUuidText() {
  std::string b = RandomBytes(16);
  // The high half of byte 6 becomes the version digit 4 and the low half stays random: 0xAB turns
  // into 0x4B.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  // The top two bits become binary 10, so 0xFF turns into 0xBF and the digit written for them is
  // 8, 9, a or b.
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string text;
  char hex[3];
  for (size_t i = 0; i < 16; ++i) {
    // With two digits per byte, dashes before bytes 4, 6, 8 and 10 land at text positions 8, 13,
    // 18 and 23.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    // Where char is signed, a byte such as 0x80 would widen to ffffff80 without the cast, and the
    // three-character buffer would keep only the leading ff.
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(b[i]));
    text += hex;
  }
  return text;
}

// The password of the account a new file starts with: a random secret that is never shown or
// stored, so no installation has a known administrator password. The administrator sets one
// through the host token or the command line.
std::string NewAdminSecret() {
  // 24 bytes carry 192 random bits and come out as 48 hex digits.
  std::string b = RandomBytes(24);
  std::string text;
  char hex[3];
  for (unsigned char c : b) {
    std::snprintf(hex, sizeof hex, "%02x", c);
    text += hex;
  }
  return text;
}

// Cuts at the last slash of either kind, so "C:\a/b.conf" gives "C:\a"; a bare file name gives an
// empty string.
std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

HANDLE OpenLockFile(const std::string& path, LPSECURITY_ATTRIBUTES sa) {
  // On a first start the folder does not exist yet; the open below reports any failure.
  common::CreateFolders(FolderOf(path), sa);
  // Sharing for read and write lets other processes open the same file, so exclusion comes from
  // the lock taken on it and not from the open. OPEN_ALWAYS keeps an existing file, and `sa` takes
  // effect only when the file is created.
  HANDLE h =
      CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  sa, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    log::RaisePanic(log::Sprintf("failed to open config lock file: %s",
                                 common::WindowsError("open " + path, GetLastError())));
  }
  return h;
}

}  // namespace

// The initializers rely on the member order in the class: access_ is built before lockFile_ needs
// its security attributes, and lockFile_ before lock_ wraps the handle.
MGRConfig::MGRConfig(std::string confPath, const std::string& lockPath,
                     std::function<uint64_t()> now_ms)
    : confPath_(std::move(confPath)),
      lockFile_(OpenLockFile(lockPath, access_.get())),
      lock_(lockFile_),
      now_ms_(now_ms ? std::move(now_ms) : [] { return common::GetTimeNow(); }) {
  // One hold covers all three steps, so two processes starting together cannot both find the file
  // missing and create it with different UUIDs.
  lock();
  try {
    init();
    // A file that init has just written is read back too. It already carries version 2, so upgrade
    // leaves it alone and its admin keeps creation time 0.
    load();
    upgrade();
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the lock has to be given back
    // here.
    unlock();
    throw;
  }
  unlock();
}

// No operation may still be running on another thread, because lock_ works on this same handle.
MGRConfig::~MGRConfig() {
  CloseHandle(lockFile_);
}

// The body must not call another public operation: that would load the file again and drop changes
// in data_ that are not yet written. Results are returned by value, since a reference into data_
// would not outlast the next load.
template <typename Body>
auto MGRConfig::Locked(Body&& body) -> decltype(body()) {
  // Taken before the try block, so a failed lock is not followed by an unlock of something never
  // held.
  lock();
  try {
    load();
    // A void body has no result to hold across the unlock, so it needs a branch of its own.
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      unlock();
    } else {
      auto result = body();
      unlock();
      return result;
    }
  } catch (...) {
    unlock();
    throw;
  }
}

// Raises instead of returning the error, so no body ever runs without the lock.
void MGRConfig::lock() {
  if (common::Error err = lock_.Lock()) {
    log::Errorf("[MGRConfig] failed to acquire file lock: %w", err);
    log::RaisePanic(err.Message());
  }
}

void MGRConfig::unlock() {
  if (common::Error err = lock_.Unlock()) {
    log::Errorf("[MGRConfig] failed to release file lock: %w", err);
    log::RaisePanic(err.Message());
  }
}

// Needs the lock held by the caller, as the existence check and the write must not be split by
// another process.
void MGRConfig::init() {
  if (common::IsFileExists(confPath_)) {
    log::Debugf("[MGRConfig] config is existed, skip initilization of config");
    return;
  }
  log::Infof("[MGRConfig] Initializing MGR config file");
  if (common::Error err = common::CreateFolders(FolderOf(confPath_), access_.get())) {
    log::Fatalf("[MGRConfig] Directory cannot be created:%s", err.Message());
  }
  data_ = tolvamgr::TolvaMgrKVDB();
  data_.set_uuid(NewUuidText());
  data_.set_setup(false);
  tolvamgr::User admin;
  admin.set_id(common::AdminUserID);
  admin.set_account("admin");
  // Only the hash is stored; the secret itself is gone once this statement ends.
  admin.set_password(common::EncryptPassword(NewAdminSecret()));
  admin.set_name("admin");
  admin.set_role(1);
  admin.mutable_notification()->add_categories(1);
  admin.mutable_notification()->set_severity(2);
  admin.mutable_notification()->set_on(false);
  (*data_.mutable_users())[common::AdminUserID] = admin;
  // Touching the submessage makes it present in the file although its last sync id is still 0.
  data_.mutable_event();
  write();
}

void MGRConfig::load() {
  data_ = tolvamgr::TolvaMgrKVDB();
  std::string content;
  if (ReadWholeFile(confPath_, &content)) {
    log::Fatalf("[MGRConfig] failed to read content of config file");
  }
  if (!data_.ParseFromString(content)) {
    // A failed parse can leave fields decoded before the bad byte, so the half-filled message is
    // dropped before raising.
    data_ = tolvamgr::TolvaMgrKVDB();
    log::RaisePanic(
        "[MGRConfig] decode condig content failed: the content is no valid "
        "TolvaMgrKVDB encoding");
  }
  if (data_.version() < kVersion) log::Infof("[MGRConfig] found config need upgraded");
  log::Tracef("[MGRConfig] read from config success");
}

// Version 2 returns without a write, so the file's bytes stay untouched. Versions 0 and 1 get
// missing account times filled in, while a newer file such as version 3 skips the loop and is only
// written back with version 2.
void MGRConfig::upgrade() {
  if (data_.version() == kVersion) return;
  if (data_.version() < kVersion) {
    for (auto& [id, user] : *data_.mutable_users()) {
      // Zero means the time was never recorded; an account that has a creation time keeps its
      // modification time as well.
      if (user.created_timestamp() != 0) continue;
      uint64_t now = now_ms_();
      // An account made before the times were kept: its id holds its creation time.
      user.set_created_timestamp(id == common::AdminUserID ? now : common::GetUuidTimestamp(id));
      user.set_modified_timestamp(now);
    }
  }
  write();
}

// Replaces the whole file with data_, so the caller must hold the lock and have data_ loaded or
// freshly built; otherwise another process's changes would be overwritten.
void MGRConfig::write() {
  data_.set_version(kVersion);
  std::string bytes;
  if (!data_.SerializeToString(&bytes)) {
    log::Fatalf("FIXYOU: Failed to encode config%s", "the message cannot be encoded");
  }
  if (common::Error err = ReplaceWholeFile(confPath_, bytes, access_.get())) {
    log::Fatalf("[MGRConfig] Failed to write config:%s", err.Message());
  }
  log::Debugf("[MGRConfig] write config success");
}

std::string MGRConfig::GetUUID() {
  return Locked([&] { return data_.uuid(); });
}

void MGRConfig::Setup() {
  Locked([&] {
    data_.set_setup(true);
    write();
  });
}

void MGRConfig::UndoSetup() {
  Locked([&] {
    data_.set_setup(false);
    write();
  });
}

bool MGRConfig::IsSetup() {
  return Locked([&] { return data_.setup(); });
}

// The copy into a std::map also puts the accounts in order of id, which the protobuf map does not
// promise.
std::map<uint64_t, tolvamgr::User> MGRConfig::GetUsers() {
  return Locked([&] {
    return std::map<uint64_t, tolvamgr::User>(data_.users().begin(), data_.users().end());
  });
}

// Inserts or replaces the whole record under `id`; nothing is merged with the stored account, and
// the timestamps are taken as given.
void MGRConfig::UpdateUser(uint64_t id, const tolvamgr::User& user) {
  Locked([&] {
    (*data_.mutable_users())[id] = user;
    write();
  });
}

Error MGRConfig::DeleteUser(uint64_t id) {
  return Locked([&]() -> Error {
    // Returning before write leaves the file as it was when the id is unknown.
    if (data_.mutable_users()->erase(id) == 0) {
      log::Errorf("[MGRConfig] delete user failed, user not found: %v", id);
      return common::MgrError(common::ErrNotFound,
                              "the mgr server could not find the requested resource");
    }
    write();
    return Error();
  });
}

common::NotificationConf MGRConfig::GetNotification() {
  return Locked([&] {
    common::NotificationConf conf;
    // With no mail settings stored, the caller gets a default-constructed record and no error.
    if (!data_.has_notification()) return conf;
    const tolvamgr::NotificationConf& n = data_.notification();
    conf.Port = n.port();
    conf.Host = n.host();
    conf.SenderMail = n.sender_mail();
    conf.Username = n.username();
    conf.Password = n.password();
    conf.Ssl = n.ssl();
    conf.On = n.on();
    return conf;
  });
}

void MGRConfig::UpdateNotification(const common::NotificationConf& conf) {
  Locked([&] {
    tolvamgr::NotificationConf n;
    n.set_port(static_cast<uint32_t>(conf.Port));
    n.set_host(conf.Host);
    n.set_sender_mail(conf.SenderMail);
    n.set_username(conf.Username);
    n.set_password(conf.Password);
    n.set_ssl(conf.Ssl);
    n.set_on(conf.On);
    *data_.mutable_notification() = n;
    write();
  });
}

uint64_t MGRConfig::GetEventLastSyncID() {
  return Locked([&] { return data_.event().last_sync_id(); });
}

// Stores the id as given, without comparing it with the previous one.
void MGRConfig::SetEventLastSyncID(uint64_t id) {
  Locked([&] {
    data_.mutable_event()->set_last_sync_id(id);
    write();
  });
}

common::ConsistencyCheckInfo MGRConfig::GetCCInfo() {
  // The conversion works on a copy, outside the lock.
  auto [present, stored] =
      Locked([&] { return std::make_pair(data_.has_cc_info(), data_.cc_info()); });
  common::ConsistencyCheckInfo info;
  if (!present) return info;
  const tolvamgr::ConsistencyCheckSettings& s = stored.setting();
  info.Setting.ScheduleMode = static_cast<common::ConsistencyCheckScheduleMode>(s.schedule_mode());
  info.Setting.BaseEpoch = s.schedule_base_epoch();
  info.Setting.Executed = s.schedule_executed();
  info.Setting.Policy = static_cast<common::ConsistencyCheckPolicy>(s.schedule_policy());
  // The file keys tasks by drive-group uuid, the result by drive-group id. With uuids 5 and 9 both
  // stored for id 2, the entry of 9 remains whichever is visited first.
  for (const auto& [uuid, task] : stored.tasks()) {
    common::ConsistencyCheckTaskRecord record;
    record.CxId = task.cx_id();
    record.DgId = task.dg_id();
    record.DgUuid = task.dg_uuid();
    record.Policy = static_cast<common::ConsistencyCheckPolicy>(task.policy());
    record.StartedEpoch = task.start_epoch();
    record.EndEpoch = task.end_epoch();
    record.Manual = task.manual();
    record.Aborted = task.aborted();
    record.NrCcErrors = task.nr_cc_errors();
    // Two stored tasks of one drive-group id: the one of the larger uuid is kept, so the
    // answer does not depend on the map's order.
    auto [it, inserted] = info.Tasks.emplace(record.DgId, record);
    if (!inserted && it->second.DgUuid < record.DgUuid) it->second = record;
  }
  for (const tolvamgr::ConsistencyCheckReport& r : stored.reports()) {
    common::ConsistencyCheckReport report;
    report.DgId = r.dg_id();
    report.DgMode = static_cast<common::DriveGroupMode>(r.dg_mode());
    report.Type = static_cast<common::ConsistencyCheckState>(r.type());
    report.BlockAddr = r.logical_block_address();
    report.Result = r.result();
    report.Timestamp = r.timestamp();
    report.EventId = r.event_id();
    report.Params = std::map<std::string, std::string>(r.params().begin(), r.params().end());
    info.Reports.push_back(std::move(report));
  }
  info.LasySyncEventId = stored.last_sync_event_id();
  return info;
}

void MGRConfig::UpdateCCInfo(const common::ConsistencyCheckInfo& info) {
  Locked([&] {
    // Built from empty and then swapped in whole, so tasks and reports that `info` lacks disappear
    // from the file.
    tolvamgr::ConsistencyCheckInfo stored;
    tolvamgr::ConsistencyCheckSettings* s = stored.mutable_setting();
    s->set_schedule_mode(info.Setting.ScheduleMode);
    s->set_schedule_base_epoch(info.Setting.BaseEpoch);
    s->set_schedule_policy(info.Setting.Policy);
    s->set_schedule_executed(info.Setting.Executed);
    for (const auto& [dg_id, record] : info.Tasks) {
      // The key changes from drive-group id to uuid here; of two records with the same uuid, the
      // one visited later overwrites the earlier.
      tolvamgr::ConsistencyCheckTask& task = (*stored.mutable_tasks())[record.DgUuid];
      task.set_dg_id(static_cast<uint32_t>(record.DgId));
      task.set_dg_uuid(record.DgUuid);
      task.set_cx_id(static_cast<uint32_t>(record.CxId));
      task.set_policy(record.Policy);
      task.set_start_epoch(record.StartedEpoch);
      task.set_end_epoch(record.EndEpoch);
      task.set_nr_cc_errors(static_cast<int32_t>(record.NrCcErrors));
      task.set_aborted(record.Aborted);
      task.set_manual(record.Manual);
    }
    for (const common::ConsistencyCheckReport& report : info.Reports) {
      tolvamgr::ConsistencyCheckReport* r = stored.add_reports();
      r->set_dg_id(static_cast<uint32_t>(report.DgId));
      r->set_dg_mode(report.DgMode);
      r->set_type(report.Type);
      r->set_logical_block_address(report.BlockAddr);
      r->set_result(report.Result);
      r->set_timestamp(report.Timestamp);
      r->set_event_id(report.EventId);
      r->mutable_params()->insert(report.Params.begin(), report.Params.end());
    }
    stored.set_last_sync_event_id(info.LasySyncEventId);
    *data_.mutable_cc_info() = std::move(stored);
    write();
  });
}

// Reads the same field as GetUUID, so SetQUORVEXUUID and ClearQUORVEXUUID change the answer of
// both.
std::string MGRConfig::GetQUORVEXUUID() {
  return Locked([&] { return data_.uuid(); });
}

Error MGRConfig::SetQUORVEXUUID(const std::string& uuid) {
  // Checked before the lock is taken, so a refusal neither reads nor writes the file.
  if (uuid.empty()) {
    return common::MgrError(common::ErrInvalidArguments,
                            "the mgr server could not recognize the request arguments");
  }
  Locked([&] {
    data_.set_uuid(uuid);
    write();
  });
  return Error();
}

// Empties the field, which SetQUORVEXUUID refuses to do. A later start does not make a new UUID,
// because init does so only when the file is missing.
Error MGRConfig::ClearQUORVEXUUID() {
  Locked([&] {
    data_.clear_uuid();
    write();
  });
  return Error();
}

// Stores the text unchanged, so hashing is up to the caller; the bind flag is not touched.
Error MGRConfig::SetHostToken(const std::string& hash) {
  Locked([&] {
    data_.set_hosttoken(hash);
    write();
  });
  return Error();
}

common::Result<std::string> MGRConfig::GetHostToken() {
  // The Error is always empty here: failures inside Locked are raised, and a token never set reads
  // as an empty string.
  return {Locked([&] { return data_.hosttoken(); }), Error()};
}

common::Result<bool> MGRConfig::GetHostTokenBind() {
  return {Locked([&] { return data_.host_token_bind(); }), Error()};
}

// No operation of this class sets the flag back to false.
Error MGRConfig::SetHostTokenBind() {
  Locked([&] {
    data_.set_host_token_bind(true);
    write();
  });
  return Error();
}

}  // namespace tolvamgr::mgrconfig
