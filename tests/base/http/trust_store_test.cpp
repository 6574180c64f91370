// The process-wide trust store follows the bundle it was read from: a
// replaced bundle is read again, and one that can no longer be read trusts
// nothing rather than what it used to hold.
#include "trust_store.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <filesystem>
#include <fstream>

#include "velk/test/temp_dir.h"
#include "velk/test/test_pki.h"

namespace velk::http {
namespace {

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The subjects of the certificates in the store, one per line.
std::string subjects(X509_STORE* store) {
  std::string out;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (!cert) continue;
    char name[512];
    X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
    out += std::string(name) + "\n";
  }
  return out;
}

TEST(TrustStore, FollowsTheBundleItWasReadFrom) {
  auto& pki = velk::test::TestPki::shared();
  velk::test::TempDir dir;
  const auto bundle = dir / "bundle.pem";
  const auto other = read(pki.self_signed().cert);
  {
    std::ofstream(bundle) << pki.ca_pem();
  }

  X509_STORE* first = shared_trust_store(bundle.string());
  ASSERT_NE(first, nullptr);
  const std::string ca_only = subjects(first);
  EXPECT_NE(ca_only.find("Velk Test CA"), std::string::npos) << ca_only;

  X509_STORE* again = shared_trust_store(bundle.string());
  EXPECT_EQ(again, first);  // read once while the file stays as it was
  X509_STORE_free(again);

  // Replaced, as a system update does: the new contents are what is trusted,
  // and a store handed out before stays whole for whoever still holds it.
  const auto replacement = dir / "bundle.new";
  {
    std::ofstream(replacement) << other;
  }
  std::filesystem::rename(replacement, bundle);
  X509_STORE* updated = shared_trust_store(bundle.string());
  ASSERT_NE(updated, nullptr);
  EXPECT_NE(updated, first);
  EXPECT_EQ(subjects(updated).find("Velk Test CA"), std::string::npos) << subjects(updated);
  EXPECT_EQ(subjects(first), ca_only);
  X509_STORE_free(updated);
  X509_STORE_free(first);

  // Gone or unreadable: nothing is trusted.
  {
    std::ofstream(bundle) << "not a certificate\n";
  }
  EXPECT_EQ(shared_trust_store(bundle.string()), nullptr);
  std::filesystem::remove(bundle);
  EXPECT_EQ(shared_trust_store(bundle.string()), nullptr);
}

}  // namespace
}  // namespace velk::http
