// A self-signed certificate for serving HTTPS on loopback.
#pragma once

#include <string>

namespace sim {

struct KeyPair {
  std::string certPem;
  std::string keyPem;
  std::string error;  // empty on success
};

// CN localhost, SAN DNS:localhost and IP:127.0.0.1, valid for `days`.
KeyPair makeSelfSigned(int days);

}  // namespace sim
