#pragma once
// A throw-away certificate authority and a server certificate for "localhost", made with the
// openssl command, for tests of TLS servers on 127.0.0.1.

#include <filesystem>

namespace test_support {

struct TestCertificates {
    std::filesystem::path caCertificate;       // the authority to trust
    std::filesystem::path otherCaCertificate;  // a second authority that signed nothing here
    std::filesystem::path serverCertificate;   // for "localhost" only, signed by caCertificate
    std::filesystem::path serverKey;
};

// Makes the two authorities and the server certificate in `folder`; throws when openssl fails.
TestCertificates makeTestCertificates(const std::filesystem::path& folder);

}  // namespace test_support
