/*
 * Checks how settings text overrides the defaults and which values read as true. The table test
 * sends each text through Merge, which parses it and lays it over the defaults, and then through
 * ReadBool; the other two tests look at the stored keys and values and at the defaults table
 * directly. No settings file is read.
 */
#include "engine/host/settings.h"

#include <gtest/gtest.h>

namespace tolva {
namespace {

// Value of global-`key` after laying `text` over the defaults, as GetBool
// would read it.
struct SettingsCase {
  const char* name;
  const char* text;
  const char* key;
  bool expected;
};

bool ReadBool(const SettingsMap& map, const std::string& key) {
  // An absent key becomes empty text and so reads false, the same as a key with an empty value.
  auto it = map.find("global-" + key);
  std::string value = it == map.end() ? "" : it->second;
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return value == "true" || value == "1";
}

SettingsMap Merge(const char* text) {
  // The text goes into an empty map first: the parser keeps entries already present, so parsing
  // straight into the defaults would let every default win.
  SettingsMap from_file;
  ParseSettingsText(text, &from_file);
  SettingsMap map = BuildSettingsMap(DefaultSettings());
  for (auto& [k, v] : from_file) map[k] = v;
  return map;
}

TEST(SettingsTest, ParserRules) {
  // Text that must be ignored leaves the default standing. In the last case "=tcc=false" is
  // skipped for its leading "=", "[other" has no closing bracket and so the section stays
  // "global", and the final "tcc=false" is what turns the default true into false.
  const SettingsCase cases[] = {
      {"no file: tcc default", "", "tcc", true},
      {"no file: hags default", "", "hags", true},
      {"no file: all_auto_dblfwd default", "", "all_auto_dblfwd", false},
      {"blanks removed everywhere", "[ glo bal ]\n tcc \t=  False \r\n", "tcc", false},
      {"keys keep their case", "[global]\nTCC=false\n", "tcc", true},
      {"sections keep their case", "[Global]\ntcc=false\n", "tcc", true},
      {"yes is not true", "[global]\nhags=yes\n", "hags", false},
      {"1 is true", "[global]\nall_auto_dblfwd=1\n", "all_auto_dblfwd", true},
      {"TRUE is true", "[global]\nall_auto_dblfwd=TRUE\n", "all_auto_dblfwd", true},
      {"empty value is false", "[global]\ntcc=\n", "tcc", false},
      {"before any section", "tcc=false\n[global]\n", "tcc", true},
      {"first occurrence wins", "[global]\ntcc=false\ntcc=true\n", "tcc", false},
      {"comment line", "[global]\n# tcc=false\n", "tcc", true},
      {"CR alone ends a line", "[global]\rtcc=false\rhags=false", "hags", false},
      {"leading equals ignored, then unclosed section ignored",
       "[global]\n=tcc=false\n[other\n   \ntcc=false\n", "tcc", false},
  };
  for (const SettingsCase& c : cases) {
    EXPECT_EQ(ReadBool(Merge(c.text), c.key), c.expected) << c.name;
  }
}

TEST(SettingsTest, StoredForms) {
  SettingsMap map;
  ParseSettingsText("x=1\n[global]\nroot_ca = /a b/c=d\nunknown=v\n", &map);
  EXPECT_EQ(map.at("-x"), "1");                    // empty section
  EXPECT_EQ(map.at("global-root_ca"), "/ab/c=d");  // inner blank gone, later "=" kept
  EXPECT_EQ(map.at("global-unknown"), "v");        // not in the defaults, stored anyway
  // The section line adds no entry of its own.
  EXPECT_EQ(map.size(), 3u);
}

TEST(SettingsTest, DefaultsTable) {
  SettingsMap map = BuildSettingsMap(DefaultSettings());
  // A default added or removed changes this count.
  EXPECT_EQ(map.size(), 13u);
  EXPECT_EQ(map.at("global-target_ctlr_id"), "0");
  EXPECT_EQ(map.at("global-blk_file_dir"), "C:\\Program Files\\Quorvex\\blk_files");
  EXPECT_EQ(map.at("global-server_key"), "/etc/tolva/ssl/server.key");
}

}  // namespace
}  // namespace tolva
