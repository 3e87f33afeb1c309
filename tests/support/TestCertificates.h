// A throwaway certificate authority and a server certificate for "localhost"
// and 127.0.0.1 signed by it, made with openssl for TLS tests.
#pragma once

#include <string>

#include "base/Error.h"

namespace TestSupport {

struct TestCertificates {
    // PEM files in the directory given to MakeTestCertificates.
    std::string caFile, certFile, keyFile;
    // Their contents.
    std::string caPEM, certPEM, keyPEM;
};

// Writes ca.pem, server.pem and server.key (P-256, valid for a day) into dir.
Result<TestCertificates> MakeTestCertificates(const std::string& dir);

}  // namespace TestSupport
