// A throw-away certificate authority for mxsandbox's HTTPS listener: made in memory at start-up,
// never stored but for the authority's certificate, which clients are told to trust.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace mx::sandbox {

struct TestCertificates {
  std::string caPem;    // the authority's certificate
  std::string certPem;  // the server's certificate, signed by the authority
  std::string keyPem;   // the server's private key (PKCS#8)
};

// A fresh authority and a server certificate naming `names`: IP addresses ("127.0.0.1") and DNS
// names, where "*.fbcdn.net" covers one label under fbcdn.net. Both hold from an hour ago for 30
// days. An empty list, or a name that is neither an IP address nor letters, digits, '-' and '.'
// with an optional leading "*.", is an error.
Result<TestCertificates> makeTestCertificates(const std::vector<std::string>& names);

}  // namespace mx::sandbox
