/*
 * Makes a self-signed CA and a server certificate signed by it, each on a fresh P-256 key, and
 * writes them as PEM files. The CA key stays in memory and is freed at the end, so no further
 * certificate can be signed by that CA. `shared_pki` does this once per process and keeps the
 * folder until exit.
 */
#include "tests/fakes/tls.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <stdexcept>

#include "tests/support/temp_dir.hpp"

namespace velk::fakes {

namespace {

EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("test key generation failed");
  return key;
}

// The context supplies both certificates: "hash" is computed from the subject's public key and
// "keyid" is copied from the issuer. The CA therefore needs its key identifier before the server
// certificate is extended.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("test certificate extension failed");
  // Adds a copy, so the original is still freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, const char* cn, long serial) {
  X509* cert = X509_new();
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Starting an hour back keeps the certificate valid for a clock that is slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return cert;
}

void write_pem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write test PEM file");
  if (cert) PEM_write_X509(f, cert);
  if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

}  // namespace

TestPki make_test_pki(const std::string& dir, const std::vector<std::string>& hosts) {
  if (dir.empty()) throw std::runtime_error("no folder for the test PKI");
  TestPki pki{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};

  EVP_PKEY* ca_key = new_key();
  X509* ca = new_cert(ca_key, "Velk Test CA", 1);
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  add_ext(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(ca, ca, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the names and extensions set above.
  X509_sign(ca, ca_key, EVP_sha256());

  EVP_PKEY* key = new_key();
  X509* cert = new_cert(key, "velk fakes", 2);
  X509_set_issuer_name(cert, X509_get_subject_name(ca));
  std::string san = "IP:127.0.0.1";
  for (const auto& h : hosts) san += ",DNS:" + h;
  add_ext(cert, ca, NID_subject_alt_name, san.c_str());
  add_ext(cert, ca, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert, ca, NID_ext_key_usage, "serverAuth");
  add_ext(cert, ca, NID_authority_key_identifier, "keyid");
  X509_sign(cert, ca_key, EVP_sha256());

  write_pem(pki.ca_file, ca, nullptr);
  write_pem(pki.cert_file, cert, nullptr);
  write_pem(pki.key_file, nullptr, key);
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return pki;
}

// A wildcard covers one label and not the bare domain, so vazu.test has its own entry.
const std::vector<std::string>& fake_hosts() {
  static const std::vector<std::string> hosts = {
      "localhost",  "a.test",      "b.test",    "vazu.test",   "ics.vazu.test", "feeds.vazu.test",
      "idp.test",   "cas.test",    "hub.test",  "moodle.test", "cache.test",    "push.test",
      "sheets.test", "asso-x.example.org", "*.vazu.test", "vazu.ecole.example"};
  return hosts;
}

const TestPki& shared_pki() {
  // The folder goes with the test program, once nothing can read it any more.
  struct Owned {
    velk::testing::TempDir dir{"pki"};
    TestPki pki = make_test_pki(dir.path().string(), fake_hosts());
  };
  // Built at the first call, even with several threads calling. `dir` is declared before `pki`
  // because the files are written into it.
  static const Owned owned;
  return owned.pki;
}

}  // namespace velk::fakes
