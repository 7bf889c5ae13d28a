// The per-installation certificate pair: made only when a file is missing, naming localhost
// and this computer, its key closed to everyone but the service's account and the
// administrators.

#include "mgr/cmd/server_certificate.h"

#include <windows.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "mgr/cmd/tolvamgr_process.h"
#include "sim/machine/test_machine.h"

namespace tolvamgr::cmd {
namespace {

namespace fs = std::filesystem;

constexpr char kCert[] = "C:\\Program Files\\Quorvex Management Console\\ssl\\server.crt";
constexpr char kKey[] = "C:\\Program Files\\Quorvex Management Console\\ssl\\server.key";

std::string ComputerName() {
  wchar_t name[256];
  DWORD size = 256;
  EXPECT_TRUE(GetComputerNameExW(ComputerNameDnsHostname, name, &size));
  return std::string(name, name + size);
}

// Whether the PEM certificate names `host`.
bool Names(const std::string& pem, const std::string& host) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return false;
  bool named = X509_check_host(cert, host.data(), host.size(), 0, nullptr) == 1;
  X509_free(cert);
  return named;
}

TEST(ServerCertificateTest, MadeOnceNamingLocalhostAndThisComputer) {
  sim::TestMachine machine;
  const fs::path ssl =
      machine.folder() / "drive_c" / "Program Files" / "Quorvex Management Console" / "ssl";
  ASSERT_TRUE(EnsureServerCertificate(kCert, kKey).ok());
  const std::string cert = testing::ReadFileText(ssl / "server.crt");
  const std::string key = testing::ReadFileText(ssl / "server.key");
  EXPECT_TRUE(Names(cert, "localhost"));
  EXPECT_TRUE(Names(cert, ComputerName()));
  EXPECT_FALSE(Names(cert, "example.org"));
  EXPECT_NE(key.find("PRIVATE KEY"), std::string::npos);
  const fs::perms open = fs::perms::group_all | fs::perms::others_all;
  EXPECT_EQ(fs::status(ssl / "server.key").permissions() & open, fs::perms::none);

  // A whole pair is kept as it is.
  ASSERT_TRUE(EnsureServerCertificate(kCert, kKey).ok());
  EXPECT_EQ(testing::ReadFileText(ssl / "server.crt"), cert);
  EXPECT_EQ(testing::ReadFileText(ssl / "server.key"), key);

  // A lone certificate is no pair: both are made anew.
  fs::remove(ssl / "server.key");
  ASSERT_TRUE(EnsureServerCertificate(kCert, kKey).ok());
  EXPECT_NE(testing::ReadFileText(ssl / "server.crt"), cert);
  EXPECT_TRUE(fs::exists(ssl / "server.key"));
}

}  // namespace
}  // namespace tolvamgr::cmd
