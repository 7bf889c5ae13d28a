/*
 * Makes a self-signed P-256 certificate and its key with OpenSSL and stores both as PEM files,
 * unless both files are already there. The pair is built and encoded wholly in memory before the
 * folder or a file is touched, so a failure reported up to then leaves the disk as it was. The key
 * is written first, under restricted access, then the certificate.
 */
#include "mgr/cmd/server_certificate.h"

#include <windows.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>

#include "mgr/internal/common/win_files.h"
#include "mgr/internal/mgrconfig/config_file.h"

namespace tolvamgr::cmd {
namespace {

// Ten years of 365 days, leap days not counted: 315,360,000 seconds, which still fits the 32-bit
// long of Windows.
constexpr long kValidSeconds = 10L * 365 * 24 * 3600;

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

bool FileExists(const std::string& path) {
  std::wstring wide(path.begin(), path.end());
  return GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string ComputerName() {
  wchar_t name[256];
  DWORD size = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return "";
  std::string text;
  for (DWORD i = 0; i < size; ++i) text.push_back(static_cast<char>(name[i]));
  return text;
}

bool AddExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are the same certificate because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so the extension is freed here whether or not it was added.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

std::string ToPem(const std::function<int(BIO*)>& write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return "";
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  // The memory BIO owns these bytes, so they are copied out before it is freed on return.
  return std::string(data, static_cast<size_t>(size));
}

common::Error Failed(const std::string& what) {
  return common::MgrError(common::ErrInternal, "server certificate: " + what);
}

}  // namespace

common::Error EnsureServerCertificate(const std::string& certPath, const std::string& keyPath) {
  if (FileExists(certPath) && FileExists(keyPath)) return common::Error();
  KeyPtr key(EVP_EC_gen("P-256"));
  CertPtr cert(X509_new());
  if (!key || !cert) return Failed("cannot make a key");
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof(serial));
  // Clearing the top bit keeps the serial within 127 bits, so its DER form needs no 17th byte:
  // 0xFF becomes 0x7F.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour in the past lets a client whose clock runs slightly behind accept it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidSeconds);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  std::string names = "DNS:localhost,IP:127.0.0.1";
  std::string host = ComputerName();
  if (!host.empty() && host != "localhost") names += ",DNS:" + host;
  if (!AddExtension(cert.get(), NID_subject_alt_name, names) ||
      !AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature") ||
      !AddExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return Failed("cannot sign the certificate");
  }
  std::string key_pem = ToPem([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  std::string cert_pem = ToPem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
  if (key_pem.empty() || cert_pem.empty()) return Failed("cannot encode the pair");
  if (common::Error err = common::CreateFolders(certPath.substr(0, certPath.rfind('\\')))) {
    return err;
  }
  // Both files are written anew: a lone survivor of an older pair would not match.
  common::ServiceOnlyAccess access;
  if (common::Error err = mgrconfig::ReplaceWholeFile(keyPath, key_pem, access.get())) return err;
  return mgrconfig::ReplaceWholeFile(certPath, cert_pem);
}

}  // namespace tolvamgr::cmd
