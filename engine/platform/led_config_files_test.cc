/*
 * Runs the LED file reader and its file search against a simulated Windows machine. The fixture
 * sets the system attributes and the processor name that the search compares, and writes a vendor
 * list. A test then writes YAML through the host path of the led_conf folder and has the code read
 * it back through the Windows path of the same folder. Results are checked as return codes, as
 * fields of the LedConfig and as captured log lines.
 */
#include "engine/platform/led_config_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/platform/captured_log.h"
#include "engine/platform/paths.h"
#include "sim/machine/machine.h"
#include "sim/machine/test_machine.h"

namespace tolva {
namespace {

using nlohmann::json;

// Compares whole lines, so an expected text has to be the complete log message and not a part of
// it.
bool Has(const std::vector<std::string>& lines, const std::string& text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// A machine made by "Acme Corp.", model "X1000 Server", with LED files the
// test writes under its install folder.
class LedFiles : public ::testing::Test {
 protected:
  // The vendor list puts another folder before acme and another name before "Acme Corp.", so a
  // lookup that looked at just the first folder or the first name would fail.
  void SetUp() override {
    machine_.machine().Update([](json& s) {
      s["wmi"]["ROOT\\CIMV2"] = {
          {"Win32_ComputerSystem", {{{"Manufacturer", "Acme Corp."}, {"Model", "X1000 Server"}}}},
          {"Win32_ComputerSystemProduct", {{{"Version", "Rev B"}}}},
          {"Win32_BIOS", {{{"SMBIOSBIOSVersion", "2.4.1"}}}}};
      s["cpu"] = {{"brand", "Acme(R) Zen(TM) 9 7950 @ 4.50GHz"}};
      return true;
    });
    Write("vendor.yaml",
          "vendors:\n  zeta: [\"Zeta\"]\n  acme:\n    - \"Acme Inc.\"\n"
          "    - \"Acme Corp.\"\n");
  }

  // Host path of a file under led_conf.
  std::filesystem::path Host(const std::string& relative) {
    // An empty `relative` gives the led_conf folder itself, which one test uses to remove the
    // whole tree.
    return machine_.folder() / "drive_c" / "Program Files" / "Quorvex" / "led_conf" / relative;
  }
  void Write(const std::string& relative, const std::string& text) {
    // An ofstream does not create folders, so the parents are made first. The stream is a
    // temporary that closes at the end of its statement, so the text is on disk before the reader
    // opens it. Writing the same name again replaces the old text.
    std::filesystem::create_directories(Host(relative).parent_path());
    std::ofstream(Host(relative)) << text;
  }
  // The Windows path of a file under led_conf.
  static std::string Win(const std::string& relative) { return get_led_conf_dir() + relative; }

  // Reads `text` as a LED file with required keys.
  int Parse(const std::string& text, tvapi::LedConfig* config) {
    // Each call overwrites the same probe file. The last argument is `optional_keys`, so keys that
    // a short text leaves out are not warned about.
    Write("acme/probe.yaml", text);
    return parse_led_yaml(config, Win("acme\\probe.yaml"), true);
  }

  sim::TestMachine machine_;
};

// The prefix picks the base: "0x1f" is 31, and "010" is octal and gives 8, which is why "09" is
// refused. 4294967296 is 2^32, one more than a uint32_t holds. A minus sign is refused even in
// front of zero, while a plus sign is accepted.
TEST_F(LedFiles, NumbersTakeTheirBaseFromTheText) {
  struct Case {
    const char* value;
    int rc;
    uint32_t offset;
  } cases[] = {
      {"10", 0, 10},     {"0x1f", 0, 31},       {"010", 0, 8}, {"0", 0, 0},  {"-1", -5, 0},
      {"\"-0\"", -5, 0}, {"ten", -5, 0},        {"0x", -5, 0}, {"~", -5, 0}, {"[1]", -5, 0},
      {"{a: 1}", -5, 0}, {"4294967296", -5, 0}, {"09", -5, 0}, {"+7", 0, 7},
  };
  for (const Case& c : cases) {
    tvapi::LedConfig config;
    EXPECT_EQ(Parse(std::string("slot_id_offset: ") + c.value + "\n", &config), c.rc) << c.value;
    // The offset in the table counts just for texts that read; in the refused rows its 0 is a
    // filler and is not compared.
    if (c.rc == 0) {
      EXPECT_EQ(config.slot_id_offset(), c.offset) << c.value;
    }
  }
  // A slot address splits into its domain and its bus, device and function.
  tvapi::LedConfig config;
  // The domain is what lies above the low 24 bits: 0x1010300 gives domain 1 and address 0x10300,
  // while 0x200 gives domain 0. The two lists stay the same length, so an index means the same
  // slot in both.
  ASSERT_EQ(Parse("led_bdf: [0x1010300, 0x200, 0777]\n", &config), 0);
  EXPECT_EQ(std::vector<uint32_t>(config.led_bdf().begin(), config.led_bdf().end()),
            (std::vector<uint32_t>{0x10300, 0x200, 0777}));
  EXPECT_EQ(std::vector<uint32_t>(config.led_domain().begin(), config.led_domain().end()),
            (std::vector<uint32_t>{1, 0, 0}));
  EXPECT_TRUE(config.auto_import());
  EXPECT_EQ(Parse("led_bdf: [-3]\n", &config), -5);
}

TEST_F(LedFiles, ScalarKeysNullsAndBooleans) {
  tvapi::LedConfig config;
  // Both spellings of a YAML null arrive as the text "null". The manager compares the enable
  // command with that text to tell that there is none, so the two sides have to agree on it. A
  // number given for a text key keeps its digits.
  ASSERT_EQ(Parse("enabled_cmd: null\nreset_pattern_before_set: ~\nvendor: 42\n"
                  "init_all_led: yes\nuse_conf_addr: false\n",
                  &config),
            0);
  EXPECT_EQ(config.enabled_cmd(), "null");
  EXPECT_EQ(config.reset_pattern_before_set(), "null");
  EXPECT_EQ(config.vendor(), "42");
  EXPECT_TRUE(config.init_all_led());
  // A word that is no boolean, a map where a single value belongs and YAML that does not parse
  // each fail the read with -5.
  EXPECT_EQ(Parse("init_all_led: maybe\n", &config), -5);
  EXPECT_EQ(Parse("vendor: {a: b}\n", &config), -5);
  EXPECT_EQ(Parse("vendor: [unclosed\n", &config), -5);

  // States and pairs are read only when the file asks for them.
  ASSERT_EQ(Parse("use_conf_addr: true\nled_state:\n  pwr: {off: 0x3, on: 0x1}\n"
                  "  attn: {blink: 0x80}\nuse_conf_pattern: true\n"
                  "led_pattern:\n  failure: {pwr: On, attn: BLINK}\n  locate: {pwr: oN}\n",
                  &config),
            0);
  EXPECT_EQ(config.pwr_state().at(tvapi::LS_OFF), 3u);
  // The file gives no blink value for power, yet the entry exists with 0; a missing entry would
  // make at() throw.
  EXPECT_EQ(config.pwr_state().at(tvapi::LS_BLINK), 0u);
  EXPECT_EQ(config.attn_state().at(tvapi::LS_BLINK), 0x80u);
  EXPECT_EQ(config.pattern().at(tvapi::LP_FAILURE).pwr(), tvapi::LS_ON);
  EXPECT_EQ(config.pattern().at(tvapi::LP_FAILURE).attn(), tvapi::LS_BLINK);
  // "On" and "BLINK" are accepted but the mixed spelling "oN" is not, and it reads as off. The
  // pattern that the file does not list, LP_MISSING, still gets an entry of off and off.
  EXPECT_EQ(config.pattern().at(tvapi::LP_LOCATE).pwr(), tvapi::LS_OFF);
  EXPECT_EQ(config.pattern().at(tvapi::LP_MISSING).attn(), tvapi::LS_OFF);
}

// A step of 1 ms is kept as 125 ms, the length of one tick of the manager. 500 + 250 + 250 is
// exactly the 1000 ms limit and is kept; one more step goes over it and drops the whole pattern,
// not just that step. A dropped pattern does not fail the file, so the read still returns 0.
TEST_F(LedFiles, SpecialPatternStepsAndLimits) {
  struct Case {
    const char* steps;
    std::vector<uint32_t> kept_ms;  // empty: dropped
    const char* warning;
  } cases[] = {
      {"[{pwr: [on, 1]}]", {125}, nullptr},
      {"[{pwr: [on, 500]}, {attn: [blink, 250]}, {PWR: [off, 250]}]", {500, 250, 250}, nullptr},
      {"[{pwr: [on, 500]}, {attn: [blink, 250]}, {pwr: [off, 250]}, {pwr: [on, 1]}]",
       {},
       "\"Locate\" special pattern period exceed 1000ms"},
      {"[{pwr: [on, 125]}, {pwr: on}]",
       {},
       "Unmatched arg number of \"Locate\" special pattern step1"},
      {"[{pwr: [on, 125], attn: [on, 125]}]", {}, "Unknown format of \"Locate\" special pattern"},
      {"[[on, 125]]", {}, "Unknown format of \"Locate\" special pattern"},
      {"[]", {}, nullptr},
  };
  for (const Case& c : cases) {
    // A new log and a new config for each row keep a warning or a pattern of an earlier row from
    // satisfying this one.
    CapturedLog log;
    tvapi::LedConfig config;
    ASSERT_EQ(Parse(std::string("special_pattern:\n  Locate: ") + c.steps + "\n", &config), 0)
        << c.steps;
    std::vector<uint32_t> kept;
    // A dropped pattern has no map entry and at() would throw, so its presence is checked first
    // and `kept` stays empty.
    if (config.special_pattern().count(tvapi::LP_LOCATE) != 0) {
      for (const auto& step : config.special_pattern().at(tvapi::LP_LOCATE).pattern_steps())
        kept.push_back(step.ms());
    }
    EXPECT_EQ(kept, c.kept_ms) << c.steps;
    // A row without a warning text leaves the log unchecked; it does not claim that nothing was
    // logged.
    if (c.warning) {
      EXPECT_TRUE(Has(log.At(spdlog::level::warn), c.warning)) << c.steps;
    }
  }
  tvapi::LedConfig config;
  ASSERT_EQ(Parse("special_pattern:\n  sparkle: [{attn: [blink, 250]}]\n"
                  "  LOCATE: [{x: [on, 250]}]\n",
                  &config),
            0);
  // A name that is no pattern stands for the normal pattern.
  EXPECT_EQ(config.special_pattern().at(tvapi::LP_NORMAL).pattern_steps(0).type(), tvapi::LT_ATTN);
  // A step whose key is neither pwr nor attn is kept with an unknown type. The manager's lighter
  // plays such a step on the attention indicator.
  EXPECT_EQ(config.special_pattern().at(tvapi::LP_LOCATE).pattern_steps(0).type(),
            tvapi::LT_UNKNOWN);
}

// Shows how two files merge. Slot lists are appended, so 0x100 and 0x200 come before 0x10300.
// Special patterns merge by name: locate stays from the default file, while failure is replaced by
// the product's.
TEST_F(LedFiles, DefaultSlotsComeFirstThenTheProducts) {
  Write("acme/default.yaml",
        "vendor: \"Acme Corp.\"\ninit_all_led: true\nled_bdf: [0x100, 0x200]\n"
        "use_conf_addr: true\nled_state: {attn: {on: 0x40}}\n"
        "special_pattern:\n  locate: [{pwr: [on, 250]}, {pwr: [off, 250]}]\n"
        "  failure: [{attn: [on, 500]}]\n");
  Write("acme/X1000.yaml",
        "vendor: \"Acme Corp.\"\nproduct: \"X1000\"\nenabled_cmd: \"\"\nslot_id_offset: 1\n"
        "use_conf_addr: false\nuse_conf_pattern: false\nled_bdf: [0x1010300]\n"
        "special_pattern:\n  failure: [{attn: [blink, 250]}]\nreset_pattern_before_set: normal\n");
  CapturedLog log;
  tvapi::LedConfig config;
  ASSERT_EQ(load_led_config(nullptr, &config), 0) << log.Text();
  EXPECT_EQ(std::vector<uint32_t>(config.led_bdf().begin(), config.led_bdf().end()),
            (std::vector<uint32_t>{0x100, 0x200, 0x10300}));
  EXPECT_EQ(std::vector<uint32_t>(config.led_domain().begin(), config.led_domain().end()),
            (std::vector<uint32_t>{0, 0, 1}));
  EXPECT_FALSE(config.init_all_led());  // the product file lacks it
  EXPECT_FALSE(config.use_conf_addr());
  EXPECT_EQ(config.attn_state().at(tvapi::LS_ON), 0x40u);  // kept, unused
  EXPECT_EQ(config.slot_id_offset(), 1u);
  EXPECT_EQ(config.product(), "X1000");
  EXPECT_EQ(config.special_pattern().at(tvapi::LP_LOCATE).pattern_steps_size(), 2);
  EXPECT_EQ(config.special_pattern().at(tvapi::LP_FAILURE).pattern_steps(0).stat(),
            tvapi::LS_BLINK);
  EXPECT_TRUE(config.auto_import());
  std::vector<std::string> info = log.At(spdlog::level::info);
  EXPECT_TRUE(Has(info, "Read Acme Corp. default LED config"));
  EXPECT_TRUE(Has(info, "Read product LED config: " + Win("acme\\X1000.yaml")));
  // Compares the full list, so this must be the sole warning: the keys that the default file
  // leaves out are silent, and those of the product file are reported.
  EXPECT_EQ(log.At(spdlog::level::warn),
            std::vector<std::string>{"Missing LED config key \"init_all_led\""});

  // Without a product file the default alone is the configuration.
  std::filesystem::remove(Host("acme/X1000.yaml"));
  tvapi::LedConfig only_default;
  ASSERT_EQ(load_led_config(nullptr, &only_default), 0);
  EXPECT_TRUE(only_default.init_all_led());
  EXPECT_EQ(only_default.led_bdf_size(), 2);
  // A product file that does not read fails the load.
  Write("acme/X1000.yaml", "led_bdf: [0x1, -2]\n");
  // The first address is valid and the default file reads well, but the negative second address
  // still fails the whole load.
  tvapi::LedConfig broken;
  EXPECT_EQ(load_led_config(nullptr, &broken), -5);
}

// "X1000" fails because it covers just part of "X1000 Server". The next entry fits the name but
// not the cpu_sku, and the one after fails on the processor. Zen meets all its conditions: after
// C++ and YAML unescaping its BIOS expression is 2\..*, which matches 2.4.1. The empty entry `any`
// has no condition to fail, but zen comes first.
TEST_F(LedFiles, IndexEntriesChooseByWholeMatches) {
  Write("acme/X1000/index.yaml",
        "index:\n"
        "  partial:\n    sysinfo: {product_name: \"X1000\"}\n"
        "  big_die:\n    sysinfo: {product_name: \"X1000.*\"}\n    cpu_sku: xcc\n"
        "  other_cpu:\n    cpu_gen: \"Intel.*\"\n"
        "  zen:\n    sysinfo: {product_name: \"X1000 Se.*\", bios_version: \"2\\\\..*\"}\n"
        "    cpu_sku: none\n    cpu_gen: \".*Zen\\\\(TM\\\\) 9.*\"\n"
        "  any: {}\n");
  std::string path;
  EXPECT_EQ(find_led_config_file(nullptr, &path, false), 0);
  EXPECT_EQ(path, Win("acme\\X1000\\zen.yaml"));

  // An attribute that cannot be read counts as a malformed index (-22), while an expression that
  // does not compile gives -5.
  struct Case {
    const char* index;
    int rc;
    const char* chosen;
    const char* warning;
  } cases[] = {
      {"index:\n  a: {sysinfo: {product_version: \"Rev.*\"}}\n  b: {}\n", 0, "a", nullptr},
      {"index:\n  a: {sysinfo: {product_version: \"Rev\"}}\n", -2, nullptr,
       "No matched LED config in "},
      {"other: 1\n", -22, nullptr, "Invalid index.yaml header format in "},
      {"index: [a, b]\n", -22, nullptr, "Invalid index.yaml index format in "},
      {"index:\n  a: 1\n", -22, nullptr, "Invalid index.yaml attribute format in "},
      {"index:\n  a: {sysinfo: {Nope: \".*\"}}\n", -22, nullptr, nullptr},
      {"index:\n  a: {cpu_gen: \"(\"}\n", -5, nullptr, nullptr},
  };
  const std::string subfolder = Win("acme\\X1000");
  for (const Case& c : cases) {
    Write("acme/X1000/index.yaml", c.index);
    CapturedLog log;
    // Cleared so that a path chosen for an earlier row cannot pass for this row's result.
    path.clear();
    EXPECT_EQ(match_index_yaml(nullptr, &path, subfolder), c.rc) << c.index;
    if (c.chosen) {
      EXPECT_EQ(path, subfolder + "\\" + c.chosen + ".yaml");
    }
    if (c.warning) {
      EXPECT_TRUE(Has(log.At(spdlog::level::warn), c.warning + subfolder)) << c.index;
    }
  }
  // A folder the product name names decides, even when its index finds
  // nothing: the product file after it is not looked at.
  Write("acme/X1000 Server.yaml", "product: later\n");
  Write("acme/X1000/index.yaml", "index:\n  a: {cpu_sku: xcc}\n");
  EXPECT_EQ(find_led_config_file(nullptr, &path, false), -2);
  // With the folder gone the same lookup reaches the product file, which shows that the file
  // fitted all along and was held back by the folder.
  std::filesystem::remove_all(Host("acme/X1000"));
  EXPECT_EQ(find_led_config_file(nullptr, &path, false), 0);
  EXPECT_EQ(path, Win("acme\\X1000 Server.yaml"));
}

TEST_F(LedFiles, VendorsWithoutFiles) {
  std::string folder, path;
  EXPECT_EQ(find_vendor_folder(&folder, "Acme Corp."), 0);
  EXPECT_EQ(folder, "acme");
  CapturedLog log;
  // Vendor names are compared with their case, so the lower-case spelling is unknown.
  EXPECT_EQ(find_vendor_folder(&folder, "acme corp."), -2);
  EXPECT_TRUE(Has(log.At(spdlog::level::info), "Not a LED supported vendor \"acme corp.\""));
  // Listed, but no folder and so no default file.
  EXPECT_EQ(find_led_config_file(nullptr, &path, true), -2);
  tvapi::LedConfig config;
  EXPECT_EQ(load_led_config(nullptr, &config), -2);
  // A vendor list that does not parse gives -5, while a list that is absent gives -2 and an info
  // line.
  Write("vendor.yaml", "vendors: [unclosed\n");
  EXPECT_EQ(find_vendor_folder(&folder, "Acme Corp."), -5);
  std::filesystem::remove_all(Host(""));
  EXPECT_EQ(find_vendor_folder(&folder, "Acme Corp."), -2);
  EXPECT_TRUE(Has(log.At(spdlog::level::info), "Missing vendor list in " + get_led_conf_dir()));
}

}  // namespace
}  // namespace tolva
