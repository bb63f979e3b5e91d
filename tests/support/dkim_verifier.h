// DKIM keys made for a test by the openssl command, and an independent verifier: Debian's
// dkimpy (tests/support/dkim_verify.py under /usr/bin/python3), given the keys' records in
// place of DNS.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_files.h"
#include "util/base64.h"
#include "tests/support/source_root.h"

namespace ravenpost::test {

struct DkimTestKey {
    std::string path;    // the private key, PEM, mode 600
    std::string record;  // the TXT record that publishes its public key
};

// Makes a key in dir: "rsa" (of bits bits), "ed25519", or another openssl algorithm ("EC" for
// a key of a type DKIM does not sign with; its record is left empty).
inline DkimTestKey MakeDkimKey(const TempDir& dir, const std::string& name,
                               const std::string& algorithm, int bits = 2048) {
    DkimTestKey key;
    key.path = dir.path() + "/" + name + ".pem";
    std::vector<std::string> args = {"/usr/bin/openssl", "genpkey", "-algorithm", algorithm, "-out", key.path};
    if (algorithm == "rsa") {
        args.push_back("-pkeyopt");
        args.push_back("rsa_keygen_bits:" + std::to_string(bits));
    } else if (algorithm == "EC") {
        args.push_back("-pkeyopt");
        args.push_back("ec_paramgen_curve:P-256");
    }
    if (!RunChild(args).exited) return {};
    std::filesystem::permissions(key.path, std::filesystem::perms::owner_read |
                                               std::filesystem::perms::owner_write);
    if (algorithm != "rsa" && algorithm != "ed25519") return key;
    const std::string der = dir.path() + "/" + name + ".pub.der";
    RunChild({"/usr/bin/openssl", "pkey", "-in", key.path, "-pubout", "-outform", "DER", "-out", der});
    std::ifstream in(der, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::string publicKey = bytes.str();
    // Ed25519's record holds the bare 32-byte key (RFC 8463), RSA's the whole DER structure.
    if (algorithm == "ed25519" && publicKey.size() >= 32) publicKey = publicKey.substr(publicKey.size() - 32);
    key.record = std::string("v=DKIM1; k=") + (algorithm == "rsa" ? "rsa" : "ed25519") +
                 "; p=" + Base64Encode(publicKey);
    return key;
}

struct DkimVerdict {
    bool pass = false;                // at least one signature, and every one verified
    std::vector<std::string> results; // "pass" or "fail ..." for each signature, in order
    std::string error;                // what the verifier said on standard error
};

inline std::string DkimVerifierScript() {
    return SourceRoot() + "/tests/support/dkim_verify.py";
}

// records: "selector._domainkey.domain" to its TXT record.
inline DkimVerdict VerifyDkim(const std::string& message,
                              const std::map<std::string, std::string>& records) {
    TempDir dir;
    const std::string file = dir.Write("message.eml", message);
    std::vector<std::string> args = {"/usr/bin/python3", DkimVerifierScript(), file};
    for (const auto& [name, record] : records) args.push_back(name + "=" + record);
    const ChildResult child = RunChild(args);
    DkimVerdict verdict;
    verdict.pass = child.exited && child.exitCode == 0;
    verdict.error = child.err;
    std::istringstream lines(child.out);
    for (std::string line; std::getline(lines, line);) verdict.results.push_back(line);
    return verdict;
}

}  // namespace ravenpost::test
