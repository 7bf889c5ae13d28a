// The service file: defaults in the getters, type errors and the two failure paths.

#include "mgr/internal/config/service_config.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "mgr/internal/log/panic.h"
#include "sim/machine/test_machine.h"

namespace tolvamgr::config {
namespace {

namespace fs = std::filesystem;

// The host folder behind the configuration folder that ServiceConfigPath names on the simulated C:
// drive.
fs::path HostConf(const fs::path& machine) {
  return machine / "drive_c" / "Program Files" / "Quorvex Management Console" / "conf";
}

void WriteServiceFile(const fs::path& machine, const std::string& text) {
  fs::create_directories(HostConf(machine));
  // Opening without append truncates, so each call replaces the file's earlier text.
  std::ofstream(HostConf(machine) / "service.conf") << text;
}

// Every case rewrites the same file and calls ServiceCfg again, which works because no settings
// are kept between calls.
TEST(ServiceConfigTest, DefaultsComeFromTheGetters) {
  sim::TestMachine machine;
  struct Case {
    std::string file;
    std::string web;
    std::string external;
  };
  // Blank, zero and negative settings count as unset. "::1" with 9000 gives "::1:9000", and the
  // unknown [other] table is ignored.
  const Case cases[] = {
      {"", "0.0.0.0:50060", "0.0.0.0:50061"},
      {"[common]\nweb_port = 8443\n", "0.0.0.0:8443", "0.0.0.0:50061"},
      {"[common]\nweb_addr = \"  10.0.0.5  \"\n", "10.0.0.5:50060", "0.0.0.0:50061"},
      {"[common]\nweb_port = -1\nweb_addr = \"   \"\nexternal_port = 0\n", "0.0.0.0:50060",
       "0.0.0.0:50061"},
      {"[common]\nexternal_addr = \"::1\"\nexternal_port = 9000\n[other]\nx = 1\n", "0.0.0.0:50060",
       "::1:9000"},
  };
  for (const Case& c : cases) {
    WriteServiceFile(machine.folder(), c.file);
    ServiceConfig config = ServiceCfg();
    EXPECT_EQ(config.GetWebAddr(), c.web) << c.file;
    EXPECT_EQ(config.GetExternalAddr(), c.external) << c.file;
  }
  WriteServiceFile(machine.folder(), "[common]\nweb_port = -1\n");
  EXPECT_EQ(ServiceCfg().common.WebPort, -1);  // the field keeps what the file says
  EXPECT_EQ(ServiceCfg().GetWebPort(), 50060);
}

TEST(ServiceConfigTest, CertificatePairAndEngineCa) {
  sim::TestMachine machine;
  // After C++ escaping the file holds doubled backslashes, which a TOML basic string reduces to
  // single ones. The key is left out to show that it comes back empty.
  WriteServiceFile(machine.folder(), "[ssl]\nssl_cert = \"C:\\\\certs\\\\a.crt\"\n");
  auto [key, cert] = ServiceCfg().GetSSLInfo();
  EXPECT_EQ(key, "");
  EXPECT_EQ(cert, "C:\\certs\\a.crt");
  EXPECT_EQ(ServiceCfg().GetGrpcInfo(), "");
  // Single quotes make a TOML literal string, so its lone backslash needs no escape.
  WriteServiceFile(machine.folder(), "[grpc]\nroot_ca = 'C:\\ca.pem'\n");
  EXPECT_EQ(ServiceCfg().GetGrpcInfo(), "C:\\ca.pem");
}

TEST(ServiceConfigTest, WrongTypesAndBadTomlAreParseErrors) {
  sim::TestMachine machine;
  // The unclosed "[ssl" fails in the parser and the other four in Decode, yet all must carry the
  // same prefix.
  for (const char* text : {"[common]\nweb_port = \"8443\"\n", "[common]\nweb_addr = 5\n",
                           "common = 3\n", "[ssl\n", "[grpc]\nroot_ca = true\n"}) {
    WriteServiceFile(machine.folder(), text);
    LoadResult result = LoadServiceConfig(ServiceConfigPath());
    EXPECT_FALSE(result.missing);
    EXPECT_EQ(result.err.Message().rfind("error parsing TOML: ", 0), 0u)
        << text << result.err.Message();
  }
}

TEST(ServiceConfigTest, MissingFilePanicsWithTheFixedText) {
  sim::TestMachine machine;
  try {
    ServiceCfg();
    // Without this a load that raises nothing would pass the test.
    FAIL() << "no panic";
  } catch (const log::Panic& panic) {
    EXPECT_STREQ(panic.what(), "[Config] config file not existsed, skip loading");
  }
}

// The child half: reads the machine's service file with standard error in a file on C:.
TEST(ServiceConfigChild, DISABLED_Read) {
  // Without the variable the parent test did not start this process, so there is no machine to
  // read.
  const char* folder = std::getenv("SIM_WIN32_TEST_CHILD_MACHINE");
  if (folder == nullptr) GTEST_SKIP();
  sim::Machine::UseFolder(folder);
  HANDLE err = CreateFileA("C:\\stderr.txt", GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  // Redirected before ServiceCfg, whose message must land in a file the parent can read after this
  // process ends.
  SetStdHandle(STD_ERROR_HANDLE, err);
  ServiceCfg();
  // Reached only when the load succeeds, so status 0 tells the parent that the bad file was
  // accepted.
  std::_Exit(0);
}

// ServiceCfg ends the process here, which would take the whole test run down, so the read happens
// in a child running this same program.
TEST(ServiceConfigTest, MalformedFileEndsTheProcessWithOne) {
  sim::TestMachine machine;
  WriteServiceFile(machine.folder(), "[common]\nweb_port = \"8443\"\n");
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string env = "SIM_WIN32_TEST_CHILD_MACHINE=" + machine.folder().string();
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  // The vector keeps only pointers, so `env` must stay alive and unchanged until the spawn.
  envp.push_back(env.data());
  envp.push_back(nullptr);
  // Both flags are needed: the filter picks the child test, and the other lets a DISABLED_ test
  // run.
  std::string filter = "--gtest_filter=ServiceConfigChild.DISABLED_Read";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
  pid_t child;
  ASSERT_EQ(posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::ifstream in(machine.folder() / "drive_c" / "stderr.txt");
  std::stringstream text;
  text << in.rdbuf();
  // "YYYY/MM/DD hh:mm:ss error parsing TOML: ..."
  std::string line = text.str();
  // Date, space, time and space take 10 + 1 + 8 + 1 = 20 characters, so the message begins at
  // index 20.
  ASSERT_GT(line.size(), 20u);
  EXPECT_EQ(line[4], '/');
  EXPECT_EQ(line.substr(20, 20), "error parsing TOML: ") << line;
}

}  // namespace
}  // namespace tolvamgr::config
