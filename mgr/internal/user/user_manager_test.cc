/*
 * Runs UserManager against a configuration file on a simulated machine, with a clock that the
 * tests move by hand. Manager builds a new UserManager over the fixture's one store, so managers
 * made in the same test share accounts but not the reserved account's settings. Tests add an
 * account, act on it and then read it back through the manager, or through a second store over the
 * same file. Errors are compared by identity with IsErr or by status with StatusOf, depending on
 * which kind the method returns.
 */
#include "mgr/internal/user/user_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mgr/internal/common/passwords.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/testing/manager_paths.h"
#include "sim/machine/test_machine.h"

namespace tolvamgr::user {
namespace {

using common::EC_RAID;
using common::EC_TASK;
using common::ES_CRIT;
using common::ES_ERR;
using common::UR_ADMIN;
using common::UR_GUEST;

using namespace ::tolvamgr::testing;  // the manager's file paths

// A success or a plain error such as ErrNotFound is no MgrError and gives ErrUnknown, so this
// cannot tell those two apart.
common::MgrErrorStatus StatusOf(const Error& err) {
  const auto* mgr = err.As<common::MgrError>();
  return mgr ? mgr->ErrStatus : common::ErrUnknown;
}

class UserManagerTest : public ::testing::Test {
 protected:
  UserManagerTest() {
    log::New(kLogPath, log::OptNoStderr);
    conf_ = std::make_unique<mgrconfig::MGRConfig>(kConfPath, kLockPath);
  }

  // The clock reads now_ through `this` at each call, so moving now_ also affects managers that
  // already exist.
  std::unique_ptr<UserManager> Manager(ReservedAccount reserved = {}) {
    return std::make_unique<UserManager>(*conf_, std::move(reserved), [this] { return now_; });
  }
  // The host's path for a file under the install directory: Host("conf/tolva_mgr_root.hash") names
  // the file that ReservedHashPath gives as a Windows path.
  std::filesystem::path Host(const std::string& rest) {
    return t_.machine().drive_c() / "Program Files" / "Quorvex Management Console" / rest;
  }

  // Declared before conf_, so the store is destroyed while the machine still exists.
  sim::TestMachine t_;
  std::unique_ptr<mgrconfig::MGRConfig> conf_;
  // Stands still unless a test moves it, so timestamps can be compared for equality.
  uint64_t now_ = 1766100000000;
};

TEST_F(UserManagerTest, AddUserStoresANewAccountWithItsDefaults) {
  auto users = Manager();
  auto [user, err] = users->AddUser("alice", "secret12", "Alice", "alice@example.com", UR_GUEST);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(user.Notification, (NotificationConf{{EC_RAID}, ES_ERR, false}));
  EXPECT_EQ(user.CreatedTimestamp, now_);
  EXPECT_EQ(user.ModifiedTimestamp, now_);
  // 63 masks the low six bits of the id, where GenUuid's kind is expected.
  EXPECT_EQ(user.ID & 63, common::MGR_USER);
  EXPECT_TRUE(user.Permissions.empty());
  // The prefix "$2b$" followed by cost 10.
  EXPECT_TRUE(user.Password.starts_with("$2b$10$"));
  EXPECT_TRUE(common::ComparePassword(user.Password, "secret12"));

  // A fresh manager over a fresh store reads it back from the file.
  mgrconfig::MGRConfig other(kConfPath, kLockPath);
  UserManager reread(other, {});
  auto [stored, getErr] = reread.GetUser(user.ID);
  ASSERT_TRUE(getErr.ok());
  // Compares every field, the hash and both timestamps included, so it also covers the round trip
  // through ToStored and FromStored.
  EXPECT_EQ(stored, user);
  EXPECT_TRUE(reread.ValidUser("alice", "secret12").ok());
}

TEST_F(UserManagerTest, AddUserRefusals) {
  auto users = Manager();
  // Takes the name "Alice" for the cases below, where it must be refused while "alice" is
  // accepted.
  ASSERT_TRUE(users->AddUser("Alice", "secret12", "", "", UR_GUEST).ok());
  struct Case {
    std::string account;
    std::string password;
    common::MgrErrorStatus status;  // ErrUnknown: accepted
  };
  // The cases run in order on one manager, and accepted accounts stay. The lengths 73 and 72 sit
  // on either side of the limit. The explicit length 9 keeps the NUL and the "ab" after it, where
  // a plain literal would end at "secret".
  const Case cases[] = {
      {"Admin", "secret12", common::ErrIsReserved},
      {"ROOT", "secret12", common::ErrIsReserved},
      {"root", "secret12", common::ErrIsReserved},
      {"administrator", "secret12", common::ErrIsReserved},
      {"ADM\xC4\xB0N", "secret12", common::ErrIsReserved},  // capital I with dot above
      {"Alice", "secret12", common::ErrAlreadyExists},
      {"bob", std::string(73, 'a'), common::ErrInvalidArguments},
      {"bob", std::string("secret\0ab", 9), common::ErrInvalidArguments},
      {"alice", "secret12", common::ErrUnknown},  // names compare with their case
      {"carol", std::string(72, 'a'), common::ErrUnknown},
  };
  for (const Case& c : cases) {
    // Taken anew for each case, because the accepted ones raise the count.
    size_t before = users->GetUsers().size();
    auto [user, err] = users->AddUser(c.account, c.password, "", "", UR_GUEST);
    if (c.status == common::ErrUnknown) {
      EXPECT_TRUE(err.ok()) << c.account << ": " << err.Message();
      EXPECT_EQ(users->GetUsers().size(), before + 1);
      continue;
    }
    EXPECT_EQ(StatusOf(err), c.status) << c.account << ": " << err.Message();
    EXPECT_EQ(users->GetUsers().size(), before) << c.account;
  }
  // The password "x" plays no part here: the name is refused before the password is looked at.
  EXPECT_EQ(users->AddUser("admin", "x", "", "", UR_GUEST).err.Message(),
            "unexpected error has occurred");
  EXPECT_EQ(users->AddUser("Alice", "x", "", "", UR_GUEST).err.Message(),
            "the mgr server found the requested resource has already existed");
}

TEST_F(UserManagerTest, ReservedAccountPassesOnlyAgainstItsConfiguredHash) {
  auto none = Manager();
  auto [root, found] = none->GetUserByAccount("root");
  ASSERT_TRUE(found);
  EXPECT_EQ(root.ID, 0u);
  EXPECT_EQ(root.Role, common::UR_ROOT);
  EXPECT_TRUE(root.Notification.Categories.empty());
  // Lookup takes the exact name, although AddUser reserves it in any case.
  EXPECT_FALSE(none->GetUserByAccount("Root").second);
  // No hash configured: no password at all matches, the empty one included.
  EXPECT_TRUE(IsErr(none->ValidUser("root", "").err, ErrPasswordInvalid));
  EXPECT_TRUE(IsErr(none->ValidUser("root", "anything1").err, ErrPasswordInvalid));

  // A second manager over the same store; only its reserved settings differ from those of the
  // first.
  auto configured = Manager({common::EncryptPassword("Install-Secret-9"), "root@example.com"});
  auto [user, err] = configured->ValidUser("root", "Install-Secret-9");
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(user.ID, 0u);
  EXPECT_EQ(user.Email, "root@example.com");
  EXPECT_TRUE(IsErr(configured->ValidUser("root", "install-secret-9").err, ErrPasswordInvalid));
  // The reserved account is only reachable by its name, never by id.
  EXPECT_TRUE(IsErr(configured->ValidUserByID(0, "Install-Secret-9"), ErrNotFound));
  auto [none0, getErr] = configured->GetUser(0);
  EXPECT_EQ(StatusOf(getErr), common::ErrNotFound);
  EXPECT_EQ(getErr.Message(), "user with id=0 is not found");
  // The listing is built from the stored accounts alone, so the reserved one is missing even when
  // it has a hash.
  EXPECT_EQ(configured->GetUsers().count(0), 0u);
}

TEST_F(UserManagerTest, ReservedHashFileIsReadOnceAndMustHoldABcryptHash) {
  std::string hash = common::EncryptPassword("Install-Secret-9");
  std::filesystem::create_directories(Host("conf"));
  // The temporary stream is closed at the end of the statement, so the content is on disk before
  // it is loaded. The line ending must be trimmed for the hash to compare equal.
  std::ofstream(Host("conf/tolva_mgr_root.hash")) << hash << "\r\n";
  EXPECT_EQ(LoadReservedHash(ReservedHashPath()), hash);

  // substr(4) drops "$2b$"; the cost, salt and digest stay the same.
  std::string legacy = "$2a$" + hash.substr(4);  // the older prefix verifies the same
  std::ofstream(Host("conf/tolva_mgr_root.hash")) << legacy;
  EXPECT_EQ(LoadReservedHash(ReservedHashPath()), legacy);
  auto users = Manager({LoadReservedHash(ReservedHashPath()), ""});
  EXPECT_TRUE(users->ValidUser("root", "Install-Secret-9").ok());

  // These 16 characters fail the length check of 60, so the text is not taken for a hash.
  std::ofstream(Host("conf/tolva_mgr_root.hash")) << "Install-Secret-9";  // clear text
  EXPECT_EQ(LoadReservedHash(ReservedHashPath()), "");
  std::filesystem::remove(Host("conf/tolva_mgr_root.hash"));
  EXPECT_EQ(LoadReservedHash(ReservedHashPath()), "");
  // The manager keeps what it was built with: removing the file changes nothing for it.
  EXPECT_TRUE(users->ValidUser("root", "Install-Secret-9").ok());
}

TEST_F(UserManagerTest, StoredReservedPasswordIsHashedAndLoadsBack) {
  ASSERT_TRUE(StoreReservedPassword(ReservedHashPath(), "Install-Secret-9").ok());
  std::ifstream in(Host("conf/tolva_mgr_root.hash"));
  std::string line;
  // Read before the refused call below, so that the last check can compare the file with its
  // earlier content.
  std::getline(in, line);
  EXPECT_TRUE(line.starts_with("$2b$10$")) << "the file holds the hash, never the password";
  auto users = Manager({LoadReservedHash(ReservedHashPath()), ""});
  EXPECT_TRUE(users->ValidUser("root", "Install-Secret-9").ok());
  EXPECT_TRUE(IsErr(users->ValidUser("root", "Install-Secret-8").err, ErrPasswordInvalid));

  // One byte over the limit of 72.
  Error refused = StoreReservedPassword(ReservedHashPath(), std::string(73, 'x'));
  EXPECT_EQ(StatusOf(refused), common::ErrInvalidArguments);
  EXPECT_EQ(LoadReservedHash(ReservedHashPath()), line);  // the old hash stays
}

TEST_F(UserManagerTest, ValidUserErrors) {
  auto users = Manager();
  auto [alice, err] = users->AddUser("alice", "secret12", "", "", UR_GUEST);
  ASSERT_TRUE(err.ok());
  EXPECT_TRUE(IsErr(users->ValidUser("nobody", "secret12").err, ErrNotFound));
  EXPECT_EQ(users->ValidUser("nobody", "secret12").err.Message(), "user not found");
  EXPECT_EQ(users->ValidUser("alice", "secret13").err.Message(), "password invalid");
  // The length 10 covers "secret12", the NUL and "x". bcrypt stops at a NUL, so without a check of
  // its own ComparePassword would accept this as "secret12".
  EXPECT_TRUE(
      IsErr(users->ValidUser("alice", std::string("secret12\0x", 10)).err, ErrPasswordInvalid));
  EXPECT_TRUE(users->ValidUserByID(alice.ID, "secret12").ok());
  EXPECT_TRUE(IsErr(users->ValidUserByID(alice.ID, "secret1"), ErrPasswordInvalid));
  // Alice is the only account added here, so the next id belongs to nobody.
  EXPECT_TRUE(IsErr(users->ValidUserByID(alice.ID + 1, "secret12"), ErrNotFound));

  // A damaged stored hash counts as a wrong password.
  tolvamgr::User stored = conf_->GetUsers().at(alice.ID);
  // Written through the store, since EditUser would hash whatever it is given. The manager reads
  // the users again at each login and so meets the damaged value at once.
  stored.set_password("$2b$10$damaged");
  conf_->UpdateUser(alice.ID, stored);
  EXPECT_TRUE(IsErr(users->ValidUser("alice", "secret12").err, ErrPasswordInvalid));
}

TEST_F(UserManagerTest, EditUser) {
  auto users = Manager();
  auto [alice, err] = users->AddUser("alice", "secret12", "Alice", "a@example.com", UR_GUEST);
  ASSERT_TRUE(err.ok());

  UserUpdateForm named;
  named.Name = "x";
  // Refused by id before the form is looked at; the next line gets the same answer with an empty
  // form.
  EXPECT_TRUE(IsErr(users->EditUser(0, named), ErrShouldNotUpdateRoot));
  EXPECT_EQ(users->EditUser(0, {}).Message(), "should not update root user");
  EXPECT_TRUE(IsErr(users->EditUser(alice.ID + 1, {}), ErrNotFound));

  now_ += 1000;  // an empty form only moves the modified time
  ASSERT_TRUE(users->EditUser(alice.ID, {}).ok());
  User edited = users->GetUser(alice.ID).value;
  // Starts from what AddUser returned. With only the time replaced, equality also shows that the
  // password was not hashed again.
  User expected = alice;
  expected.ModifiedTimestamp = now_;
  EXPECT_EQ(edited, expected);

  now_ += 1000;
  UserUpdateForm all;
  all.Name = "A.";
  all.Password = "newpass99";
  all.Email = "b@example.com";
  all.Role = UR_ADMIN;
  ASSERT_TRUE(users->EditUser(alice.ID, all).ok());
  edited = users->GetUser(alice.ID).value;
  EXPECT_EQ(edited.Name, "A.");
  EXPECT_EQ(edited.Email, "b@example.com");
  EXPECT_EQ(edited.Role, UR_ADMIN);
  EXPECT_EQ(edited.ModifiedTimestamp, now_);
  // An edit moves the modified time but must leave the created time alone.
  EXPECT_EQ(edited.CreatedTimestamp, alice.CreatedTimestamp);
  EXPECT_TRUE(users->ValidUser("alice", "newpass99").ok());
  EXPECT_TRUE(IsErr(users->ValidUser("alice", "secret12").err, ErrPasswordInvalid));

  // A password bcrypt would cut is refused and nothing changes.
  UserUpdateForm tooLong;
  // A valid name beside the refused password. now_ has not moved since the last edit, so a partial
  // edit would show in the name and not in the time.
  tooLong.Name = "Z";
  tooLong.Password = std::string(80, 'p');
  Error refused = users->EditUser(alice.ID, tooLong);
  EXPECT_EQ(StatusOf(refused), common::ErrInvalidArguments);
  EXPECT_EQ(users->GetUser(alice.ID).value, edited);
}

TEST_F(UserManagerTest, EditUserNotificationKeepsTheModifiedTime) {
  auto users = Manager();
  auto [alice, err] = users->AddUser("alice", "secret12", "", "", UR_GUEST);
  ASSERT_TRUE(err.ok());
  // Without this step an updated modified time would equal the old one and go unnoticed.
  now_ += 5000;

  // The empty list keeps the raid category from AddUser, while severity and switch are replaced.
  auto [kept, keptErr] = users->EditUserNotification(alice.ID, {}, ES_CRIT, true);
  ASSERT_TRUE(keptErr.ok());
  EXPECT_EQ(kept.Notification, (NotificationConf{{EC_RAID}, ES_CRIT, true}));
  EXPECT_EQ(kept.ModifiedTimestamp, alice.ModifiedTimestamp);
  EXPECT_EQ(users->GetUser(alice.ID).value, kept);

  auto [replaced, replacedErr] =
      users->EditUserNotification(alice.ID, {EC_RAID, EC_TASK}, ES_ERR, false);
  ASSERT_TRUE(replacedErr.ok());
  // A list that is not empty replaces the old one as a whole; it is not merged.
  EXPECT_EQ(users->GetUser(alice.ID).value.Notification,
            (NotificationConf{{EC_RAID, EC_TASK}, ES_ERR, false}));

  Error root = users->EditUserNotification(0, {}, ES_ERR, true).err;
  EXPECT_EQ(StatusOf(root), common::ErrInternal);
  EXPECT_EQ(root.Message(), "should not edit root user");
  Error missing = users->EditUserNotification(alice.ID + 1, {}, ES_ERR, true).err;
  EXPECT_EQ(StatusOf(missing), common::ErrNotFound);
  EXPECT_EQ(missing.Message(), "the mgr server could not find the requested resource");
}

TEST_F(UserManagerTest, RemoveUser) {
  auto users = Manager();
  auto [alice, err] = users->AddUser("alice", "secret12", "", "", UR_GUEST);
  ASSERT_TRUE(err.ok());
  // Id 0 is the reserved account and id 1 the admin; both are refused before the stored accounts
  // are read.
  for (uint64_t id : {uint64_t{0}, uint64_t{1}}) {
    Error refused = users->RemoveUser(id);
    EXPECT_EQ(StatusOf(refused), common::ErrInternal);
    EXPECT_EQ(refused.Message(), "should not delete root or admin user");
  }
  // The test never added this account: the configuration is expected to hold it from the start.
  EXPECT_EQ(users->GetUsers().count(1), 1u);
  ASSERT_TRUE(users->RemoveUser(alice.ID).ok());
  EXPECT_FALSE(users->GetUserByAccount("alice").second);
  // The second removal finds nothing, which shows that the first one reached the store.
  Error again = users->RemoveUser(alice.ID);
  EXPECT_EQ(StatusOf(again), common::ErrNotFound);
  EXPECT_EQ(again.Message(), "the mgr server could not find the requested resource");
}

// Four threads race for one name. AddUser holds its lock from the name check to the write, so one
// thread wins and the others find the name in use.
TEST_F(UserManagerTest, ConcurrentAddsOfOneNameLeaveOneAccount) {
  auto users = Manager();
  std::atomic<int> added{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (users->AddUser("bob", "secret12", "", "", UR_GUEST).ok()) ++added;
    });
  }
  // Joined before the counter and the accounts are read, so that each attempt has finished.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(added.load(), 1);
  int bobs = 0;
  // The comparison adds 1 or 0. A second entry would have its own id, so the map would show it
  // even though lookup by name returns just one.
  for (const auto& [id, user] : users->GetUsers()) bobs += user.Account == "bob";
  EXPECT_EQ(bobs, 1);
}

TEST_F(UserManagerTest, EveryOperationSeesChangesOfOtherStores) {
  // Built before the other store adds its account, so a list of users cached at construction would
  // miss "bob".
  auto users = Manager();
  // Another process (a second store over the same file) adds an account.
  mgrconfig::MGRConfig other(kConfPath, kLockPath);
  // This manager has a mutex of its own, so the two share nothing in memory and meet only in the
  // configuration and lock files.
  UserManager otherUsers(other, {});
  auto [bob, err] = otherUsers.AddUser("bob", "secret12", "", "", UR_GUEST);
  ASSERT_TRUE(err.ok());
  EXPECT_TRUE(users->GetUserByAccount("bob").second);
  EXPECT_TRUE(users->ValidUser("bob", "secret12").ok());
}

}  // namespace
}  // namespace tolvamgr::user
