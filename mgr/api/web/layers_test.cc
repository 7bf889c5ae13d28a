// The path rules in front of the routes: which request paths reach a route, and which name a
// file of the UI that may be sent.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "mgr/api/web/layers.h"
#include "mgr/api/web/static_files.h"
#include "sim/machine/test_machine.h"

namespace tolvamgr::api::web {
namespace {

TEST(IsNormalPathTest, OnlyPathsInTheirOneFormReachARoute) {
  struct Case {
    const char* target;
    bool normal;
  } cases[] = {
      {"/", true},
      {"/api/v1/ping", true},
      {"/api/v1/raid/dgs?x=%2e%2e", true},                         // the query is not the path
      {"/api/v1/raid/nds/nqn.2014-08.org.example%3Adisk1", true},  // an escape that must stay
      {"/api/v1/raid/pds/", false},  // would reach /raid/pds/:uuid with an empty uuid
      {"/api/v1/%70ing", false},
      {"/api/v1/raid/pds/%63reate", false},
      {"/api/v1//ping", false},
      {"/api/v1/./ping", false},
      {"/api/v1/raid/../ping", false},
      {"/api/v1/raid/..", false},
      {"/%2e%2e/conf/service.conf", false},
      {"/api/v1/raid%2fdgs", false},
      {"/api/v1/ping%00", false},
      {"/api/v1/ping%", false},
      {"/api/v1/ping%4", false},
      {"/api/v1/ping%zz", false},
      {"api/v1/ping", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsNormalPath(c.target), c.normal) << c.target;
}

class ResolveWebFileTest : public ::testing::Test {
 protected:
  ResolveWebFileTest() {
    std::filesystem::path console =
        machine_.machine().drive_c() / "Program Files" / "Quorvex Management Console";
    std::filesystem::create_directories(console / "web" / "assets");
    std::filesystem::create_directories(console / "web" / "empty");
    std::filesystem::create_directories(console / "web" / "docs");
    std::filesystem::create_directories(console / "conf");
    Write(console / "web" / "index.html", "<html>ui</html>");
    Write(console / "web" / "app.js", "app()");
    Write(console / "web" / "assets" / "logo.png", "png");
    Write(console / "web" / "docs" / "index.html", "docs");
    Write(console / "conf" / "service.conf", "secret");
  }
  static void Write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path) << text;
  }
  sim::TestMachine machine_;
};

TEST_F(ResolveWebFileTest, ServesOnlyRegularFilesInsideTheFolder) {
  const std::string web = WebFolder();
  struct Case {
    const char* path;  // decoded, as the router sees it
    const char* file;  // below the web folder, or "" for refused
  } cases[] = {
      {"/", "\\index.html"},
      {"/app.js", "\\app.js"},
      {"/assets/logo.png", "\\assets\\logo.png"},
      {"/docs", "\\docs\\index.html"},
      {"/docs/", "\\docs\\index.html"},
      {"/empty", ""},  // a folder without index.html: never a listing
      {"/assets", ""},
      {"/missing.js", ""},
      {"/../conf/service.conf", ""},
      {"/assets/../../conf/service.conf", ""},
      {"/./app.js", ""},
      {"//app.js", ""},
      {"/assets//logo.png", ""},
      {"/..\\conf\\service.conf", ""},
      {"/C:\\Program Files\\Quorvex Management Console\\conf\\service.conf", ""},
      {"/app.js:stream", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::optional<std::string> got = ResolveWebFile(web, c.path);
    if (*c.file == '\0') {
      EXPECT_FALSE(got) << c.path << " -> " << got.value_or("");
    } else {
      EXPECT_EQ(got.value_or("(none)"), web + c.file) << c.path;
    }
  }
  std::string withNul = std::string("/app.js") + '\0' + ".txt";
  EXPECT_FALSE(ResolveWebFile(web, withNul));
}

}  // namespace
}  // namespace tolvamgr::api::web
