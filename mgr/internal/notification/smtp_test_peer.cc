/*
 * Gives mail tests a throwaway certificate chain and an SMTP server that runs as a child process.
 * IssueCertificates makes a CA and a server certificate signed by it, and writes them with the
 * server's key as PEM files whose paths the peer and the client can be given. SmtpPeer starts a
 * Python script, waits for READY on its stdout and holds its stdin open until the destructor
 * closes it and waits for the exit. Lines reads back the JSON records found in the output
 * directory.
 */
#include "mgr/internal/notification/smtp_test_peer.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>

extern char** environ;

namespace tolvamgr::notification::testing {
namespace {

EVP_PKEY* NewKey() {
  return EVP_EC_gen("P-256");
}

// Returns an unsigned certificate that the caller frees. Extensions must be added before
// X509_sign, since the signature covers them. Without an issuer the subject's name is used for
// both, as a self-signed CA needs.
X509* NewCert(const std::string& common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
              long serial) {
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  ASSERT_NE(ext, nullptr) << value;
  // X509_add_ext stores a copy, so the extension must still be freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

void WritePem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  if (cert) PEM_write_X509(f, cert);
  if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

bool IsIp(const std::string& name) {
  return !name.empty() && name.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace

Certificates IssueCertificates(const std::filesystem::path& dir,
                               const std::vector<std::string>& names) {
  std::filesystem::create_directories(dir);
  EVP_PKEY* ca_key = NewKey();
  X509* ca = NewCert("Tolva Test CA", ca_key, nullptr, nullptr, 1);
  AddExtension(ca, nullptr, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(ca, nullptr, NID_key_usage, "critical,keyCertSign,cRLSign");
  X509_sign(ca, ca_key, EVP_sha256());

  EVP_PKEY* key = NewKey();
  X509* cert = NewCert(names.empty() ? "server" : names.front(), key, ca, ca_key, 2);
  std::string san;
  for (const std::string& name : names) {
    san += (san.empty() ? "" : ",") + std::string(IsIp(name) ? "IP:" : "DNS:") + name;
  }
  if (!san.empty()) AddExtension(cert, ca, NID_subject_alt_name, san);
  AddExtension(cert, ca, NID_basic_constraints, "CA:FALSE");
  AddExtension(cert, ca, NID_ext_key_usage, "serverAuth");
  X509_sign(cert, ca_key, EVP_sha256());

  Certificates out{(dir / "ca.pem").string(), (dir / "server.pem").string(),
                   (dir / "server.key").string()};
  WritePem(out.ca_file, ca, nullptr);
  WritePem(out.cert_file, cert, nullptr);
  WritePem(out.key_file, nullptr, key);
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return out;
}

std::string RandomLoopbackAddress() {
  std::random_device seed;
  std::mt19937 gen(seed());
  std::uniform_int_distribution<int> byte(1, 254);
  return "127." + std::to_string(byte(gen)) + "." + std::to_string(byte(gen)) + "." +
         std::to_string(byte(gen));
}

SmtpPeer::SmtpPeer(PeerOptions options, const std::filesystem::path& out_dir) : out_(out_dir) {
  Start(options);
}

// Separate from the constructor because a failing ASSERT macro returns from its function, which
// works in a void function but not in a constructor.
void SmtpPeer::Start(const PeerOptions& options) {
  std::filesystem::create_directories(out_);
  std::vector<std::string> args = {
      "/usr/bin/python3", SMTP_PEER_SCRIPT, "--host",
      options.host,       "--port",         std::to_string(options.port),
      "--mode",           options.mode,     "--mechanisms",
      options.mechanisms, "--user",         options.user,
      "--password",       options.password, "--out",
      out_.string()};
  if (!options.cert_file.empty()) {
    args.insert(args.end(), {"--cert", options.cert_file, "--key", options.key_file});
  }
  std::vector<char*> argv;
  // argv points into the strings of `args`, which must not change or go away before posix_spawn
  // returns.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in_pipe[2];
  int out_pipe[2];
  // Close-on-exec shuts the original pipe ends in the child; the copies that dup2 makes on 0 and 1
  // lack the flag and stay open.
  ASSERT_EQ(pipe2(in_pipe, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  // While the parent held this write end, the read below would never see end of file if the child
  // died before READY.
  close(out_pipe[1]);
  stdin_ = in_pipe[1];
  ASSERT_EQ(rc, 0);

  // The peer prints READY once it listens; an early end (a failed bind) closes the pipe.
  std::string line;
  char c;
  while (read(out_pipe[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out_pipe[0]);
  ready_ = line == "READY";
  ASSERT_TRUE(ready_) << "the SMTP peer did not start: " << line;
}

SmtpPeer::~SmtpPeer() {
  // Gives the child end of file on its stdin. This has to come before waitpid, which blocks until
  // the child exits and then reaps it.
  if (stdin_ >= 0) close(stdin_);
  if (pid_ > 0) {
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

std::vector<nlohmann::json> SmtpPeer::Lines(const std::string& name) const {
  std::vector<nlohmann::json> out;
  // A missing file gives an empty result; a line that is not valid JSON makes parse throw.
  std::ifstream in(out_ / name);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

}  // namespace tolvamgr::notification::testing
