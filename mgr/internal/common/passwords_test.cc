// Password hashes and the reversible SMTP password form.

#include "mgr/internal/common/passwords.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "mgr/internal/log/panic.h"
#include "sim/machine/test_machine.h"

namespace tolvamgr::common {
namespace {

// Covers the 72-byte limit from both sides: hashing 73 bytes panics, while comparing them merely
// answers false.
TEST(PasswordsTest, BcryptHashesAtCostTenAndRefusesLongPasswords) {
  std::string hash = EncryptPassword("Secret123!");
  EXPECT_EQ(hash.substr(0, 7), "$2b$10$");
  EXPECT_TRUE(ComparePassword(hash, "Secret123!"));
  EXPECT_FALSE(ComparePassword(hash, "Secret123?"));
  EXPECT_NE(EncryptPassword("Secret123!"), hash);  // a fresh salt each time
  std::string longest(72, 'a');
  EXPECT_TRUE(ComparePassword(EncryptPassword(longest), longest));
  EXPECT_THROW(EncryptPassword(std::string(73, 'a')), log::Panic);
  // bcrypt itself reads only the first 72 bytes, so without the length check this longer password
  // would match.
  EXPECT_FALSE(ComparePassword(EncryptPassword(longest), longest + "b"));
}

TEST(PasswordsTest, AesRoundTripsWithPkcs7Padding) {
  AESKeyPair shipped = ShippedAESKeyPair();
  EXPECT_EQ(shipped.key.size(), 32u);
  EXPECT_EQ(shipped.iv.size(), 16u);
  struct Case {
    std::string password;
    size_t hex_digits;
  };
  // Hex digits are twice the padded length: 15 bytes pad to 16 and give 32, 16 pad to 32 and give
  // 64, 33 pad to 48 and give 96.
  const Case cases[] = {{"", 32},
                        {"a", 32},
                        {"fifteen chars!!", 32},
                        {"sixteen chars!!!", 64},
                        {std::string(33, 'p'), 96}};
  for (const Case& c : cases) {
    std::string stored = EncryptPasswordWithAES(c.password, shipped);
    EXPECT_EQ(stored.size(), c.hex_digits) << c.password;
    EXPECT_EQ(stored.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(DecryptPasswordWithAES(stored, shipped), c.password);
    // Encryption writes lower case, but decoding has to take upper case as well.
    std::string upper = stored;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(DecryptPasswordWithAES(upper, shipped), c.password);
  }
  // CFB from a fixed IV: the same password gives the same text, and another key another one.
  EXPECT_EQ(EncryptPasswordWithAES("mail-pass", shipped),
            EncryptPasswordWithAES("mail-pass", shipped));
  // With 32 and 16 bytes this pair is usable, so only its content makes the result differ.
  AESKeyPair other{std::string(32, 'k'), std::string(16, 'v')};
  EXPECT_NE(EncryptPasswordWithAES("mail-pass", other),
            EncryptPasswordWithAES("mail-pass", shipped));
  // Five bytes is no AES key length, so CipherFor gives null and the answer is empty.
  EXPECT_EQ(EncryptPasswordWithAES("x", AESKeyPair{"short", std::string(16, 'v')}), "");
}

TEST(PasswordsTest, TextsNotMadeByEncryptionGiveSomeTextWithoutFailing) {
  AESKeyPair shipped = ShippedAESKeyPair();
  EXPECT_EQ(DecryptPasswordWithAES("", shipped), "");
  // Not one pair decodes, so nothing is decrypted and there is no last byte to read a pad from.
  EXPECT_EQ(DecryptPasswordWithAES("zz", shipped), "");
  // Decoding stops at the first pair that is no hex; the bytes before it still decrypt.
  std::string stored = EncryptPasswordWithAES("abc", shipped);
  EXPECT_EQ(DecryptPasswordWithAES(stored + "q", shipped), "abc");
  EXPECT_EQ(DecryptPasswordWithAES(stored + "zz00", shipped), "abc");
  // One byte whose value as a pad would exceed what was decoded: no text rather than a fault.
  for (int b = 0; b < 256; ++b) {
    char hex[3];
    std::snprintf(hex, sizeof(hex), "%02x", b);
    // Over the loop the decrypted byte takes all 256 values: 1 leaves nothing once the pad is cut,
    // and 0 or anything from 2 upward is refused.
    std::string text = DecryptPasswordWithAES(hex, shipped);
    EXPECT_LE(text.size(), 0u) << hex;
  }
}

// The second call must find the file and return the same pair instead of making another.
TEST(PasswordsTest, KeyFileIsMadeOnceAndReadAfterwards) {
  sim::TestMachine machine;
  std::filesystem::create_directories(machine.folder() / "drive_c" / "conf");
  auto [made, err] = LoadOrCreateAESKeyFile("C:\\conf\\smtp.key");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(made.key.size(), 32u);
  EXPECT_EQ(made.iv.size(), 16u);
  // The pair comes from random bytes, so it must not be the shipped one.
  EXPECT_NE(made.key, ShippedAESKeyPair().key);
  // Only the service's account may read the pair.
  EXPECT_EQ(
      std::filesystem::status(machine.folder() / "drive_c" / "conf" / "smtp.key").permissions() &
          std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto [again, err2] = LoadOrCreateAESKeyFile("C:\\conf\\smtp.key");
  ASSERT_FALSE(err2);
  EXPECT_EQ(again.key, made.key);
  EXPECT_EQ(again.iv, made.iv);
  // Encrypting with the made pair and decrypting with the one read back shows that key and IV both
  // survive the file.
  EXPECT_EQ(DecryptPasswordWithAES(EncryptPasswordWithAES("pw", made), again), "pw");
}

// No pair is passed in, so the first call goes through CurrentAESKeyPair and must create the key
// file below the install folder. A pair already cached in the process would leave the file unmade.
TEST(PasswordsTest, TheInstallationMakesItsOwnKeyOnFirstUse) {
  sim::TestMachine machine;
  std::string stored = EncryptPasswordWithAES("smtp-secret");
  EXPECT_EQ(DecryptPasswordWithAES(stored), "smtp-secret");
  EXPECT_NE(stored, EncryptPasswordWithAES("smtp-secret", ShippedAESKeyPair()));
  EXPECT_TRUE(std::filesystem::is_regular_file(machine.folder() / "drive_c" / "Program Files" /
                                               "Quorvex Management Console" / "conf" /
                                               "tolva_mgr_smtp.key"));
  auto [from_file, err] = LoadOrCreateAESKeyFile(AESKeyFilePath());
  ASSERT_FALSE(err);
  // Decrypting with the pair read straight from the file shows that the cached pair and the file
  // agree.
  EXPECT_EQ(DecryptPasswordWithAES(stored, from_file), "smtp-secret");
}

}  // namespace
}  // namespace tolvamgr::common
