// What a TLS session trusts and presents. The defaults verify as a browser does: the system's
// trust store, the host name checked against the certificate, TLS 1.2 at least.
#pragma once

#include <string>

namespace ravenpost {

struct TTlsSettings {
    // Extra certificate authorities to trust: a file of PEM certificates and/or a folder
    // prepared for OpenSSL's look-up, beside the system's folder of trusted certificates
    // (a bundle file that SSL_CERT_FILE names is then not read); empty means the system's
    // trust store only.
    std::string CAFile;
    std::string CAPath;
    // A client certificate and its private key (PEM), for servers that admit clients by
    // certificate; both empty for none.
    std::string CertFile;
    std::string KeyFile;
    // False turns every check of the server's certificate off (chain, dates, name).
    bool Verify = true;
    // The name checked against the certificate and sent as SNI; empty means the host that
    // was connected to.
    std::string ServerName;
};

}  // namespace ravenpost
