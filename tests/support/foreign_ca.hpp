// A certificate authority of its own, made once per test process, that no client trusts unless
// told to (it is not the CA of test_ca.hpp), and a server certificate it signs for 127.0.0.1
// and localhost.
#pragma once

#include <string>

namespace zelk::test {

struct ForeignPki {
  std::string ca_pem;           // the CA certificate
  std::string server_cert_pem;  // leaf for IP:127.0.0.1 and DNS:localhost, signed by the CA
  std::string server_key_pem;
};

// Generated on first use.
const ForeignPki& foreign_pki();

}  // namespace zelk::test
