#pragma once
// Certificates for loopback test peers, signed by the throw-away test CA that
// scripts/velk-testenv installs in the system trust store of its namespace
// (the folder named by VELK_TEST_PKI holds ca.pem and ca.key).
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "velk/base/result.h"
#include "velk/test/temp_dir.h"

namespace velk::test {

struct CertFiles {
  std::filesystem::path cert;  // PEM certificate
  std::filesystem::path key;   // PEM private key (unencrypted)
  std::string cert_pem;
  std::string key_pem;
};

class TestPki {
 public:
  // Reads VELK_TEST_PKI; the error tells how to run the tests.
  static velk::Result<std::unique_ptr<TestPki>> open();
  // One process-wide instance; prints why and aborts when the test
  // environment is missing (every TLS test would fail anyway).
  static TestPki& shared();

  ~TestPki();

  // A leaf for these names, signed by the test CA; names that are IP addresses
  // ("127.0.0.1", "::1") become IP entries, the rest DNS entries.
  CertFiles issue(const std::vector<std::string>& names = {"127.0.0.1", "localhost"});
  // Not signed by any trusted CA.
  CertFiles self_signed(const std::vector<std::string>& names = {"127.0.0.1", "localhost"});
  // Signed by the test CA but valid only in the past.
  CertFiles expired(const std::vector<std::string>& names = {"127.0.0.1", "localhost"});
  // Signed by the test CA for a host no test connects to.
  CertFiles wrong_host() { return issue({"wrong-host.invalid"}); }

  const std::filesystem::path& ca_cert() const { return ca_cert_path_; }
  const std::string& ca_pem() const { return ca_pem_; }

 private:
  struct Keys;
  TestPki();
  CertFiles make(const std::vector<std::string>& names, bool self_signed, bool expired);

  std::mutex mutex_;
  TempDir dir_;
  std::filesystem::path ca_cert_path_;
  std::string ca_pem_;
  std::unique_ptr<Keys> keys_;
  int serial_ = 0;
};

}  // namespace velk::test
