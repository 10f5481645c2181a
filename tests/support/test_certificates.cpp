/*
 * Builds a small certificate chain by running openssl four times: once for each self-signed
 * authority, once for the server's key and signing request, and once to sign that request. The
 * steps hand their results on as files in the given folder, so their order matters. The first
 * failing command throws and leaves the files made so far in place.
 */
#include "tests/support/test_certificates.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace test_support {

TestCertificates makeTestCertificates(const std::filesystem::path& folder) {
    TestCertificates made{folder / "ca.pem", folder / "other-ca.pem", folder / "server.pem",
                          folder / "server.key"};
    const auto run = [](const std::vector<std::string>& argv) {
        const auto result = runProcess(argv);
        if (result.exitCode != 0) throw std::runtime_error("openssl failed: " + result.output);
    };
    // Shared by both authorities and the server request; -nodes leaves the keys unencrypted, so
    // openssl asks for no passphrase.
    const std::vector<std::string> ecKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                         "-nodes"};
    for (const auto& [name, pem] : {std::pair{"Velmora Test CA", made.caCertificate},
                                    std::pair{"Velmora Other CA", made.otherCaCertificate}}) {
        std::vector<std::string> argv{"openssl", "req", "-x509"};
        argv.insert(argv.end(), ecKey.begin(), ecKey.end());
        // Each authority's key lands beside its certificate, as in ca.pem.key, where the signing
        // step looks for it.
        argv.insert(argv.end(),
                    {"-keyout", pem.string() + ".key", "-out", pem.string(), "-days", "2", "-subj",
                     std::string("/CN=") + name, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                     "keyUsage=critical,keyCertSign,cRLSign"});
        run(argv);
    }
    std::vector<std::string> request{"openssl", "req"};
    request.insert(request.end(), ecKey.begin(), ecKey.end());
    request.insert(request.end(), {"-keyout", made.serverKey.string(), "-out",
                                   (folder / "server.csr").string(), "-subj", "/CN=localhost"});
    run(request);
    // The extensions come from this file at signing time; clients match the host name against
    // subjectAltName.
    writeFile(folder / "server.ext",
              "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    run({"openssl", "x509", "-req", "-in", (folder / "server.csr").string(), "-CA",
         made.caCertificate.string(), "-CAkey", made.caCertificate.string() + ".key", "-CAcreateserial",
         "-out", made.serverCertificate.string(), "-days", "2", "-extfile",
         (folder / "server.ext").string()});
    return made;
}

}  // namespace test_support
