// A throw-away certificate authority, a server certificate for 127.0.0.1 and localhost, and one
// for another host only, generated once per test process with the OpenSSL API.
#pragma once

#include <string>

namespace zelk::test {

struct TestPki {
  std::string ca_pem;           // the CA certificate
  std::string ca_file;          // ca_pem written to a temporary file (ZELK_EXTRA_CA_CERTS)
  std::string server_cert_pem;  // leaf for 127.0.0.1 and localhost, signed by the CA
  std::string server_key_pem;
  // A leaf signed by the same CA, alike in all but its name: other.test only (no address, no
  // localhost). A server presenting it on 127.0.0.1 is trusted but not the host called.
  std::string other_host_cert_pem;
  std::string other_host_key_pem;
};

// Generated on first use; the temporary file is removed at exit.
const TestPki& test_pki();

// A server certificate of the test CA other than the usual one.
struct IssuedCert {
  std::string chain_pem;         // the leaf, then the intermediate CA when there is one
  std::string key_pem;           // the leaf's key
  std::string intermediate_pem;  // the intermediate CA that signed the leaf, or empty
};
struct CertNames {
  const char* common_name;
  const char* alt_names;  // subjectAltName as OpenSSL writes it ("DNS:a,IP:1.2.3.4"); null: none
  bool via_intermediate = false;  // signed by an intermediate CA the test CA signed
};
IssuedCert issue_server_cert(const CertNames& names);

// A certificate authority of its own that no client trusts unless told to (not the CA above),
// and a server certificate it signs for 127.0.0.1 and localhost. Generated on first use.
struct ForeignPki {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};
const ForeignPki& foreign_pki();

}  // namespace zelk::test
