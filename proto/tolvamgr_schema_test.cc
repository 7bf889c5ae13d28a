// Wire behaviour of the management service's configuration file that stored files rely on.

#include <gtest/gtest.h>

#include <string>

#include "tolvamgr.pb.h"

namespace {

// A length-delimited field `number` with `payload`, as the wire writes it (numbers below 16).
std::string LengthField(int number, const std::string& payload) {
  std::string out;
  out.push_back(static_cast<char>((number << 3) | 2));
  out.push_back(static_cast<char>(payload.size()));
  return out + payload;
}

TEST(TolvaMgrSchemaTest, EmptyFileDecodesToDefaults) {
  tolvamgr::TolvaMgrKVDB db;
  ASSERT_TRUE(db.ParseFromString(""));
  EXPECT_EQ(db.version(), 0u);
  EXPECT_TRUE(db.users().empty());
  EXPECT_FALSE(db.has_notification());
  EXPECT_FALSE(db.has_event());
  EXPECT_EQ(db.notification().port(), 0u);  // an absent sub-message reads as defaults
}

TEST(TolvaMgrSchemaTest, UsersAndEmptySubMessagesSurviveARoundTrip) {
  tolvamgr::TolvaMgrKVDB db;
  (*db.mutable_users())[5].set_account("guest");
  (*db.mutable_users())[1].set_account("admin");
  db.mutable_event();  // present but empty
  std::string bytes = db.SerializeAsString();

  tolvamgr::TolvaMgrKVDB back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  ASSERT_EQ(back.users().size(), 2u);
  EXPECT_EQ(back.users().at(1).account(), "admin");
  EXPECT_EQ(back.users().at(5).account(), "guest");
  EXPECT_TRUE(back.has_event());
  EXPECT_FALSE(back.has_notification());
}

TEST(TolvaMgrSchemaTest, FieldNumbersAreTheStoredOnes) {
  tolvamgr::TolvaMgrKVDB db;
  db.set_host_token_bind(true);  // field 13, varint
  db.set_version(2);             // field 2, varint
  EXPECT_EQ(db.SerializeAsString(), std::string("\x10\x02\x68\x01", 4));

  tolvamgr::UserNotificationConf conf;
  conf.add_categories(1);
  conf.add_categories(3);
  EXPECT_EQ(conf.SerializeAsString(), std::string("\x0a\x02\x01\x03", 4));  // packed

  tolvamgr::NotificationConf mail;
  mail.set_on(true);
  mail.set_username("u");
  EXPECT_EQ(mail.SerializeAsString(), std::string("\x1a\x01u\x48\x01", 5));
}

TEST(TolvaMgrSchemaTest, UnknownFieldsSurviveARewrite) {
  // Field 9 (an identity text nothing uses) and a field of a newer schema (12).
  std::string stored = LengthField(1, "id") + LengthField(9, "old") + LengthField(12, "new");
  tolvamgr::TolvaMgrKVDB db;
  ASSERT_TRUE(db.ParseFromString(stored));
  EXPECT_EQ(db.uuid(), "id");
  db.set_version(2);
  tolvamgr::TolvaMgrKVDB back;
  ASSERT_TRUE(back.ParseFromString(db.SerializeAsString()));
  back.clear_version();
  EXPECT_EQ(back.SerializeAsString(), stored);
}

}  // namespace
