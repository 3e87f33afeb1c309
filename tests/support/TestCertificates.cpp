/*
 * Builds a small certificate chain by running the openssl program three times: a self-signed
 * authority, a key with a signing request, and the certificate signed from that request. The order
 * matters, since the signing run reads the files of the two before it. The first step that fails
 * ends the work and its error goes to the caller, with the files made so far left in the
 * directory.
 */
#include "tests/support/TestCertificates.h"

#include "base/Context.h"
#include "base/Exec.h"
#include "base/Fsync.h"

namespace TestSupport {
namespace {

Error openssl(const std::vector<std::string>& args) {
    Exec::Command cmd;
    cmd.argv = {"openssl"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    // openssl explains its failures on standard error; merged, that text reaches out.out and so
    // the error below.
    cmd.mergeOutput = true;
    cmd.timeout = kSecond * 30;
    auto out = Exec::Run(Context::Background(), cmd);
    if (out.error) return Errorf("openssl {}: {}: {}", args.front(), out.error, out.out);
    return {};
}

}  // namespace

Result<TestCertificates> MakeTestCertificates(const std::string& dir) {
    TestCertificates c{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key", {}, {}, {}};
    const std::string caKey = dir + "/ca.key", csr = dir + "/server.csr", ext = dir + "/server.ext";
    const std::vector<std::string> ecKey = {"-newkey", "ec", "-pkeyopt",
                                            "ec_paramgen_curve:prime256v1", "-nodes"};

    std::vector<std::string> ca = {"req", "-x509"};
    ca.insert(ca.end(), ecKey.begin(), ecKey.end());
    ca.insert(ca.end(), {"-keyout", caKey, "-out", c.caFile, "-days", "1", "-subj",
                         "/CN=kestova test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                         "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    if (auto err = openssl(ca)) return std::unexpected(err);

    std::vector<std::string> req = {"req"};
    req.insert(req.end(), ecKey.begin(), ecKey.end());
    req.insert(req.end(), {"-keyout", c.keyFile, "-out", csr, "-subj", "/CN=localhost"});
    if (auto err = openssl(req)) return std::unexpected(err);

    // The names and usages come from this file at signing time, as the request carries just the
    // subject.
    if (auto err = File::WriteAtomic(ext,
                                     "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                                     "extendedKeyUsage=serverAuth\n"
                                     "basicConstraints=CA:FALSE\n",
                                     {}))
        return std::unexpected(err);
    if (auto err = openssl({"x509", "-req", "-in", csr, "-CA", c.caFile, "-CAkey", caKey,
                            "-set_serial", "2", "-days", "1", "-extfile", ext, "-out", c.certFile}))
        return std::unexpected(err);

    // Each pair points at a path and a content field of c, so writing through into fills the
    // result itself.
    for (auto [path, into] : {std::pair{&c.caFile, &c.caPEM}, std::pair{&c.certFile, &c.certPEM},
                              std::pair{&c.keyFile, &c.keyPEM}}) {
        auto data = File::Read(*path);
        if (!data) return std::unexpected(data.error());
        *into = std::move(*data);
    }
    return c;
}

}  // namespace TestSupport
