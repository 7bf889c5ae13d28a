/*
 * Builds a key and a self-signed certificate in memory with OpenSSL and returns both as PEM text.
 * Signing comes after all fields and extensions are in place, since it covers them. Owned objects
 * sit in unique_ptrs, so a throw from Check frees them.
 */
#include "mgr/api/common/testing/test_certificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace tolvamgr::api::testing {

namespace {

// The BIO keeps ownership of its bytes and does not terminate them with a zero, so they are copied
// by length while it is alive.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

}  // namespace

TestCertificate MakeTestCertificate() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Check(key != nullptr, "key");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  Check(cert != nullptr, "certificate");
  // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Offsets in seconds from now: made at 10:00, it is valid from 09:00 until 10:00 the next day,
  // 25 hours in all.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  // Points into the certificate, which owns it, so it is not freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // Clients connect by address, so the IP entry is what their name check matches; the DNS entry
  // serves "localhost".
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  Check(san != nullptr, "subject alternative name");
  // Adds a copy, which is why the original is freed next.
  X509_add_ext(cert.get(), san, -1);
  X509_EXTENSION_free(san);
  // X509_sign returns the signature's size and 0 on failure, hence the test for more than 0.
  Check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signature");

  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new(BIO_s_mem()), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new(BIO_s_mem()), BIO_free);
  Check(PEM_write_bio_X509(cert_bio.get(), cert.get()) == 1, "certificate PEM");
  // No cipher is given, so the key is written unencrypted and loads without a password.
  Check(PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) ==
            1,
        "key PEM");
  return TestCertificate{BioText(cert_bio.get()), BioText(key_bio.get())};
}

}  // namespace tolvamgr::api::testing
