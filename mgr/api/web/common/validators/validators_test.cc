#include "mgr/api/web/common/validators/validators.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvamgr::api::web::validators {
namespace {

struct Case {
  std::string text;
  bool valid;
};

TEST(ValidatorsTest, EmailValid) {
  const std::string label63(63, 'd');
  const Case cases[] = {
      {"", false},
      {"user@example.com", true},
      {"first.last@mail.example.co", true},  // dotted local part, three labels
      {std::string(64, 'a') + "@example.com", true},
      {std::string(65, 'a') + "@example.com", false},
      {"a@" + label63 + ".com", true},
      {"a@" + label63 + "d.com", false},
      {"a@" + std::string(200, 'b') + ".com", false},  // a label over 63 within 255
      {"a@" + label63 + "." + label63 + "." + label63 + "." + std::string(60, 'e') + ".com",
       false},  // labels fit but the domain passes 255
      {"a@b@example.com", false},
      {"a@example.c", false},  // one-character top level
      {"a.@example.com", false},
      {"a..b@example.com", false},
      {".a@example.com", false},
      {"user@example", false},
      {"user@-example.com", false},
      {"user@ex--ample.com", true},
      {"user@example.c-m", true},
      {"user@example.1om", false},  // top level starts with a digit
      {"!#$%&'*+/=?^_`{|}~-@example.com", true},
      {"us er@example.com", false},
      {"user@exa_mple.com", false},
      {"us\xC3\xA9r@example.com", false},
      {"user@", false},
      {"@example.com", false},
  };
  for (const Case& c : cases) EXPECT_EQ(EmailValid(c.text), c.valid) << c.text;
}

TEST(ValidatorsTest, EmailValidStaysQuickOnLongNearMisses) {
  std::string domain;
  for (int i = 0; i < 60; ++i) domain += "a-.";
  EXPECT_FALSE(EmailValid(std::string(64, 'x') + "@" + domain + "!"));
  EXPECT_FALSE(EmailValid(std::string(32, 'a') + std::string(32, '.') + "@example.com"));
}

TEST(ValidatorsTest, PasswordValid) {
  const Case cases[] = {
      {"abcdefg1", true},  // seven letters and a digit: eight bytes
      {"abcdef1", false},  // seven bytes
      {"abcdefgh", false},
      {"12345678", false},
      {"abcd 1234", false},
      {"abcd\t1234", false},
      {std::string(63, 'a') + "1", true},
      {std::string(64, 'a') + "1", false},
      {"p\xC3\xA4ssword1", true},                   // a non-ASCII letter counts as a letter
      {"\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4", false},  // eight bytes of letters, no digit
      {"\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C"
       "12",
       true},  // Cyrillic
      {"\xE5\xAF\x86\xE7\xA0\x81\xE5\xAF\x86"
       "1",
       true},                           // CJK letters
      {"password\xD9\xA3", true},       // an Arabic-Indic digit is a decimal digit
      {"password\xE2\x85\xA0", false},  // a Roman numeral is no decimal digit
      {"Ab1!@#$%^&*()_+-=[]{}|;:,.<>?/\\\"'", true},
      {"abcdefg1~", false},
      {"abcdefg1`", false},
      {"abcdefg1\xFF", false},  // no UTF-8: the replacement character
      {std::string("abcdefg1\0", 9), false},
      {"abc\xE2\x82\xAC"
       "defg1",
       false},  // the euro sign is no letter, digit or special
  };
  for (const Case& c : cases) EXPECT_EQ(PasswordValid(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace tolvamgr::api::web::validators
