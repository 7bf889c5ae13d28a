// A self-signed certificate for 127.0.0.1 and localhost, made fresh for one test run.
#ifndef TOLVA_MGR_API_COMMON_TESTING_TEST_CERTIFICATE_H_
#define TOLVA_MGR_API_COMMON_TESTING_TEST_CERTIFICATE_H_

#include <string>

namespace tolvamgr::api::testing {

struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};

// An EC P-256 key and a certificate valid from an hour ago for a day; throws on failure.
TestCertificate MakeTestCertificate();

}  // namespace tolvamgr::api::testing

#endif  // TOLVA_MGR_API_COMMON_TESTING_TEST_CERTIFICATE_H_
