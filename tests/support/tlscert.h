// Throwaway TLS certificates for stand-ins: self-signed, valid for a day,
// naming the hosts (IP addresses or DNS names) a test connects to.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct Certificate {
    std::string certPEM, keyPEM;
};

Certificate selfSignedCertificate(const std::vector<std::string>& names);

}  // namespace testsupport
