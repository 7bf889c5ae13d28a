/*
 * Tests the configuration store on a simulated Windows machine whose C: drive is a folder of the
 * host. The store is driven through its public operations with Windows paths, while the fixture's
 * helpers read and write the same file directly, so a test can compare what the store answers with
 * what is really on disk. The first tests cover creation, upgrade and the round trip of stored
 * values. The later ones cover the lock: its release after an error, forked processes racing with
 * threads, and writers killed in the middle of their work.
 */
#include "mgr/internal/mgrconfig/mgr_config.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "mgr/internal/common/passwords.h"
#include "mgr/internal/log/logger.h"
#include "sim/machine/test_machine.h"

namespace tolvamgr::mgrconfig {
namespace {

constexpr char kConfPath[] = "C:\\Program Files\\Quorvex Management Console\\conf\\tolva_mgr.conf";
constexpr char kLockPath[] =
    "C:\\Program Files\\Quorvex Management Console\\conf\\tolva_mgr.conf.lock";
constexpr char kLogPath[] = "C:\\Program Files\\Quorvex Management Console\\logs\\tolvamgr.log";
// Unix milliseconds that the injected clock returns, so times filled in by an upgrade can be
// checked exactly.
constexpr uint64_t kNow = 1766100000123;

// Gives each test a machine of its own, and with it a configuration folder and log that start out
// fresh.
class MGRConfigTest : public ::testing::Test {
 protected:
  // Runs after t_ is built, so the log file lands on the simulated drive. Debug level is needed
  // because a test looks for the line about an existing config, which the store logs with Debugf.
  MGRConfigTest() {
    log::New(kLogPath, log::OptNoStderr);
    log::FileLogLvl.SetLevel(log::DebugLevel);
  }

  // Maps a path below the console's folder to its place on the host: "conf/tolva_mgr.conf" is the
  // file the store knows as kConfPath.
  std::filesystem::path Host(const std::string& rest) const {
    return t_.machine().drive_c() / "Program Files" / "Quorvex Management Console" / rest;
  }
  // Binary mode keeps the protobuf bytes exact. A missing file gives an empty string, not an
  // error.
  std::string Bytes() const {
    std::ifstream in(Host("conf/tolva_mgr.conf"), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Decodes the file without the store and without its lock, so it must not run while a writer is
  // active.
  tolvamgr::TolvaMgrKVDB Stored() const {
    tolvamgr::TolvaMgrKVDB db;
    EXPECT_TRUE(db.ParseFromString(Bytes()));
    return db;
  }
  // Plants a file before the store's first start, hence the folder is created here. The temporary
  // stream is closed at the end of the statement, so the bytes are on disk before a store opens
  // them.
  void Store(const std::string& bytes) const {
    std::filesystem::create_directories(Host("conf"));
    std::ofstream(Host("conf/tolva_mgr.conf"), std::ios::binary) << bytes;
  }
  std::string LogText() const {
    std::ifstream in(Host("logs/tolvamgr.log"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Each call builds a separate store with its own lock handle, like a restart or a second
  // process.
  std::unique_ptr<MGRConfig> Open() const {
    return std::make_unique<MGRConfig>(kConfPath, kLockPath, [] { return kNow; });
  }

  // Leaves both timestamps at 0, which is what makes an account a candidate for the upgrade.
  static tolvamgr::User Account(uint64_t id, const std::string& name) {
    tolvamgr::User u;
    u.set_id(id);
    u.set_account(name);
    u.set_role(2);
    return u;
  }

  // Mutable so that the const helpers can reach the machine through it.
  mutable sim::TestMachine t_;
};

TEST_F(MGRConfigTest, FirstStartCreatesTheFile) {
  auto store = Open();
  tolvamgr::TolvaMgrKVDB db = Stored();
  EXPECT_EQ(db.version(), 2u);
  // A version 4 UUID: lower-case 8-4-4-4-12, version digit 4, variant 8 to b.
  const std::string& id = db.uuid();
  ASSERT_EQ(id.size(), 36u);
  for (size_t i = 0; i < id.size(); ++i) {
    // Groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 13, 18 and 23.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    EXPECT_TRUE(dash ? id[i] == '-' : std::isxdigit(id[i]) && !std::isupper(id[i])) << id;
  }
  // Position 14 opens the third group and shows the high half of byte 6; position 19 opens the
  // fourth and shows the high half of byte 8.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_FALSE(db.setup());
  EXPECT_TRUE(db.has_event());
  EXPECT_EQ(db.event().last_sync_id(), 0u);
  EXPECT_FALSE(db.has_notification());
  ASSERT_EQ(db.users().size(), 1u);
  const tolvamgr::User& admin = db.users().at(1);
  EXPECT_EQ(admin.id(), 1u);
  EXPECT_EQ(admin.account(), "admin");
  EXPECT_EQ(admin.name(), "admin");
  EXPECT_EQ(admin.role(), 1u);
  EXPECT_EQ(admin.email(), "");
  EXPECT_EQ(std::vector<uint32_t>(admin.notification().categories().begin(),
                                  admin.notification().categories().end()),
            std::vector<uint32_t>{1});
  EXPECT_EQ(admin.notification().severity(), 2u);
  EXPECT_FALSE(admin.notification().on());
  // The new file is written with version 2 at once, so the upgrade that would fill in the times
  // passes it by.
  EXPECT_EQ(admin.created_timestamp(), 0u);
  EXPECT_EQ(admin.modified_timestamp(), 0u);
  // A bcrypt hash of a secret of this installation: no password is known to anyone.
  EXPECT_EQ(admin.password().rfind("$2", 0), 0u);
  EXPECT_FALSE(common::ComparePassword(admin.password(), "wuzep"));
  // Only the service's account and the administrators reach the folder and its files.
  auto mode = [&](const char* rest) {
    // The mask drops bits beyond the read, write and execute ones of owner, group and others.
    return std::filesystem::status(Host(rest)).permissions() & std::filesystem::perms::all;
  };
  using std::filesystem::perms;
  EXPECT_EQ(mode("conf"), perms::owner_all);
  EXPECT_EQ(mode("conf/tolva_mgr.conf.lock"), perms::owner_read | perms::owner_write);
  EXPECT_EQ(mode("conf/tolva_mgr.conf"), perms::owner_read | perms::owner_write);
  // The replacement of the file must leave no temporary file behind.
  EXPECT_FALSE(std::filesystem::exists(Host("conf/tolva_mgr.conf.tmp")));
  EXPECT_NE(LogText().find("[MGRConfig] Initializing MGR config file"), std::string::npos);

  // The second start finds the file and leaves it as it is.
  std::string bytes = Bytes();
  // The first store is still open here, which also shows that two stores can share the lock file.
  auto again = Open();
  EXPECT_EQ(Bytes(), bytes);
  EXPECT_NE(LogText().find("[MGRConfig] config is existed, skip initilization of config"),
            std::string::npos);
  EXPECT_EQ(store->GetUUID(), again->GetUUID());
}

TEST_F(MGRConfigTest, OlderAndNewerFilesAreUpgradedToVersionTwo) {
  // The upgrade is expected to read a creation time from the bits above the low 22. They hold 1
  // here, and the time checked below is 1609459200001; the low part, 33, must not affect it.
  const uint64_t old_user = (uint64_t{1} << 22) | 33;
  struct Fixture {
    uint32_t version;
    bool rewritten;
  };
  // Versions 0 and 1 go through the account loop, 3 is only stamped back to 2, and 2 must not be
  // written at all.
  for (Fixture f : {Fixture{0, true}, Fixture{1, true}, Fixture{3, true}, Fixture{2, false}}) {
    SCOPED_TRACE("version " + std::to_string(f.version));
    tolvamgr::TolvaMgrKVDB db;
    db.set_version(f.version);
    db.set_uuid("engine-identity");
    (*db.mutable_users())[1] = Account(1, "admin");
    (*db.mutable_users())[old_user] = Account(old_user, "old");
    // Already has a creation time, so the upgrade must keep both 5 and 6 and not put kNow in their
    // place.
    tolvamgr::User dated = Account(old_user + 64, "dated");
    dated.set_created_timestamp(5);
    dated.set_modified_timestamp(6);
    (*db.mutable_users())[old_user + 64] = dated;
    // Kept as bytes because protobuf fixes no order for map entries: encoding the same message
    // again could give different bytes.
    const std::string before = db.SerializeAsString();
    Store(before);

    auto store = Open();
    tolvamgr::TolvaMgrKVDB after = Stored();
    EXPECT_EQ(after.version(), 2u);
    if (!f.rewritten) {
      EXPECT_EQ(Bytes(), before);
      continue;
    }
    if (f.version < 2) {
      EXPECT_EQ(after.users().at(1).created_timestamp(), kNow);
      EXPECT_EQ(after.users().at(1).modified_timestamp(), kNow);
      EXPECT_EQ(after.users().at(old_user).created_timestamp(), 1609459200001u);
      EXPECT_EQ(after.users().at(old_user).modified_timestamp(), kNow);
      EXPECT_EQ(after.users().at(old_user + 64).created_timestamp(), 5u);
      EXPECT_EQ(after.users().at(old_user + 64).modified_timestamp(), 6u);
    } else {
      // A newer file keeps everything but its version.
      after.set_version(f.version);
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(after, db));
    }
    EXPECT_EQ(LogText().find("found config need upgraded") != std::string::npos, true);
  }
}

TEST_F(MGRConfigTest, OperationsReadAndChangeTheFile) {
  auto store = Open();
  // No mail settings are stored yet, so this reads the defaults.
  common::NotificationConf none = store->GetNotification();
  EXPECT_EQ(none.Port, 0);
  EXPECT_EQ(none.Host, "");
  EXPECT_FALSE(none.On);

  common::NotificationConf mail{587, "smtp.example.com", "raid@example.com", "raid", "00ff", true,
                                true};
  store->UpdateNotification(mail);
  common::NotificationConf back = store->GetNotification();
  EXPECT_EQ(back.Port, 587);
  EXPECT_EQ(back.Host, "smtp.example.com");
  EXPECT_EQ(back.SenderMail, "raid@example.com");
  EXPECT_EQ(back.Username, "raid");
  EXPECT_EQ(back.Password, "00ff");
  EXPECT_TRUE(back.Ssl && back.On);
  // Read from the file itself, to show that the value was stored and not just remembered by the
  // store.
  EXPECT_EQ(Stored().notification().port(), 587u);

  store->UpdateUser(7, Account(7, "guest"));
  EXPECT_EQ(store->GetUsers().size(), 2u);
  EXPECT_EQ(store->GetUsers().at(7).account(), "guest");
  // An Error converts to true when it holds a failure, so EXPECT_FALSE here means the call
  // succeeded.
  EXPECT_FALSE(store->DeleteUser(7));
  EXPECT_EQ(store->GetUsers().count(7), 0u);

  // Refusals leave the file as it is.
  const std::string bytes = Bytes();
  // The id was never added; the bytes compared below show that neither refusal wrote the file.
  common::Error missing = store->DeleteUser(42);
  EXPECT_TRUE(common::IsNotFound(missing));
  EXPECT_EQ(missing.Message(), "the mgr server could not find the requested resource");
  EXPECT_NE(LogText().find("[ERROR] tolvamgr[" + std::to_string(getpid()) +
                           "] [MGRConfig] delete user failed, user not found: 42"),
            std::string::npos);
  common::Error empty = store->SetQUORVEXUUID("");
  EXPECT_TRUE(common::Compare(empty, common::ErrInvalidArguments));
  EXPECT_EQ(empty.Message(), "the mgr server could not recognize the request arguments");
  EXPECT_EQ(Bytes(), bytes);

  EXPECT_FALSE(store->SetQUORVEXUUID("0123ABCD4567EF89"));
  EXPECT_EQ(store->GetUUID(), "0123ABCD4567EF89");
  // Both getters must agree, as they answer from one field.
  EXPECT_EQ(store->GetQUORVEXUUID(), "0123ABCD4567EF89");
  EXPECT_FALSE(store->ClearQUORVEXUUID());
  EXPECT_EQ(store->GetUUID(), "");

  EXPECT_FALSE(store->IsSetup());
  store->Setup();
  EXPECT_TRUE(store->IsSetup());
  store->UndoSetup();
  EXPECT_FALSE(store->IsSetup());

  // Far above 2^53 and odd, so a detour through a double would change it; it must come back exact.
  store->SetEventLastSyncID(9000000000000000001u);
  EXPECT_EQ(store->GetEventLastSyncID(), 9000000000000000001u);

  EXPECT_FALSE(store->SetHostToken("$2b$10$hash"));
  auto [token, token_err] = store->GetHostToken();
  EXPECT_EQ(token, "$2b$10$hash");
  EXPECT_FALSE(token_err);
  EXPECT_FALSE(store->GetHostTokenBind().value);
  EXPECT_FALSE(store->SetHostTokenBind());
  EXPECT_TRUE(store->GetHostTokenBind().value);
  // The version is still 2 after this run of writes, since each of them stamps it.
  EXPECT_EQ(Stored().version(), 2u);
}

// Fills in more fields than the file has room for, then checks that the stored ones return
// unchanged and the others return as defaults.
TEST_F(MGRConfigTest, ConsistencyCheckRecordIsKeyedByUuidInTheFileAndByIdOutside) {
  auto store = Open();
  common::ConsistencyCheckInfo none = store->GetCCInfo();
  EXPECT_TRUE(none.Tasks.empty());
  EXPECT_TRUE(none.Reports.empty());
  EXPECT_EQ(none.LasySyncEventId, 0u);

  common::ConsistencyCheckInfo info;
  info.Setting.ScheduleMode = common::CCS_WEEKLY;
  info.Setting.BaseEpoch = 1700000000;
  info.Setting.NextScheduleEpoch = 1700600000;  // not stored
  info.Setting.Executed = true;
  info.Setting.Policy = common::CCP_AUTO_FIX;
  common::ConsistencyCheckTaskRecord task;
  task.CxId = 1;
  task.CxUuid = 77;  // not stored
  task.DgId = 2;
  task.DgUuid = 0xABCDEF;
  task.DgMode = common::DGM_RAID5;  // not stored
  task.Policy = common::CCP_STOP_ON_ERROR;
  task.StartedEpoch = 10;
  task.EndEpoch = 20;
  // A negative count shows that the sign survives the conversion to the stored 32-bit field.
  task.NrCcErrors = -3;
  task.Manual = true;
  task.Running = true;  // not stored
  info.Tasks[2] = task;
  common::ConsistencyCheckReport report;
  report.DgId = 2;
  report.DgMode = common::DGM_RAID6;
  report.Type = common::CCST_INCONSISTENT;
  report.BlockAddr = "0x1000";
  report.Result = "fixed";
  report.Params = {{"lba", "4096"}};
  report.Name = "not stored";
  report.Timestamp = 30;
  report.EventId = 40;
  // Two reports that differ only in event id must both survive, in this order: they form a list
  // and are not merged.
  info.Reports = {report, report};
  info.Reports[1].EventId = 41;
  info.LasySyncEventId = 41;
  store->UpdateCCInfo(info);

  tolvamgr::TolvaMgrKVDB db = Stored();
  ASSERT_EQ(db.cc_info().tasks().size(), 1u);
  // In the file the task sits under its drive-group uuid 0xABCDEF, and the id 2 it had as a key
  // outside is now a field.
  EXPECT_EQ(db.cc_info().tasks().at(0xABCDEF).dg_id(), 2u);
  EXPECT_EQ(db.cc_info().setting().excluded_dg_uuids_size(), 0);

  common::ConsistencyCheckInfo back = store->GetCCInfo();
  EXPECT_EQ(back.Setting.ScheduleMode, common::CCS_WEEKLY);
  EXPECT_EQ(back.Setting.BaseEpoch, 1700000000u);
  EXPECT_EQ(back.Setting.NextScheduleEpoch, 0u);
  EXPECT_TRUE(back.Setting.Executed);
  EXPECT_EQ(back.Setting.Policy, common::CCP_AUTO_FIX);
  ASSERT_EQ(back.Tasks.count(2), 1u);
  const common::ConsistencyCheckTaskRecord& t = back.Tasks.at(2);
  EXPECT_EQ(t.CxId, 1);
  EXPECT_EQ(t.CxUuid, 0u);
  EXPECT_EQ(t.DgUuid, 0xABCDEFu);
  // The drive group's mode is not stored with a task, so the 5 given above as DGM_RAID5 is lost
  // and the default comes back.
  EXPECT_EQ(t.DgMode, common::DGM_UNKNOWN);
  EXPECT_EQ(t.Policy, common::CCP_STOP_ON_ERROR);
  EXPECT_EQ(t.StartedEpoch, 10u);
  EXPECT_EQ(t.EndEpoch, 20u);
  EXPECT_EQ(t.NrCcErrors, -3);
  EXPECT_TRUE(t.Manual);
  EXPECT_FALSE(t.Aborted || t.Running);
  ASSERT_EQ(back.Reports.size(), 2u);
  EXPECT_EQ(back.Reports[0].EventId, 40u);
  EXPECT_EQ(back.Reports[1].EventId, 41u);
  EXPECT_EQ(back.Reports[0].DgMode, common::DGM_RAID6);
  EXPECT_EQ(back.Reports[0].Type, common::CCST_INCONSISTENT);
  EXPECT_EQ(back.Reports[0].BlockAddr, "0x1000");
  EXPECT_EQ(back.Reports[0].Params, report.Params);
  EXPECT_EQ(back.Reports[0].Name, "");
  EXPECT_EQ(back.LasySyncEventId, 41u);
}

TEST_F(MGRConfigTest, UndecodableFileRaisesAndReleasesTheLock) {
  // Each of the three bytes has its continuation bit set, so the first field tag never ends and
  // the parse must fail.
  Store(std::string("\xff\xff\xff", 3));
  try {
    Open();
    FAIL() << "no error raised";
  } catch (const log::Panic& p) {
    EXPECT_EQ(std::string(p.what()).rfind("[MGRConfig] decode condig content failed: ", 0), 0u);
  }
  // The lock is free again: another holder gets it at once.
  HANDLE h =
      CreateFileA(kLockPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  OVERLAPPED ov{};
  // With the fail-immediately flag a lock still held gives FALSE here instead of blocking the
  // test. A Windows file lock belongs to the handle that took it, so this second handle would
  // conflict even within one process.
  EXPECT_TRUE(
      LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 0xFFFF, 0xFFFF, &ov));
  // The unlock has to name the same range as the lock above.
  EXPECT_TRUE(UnlockFileEx(h, 0, 0xFFFF, 0xFFFF, &ov));
  CloseHandle(h);
}

// The service's threads and two command-line processes change one file at the same time:
// every change survives, since each operation re-reads the file under the lock.
TEST_F(MGRConfigTest, ProcessesAndThreadsAddUsersThroughOneFile) {
  auto service = Open();
  constexpr int kPerWriter = 12;
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    // The children are forked before the threads start, since fork copies only the calling thread
    // and a mutex held by another would stay locked in the child.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A child opens its own store and with it its own lock handle, as a separate command-line
      // process does.
      MGRConfig own(kConfPath, kLockPath);
      for (int i = 0; i < kPerWriter; ++i) {
        // The ranges do not overlap: the children write 1000 to 1011 and 2000 to 2011, the threads
        // 100 to 111 up to 800 to 811. A missing id is therefore a lost update and not an
        // overwrite.
        uint64_t id = 1000 * (p + 1) + i;
        own.UpdateUser(id, Account(id, "cli"));
      }
      // Ends the child at once, without running the exit handlers it inherited from the test
      // process.
      _exit(0);
    }
    children.push_back(pid);
  }
  std::vector<std::thread> threads;
  for (int th = 0; th < 8; ++th) {
    threads.emplace_back([&service, th] {
      for (int i = 0; i < kPerWriter; ++i) {
        uint64_t id = 100 * (th + 1) + i;
        service->UpdateUser(id, Account(id, "svc"));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child that crashed or ended with another status would fail here, before the users are
    // counted.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::map<uint64_t, tolvamgr::User> users = service->GetUsers();
  // The admin of the first start plus twelve users from each of ten writers, two processes and
  // eight threads: 121.
  EXPECT_EQ(users.size(), 1u + 10 * kPerWriter);
  for (int p = 0; p < 2; ++p) {
    for (int i = 0; i < kPerWriter; ++i) EXPECT_EQ(users.count(1000 * (p + 1) + i), 1u);
  }
  for (int th = 0; th < 8; ++th) {
    for (int i = 0; i < kPerWriter; ++i) EXPECT_EQ(users.count(100 * (th + 1) + i), 1u);
  }
  EXPECT_EQ(Stored().version(), 2u);
}

// A writer killed at any moment leaves a whole file (the old one or the new one) and no lock.
TEST_F(MGRConfigTest, KilledWriterLeavesAWholeFile) {
  auto service = Open();
  // A large name makes each write take longer, so a kill is more likely to land inside one.
  const std::string big(200000, 'x');
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      MGRConfig own(kConfPath, kLockPath);
      // Has no exit of its own; the parent's SIGKILL ends it.
      for (uint64_t i = 0;; ++i) {
        // The ids cycle through 5000 to 5049, which bounds the file at fifty large users, about 10
        // MB.
        tolvamgr::User u = Account(5000 + i % 50, "big");
        u.set_name(big);
        own.UpdateUser(u.id(), u);
      }
    }
    // Waits 20, 35, 50, 65 and 80 milliseconds, so the kills fall at different moments of the
    // writer's work.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 15 * round));
    kill(pid, SIGKILL);
    // Once the child is reaped nothing writes any more, so the file can be read below without the
    // lock.
    waitpid(pid, nullptr, 0);
    tolvamgr::TolvaMgrKVDB db;
    ASSERT_TRUE(db.ParseFromString(Bytes()));
    EXPECT_EQ(db.version(), 2u);
    EXPECT_EQ(db.users().count(1), 1u);
    // How many users were written is left open, as it depends on timing; those present must carry
    // the full name, with nothing cut short.
    for (const auto& [id, user] : db.users()) {
      if (id != 1) {
        EXPECT_EQ(user.name(), big);
      }
    }
    EXPECT_EQ(service->GetUsers().count(1), 1u);  // the lock died with the writer
  }
}

}  // namespace
}  // namespace tolvamgr::mgrconfig
