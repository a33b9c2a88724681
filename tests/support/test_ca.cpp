#include "support/test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace zelk::test {

namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

CertPtr make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial,
                  const char* alt_names = "IP:127.0.0.1,DNS:localhost", bool is_ca = false) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("zelk tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (!issuer || is_ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    if (alt_names) add_ext(cert.get(), signer, NID_subject_alt_name, alt_names);
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return cert;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

struct Generated {
  TestPki pki;
  KeyPtr ca_key = new_key();
  CertPtr ca = make_cert(ca_key.get(), "zelk test CA", nullptr, nullptr, 1);
  Generated() {
    KeyPtr leaf_key = new_key();
    CertPtr leaf = make_cert(leaf_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2);
    KeyPtr other_key = new_key();
    CertPtr other =
        make_cert(other_key.get(), "other.test", ca.get(), ca_key.get(), 3, "DNS:other.test");
    pki.other_host_cert_pem = pem_of(other.get());
    pki.other_host_key_pem = pem_of(other_key.get());
    pki.ca_pem = pem_of(ca.get());
    pki.server_cert_pem = pem_of(leaf.get());
    pki.server_key_pem = pem_of(leaf_key.get());
    char path[] = "/tmp/zelk-test-ca-XXXXXX";
    int fd = mkstemp(path);
    check(fd >= 0, "temporary CA file");
    check(
        write(fd, pki.ca_pem.data(), pki.ca_pem.size()) == static_cast<ssize_t>(pki.ca_pem.size()),
        "writing the CA file");
    close(fd);
    pki.ca_file = path;
  }
  ~Generated() { std::remove(pki.ca_file.c_str()); }
};

const Generated& generated() {
  static const Generated g;
  return g;
}

}  // namespace

const TestPki& test_pki() {
  return generated().pki;
}

IssuedCert issue_server_cert(const CertNames& names) {
  static std::atomic<long> serial{100};
  const Generated& g = generated();
  IssuedCert out;
  KeyPtr intermediate_key;
  CertPtr intermediate;
  if (names.via_intermediate) {
    intermediate_key = new_key();
    intermediate = make_cert(intermediate_key.get(), "zelk test intermediate CA", g.ca.get(),
                             g.ca_key.get(), serial++, nullptr, true);
    out.intermediate_pem = pem_of(intermediate.get());
  }
  KeyPtr key = new_key();
  CertPtr leaf =
      make_cert(key.get(), names.common_name, intermediate ? intermediate.get() : g.ca.get(),
                intermediate ? intermediate_key.get() : g.ca_key.get(), serial++, names.alt_names);
  out.chain_pem = pem_of(leaf.get()) + out.intermediate_pem;
  out.key_pem = pem_of(key.get());
  return out;
}

const ForeignPki& foreign_pki() {
  static const ForeignPki pki = [] {
    KeyPtr ca_key = new_key();
    KeyPtr leaf_key = new_key();
    CertPtr ca = make_cert(ca_key.get(), "elsewhere CA", nullptr, nullptr, 1);
    CertPtr leaf = make_cert(leaf_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2);
    return ForeignPki{pem_of(ca.get()), pem_of(leaf.get()), pem_of(leaf_key.get())};
  }();
  return pki;
}

}  // namespace zelk::test
