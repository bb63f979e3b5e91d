// The TLS session over OpenSSL 3. OpenSSL reads and writes through a BIO of our own whose
// calls go to socketApi, so every byte on the wire passes the same table as without TLS.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/tls_session.h"
#include "platform/clock.h"
#include "platform/shared_library.h"

namespace ravenpost {

namespace {

// OpenSSL is loaded when TLS is first used, not when the program starts: binding its thousands
// of symbols costs a short run without TLS more than all its own work. Every OpenSSL function
// this file calls, itself or through OpenSSL's macros, is reached through this table; the
// macros after it turn each call into a call through the table (a function-like macro is not
// expanded again inside its own expansion).
#define RAVENPOST_OPENSSL_FUNCTIONS(X) \
    X(ASN1_OCTET_STRING_free) X(ASN1_STRING_get0_data) X(ASN1_STRING_length) \
    X(BIO_clear_flags) X(BIO_ctrl) X(BIO_free) X(BIO_get_data) X(BIO_get_new_index) \
    X(BIO_meth_free) X(BIO_meth_new) X(BIO_meth_set_create) X(BIO_meth_set_ctrl) \
    X(BIO_meth_set_destroy) X(BIO_meth_set_read) X(BIO_meth_set_write) X(BIO_new) \
    X(BIO_s_mem) X(BIO_set_data) X(BIO_set_flags) X(BIO_set_init) X(ERR_clear_error) \
    X(ERR_peek_error) X(ERR_reason_error_string) X(GENERAL_NAMES_free) X(OPENSSL_sk_num) \
    X(OPENSSL_sk_value) X(SSL_CIPHER_get_name) X(SSL_CTX_check_private_key) X(SSL_CTX_ctrl) \
    X(SSL_CTX_free) X(SSL_CTX_load_verify_locations) X(SSL_CTX_new) \
    X(SSL_CTX_set_client_cert_cb) X(SSL_CTX_set_default_verify_dir) \
    X(SSL_CTX_set_default_verify_file) \
    X(SSL_CTX_set_options) X(SSL_CTX_set_verify) X(SSL_CTX_use_PrivateKey_file) \
    X(SSL_CTX_use_certificate_chain_file) X(SSL_connect) X(SSL_ctrl) X(SSL_free) \
    X(SSL_get0_param) X(SSL_get0_peer_certificate) X(SSL_get_current_cipher) \
    X(SSL_get_error) X(SSL_get_ex_data) X(SSL_get_ex_data_X509_STORE_CTX_idx) \
    X(SSL_get_version) X(SSL_new) X(SSL_peek) X(SSL_pending) X(SSL_read) X(SSL_set1_host) \
    X(SSL_set_bio) X(SSL_set_connect_state) X(SSL_set_ex_data) X(SSL_shutdown) X(SSL_write) \
    X(TLS_client_method) X(X509_NAME_ENTRY_get_data) X(X509_NAME_get_entry) \
    X(X509_NAME_get_index_by_NID) X(X509_NAME_print_ex) X(X509_STORE_CTX_get_current_cert) \
    X(X509_STORE_CTX_get_error) X(X509_STORE_CTX_get_error_depth) \
    X(X509_STORE_CTX_get_ex_data) X(X509_VERIFY_PARAM_set1_ip_asc) \
    X(X509_get_default_cert_file_env) X(X509_get_ext_d2i) X(X509_get_subject_name) \
    X(X509_verify_cert_error_string) X(a2i_IPADDRESS)

struct TOpenSslApi {
// The member takes the type of the function OpenSSL's header declares, so a call through the table
// is checked like a direct one. decltype does not evaluate the name, so this leaves no reference
// for the linker to resolve.
#define RAVENPOST_DECLARE(name) decltype(&::name) name = nullptr;
    RAVENPOST_OPENSSL_FUNCTIONS(RAVENPOST_DECLARE)
#undef RAVENPOST_DECLARE
    std::string error;  // why the library could not be had; empty when every function is here
};

// The table, filled once for the process (the library stays loaded).
const TOpenSslApi& OpenSsl() {
    // The function-local static is filled by the first caller, and other threads wait for it. A
    // failure is kept just the same: once the library could not be loaded, each later session in
    // the process gets the same error text without a new attempt.
    static const TOpenSslApi api = [] {
        TOpenSslApi loaded;
        std::string why;
        // The names with BIO_, ERR_ and X509_ belong to libcrypto, which libssl itself depends on,
        // so this one handle is used for all the lookups.
        void* library = LoadSharedLibrary("libssl.so.3", why);
        if (library == nullptr) {
            loaded.error = "the TLS library OpenSSL 3 cannot be loaded: " + why;
            // All pointers are still null here. A caller must look at error before its first call
            // through the table, as Handshake does.
            return loaded;
        }
// The first name that is not found gives the error text; the search goes on, but later misses do
// not replace it.
#define RAVENPOST_FIND(name)                                                                    \
    loaded.name = reinterpret_cast<decltype(loaded.name)>(SharedLibrarySymbol(library, #name)); \
    if (loaded.name == nullptr && loaded.error.empty())                                         \
        loaded.error = "the TLS library OpenSSL 3 has no " #name;
        RAVENPOST_OPENSSL_FUNCTIONS(RAVENPOST_FIND)
#undef RAVENPOST_FIND
        return loaded;
    }();
    return api;
}

}  // namespace
}  // namespace ravenpost

// These macros must come after the OpenSSL headers, or they would rewrite the declarations there.
// Since OpenSSL's own macros expand at the place of use, SSL_CTX_set_min_proto_version, for one,
// becomes SSL_CTX_ctrl and then a call through the table. A new OpenSSL function needs both an
// entry in the list above and a macro here; without the macro the call would refer to the
// library's symbol directly and bring back the link dependency.
#define ASN1_OCTET_STRING_free(...) (::ravenpost::OpenSsl().ASN1_OCTET_STRING_free)(__VA_ARGS__)
#define ASN1_STRING_get0_data(...) (::ravenpost::OpenSsl().ASN1_STRING_get0_data)(__VA_ARGS__)
#define ASN1_STRING_length(...) (::ravenpost::OpenSsl().ASN1_STRING_length)(__VA_ARGS__)
#define BIO_clear_flags(...) (::ravenpost::OpenSsl().BIO_clear_flags)(__VA_ARGS__)
#define BIO_ctrl(...) (::ravenpost::OpenSsl().BIO_ctrl)(__VA_ARGS__)
#define BIO_free(...) (::ravenpost::OpenSsl().BIO_free)(__VA_ARGS__)
#define BIO_get_data(...) (::ravenpost::OpenSsl().BIO_get_data)(__VA_ARGS__)
#define BIO_get_new_index(...) (::ravenpost::OpenSsl().BIO_get_new_index)(__VA_ARGS__)
#define BIO_meth_free(...) (::ravenpost::OpenSsl().BIO_meth_free)(__VA_ARGS__)
#define BIO_meth_new(...) (::ravenpost::OpenSsl().BIO_meth_new)(__VA_ARGS__)
#define BIO_meth_set_create(...) (::ravenpost::OpenSsl().BIO_meth_set_create)(__VA_ARGS__)
#define BIO_meth_set_ctrl(...) (::ravenpost::OpenSsl().BIO_meth_set_ctrl)(__VA_ARGS__)
#define BIO_meth_set_destroy(...) (::ravenpost::OpenSsl().BIO_meth_set_destroy)(__VA_ARGS__)
#define BIO_meth_set_read(...) (::ravenpost::OpenSsl().BIO_meth_set_read)(__VA_ARGS__)
#define BIO_meth_set_write(...) (::ravenpost::OpenSsl().BIO_meth_set_write)(__VA_ARGS__)
#define BIO_new(...) (::ravenpost::OpenSsl().BIO_new)(__VA_ARGS__)
#define BIO_s_mem(...) (::ravenpost::OpenSsl().BIO_s_mem)(__VA_ARGS__)
#define BIO_set_data(...) (::ravenpost::OpenSsl().BIO_set_data)(__VA_ARGS__)
#define BIO_set_flags(...) (::ravenpost::OpenSsl().BIO_set_flags)(__VA_ARGS__)
#define BIO_set_init(...) (::ravenpost::OpenSsl().BIO_set_init)(__VA_ARGS__)
#define ERR_clear_error(...) (::ravenpost::OpenSsl().ERR_clear_error)(__VA_ARGS__)
#define ERR_peek_error(...) (::ravenpost::OpenSsl().ERR_peek_error)(__VA_ARGS__)
#define ERR_reason_error_string(...) (::ravenpost::OpenSsl().ERR_reason_error_string)(__VA_ARGS__)
#define GENERAL_NAMES_free(...) (::ravenpost::OpenSsl().GENERAL_NAMES_free)(__VA_ARGS__)
#define OPENSSL_sk_num(...) (::ravenpost::OpenSsl().OPENSSL_sk_num)(__VA_ARGS__)
#define OPENSSL_sk_value(...) (::ravenpost::OpenSsl().OPENSSL_sk_value)(__VA_ARGS__)
#define SSL_CIPHER_get_name(...) (::ravenpost::OpenSsl().SSL_CIPHER_get_name)(__VA_ARGS__)
#define SSL_CTX_check_private_key(...) (::ravenpost::OpenSsl().SSL_CTX_check_private_key)(__VA_ARGS__)
#define SSL_CTX_ctrl(...) (::ravenpost::OpenSsl().SSL_CTX_ctrl)(__VA_ARGS__)
#define SSL_CTX_free(...) (::ravenpost::OpenSsl().SSL_CTX_free)(__VA_ARGS__)
#define SSL_CTX_load_verify_locations(...) (::ravenpost::OpenSsl().SSL_CTX_load_verify_locations)(__VA_ARGS__)
#define SSL_CTX_new(...) (::ravenpost::OpenSsl().SSL_CTX_new)(__VA_ARGS__)
#define SSL_CTX_set_client_cert_cb(...) (::ravenpost::OpenSsl().SSL_CTX_set_client_cert_cb)(__VA_ARGS__)
#define SSL_CTX_set_default_verify_dir(...) (::ravenpost::OpenSsl().SSL_CTX_set_default_verify_dir)(__VA_ARGS__)
#define SSL_CTX_set_default_verify_file(...) (::ravenpost::OpenSsl().SSL_CTX_set_default_verify_file)(__VA_ARGS__)
#define SSL_CTX_set_options(...) (::ravenpost::OpenSsl().SSL_CTX_set_options)(__VA_ARGS__)
#define SSL_CTX_set_verify(...) (::ravenpost::OpenSsl().SSL_CTX_set_verify)(__VA_ARGS__)
#define SSL_CTX_use_PrivateKey_file(...) (::ravenpost::OpenSsl().SSL_CTX_use_PrivateKey_file)(__VA_ARGS__)
#define SSL_CTX_use_certificate_chain_file(...) (::ravenpost::OpenSsl().SSL_CTX_use_certificate_chain_file)(__VA_ARGS__)
#define SSL_connect(...) (::ravenpost::OpenSsl().SSL_connect)(__VA_ARGS__)
#define SSL_ctrl(...) (::ravenpost::OpenSsl().SSL_ctrl)(__VA_ARGS__)
#define SSL_free(...) (::ravenpost::OpenSsl().SSL_free)(__VA_ARGS__)
#define SSL_get0_param(...) (::ravenpost::OpenSsl().SSL_get0_param)(__VA_ARGS__)
#define SSL_get0_peer_certificate(...) (::ravenpost::OpenSsl().SSL_get0_peer_certificate)(__VA_ARGS__)
#define SSL_get_current_cipher(...) (::ravenpost::OpenSsl().SSL_get_current_cipher)(__VA_ARGS__)
#define SSL_get_error(...) (::ravenpost::OpenSsl().SSL_get_error)(__VA_ARGS__)
#define SSL_get_ex_data(...) (::ravenpost::OpenSsl().SSL_get_ex_data)(__VA_ARGS__)
#define SSL_get_ex_data_X509_STORE_CTX_idx(...) (::ravenpost::OpenSsl().SSL_get_ex_data_X509_STORE_CTX_idx)(__VA_ARGS__)
#define SSL_get_version(...) (::ravenpost::OpenSsl().SSL_get_version)(__VA_ARGS__)
#define SSL_new(...) (::ravenpost::OpenSsl().SSL_new)(__VA_ARGS__)
#define SSL_peek(...) (::ravenpost::OpenSsl().SSL_peek)(__VA_ARGS__)
#define SSL_pending(...) (::ravenpost::OpenSsl().SSL_pending)(__VA_ARGS__)
#define SSL_read(...) (::ravenpost::OpenSsl().SSL_read)(__VA_ARGS__)
#define SSL_set1_host(...) (::ravenpost::OpenSsl().SSL_set1_host)(__VA_ARGS__)
#define SSL_set_bio(...) (::ravenpost::OpenSsl().SSL_set_bio)(__VA_ARGS__)
#define SSL_set_connect_state(...) (::ravenpost::OpenSsl().SSL_set_connect_state)(__VA_ARGS__)
#define SSL_set_ex_data(...) (::ravenpost::OpenSsl().SSL_set_ex_data)(__VA_ARGS__)
#define SSL_shutdown(...) (::ravenpost::OpenSsl().SSL_shutdown)(__VA_ARGS__)
#define SSL_write(...) (::ravenpost::OpenSsl().SSL_write)(__VA_ARGS__)
#define TLS_client_method(...) (::ravenpost::OpenSsl().TLS_client_method)(__VA_ARGS__)
#define X509_NAME_ENTRY_get_data(...) (::ravenpost::OpenSsl().X509_NAME_ENTRY_get_data)(__VA_ARGS__)
#define X509_NAME_get_entry(...) (::ravenpost::OpenSsl().X509_NAME_get_entry)(__VA_ARGS__)
#define X509_NAME_get_index_by_NID(...) (::ravenpost::OpenSsl().X509_NAME_get_index_by_NID)(__VA_ARGS__)
#define X509_NAME_print_ex(...) (::ravenpost::OpenSsl().X509_NAME_print_ex)(__VA_ARGS__)
#define X509_STORE_CTX_get_current_cert(...) (::ravenpost::OpenSsl().X509_STORE_CTX_get_current_cert)(__VA_ARGS__)
#define X509_STORE_CTX_get_error(...) (::ravenpost::OpenSsl().X509_STORE_CTX_get_error)(__VA_ARGS__)
#define X509_STORE_CTX_get_error_depth(...) (::ravenpost::OpenSsl().X509_STORE_CTX_get_error_depth)(__VA_ARGS__)
#define X509_STORE_CTX_get_ex_data(...) (::ravenpost::OpenSsl().X509_STORE_CTX_get_ex_data)(__VA_ARGS__)
#define X509_VERIFY_PARAM_set1_ip_asc(...) (::ravenpost::OpenSsl().X509_VERIFY_PARAM_set1_ip_asc)(__VA_ARGS__)
#define X509_get_default_cert_file_env(...) (::ravenpost::OpenSsl().X509_get_default_cert_file_env)(__VA_ARGS__)
#define X509_get_ext_d2i(...) (::ravenpost::OpenSsl().X509_get_ext_d2i)(__VA_ARGS__)
#define X509_get_subject_name(...) (::ravenpost::OpenSsl().X509_get_subject_name)(__VA_ARGS__)
#define X509_verify_cert_error_string(...) (::ravenpost::OpenSsl().X509_verify_cert_error_string)(__VA_ARGS__)
#define a2i_IPADDRESS(...) (::ravenpost::OpenSsl().a2i_IPADDRESS)(__VA_ARGS__)

namespace ravenpost {

namespace {

// Frees through the table. The template takes a pointer to the table's member, because the
// function's address is known only at run time. unique_ptr skips the deleter for null, so a
// session that never got OpenSSL objects does not touch the table when it is destroyed.
template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* p) const {
        (OpenSsl().*Free)(p);
    }
};
using BioMethodPtr = std::unique_ptr<BIO_METHOD, Deleter<&TOpenSslApi::BIO_meth_free>>;
using CtxPtr = std::unique_ptr<SSL_CTX, Deleter<&TOpenSslApi::SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<&TOpenSslApi::SSL_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<&TOpenSslApi::BIO_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<&TOpenSslApi::GENERAL_NAMES_free>>;
using OctetsPtr = std::unique_ptr<ASN1_OCTET_STRING, Deleter<&TOpenSslApi::ASN1_OCTET_STRING_free>>;

// How the BIO waits for the wire: as a plain blocking receive, not at all (the caller only
// takes in what has arrived), or until a deadline (the handshake).
enum class WaitMode { Blocking, NoWait, Deadline };

// The state the session shares with its BIO: the session sets mode and deadline before it calls
// OpenSSL, the callbacks below obey them and leave the system's error here, and the session reads
// it when the OpenSSL call has failed. No code sets error back to 0, so a value other than 0 means
// that some call on this socket has failed.
struct Transport {
    SOCKET handle = INVALID_SOCKET;
    WaitMode mode = WaitMode::Blocking;
    std::uint32_t deadline = 0;  // TickCount at which a Deadline wait gives up
    std::int32_t error = 0;      // the system's error of the last failed call
};

// Whether the socket becomes readable within ms (0 polls); a failed wait sets error.
bool WaitReadableFor(Transport& t, std::int32_t ms) {
    // Splits the milliseconds for select: 2500 becomes 2 s and 500000 microseconds.
    timeval limit{};
    limit.tv_sec = ms / 1000;
    limit.tv_usec = (ms % 1000) * 1000;
    SocketSet readable;
    SocketSetAdd(readable, t.handle);
    const int r = socketApi.select(0, &readable, nullptr, nullptr, &limit);
    // A wait that merely ran out (r is 0) leaves error alone, which is how TransportRead tells a
    // time-out from a failed select.
    if (r < 0) t.error = socketApi.WSAGetLastError();
    return r > 0;
}

// The read callback of the BIO. Without the retry flag a result of -1 is final for OpenSSL; with
// it, SSL_get_error answers SSL_ERROR_WANT_READ and the connection stays usable. Only the NoWait
// mode sets the flag.
int TransportRead(BIO* bio, char* out, int length) {
    auto& t = *static_cast<Transport*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (t.mode == WaitMode::NoWait) {
        if (!WaitReadableFor(t, 0)) {
            if (t.error == 0) BIO_set_retry_read(bio);  // OpenSSL keeps what it has and asks again
            return -1;
        }
    } else if (t.mode == WaitMode::Deadline) {
        // The unsigned subtraction survives the wrap of the tick counter: with a deadline of 100
        // and a counter 100 ticks before its wrap, the difference is 200. A deadline that has
        // passed gives a negative number.
        const auto left = static_cast<std::int32_t>(t.deadline - TickCount());
        // Once the deadline has passed, the wait becomes a poll, so bytes that have already
        // arrived are still read.
        if (!WaitReadableFor(t, std::max(left, 0))) {
            // A time-out gets a number of its own here, since select reports none; HandshakeFailed
            // and TurnedAwayWithoutCertificate look for it.
            if (t.error == 0) t.error = WSAETIMEDOUT;
            return -1;
        }
    }
    // In Blocking mode this is where the wait happens. A result of 0 means that the peer has
    // closed and goes to OpenSSL unchanged, with error left as it was.
    const int r = socketApi.recv(t.handle, out, length, 0);
    if (r < 0) t.error = socketApi.WSAGetLastError();
    return r;
}

// The write callback. WaitMode concerns reads alone, so a write waits as long as the socket's own
// send does, during the handshake too. When send takes fewer bytes than offered, OpenSSL calls
// again with the rest.
int TransportWrite(BIO* bio, const char* in, int length) {
    auto& t = *static_cast<Transport*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const int r = socketApi.send(t.handle, in, length, 0);
    if (r < 0) t.error = socketApi.WSAGetLastError();
    return r;
}

// The flush needs an answer of 1: OpenSSL flushes after its handshake messages and takes 0 for a
// failure. Other commands get 0, which means not supported, so a close by the peer shows through
// the read's result and not through an end-of-file query.
long TransportControl(BIO*, int command, long, void*) {
    // Writes go straight to the socket, so there is never anything to flush.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int TransportCreate(BIO* bio) {
    // BIO_read and BIO_write refuse a BIO that is not marked as initialised. The Transport is
    // attached later, in Prepare.
    BIO_set_init(bio, 1);
    return 1;
}

int TransportDestroy(BIO*) { return 1; }  // the session owns the Transport

// A text from a certificate, made safe to show: printable ASCII only, and not too long.
std::string Printable(const unsigned char* data, int length) {
    std::string out;
    for (int i = 0; i < length && out.size() < 100; ++i)
        out += data[i] >= 0x20 && data[i] < 0x7f ? static_cast<char>(data[i]) : '?';
    return out;
}

// The text of an address held as raw bytes: 4 bytes give a dotted quad, 16 bytes eight groups of
// hex digits. Zeros are not shortened, so 2001:db8::1 reads
// "2001:0db8:0000:0000:0000:0000:0000:0001". Another length gives an empty text.
std::string IpText(const ASN1_OCTET_STRING* ip) {
    const unsigned char* b = ASN1_STRING_get0_data(ip);
    const int n = ASN1_STRING_length(ip);
    std::string out;
    if (n == 4) {
        for (int i = 0; i < 4; ++i) out += (i ? "." : "") + std::to_string(b[i]);
    } else if (n == 16) {
        static const char kHex[] = "0123456789abcdef";
        for (int i = 0; i < 16; i += 2) {
            if (i) out += ':';
            // Two bytes make one group, each byte written high half first: 0x0d and 0xb8 give
            // "0db8".
            for (int k = i; k < i + 2; ++k) (out += kHex[b[k] >> 4]) += kHex[b[k] & 15];
        }
    }
    return out;
}

// The host names and addresses the certificate is for: its subject alternative names, else
// its common name.
std::vector<std::string> CertificateNames(X509* cert) {
    // The result serves the error text alone; OpenSSL does the matching of the names itself.
    std::vector<std::string> names;
    if (cert == nullptr) return names;
    // The call decodes the extension into a new object that the caller must free, hence NamesPtr.
    // It is null when the certificate has no such extension, and the loop then does not run.
    NamesPtr alt(static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
    for (int i = 0; alt && i < sk_GENERAL_NAME_num(alt.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(alt.get(), i);
        // Other kinds of entry, such as mail addresses and URIs, are passed over, since they name
        // no host.
        if (name->type == GEN_DNS)
            names.push_back(Printable(ASN1_STRING_get0_data(name->d.dNSName),
                                      ASN1_STRING_length(name->d.dNSName)));
        else if (name->type == GEN_IPADD)
            names.push_back(IpText(name->d.iPAddress));
    }
    // This also applies when the extension is present but holds neither a host name nor an
    // address.
    if (names.empty()) {
        const X509_NAME* subject = X509_get_subject_name(cert);
        // The -1 starts the search at the first entry; a negative result means there is no common
        // name. The subject and its entries remain part of the certificate and must not be freed
        // here.
        const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
        if (at >= 0) {
            const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
            names.push_back(Printable(ASN1_STRING_get0_data(cn), ASN1_STRING_length(cn)));
        }
    }
    return names;
}

// "a", "a and b", "a, b and c", "a, b, c and 4 more".
std::string NameList(const std::vector<std::string>& names) {
    constexpr std::size_t kShown = 3;
    const std::size_t shown = std::min(names.size(), kShown);
    std::string out;
    for (std::size_t i = 0; i < shown; ++i) {
        // The word "and" goes before the last name only when no count follows. With three names i
        // = 2 gives " and ", so "a, b and c"; with seven names each separator is a comma and the
        // next line adds " and 4 more".
        if (i > 0) out += i + 1 == shown && names.size() <= kShown ? " and " : ", ";
        out += names[i];
    }
    if (names.size() > kShown) out += " and " + std::to_string(names.size() - kShown) + " more";
    return out;
}

bool IsIpAddress(const std::string& host) {
    // a2i_IPADDRESS gives null for a text that is not an address. The octets it makes otherwise
    // are freed at the end of this expression.
    return OctetsPtr(a2i_IPADDRESS(host.c_str())) != nullptr;
}

// Handshake must come first, as it creates the objects the other calls work on. After that two
// flags steer everything: failed_ is final and makes Send and Receive return -1, while closed_
// records that the server has ended its side and makes Receive return 0. OpenSSL holds the
// addresses of the session and of its transport_, so an object must stay where it is once Prepare
// has run.
class OpenSslSession final : public TTlsSession {
public:
    // Keeps its own host and settings and calls nothing in OpenSSL, so making a session does not
    // load the library.
    OpenSslSession(SOCKET handle, std::string host, TTlsSettings settings)
        : host_(std::move(host)), settings_(std::move(settings)) {
        transport_.handle = handle;
    }

    bool Handshake(std::int32_t timeout) override {
        if (ssl_) return Fail(kTlsAlreadyStarted, "");
        // This test must stay ahead of the first OpenSSL call, since the table may hold null
        // pointers. Fail sets failed_, which keeps Send, Receive, Pending and Close away from the
        // table afterwards.
        if (!OpenSsl().error.empty()) return Fail(kTlsHandshakeFailed, OpenSsl().error);
        // SSL_get_error also looks at the thread's error queue, so an entry left by earlier work
        // would give a false reason. The queue is therefore emptied before each operation whose
        // failure is examined.
        ERR_clear_error();
        if (!Prepare()) return false;
        transport_.mode = timeout < 0 ? WaitMode::Blocking : WaitMode::Deadline;
        // The deadline is set once, so all reads of the handshake draw on the same time: with a
        // timeout of 5000, a first answer after 3000 ms leaves 2000 ms for the rest. For a
        // negative timeout the value is meaningless, and Blocking mode does not look at it.
        transport_.deadline = TickCount() + static_cast<std::uint32_t>(timeout);
        const int r = SSL_connect(ssl_.get());
        // The deadline belongs to the handshake alone. Left in force, it would make a later
        // Receive time out.
        transport_.mode = WaitMode::Blocking;
        if (r == 1) {
            established_ = true;
            return true;
        }
        HandshakeFailed(r);
        return false;
    }

    std::int32_t Send(const char* bytes, std::int32_t length) override {
        if (failed_) return -1;
        if (length <= 0) return 0;
        ERR_clear_error();
        // Partial writes are not enabled, so SSL_write reports success only once all the bytes are
        // written, and r equals length. A server that has closed its side does not stop this:
        // closed_ is not tested here.
        const int r = SSL_write(ssl_.get(), bytes, length);
        if (r > 0) return r;
        IoFailed(r);
        return -1;
    }

    std::int32_t Receive(char* bytes, std::int32_t length) override {
        if (failed_) return -1;
        if (closed_ || length <= 0) return 0;
        ERR_clear_error();
        const int r = SSL_read(ssl_.get(), bytes, length);
        if (r > 0) {
            // From here on a failure is no longer put down to a missing client certificate,
            // because a server that sends data has admitted the client.
            dataReceived_ = true;
            return r;
        }
        IoFailed(r);
        // IoFailed has sorted the outcome: a close by the server leaves failed_ false and gives 0,
        // anything else gives -1.
        return failed_ ? -1 : 0;
    }

    std::int32_t Peek(char* bytes, std::int32_t length) override {
        // Asking for no more than Pending reports keeps SSL_peek from reading the wire: with 300
        // bytes held and a length of 100 it copies 100, with 20 held it copies 20.
        const std::int32_t n = std::min(Pending(), length);
        if (n <= 0) return failed_ ? -1 : 0;
        ERR_clear_error();
        return SSL_peek(ssl_.get(), bytes, n);
    }

    std::int32_t Pending() override {
        if (failed_ || closed_) return 0;
        // SSL_pending counts only bytes already decrypted, so 0 does not mean that nothing has
        // arrived. The socket is tried only then, and the count can be less than what is waiting
        // in further records.
        if (const int n = SSL_pending(ssl_.get()); n > 0) return n;
        TakeInArrived();
        // The flags are tested again because TakeInArrived may have met a close or an error.
        return failed_ || closed_ ? 0 : SSL_pending(ssl_.get());
    }

    // Pending must be evaluated first: it is the call that discovers a close or a failure and sets
    // the flags tested after it.
    bool Ready() override { return Pending() > 0 || failed_ || closed_; }

    void Close() override {
        // Without a finished handshake there is no session to end, and after a failure nothing
        // more may be sent on it.
        if (!established_ || failed_) return;
        // The notice is a courtesy: it goes only when the socket takes it without waiting.
        SocketSet writable;
        SocketSetAdd(writable, transport_.handle);
        const timeval now{};
        // A zero time limit makes this a poll. When the socket is not writable, the method returns
        // with the session unchanged.
        if (socketApi.select(0, nullptr, &writable, nullptr, &now) <= 0) return;
        ERR_clear_error();
        // One call sends the notice. A second would be needed to wait for the server's own notice,
        // and it is left out on purpose of not waiting.
        SSL_shutdown(ssl_.get());
        // A later Send or Receive then returns -1 with WSAESHUTDOWN and does not reach OpenSSL.
        failed_ = true;  // nothing more goes either way
        error_ = WSAESHUTDOWN;
    }

    std::int32_t Error() const override { return error_; }
    std::string ErrorText() const override { return errorText_; }

    // established_ guards the three descriptions: before Handshake ssl_ is null, and after a
    // failed one nothing was agreed on.
    std::string Version() const override { return established_ ? SSL_get_version(ssl_.get()) : ""; }
    std::string Cipher() const override {
        return established_ ? SSL_CIPHER_get_name(SSL_get_current_cipher(ssl_.get())) : "";
    }
    std::string PeerSubject() const override {
        // The get0 form lends the certificate, so it is not freed here.
        X509* cert = established_ ? SSL_get0_peer_certificate(ssl_.get()) : nullptr;
        if (cert == nullptr) return "";
        BioPtr out(BIO_new(BIO_s_mem()));
        // RFC 2253 order puts the most specific part first, as in "CN=mail.example.org,O=Example".
        X509_NAME_print_ex(out.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
        char* data = nullptr;
        // data points into the memory BIO and is valid only while out lives; Printable makes the
        // copy that is returned, cut at 100 characters.
        const long n = BIO_get_mem_data(out.get(), &data);
        return Printable(reinterpret_cast<const unsigned char*>(data), static_cast<int>(n));
    }

private:
    // Records the failure for Error and ErrorText and returns false, so that a bool method can
    // fail in one statement. An empty text means that the number's own description is enough.
    bool Fail(std::int32_t error, std::string text) {
        failed_ = true;
        error_ = error;
        errorText_ = std::move(text);
        return false;
    }

    // The context and the connection object, with the trust, names and version floor.
    bool Prepare() {
        ctx_.reset(SSL_CTX_new(TLS_client_method()));
        if (!ctx_) return Fail(kTlsHandshakeFailed, "TLS cannot be set up: " + LastLibraryError());
        // Sets a floor and no ceiling: TLS 1.2 is the oldest version accepted, and newer ones the
        // library knows stay available.
        SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
        // SMTP ends its own data, so a close without the TLS notice cuts nothing off; and a
        // renegotiation in the middle of a reply is not worth its risks.
        SSL_CTX_set_options(ctx_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
        if (settings_.Verify) {
            // The system's folder of hashed certificates is read lazily, only the authority
            // a chain needs. A whole bundle file costs a parse of every certificate in it on
            // each run: it is read only when the environment names one and the caller named
            // no authorities of its own.
            SSL_CTX_set_default_verify_dir(ctx_.get());
            if (std::getenv(X509_get_default_cert_file_env()) != nullptr &&
                settings_.CAFile.empty() && settings_.CAPath.empty())
                SSL_CTX_set_default_verify_file(ctx_.get());
            // Authorities named by the caller are added to the system folder set above; they do
            // not replace it.
            if (!settings_.CAFile.empty() || !settings_.CAPath.empty()) {
                // OpenSSL wants null for a part that is not given. The condition above ensures
                // that at least one of the two is set.
                const char* file = settings_.CAFile.empty() ? nullptr : settings_.CAFile.c_str();
                const char* path = settings_.CAPath.empty() ? nullptr : settings_.CAPath.c_str();
                if (SSL_CTX_load_verify_locations(ctx_.get(), file, path) != 1)
                    return Fail(kTlsTrustUnusable,
                                "cannot read the trusted certificates in " +
                                    (file ? settings_.CAFile : settings_.CAPath));
            }
            // With SSL_VERIFY_PEER a failed check ends the handshake; VerifyStep notes why.
            SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, &OpenSslSession::VerifyStep);
        } else {
            // Without a callback verifyError_ stays X509_V_OK, so HandshakeFailed cannot blame the
            // certificate when verification is off.
            SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_NONE, nullptr);
        }
        if (settings_.CertFile.empty() && settings_.KeyFile.empty()) {
            // Called only when the server asks for a certificate and none is set.
            SSL_CTX_set_client_cert_cb(ctx_.get(), &OpenSslSession::CertificateAsked);
        } else {
            // One PEM file may hold both the certificate and its key; then KeyFile can stay empty.
            const std::string& key = settings_.KeyFile.empty() ? settings_.CertFile : settings_.KeyFile;
            // The file holds the client's own certificate first, followed by those of the
            // intermediate authorities, which are sent along with it.
            if (SSL_CTX_use_certificate_chain_file(ctx_.get(), settings_.CertFile.c_str()) != 1)
                return Fail(kTlsClientCertUnusable,
                            "cannot use the client certificate in " + settings_.CertFile);
            // The pair can be compared only after both are loaded. A key that belongs to another
            // certificate is caught here, before anything is sent.
            if (SSL_CTX_use_PrivateKey_file(ctx_.get(), key.c_str(), SSL_FILETYPE_PEM) != 1 ||
                SSL_CTX_check_private_key(ctx_.get()) != 1)
                return Fail(kTlsClientCertUnusable,
                            "cannot use the key in " + key + " with the client certificate");
        }

        // SSL_new copies the context's settings, so everything set on ctx_ has to be in place by
        // now.
        ssl_.reset(SSL_new(ctx_.get()));
        // BIO_TYPE_SOURCE_SINK marks the BIO as an end of the chain, with no other BIO behind it.
        method_.reset(BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socketApi"));
        if (!ssl_ || !method_)
            return Fail(kTlsHandshakeFailed, "TLS cannot be set up: " + LastLibraryError());
        // The callbacks must be registered before BIO_new, which already runs TransportCreate.
        BIO_meth_set_read(method_.get(), TransportRead);
        BIO_meth_set_write(method_.get(), TransportWrite);
        BIO_meth_set_ctrl(method_.get(), TransportControl);
        BIO_meth_set_create(method_.get(), TransportCreate);
        BIO_meth_set_destroy(method_.get(), TransportDestroy);
        BIO* bio = BIO_new(method_.get());
        if (bio == nullptr)
            return Fail(kTlsHandshakeFailed, "TLS cannot be set up: " + LastLibraryError());
        // The BIO borrows transport_; this must happen before the first read or write, as both
        // callbacks use the pointer unchecked.
        BIO_set_data(bio, &transport_);
        // One BIO serves both directions, and SSL_set_bio then takes over a single reference.
        // Freeing bio here as well would free it twice.
        SSL_set_bio(ssl_.get(), bio, bio);  // the connection owns it from here
        // The static callbacks receive the SSL object and find their session through this pointer.
        SSL_set_app_data(ssl_.get(), this);

        name_ = settings_.ServerName.empty() ? host_ : settings_.ServerName;
        const bool ip = IsIpAddress(name_);
        // C functions stop at a zero byte, so "a.example\0.b.example" would be checked as
        // "a.example" alone. An empty name would switch off OpenSSL's host check. Both are
        // refused, with verification off too.
        if (name_.empty() || name_.find('\0') != std::string::npos)
            return Fail(kTlsCertWrongName, "no host name to check the certificate against");
        // RFC 6066: SNI carries names only, never an address.
        if (!ip) SSL_set_tlsext_host_name(ssl_.get(), name_.c_str());
        // The two kinds need different calls: an address is compared with the certificate's
        // address entries, a name with its host names. A mismatch reaches VerifyStep like any
        // other failed check.
        if (settings_.Verify) {
            if (ip)
                X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), name_.c_str());
            else
                SSL_set1_host(ssl_.get(), name_.c_str());
        }
        SSL_set_connect_state(ssl_.get());
        return true;
    }

    // Keeps the first failed check and the names of the certificate it failed on.
    static int VerifyStep(int ok, X509_STORE_CTX* store) {
        if (ok == 1) return 1;
        // The way from the check to the session: the store context knows its SSL object, and that
        // knows the session set in Prepare.
        auto* ssl = static_cast<SSL*>(
            X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        auto* self = static_cast<OpenSslSession*>(SSL_get_app_data(ssl));
        if (self != nullptr && self->verifyError_ == X509_V_OK) {
            self->verifyError_ = X509_STORE_CTX_get_error(store);
            self->verifyDepth_ = X509_STORE_CTX_get_error_depth(store);
            // The names are copied now because the certificate is lent for the length of this
            // callback.
            self->certNames_ = CertificateNames(X509_STORE_CTX_get_current_cert(store));
        }
        // Returning 0 upholds the failure and ends the check; a 1 here would accept the
        // certificate.
        return 0;
    }

    static int CertificateAsked(SSL* ssl, X509**, EVP_PKEY**) {
        static_cast<OpenSslSession*>(SSL_get_app_data(ssl))->certificateAsked_ = true;
        // The handshake goes on without a certificate, and the server decides whether to admit the
        // client. The flag set above lets a later failure be explained.
        return 0;  // none to give
    }

    // The server asked for a certificate, got none, and ended the connection before it said
    // anything: it admits only clients with one. How it ends differs (an alert, a close, a
    // reset), and with TLS 1.3 only after the handshake. A time-out stays a time-out.
    bool TurnedAwayWithoutCertificate() const {
        return certificateAsked_ && !dataReceived_ && transport_.error != WSAETIMEDOUT;
    }

    // Picks the most telling cause first. A rejected certificate or a missing client certificate
    // also shows up as a plain TLS or socket error, so those two are tested before the general
    // ones.
    void HandshakeFailed(int result) {
        const int kind = SSL_get_error(ssl_.get(), result);
        // Peeking leaves the entry in the queue, where LastLibraryError reads it again for the
        // text.
        const unsigned long library = ERR_peek_error();
        if (verifyError_ != X509_V_OK) {
            VerifyFailed();
        } else if (TurnedAwayWithoutCertificate()) {
            Fail(kTlsClientCertRequired, "");
        } else if (transport_.error == WSAETIMEDOUT) {
            Fail(WSAETIMEDOUT, "");
        } else if (transport_.error != 0) {
            // A system error is reported under its own number, ahead of whatever OpenSSL made of
            // it.
            Fail(transport_.error, "");
        } else if (library == 0 && (kind == SSL_ERROR_SYSCALL || kind == SSL_ERROR_ZERO_RETURN)) {
            // Neither the system nor OpenSSL has an error to show: the server closed in the middle
            // of the handshake, which is reported like a reset.
            Fail(WSAECONNRESET, "");
        } else {
            // Reason numbers are unique only within one OpenSSL library, so they are compared only
            // when the error came from the SSL part; others become 0 and take the default.
            switch (ERR_GET_LIB(library) == ERR_LIB_SSL ? ERR_GET_REASON(library) : 0) {
                case SSL_R_UNSUPPORTED_PROTOCOL:
                case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
                case SSL_R_NO_PROTOCOLS_AVAILABLE:
                case SSL_R_VERSION_TOO_LOW:
                    Fail(kTlsNoCommonVersion, "");
                    break;
                // Plain text read as a TLS record gives these reasons. In a greeting that starts
                // with "220", the first byte is taken for the record type and the next two, 0x32
                // 0x30, for a version, whose first byte would have to be 3.
                case SSL_R_WRONG_VERSION_NUMBER:
                case SSL_R_PACKET_LENGTH_TOO_LONG:
                case SSL_R_HTTP_REQUEST:
                    Fail(kTlsNotTls, "");
                    break;
                case SSL_R_UNEXPECTED_EOF_WHILE_READING:
                    Fail(WSAECONNRESET, "");
                    break;
                default:
                    Fail(kTlsHandshakeFailed, "TLS handshake failed: " + LastLibraryError());
            }
        }
    }

    void VerifyFailed() {
        // Depth 0 is the server's own certificate and higher depths are its authorities. The texts
        // name an authority where the number alone would suggest the server's certificate.
        const bool leaf = verifyDepth_ == 0;
        switch (verifyError_) {
            case X509_V_ERR_CERT_HAS_EXPIRED:
                Fail(kTlsCertExpired, leaf ? "" : "an authority's certificate in the chain has expired");
                break;
            case X509_V_ERR_CERT_NOT_YET_VALID:
                Fail(kTlsCertNotYetValid,
                     leaf ? "" : "an authority's certificate in the chain is not yet valid");
                break;
            case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
                Fail(kTlsCertUnknownAuthority,
                     "certificate is signed by an unknown authority (itself)");
                break;
            // All of these mean that the chain does not lead to a trusted authority, whether a
            // link is missing or the root is not among the trusted ones.
            case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
            case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
            case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            case X509_V_ERR_CERT_UNTRUSTED:
                Fail(kTlsCertUnknownAuthority, "");
                break;
            case X509_V_ERR_HOSTNAME_MISMATCH:
            case X509_V_ERR_IP_ADDRESS_MISMATCH:
                // With the names "a.example" and "b.example" and a wanted "c.example" the text
                // reads "certificate is for a.example and b.example, not c.example".
                Fail(kTlsCertWrongName,
                     certNames_.empty()
                         ? "certificate names no host, not " + Shown(name_)
                         : "certificate is for " + NameList(certNames_) + ", not " + Shown(name_));
                break;
            default:
                Fail(kTlsCertInvalid, std::string("certificate is not valid: ") +
                                          X509_verify_cert_error_string(verifyError_));
        }
    }

    // After a failed read or write: a close, a socket error, or a broken record.
    void IoFailed(int result) {
        // SSL_get_error judges the last call by its result and the error queue, so it comes before
        // any other OpenSSL work.
        const int kind = SSL_get_error(ssl_.get(), result);
        // Tested before the close, or a server that hangs up for want of a certificate would look
        // like an orderly end of data.
        if (TurnedAwayWithoutCertificate()) {
            Fail(kTlsClientCertRequired, "");
        } else if (kind == SSL_ERROR_ZERO_RETURN ||
            (kind == SSL_ERROR_SYSCALL && transport_.error == 0 && ERR_peek_error() == 0)) {
            // A close notice and a bare close of the connection count alike. This is no failure,
            // so Error keeps its value.
            closed_ = true;
        } else if (transport_.error != 0) {
            Fail(transport_.error, "");
        } else {
            Fail(kTlsProtocolError, "TLS error: " + LastLibraryError());
        }
    }

    // Lets OpenSSL take in what has arrived, without waiting: records that hold no data (a
    // session ticket) are consumed here, so that they do not pass for waiting bytes.
    void TakeInArrived() {
        // In this mode TransportRead returns at once when nothing has arrived, instead of blocking
        // in recv.
        transport_.mode = WaitMode::NoWait;
        ERR_clear_error();
        char byte = 0;
        // Peeking at one byte makes OpenSSL process the next records while the data stays in place
        // for Receive. An incomplete record is kept inside OpenSSL until the rest arrives.
        const int r = SSL_peek(ssl_.get(), &byte, 1);
        // Without this the next Receive would not wait, and IoFailed would turn its
        // SSL_ERROR_WANT_READ into a protocol error.
        transport_.mode = WaitMode::Blocking;
        // SSL_ERROR_WANT_READ merely says that no data is there yet; any other outcome is a close
        // or a failure and is recorded now, for Ready to report.
        if (r <= 0 && SSL_get_error(ssl_.get(), r) != SSL_ERROR_WANT_READ) IoFailed(r);
    }

    static std::string LastLibraryError() {
        const unsigned long e = ERR_peek_error();
        // OpenSSL has no text for some codes and returns null for them, which ends in "unknown
        // reason" like an empty queue.
        const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
        return reason != nullptr ? reason : "unknown reason";
    }

    // Gives the wanted name the same treatment as the names from the certificate, as both stand in
    // one message.
    static std::string Shown(const std::string& name) {
        return Printable(reinterpret_cast<const unsigned char*>(name.data()),
                         static_cast<int>(name.size()));
    }

    // Members are destroyed in reverse order, so ssl_ and the BIO it owns go before ctx_, method_
    // and this Transport, which the BIO points to.
    Transport transport_;
    std::string host_;
    TTlsSettings settings_;
    std::string name_;  // what the certificate must be for
    BioMethodPtr method_;  // outlives the BIO, which the connection frees
    CtxPtr ctx_;
    SslPtr ssl_;
    // Stays true after a later failure or close, so Version, Cipher and PeerSubject keep
    // answering.
    bool established_ = false;
    bool closed_ = false;
    // No code sets this back; a failed session cannot be used again.
    bool failed_ = false;
    bool certificateAsked_ = false;  // by the server, when we had none to give
    bool dataReceived_ = false;
    std::int32_t error_ = 0;
    std::string errorText_;
    // The first failed check, its depth in the chain and the names of its certificate, written by
    // VerifyStep and read by VerifyFailed.
    int verifyError_ = X509_V_OK;
    int verifyDepth_ = 0;
    std::vector<std::string> certNames_;
};

}  // namespace

std::unique_ptr<TTlsSession> NewTlsSession(SOCKET handle, const std::string& host,
                                           const TTlsSettings& settings) {
    // host and settings are copied, so the caller's may go away. The handle is borrowed: the
    // session does not close it, and it must stay open for as long as the session is used.
    return std::make_unique<OpenSslSession>(handle, host, settings);
}

// Prepare loads CertFile and KeyFile, so the answer here does not depend on whether the library
// can be loaded.
bool TlsClientCertificatesSupported() { return true; }

}  // namespace ravenpost
