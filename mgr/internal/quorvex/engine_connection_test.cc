// The engine connection: plaintext by default, TLS trusting the configured root certificate
// (a Windows path on the simulated machine) against an engine that serves TLS for "localhost".
#include "mgr/internal/quorvex/engine_connection.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "mgr/internal/quorvex/testing/fake_engine_server.h"
#include "mgr/internal/quorvex/tolva_win_api_client.h"
#include "sim/machine/test_machine.h"

extern char** environ;

// Resolving "localhost" goes through gRPC's DNS library, which keeps a few bytes for the
// process's life; the leak checker of the sanitizer build is told so.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libcares.so\n";
}

namespace tolvamgr::quorvex {
namespace {

namespace fs = std::filesystem;
using testing::FakeEngineServer;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A self-signed certificate for "localhost" and its key, made by the openssl tool.
bool MakeCertificate(const fs::path& key, const fs::path& cert) {
  std::vector<std::string> args = {
      "openssl", "req",        "-x509", "-newkey",       "rsa:2048", "-nodes",
      "-days",   "1",          "-subj", "/CN=localhost", "-addext",  "subjectAltName=DNS:localhost",
      "-keyout", key.string(), "-out",  cert.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int failed = posix_spawnp(&pid, "openssl", &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  if (failed != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(EngineConnectionTest, LocalhostReachesAnEngineOnTheIPv4LoopbackOnly) {
  FakeEngineServer engine;
  engine.Start();
  auto [conn, err] = DialEngine("localhost:" + std::to_string(engine.port()), "");
  ASSERT_FALSE(err);
  auto client = NewTolvaAPIClient(conn);
  EXPECT_FALSE(client->Ping(Context::Background()));
}

// One simulated machine for the whole binary: the certificate lives on its C: drive, and every
// test's log lines go to it, before and after this test.
class MachineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { machine_ = std::make_unique<sim::TestMachine>(); }
  void TearDown() override { machine_.reset(); }
  static fs::path folder() { return machine_->folder(); }

 private:
  static inline std::unique_ptr<sim::TestMachine> machine_;
};
const auto* const kMachine = ::testing::AddGlobalTestEnvironment(new MachineEnvironment);

TEST(EngineConnectionTest, TlsTrustsTheConfiguredRootCertificate) {
  fs::path certs = MachineEnvironment::folder() / "drive_c" / "certs";
  fs::create_directories(certs);
  ASSERT_TRUE(MakeCertificate(certs / "key.pem", certs / "ca.pem"));

  grpc::SslServerCredentialsOptions options;
  options.pem_key_cert_pairs.push_back({ReadFile(certs / "key.pem"), ReadFile(certs / "ca.pem")});
  FakeEngineServer engine;
  engine.Start(grpc::SslServerCredentials(options));
  const std::string target = "localhost:" + std::to_string(engine.port());
  Context ctx = Context::Background();

  auto [tls, err] = DialEngine(target, "C:\\certs\\ca.pem");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(NewTolvaAPIClient(tls)->Ping(ctx));
  EXPECT_EQ(engine.Calls("Ping"), 1);

  // Without the root certificate the TLS engine is out of reach, and no call arrives.
  auto [plain, plain_err] = DialEngine(target, "");
  ASSERT_FALSE(plain_err);
  auto [short_ctx, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(2));
  EXPECT_TRUE(NewTolvaAPIClient(plain)->Ping(short_ctx));
  cancel();
  EXPECT_EQ(engine.Calls("Ping"), 1);

  // A root certificate that cannot be read is an error before any channel exists.
  auto missing = DialEngine(target, "C:\\certs\\none.pem");
  EXPECT_TRUE(missing.err);
  EXPECT_EQ(missing.value, nullptr);
}

}  // namespace
}  // namespace tolvamgr::quorvex
