/*
 * Makes X.509 certificates for tests at run time. open() loads the CA certificate and key and
 * generates one leaf key; issue(), self_signed() and expired() all go through make(), which builds
 * and signs a certificate and writes it with its key into the instance's temporary folder. The
 * files live as long as the TestPki, while the PEM strings in CertFiles are independent copies. An
 * unreadable CA comes back from open() as an error; failures while making a certificate abort the
 * process.
 */
#include "velk/test/test_pki.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

namespace velk::test {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "velk::test::TestPki: %s\n", what.c_str());
  std::abort();
}

// A file that cannot be opened gives an empty string; open() notices when the PEM parser finds
// nothing in it.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) die("cannot write " + p.string());
}

Pkey new_key() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) die("key generation failed");
  return key;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied before BIO_free releases it.
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// The context carries both certificates because "hash" is computed from the subject's public key
// and "keyid" is taken from the issuer. The public key must be set on cert before those extensions
// are added.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) die("bad certificate extension " + value);
  // X509_add_ext stores a copy at the end of the list (-1), so ext is still freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

bool is_ip(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

}  // namespace

struct TestPki::Keys {
  Pkey ca_key;
  Cert ca_cert;
  Pkey leaf_key;  // one key for every leaf keeps issuing fast; tests never rely on distinct keys
};

TestPki::TestPki() = default;
TestPki::~TestPki() = default;

velk::Result<std::unique_ptr<TestPki>> TestPki::open() {
  const char* dir = std::getenv("VELK_TEST_PKI");
  if (!dir || !*dir)
    return velk::fail("VELK_TEST_PKI is not set: run the tests through scripts/velk-testenv");
  std::filesystem::path base(dir);
  // The constructor is private, which rules out std::make_unique here.
  std::unique_ptr<TestPki> pki(new TestPki());
  pki->keys_ = std::make_unique<Keys>();
  pki->ca_cert_path_ = base / "ca.pem";
  pki->ca_pem_ = read_text(base / "ca.pem");
  std::string key_pem = read_text(base / "ca.key");
  BIO* cb = BIO_new_mem_buf(pki->ca_pem_.data(), static_cast<int>(pki->ca_pem_.size()));
  pki->keys_->ca_cert.reset(PEM_read_bio_X509(cb, nullptr, nullptr, nullptr));
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  pki->keys_->ca_key.reset(PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr));
  BIO_free(kb);
  if (!pki->keys_->ca_cert || !pki->keys_->ca_key)
    return velk::fail("cannot read the test CA from " + base.string() + " (ca.pem, ca.key)");
  pki->keys_->leaf_key = new_key();
  return pki;
}

TestPki& TestPki::shared() {
  // Initialised once even when several threads call in together, and never destroyed, so the
  // reference stays valid while other static objects are torn down.
  static TestPki* instance = [] {
    auto pki = open();
    if (!pki) die(pki.error());
    return pki->release();
  }();
  return *instance;
}

CertFiles TestPki::issue(const std::vector<std::string>& names) { return make(names, false, false); }
CertFiles TestPki::self_signed(const std::vector<std::string>& names) { return make(names, true, false); }
CertFiles TestPki::expired(const std::vector<std::string>& names) { return make(names, false, true); }

CertFiles TestPki::make(const std::vector<std::string>& names, bool self_signed, bool expired) {
  // Keeps serial_, and the file names built from it, distinct between concurrent callers.
  std::lock_guard lock(mutex_);
  if (names.empty()) die("a certificate needs at least one name");
  Pkey own_key;
  EVP_PKEY* key = keys_->leaf_key.get();
  if (self_signed) {
    own_key = new_key();
    key = own_key.get();
  }
  Cert cert(X509_new());
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  // At time 1700000000 the first certificate gets serial 1700000000001. The increment happens
  // here, and the file stem below uses the same number.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(std::time(nullptr)) * 1000 + ++serial_);
  if (expired) {
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -30L * 24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), -2L * 24 * 3600);
  } else {
    // Starting an hour back tolerates a peer whose clock runs slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  }
  X509_set_pubkey(cert.get(), key);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Velk Test Peer"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(names.front().c_str()), -1, -1, 0);
  X509* issuer = self_signed ? cert.get() : keys_->ca_cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));
  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ",";
    san += (is_ip(n) ? "IP:" : "DNS:") + n;
  }
  add_ext(cert.get(), issuer, NID_subject_alt_name, san);
  add_ext(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert.get(), issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_ext(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
  add_ext(cert.get(), issuer, NID_subject_key_identifier, "hash");
  if (!self_signed) add_ext(cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
  EVP_PKEY* signer = self_signed ? key : keys_->ca_key.get();
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(cert.get(), signer, EVP_sha256()) == 0) die("signing failed");

  CertFiles out;
  out.cert_pem = pem_of(cert.get());
  out.key_pem = pem_of(key);
  std::string stem = "leaf-" + std::to_string(serial_);
  out.cert = dir_ / (stem + ".pem");
  out.key = dir_ / (stem + ".key");
  write_text(out.cert, out.cert_pem);
  write_text(out.key, out.key_pem);
  std::filesystem::permissions(out.key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return out;
}

}  // namespace velk::test
