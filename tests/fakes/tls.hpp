// A throw-away certificate authority and server certificate, made at test
// start, so that fakes speak real TLS and the client checks it for real.
#pragma once

#include <string>
#include <vector>

namespace velk::fakes {

struct TestPki {
  std::string ca_file;    // PEM certificate of the test CA
  std::string cert_file;  // PEM server certificate, signed by the CA
  std::string key_file;   // PEM server key
};

// The files in the folder `dir`; the server certificate names every host in
// `hosts` and 127.0.0.1.
TestPki make_test_pki(const std::string& dir, const std::vector<std::string>& hosts);

// The PKI shared by every fake of the test program, made once.
const TestPki& shared_pki();

// The host names the shared certificate covers.
const std::vector<std::string>& fake_hosts();

}  // namespace velk::fakes
