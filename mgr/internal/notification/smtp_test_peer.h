// Test fixtures of the mail tests: certificates issued at test time by a test CA, and the
// aiosmtpd peer (smtp_peer.py) run as a child process on a loopback address of its own.
#ifndef TOLVA_MGR_INTERNAL_NOTIFICATION_SMTP_TEST_PEER_H_
#define TOLVA_MGR_INTERNAL_NOTIFICATION_SMTP_TEST_PEER_H_

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvamgr::notification::testing {

struct Certificates {
  std::string ca_file;    // the CA's certificate: the trust store of the client
  std::string cert_file;  // the server's certificate, issued by that CA
  std::string key_file;   // the server's key
};

// A fresh CA and a server certificate for `names` (DNS names, or IP addresses in dotted
// form), all written below `dir`.
Certificates IssueCertificates(const std::filesystem::path& dir,
                               const std::vector<std::string>& names);

// A random address of 127.0.0.0/8, so peers of tests that run at the same time never share
// a port.
std::string RandomLoopbackAddress();

struct PeerOptions {
  std::string host;  // the address to listen on
  int port = 587;
  std::string mode = "starttls";  // "starttls", "plain" or "implicit"
  std::string cert_file;
  std::string key_file;
  std::string mechanisms = "LOGIN,PLAIN";
  std::string user = "alice";
  std::string password = "s3cret";
};

class SmtpPeer {
 public:
  // Starts the peer and waits until it listens; failures are test failures.
  SmtpPeer(PeerOptions options, const std::filesystem::path& out_dir);
  ~SmtpPeer();
  SmtpPeer(const SmtpPeer&) = delete;
  SmtpPeer& operator=(const SmtpPeer&) = delete;

  bool ready() const { return ready_; }
  // What the peer has recorded so far, one JSON object per line.
  std::vector<nlohmann::json> Mails() const { return Lines("mail.jsonl"); }
  std::vector<nlohmann::json> Auths() const { return Lines("auth.jsonl"); }

 private:
  void Start(const PeerOptions& options);
  std::vector<nlohmann::json> Lines(const std::string& name) const;

  std::filesystem::path out_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool ready_ = false;
};

}  // namespace tolvamgr::notification::testing

#endif  // TOLVA_MGR_INTERNAL_NOTIFICATION_SMTP_TEST_PEER_H_
