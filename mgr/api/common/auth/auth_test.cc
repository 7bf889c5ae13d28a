/*
 * Exercises session tokens, admin tokens, the installation secret and base64url against a
 * configuration and user store set up on a test machine. The authenticators take their uuid,
 * secret and clock from one fixture, so token kinds can be held against each other under the same
 * inputs. Time moves only through Advance, which also runs the login timers that fall due, so
 * expiry is checked to the exact second.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "mgr/api/common/auth/admin_auth.h"
#include "mgr/api/common/auth/jws.h"
#include "mgr/api/common/auth/session_auth.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/mgrconfig/mgr_config.h"
#include "mgr/internal/testing/manager_paths.h"
#include "sim/machine/test_machine.h"

namespace tolvamgr::api::auth {
namespace {

using namespace std::chrono_literals;

using namespace ::tolvamgr::testing;  // the manager's file paths

// Decodes the segment at `index`, counted from 0. The last segment has no dot after it, so the
// npos length takes the rest. The token needs more than `index` segments: past the last dot, npos
// + 1 wraps to 0 and the search starts over at the first. The decoded optional is dereferenced
// unchecked, so the segment must be valid base64url.
std::string Part(const std::string& token, int index) {
  size_t start = 0;
  for (int i = 0; i < index; ++i) start = token.find('.', start) + 1;
  size_t end = token.find('.', start);
  return *Base64UrlDecode(token.substr(start, end == std::string::npos ? end : end - start));
}

// A token over any header and claims, signed with HMAC-SHA-256 under `key`.
std::string Forge(const std::string& header, const nlohmann::json& claims, const std::string& key) {
  // The header goes in as given, so a case can name a method other than the one that makes the
  // MAC.
  std::string input = Base64UrlEncode(header) + "." + Base64UrlEncode(claims.dump());
  unsigned char mac[64];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &n);
  return input + "." + Base64UrlEncode(std::string(reinterpret_cast<char*>(mac), n));
}

// Builds the log first, then the configuration, then the user manager that refers to it. Each test
// gets one stored guest user and the secret that the token key file holds.
class AuthTest : public ::testing::Test {
 protected:
  AuthTest() {
    log::New(kLogPath, log::OptNoStderr);
    conf_ = std::make_unique<mgrconfig::MGRConfig>(kConfPath, kLockPath);
    users_ = std::make_unique<user::UserManager>(*conf_, user::ReservedAccount{});
    auto [alice, err] = users_->AddUser("alice", "secret12", "Alice", "", common::UR_GUEST);
    EXPECT_TRUE(err.ok());
    alice_ = alice.ID;
    auto [secret, secret_err] = LoadOrCreateTokenSecret(TokenSecretPath());
    EXPECT_TRUE(secret_err.ok()) << secret_err.Message();
    secret_ = secret;
  }
  // Asks conf_ at every call, so an authenticator built earlier sees a uuid that is set later.
  UUIDProvider Uuid() {
    return [this] { return conf_->GetUUID(); };
  }
  // Each call gives an authenticator with no pairs of its own. Its lookups capture the fixture, so
  // it must not outlive the test.
  std::unique_ptr<SessionAuth> Session() {
    return std::make_unique<SessionAuth>(
        Uuid(), [this](uint64_t id) { return users_->GetUser(id); }, secret_, clock_);
  }
  std::filesystem::path Host(const std::string& rest) {
    return t_.machine().drive_c() / "Program Files" / "Quorvex Management Console" / rest;
  }

  // Declared first, so it exists before the constructor body opens any file, and it is destroyed
  // after conf_ and users_. users_ follows conf_ for the same reason.
  sim::TestMachine t_;
  std::unique_ptr<mgrconfig::MGRConfig> conf_;
  std::unique_ptr<user::UserManager> users_;
  uint64_t alice_ = 0;
  std::string secret_;
  ManualClock clock_;
};

TEST_F(AuthTest, IssuedTokensCarryTheClaimsAndVerifyOnlyAsTheirOwnKind) {
  auto auth = Session();
  auto [pair, err] = auth->IssueTokenPair(alice_);
  ASSERT_TRUE(err.ok());
  // Compared as text, so key order and spacing of the header count as well.
  EXPECT_EQ(Part(pair.first, 0), R"({"alg":"HS256","typ":"JWT"})");
  // The claim counts nanoseconds since the epoch. The user id travels as a string; a numeric one
  // is refused, as a case further down shows.
  int64_t ts =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();
  EXPECT_EQ(
      nlohmann::json::parse(Part(pair.first, 1)),
      (nlohmann::json{{"authorized", true}, {"user_id", std::to_string(alice_)}, {"ts", ts}}));

  auto access = auth->ParseAccess(pair.first);
  ASSERT_TRUE(access.ok()) << access.err.Message();
  EXPECT_EQ(access.value->UserId(), alice_);
  // An access token is no refresh token and the other way round: the signature fails.
  EXPECT_EQ(auth->Refresh(pair.first).err.Message(), "signature is invalid");
  EXPECT_EQ(auth->ParseAccess(pair.second).err.Message(), "signature is invalid");
  // The prefixes have the fixed lengths and differ.
  EXPECT_EQ(KeyPrefix(TokenKind::kAccess).size(), 9u);
  EXPECT_EQ(KeyPrefix(TokenKind::kRefresh).size(), 11u);
  EXPECT_EQ(KeyPrefix(TokenKind::kAdmin).size(), 15u);
}

TEST_F(AuthTest, SessionLifecycle) {
  auto auth = Session();
  auto first = auth->IssueTokenPair(alice_).value;
  // The claims hold nothing but the user and the time, and the MAC is deterministic, so two logins
  // at the same instant would yield equal strings. One second makes the first token differ from
  // the stored one.
  clock_.Advance(1s);
  auto second = auth->IssueTokenPair(alice_).value;
  EXPECT_EQ(auth->ParseAccess(first.first).err.Message(), "token is invalid")
      << "an older login's token";
  ASSERT_TRUE(auth->ParseAccess(second.first).ok());

  // The access token is now one second over its hour, while the refresh token is far from its
  // limit, so parsing reports expiry and Refresh still works.
  clock_.Advance(1h + 1s);
  EXPECT_TRUE(IsSessionExpired(auth->ParseAccess(second.first).err));
  auto renewed = auth->Refresh(second.second);
  ASSERT_TRUE(renewed.ok()) << renewed.err.Message();
  EXPECT_TRUE(auth->ParseAccess(renewed.value).ok());
  // The same token was "expired" before the renewal and is "invalid" now: the stored string has
  // been replaced, and that comparison comes before the age check.
  EXPECT_EQ(auth->ParseAccess(second.first).err.Message(), "token is invalid");

  // Logout drops the pair as a whole, so the refresh token ends with the access token.
  auth->Logout(alice_);
  EXPECT_EQ(auth->ParseAccess(renewed.value).err.Message(), "token is invalid");
  EXPECT_EQ(auth->Refresh(second.second).err.Message(), "token is invalid");
}

TEST_F(AuthTest, TheSixHourTimerOfALoginEndsEvenALaterLoginsPair) {
  auto auth = Session();
  auth->IssueTokenPair(alice_);
  // The first login's timer is due at 6h. The second pair is issued at 5h and is only one hour old
  // when that timer fires at 5h + 1h, the end of the second Advance included. The timer erases by
  // user id, so Refresh finds no pair and answers "invalid" rather than "expired".
  clock_.Advance(5h);
  auto later = auth->IssueTokenPair(alice_).value;
  ASSERT_TRUE(auth->Refresh(later.second).ok());
  clock_.Advance(1h);
  EXPECT_EQ(auth->Refresh(later.second).err.Message(), "token is invalid");
}

TEST_F(AuthTest, RefusalsOfTokensThatVerify) {
  auto auth = Session();
  // The same key SessionAuth derives for access tokens, so the forged tokens get past the
  // signature and reach the checks behind it.
  std::string key = SigningKey(TokenKind::kAccess, conf_->GetUUID(), secret_);
  // Reserved account 0 verifies and matches its pair, but is no stored user.
  auto root = auth->IssueTokenPair(0).value;
  EXPECT_EQ(auth->ParseAccess(root.first).err.Message(), "user with id=0 is not found");

  // The message and the error kind are checked apart, because malformed text and bad signatures
  // carry their own messages without counting as token-invalid errors.
  struct Case {
    std::string name;
    std::string token;
    std::string message;
    bool token_invalid;
  } cases[] = {
      {"no user_id", Forge(R"({"alg":"HS256","typ":"JWT"})", {{"authorized", true}}, key),
       "token is invalid", true},
      {"numeric user_id", Forge(R"({"alg":"HS256","typ":"JWT"})", {{"user_id", 7}}, key),
       "token is invalid", true},
      {"user_id no number", Forge(R"({"alg":"HS256","typ":"JWT"})", {{"user_id", "abc"}}, key),
       "failed to parse string: abc", false},
      {"method none",
       Base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." +
           Base64UrlEncode(R"({"user_id":"1"})") + ".",
       "unexpected signing method: none: token is invalid", true},
      {"method RS256", Forge(R"({"alg":"RS256","typ":"JWT"})", {{"user_id", "1"}}, key),
       "unexpected signing method: RS256: token is invalid", true},
      {"two segments", "abc.def", "token contains an invalid number of segments", false},
      {"garbled", "!!.??.**", "could not base64 decode header", false},
      // The key of the fixed prefix and the public uuid alone signs nothing.
      {"no installation secret",
       SignNewToken(alice_, clock_.Now(),
                    std::string(KeyPrefix(TokenKind::kAccess)) + conf_->GetUUID())
           .value,
       "signature is invalid", false},
  };
  for (const Case& c : cases) {
    auto err = auth->ParseAccess(c.token).err;
    EXPECT_EQ(err.Message(), c.message) << c.name;
    EXPECT_EQ(IsTokenInvalid(err), c.token_invalid) << c.name;
  }
}

TEST_F(AuthTest, ANewConfigurationUuidEndsEveryToken) {
  auto auth = Session();
  auto pair = auth->IssueTokenPair(alice_).value;
  // The uuid is part of the key, so both kinds now verify under another key. The pair is still
  // stored, but the signature check comes first and gives the message.
  ASSERT_TRUE(conf_->SetQUORVEXUUID("engine-identity-2").ok());
  EXPECT_EQ(auth->ParseAccess(pair.first).err.Message(), "signature is invalid");
  EXPECT_EQ(auth->Refresh(pair.second).err.Message(), "signature is invalid");
}

TEST_F(AuthTest, AdminTokensAndAnyAuth) {
  auto admin = std::make_shared<AdminAuth>(Uuid(), secret_, clock_);
  std::shared_ptr<SessionAuth> session = Session();
  // Admin is asked first. It refuses a session token on the signature, since the two kinds have
  // different key prefixes, and the session authenticator then accepts it.
  AnyAuth any({admin, session});

  std::string first = admin->Issue(alice_).value;
  clock_.Advance(1s);
  std::string token = admin->Issue(alice_).value;
  EXPECT_EQ(admin->ParseAccess(first).err.Message(), "token is invalid");
  auto accepted = any.ParseAccess(token);
  ASSERT_TRUE(accepted.ok());
  // An accepted admin token does not carry the user it was issued for: the id reads 0.
  EXPECT_EQ(accepted.value->UserId(), 0u);
  // No role is ever added to this manager, so the permission can only come from the token itself.
  user::RBACManager unused;
  EXPECT_TRUE(accepted.value->HasPermission(unused, common::RBACR_PD, common::RBACA_DELETE));

  auto pair = session->IssueTokenPair(alice_).value;
  auto by_session = any.ParseAccess(pair.first);
  ASSERT_TRUE(by_session.ok());
  EXPECT_EQ(by_session.value->UserId(), alice_);
  // Refused by both: the answer is the session authenticator's (the last one's) refusal.
  EXPECT_EQ(any.ParseAccess(pair.second).err.Message(), "signature is invalid");

  // The token is now exactly 24h old and still passes, because only a greater age expires. The
  // next second tips it over.
  clock_.Advance(24h);
  EXPECT_TRUE(admin->ParseAccess(token).ok());
  clock_.Advance(1s);
  EXPECT_TRUE(IsSessionExpired(admin->ParseAccess(token).err));
  // With the entry gone the token no longer matches anything, so "expired" turns into "invalid".
  admin->Logout(alice_);
  EXPECT_EQ(admin->ParseAccess(token).err.Message(), "token is invalid");
}

TEST_F(AuthTest, TheInstallationSecretIsMadeOnceAndADamagedFileIsAnError) {
  // The fixture has already made the file, so this call has to read the same secret back.
  auto again = LoadOrCreateTokenSecret(TokenSecretPath());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value, secret_);
  EXPECT_EQ(secret_.size(), 32u);
  std::ifstream in(Host("conf/tolva_mgr_token.key"));
  std::string line;
  std::getline(in, line);
  // 32 bytes of secret are stored as 64 characters, two for each byte.
  EXPECT_EQ(line.size(), 64u);

  // The temporary stream closes at the end of this statement, so the four characters are on disk
  // before the next load.
  std::ofstream(Host("conf/tolva_mgr_token.key"), std::ios::trunc) << "0123";
  auto damaged = LoadOrCreateTokenSecret(TokenSecretPath());
  EXPECT_FALSE(damaged.ok());
  EXPECT_NE(damaged.err.Message().find("is damaged"), std::string::npos);
}

// Lengths 0 to 4 cover each remainder of a division by 3, and so each form of the last group. The
// explicit length of 3 keeps the zero byte that would otherwise end the literal.
TEST(Base64UrlTest, RoundTripsAndRefusesOtherAlphabets) {
  for (const std::string& text :
       std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("\xfb\xff\x00", 3)}) {
    EXPECT_EQ(Base64UrlDecode(Base64UrlEncode(text)), text);
  }
  // FB FF splits into 111110, 111111 and 1111 padded with 00, that is 62, 63 and 60, which are
  // "-", "_" and "8".
  EXPECT_EQ(Base64UrlEncode("\xfb\xff"), "-_8");
  // Five characters leave a remainder of 1 by 4, so this fails on length before the "=" is looked
  // at; "+/8" passes the length check and fails on its first character.
  EXPECT_EQ(Base64UrlDecode("Zm9v="), std::nullopt) << "padding";
  EXPECT_EQ(Base64UrlDecode("+/8"), std::nullopt) << "standard alphabet";
  EXPECT_EQ(Base64UrlDecode("Zm9vY"), std::nullopt) << "impossible length";
}

}  // namespace
}  // namespace tolvamgr::api::auth
