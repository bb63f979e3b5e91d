// The TLS session over SChannel, Windows' own TLS. Records go through socketApi, as every
// other byte on the wire does. SChannel is told not to judge the server's certificate (some
// of its implementations do not, even when asked): after the handshake this file builds the
// chain with the system's trust store and the CA file, and checks it and the host name with
// the system's SSL policy.
#include "net/tls_session.h"

#define SECURITY_WIN32
#include <windows.h>
#include <wincrypt.h>
#include <schannel.h>
#include <security.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"

namespace ravenpost {

namespace {

// Caps what Prepare reads from the CA file: 16 * 1024 * 1024 is 16,777,216 bytes.
constexpr std::int64_t kMaxCaFileBytes = 16 * 1024 * 1024;

// UTF-8 to UTF-16 in two calls: the first only measures, the second fills. The length is passed
// explicitly, so no terminator is counted; the two bytes of "é" give n = 1.
std::wstring Wide(const std::string& text) {
    if (text.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                        nullptr, 0);
    // A failed measurement gives n = 0 and so an empty string, not an error; the max keeps a bad
    // count from becoming a huge size.
    std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string Narrow(const wchar_t* text) {
    if (text == nullptr || *text == L'\0') return {};
    // A length of -1 makes the call read up to the terminator and count it, so n is one more than
    // the text needs.
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    // At least one byte is kept so that c_str() below has a terminator to find even when the
    // conversion failed; the result is then empty.
    std::string out(static_cast<std::size_t>(std::max(n, 1)), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    // Drops the counted terminator: "abc" comes back as n = 4 and is cut to 3.
    out.resize(std::strlen(out.c_str()));
    return out;
}

// These deleters tie each CryptoAPI handle to a unique_ptr, so the many early returns of
// CheckCertificate release whatever was acquired so far.
struct StoreCloser {
    void operator()(void* store) const { ::CertCloseStore(static_cast<HCERTSTORE>(store), 0); }
};
using StorePtr = std::unique_ptr<void, StoreCloser>;
struct CertFreer {
    void operator()(const CERT_CONTEXT* cert) const { ::CertFreeCertificateContext(cert); }
};
using CertPtr = std::unique_ptr<const CERT_CONTEXT, CertFreer>;
struct ChainFreer {
    void operator()(const CERT_CHAIN_CONTEXT* chain) const { ::CertFreeCertificateChain(chain); }
};
using ChainPtr = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer>;

// Every certificate of a PEM file into a memory store; false when the file holds none.
bool LoadPemCertificates(const std::string& pem, HCERTSTORE store) {
    static const std::string kBegin = "-----BEGIN CERTIFICATE-----";
    static const std::string kEnd = "-----END CERTIFICATE-----";
    bool any = false;
    // Text outside the BEGIN and END markers is ignored, so comments between certificates do no
    // harm. A BEGIN without an END stops the scan, but certificates already added still count.
    for (std::size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at)) {
        const std::size_t end = pem.find(kEnd, at);
        if (end == std::string::npos) break;
        const std::string block = pem.substr(at, end + kEnd.size() - at);
        // Moved past the block before decoding, so that each continue below goes on to the next
        // certificate and cannot find the same block again.
        at = end + kEnd.size();
        DWORD size = 0;
        // With no output buffer the call only reports the decoded size; the second call then fills
        // a vector of that size. A block that does not decode is skipped and the rest of the file
        // is still used.
        if (!::CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                                    CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr))
            continue;
        std::vector<BYTE> der(size);
        if (!::CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                                    CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr))
            continue;
        if (::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                               CERT_STORE_ADD_ALWAYS, nullptr))
            any = true;
    }
    return any;
}

// Whether the host is an IPv4 address that the certificate's alternative names list.
bool NamesAddress(const CERT_CONTEXT* certificate, const std::string& host) {
    const std::uint32_t address = socketApi.inet_addr(host.c_str());
    if (address == INADDR_NONE && host != "255.255.255.255") return false;
    const CERT_EXTENSION* extension =
        ::CertFindExtension(szOID_SUBJECT_ALT_NAME2, certificate->pCertInfo->cExtension,
                            certificate->pCertInfo->rgExtension);
    if (extension == nullptr) return false;
    CERT_ALT_NAME_INFO* names = nullptr;
    DWORD size = 0;
    // With CRYPT_DECODE_ALLOC_FLAG the system allocates the decoded list, and names receives its
    // address. The entries belong to that allocation, so LocalFree comes only after the loop.
    if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                               extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names,
                               &size))
        return false;
    bool found = false;
    for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
        const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
        // The size test comes before memcmp: an IPv6 entry has 16 bytes and must not be compared
        // by its first four.
        found = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS &&
                entry.IPAddress.cbData == sizeof address &&
                std::memcmp(entry.IPAddress.pbData, &address, sizeof address) == 0;
    }
    ::LocalFree(names);
    return found;
}

// One client session on one socket. Encrypted bytes wait in incoming_ until Decrypt turns whole
// records into plain_, from which Receive and Peek serve the caller. Handshake must succeed before
// Send will work. Once failed_ is set nothing clears it, so a session cannot be reused after an
// error or after Close.
class SchannelSession final : public TTlsSession {
public:
    SchannelSession(SOCKET handle, std::string host, TTlsSettings settings)
        : handle_(handle), host_(std::move(host)), settings_(std::move(settings)) {}

    // The flags tell which handles were really obtained, since a handshake may stop at any step.
    // The context goes before the credentials it was made with. The socket is not closed here; it
    // stays the caller's.
    ~SchannelSession() override {
        if (haveContext_) ::DeleteSecurityContext(&context_);
        if (haveCredentials_) ::FreeCredentialsHandle(&credentials_);
    }

    // Runs once per object: a second call is itself recorded as a failure. A negative timeout
    // means no limit, and zero means that only bytes already there are accepted. The order
    // matters: the record sizes exist only after negotiation, and established_ is set last, so
    // Send refuses to work until the certificate has been judged.
    bool Handshake(std::int32_t timeout) override {
        if (started_) return Fail(kTlsAlreadyStarted, "");
        started_ = true;
        if (!Prepare()) return false;
        // Taken after Prepare, so reading the CA file does not use up the time. The unsigned sum
        // may wrap; ReceiveMore allows for that.
        deadline_ = TickCount() + static_cast<std::uint32_t>(std::max(timeout, 0));
        timed_ = timeout >= 0;
        if (!Negotiate()) return false;
        if (::QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_) != SEC_E_OK)
            return Fail(kTlsHandshakeFailed, "TLS handshake failed: no record sizes");
        if (!CheckCertificate()) return false;
        established_ = true;
        return true;
    }

    // Returns either the full length or -1, never a partial count. After -1 some earlier records
    // may already have left, but the session is then failed, so the caller cannot send them twice.
    std::int32_t Send(const char* bytes, std::int32_t length) override {
        if (failed_ || !established_) return -1;
        if (length <= 0) return 0;
        std::int32_t done = 0;
        std::vector<char> record;
        while (done < length) {
            // A record holds at most cbMaximumMessage bytes. If that is 16384, a send of 40000
            // becomes records of 16384, 16384 and 7232.
            const DWORD chunk =
                std::min<DWORD>(static_cast<DWORD>(length - done), sizes_.cbMaximumMessage);
            // Header, data and trailer lie back to back in one buffer, so that a sealed record
            // goes out with one SendAll. EncryptMessage works in place, which is why the caller's
            // bytes are copied in and stay untouched.
            record.resize(sizes_.cbHeader + chunk + sizes_.cbTrailer);
            std::memcpy(record.data() + sizes_.cbHeader, bytes + done, chunk);
            SecBuffer buffers[4] = {
                {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
                {chunk, SECBUFFER_DATA, record.data() + sizes_.cbHeader},
                {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes_.cbHeader + chunk},
                {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
            if (::EncryptMessage(&context_, 0, &description, 0) != SEC_E_OK) {
                Fail(kTlsProtocolError, "TLS error: a record cannot be sealed");
                return -1;
            }
            // Summed after sealing, because EncryptMessage writes back the sizes it used and the
            // trailer may be shorter than the reserved cbTrailer. As the trailer is last, a
            // shorter one leaves no gap.
            const std::size_t total = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
            if (!SendAll(record.data(), total)) return -1;
            done += static_cast<std::int32_t>(chunk);
        }
        return length;
    }

    // Blocks until there is at least one byte, the stream ends (0) or the session fails (-1). It
    // may return fewer bytes than asked for. Bytes opened before the server closed are handed out
    // first, since closed_ is looked at only when plain_ is empty.
    std::int32_t Receive(char* bytes, std::int32_t length) override {
        if (failed_) return -1;
        if (length <= 0) return 0;
        while (plain_.empty()) {
            if (closed_) return 0;
            // True does not promise data: the record may have been empty, or may have closed or
            // failed the session. The loop therefore tests everything again before it waits on the
            // socket.
            if (Decrypt()) continue;
            if (failed_) return -1;
            const int r = ReceiveMore(Wait::Blocking);
            if (r == 0) closed_ = true;
            if (r < 0) return -1;
        }
        return TakePlain(bytes, length, true);
    }

    // Like Receive but never waits and leaves the bytes in plain_. Zero means nothing to show now,
    // whether the stream is open or ended; only a failure gives -1. Pending runs first because it
    // may be what discovers that failure.
    std::int32_t Peek(char* bytes, std::int32_t length) override {
        const std::int32_t n = std::min(Pending(), length);
        if (n <= 0) return failed_ ? -1 : 0;
        return TakePlain(bytes, n, false);
    }

    // The number of bytes Receive can hand out without waiting. To know it, all whole records held
    // are opened first, so the call changes incoming_ and plain_ and may set closed_ or failed_.
    std::int32_t Pending() override {
        if (failed_) return 0;
        while (Decrypt()) {
        }
        // The socket is read only when nothing opened is waiting. It is then drained until a
        // zero-time select finds nothing, and each receive is followed by opening every complete
        // record.
        if (plain_.empty() && !closed_ && !failed_) {
            // Take in, without waiting, what has arrived.
            while (!closed_ && !failed_ && ReceiveMore(Wait::None) > 0)
                while (Decrypt()) {
                }
        }
        return failed_ ? 0 : static_cast<std::int32_t>(plain_.size());
    }

    // A closed or failed session counts as ready because Receive would return at once with 0 or
    // -1. Pending must be called first, as it is what notices a close or an error that has just
    // arrived.
    bool Ready() override { return Pending() > 0 || failed_ || closed_; }

    // Does nothing before a finished handshake or after a failure, and a second call returns at
    // once because the first sets failed_. The socket itself stays open. Afterwards Send and
    // Receive give -1 and Error gives WSAESHUTDOWN.
    void Close() override {
        if (!established_ || failed_) return;
        // The notice is a courtesy: it goes only when the socket takes it without waiting.
        SocketSet writable;
        SocketSetAdd(writable, handle_);
        // A zero timeout turns select into a poll, so Close does not wait for a full send buffer
        // to empty.
        const timeval now{};
        if (socketApi.select(0, nullptr, &writable, nullptr, &now) > 0) {
            DWORD type = SCHANNEL_SHUTDOWN;
            SecBuffer control{sizeof type, SECBUFFER_TOKEN, &type};
            SecBufferDesc controlDescription{SECBUFFER_VERSION, 1, &control};
            // The token only puts the context into its shutdown state; the
            // InitializeSecurityContextW call after it produces the bytes of close_notify to send.
            if (::ApplyControlToken(&context_, &controlDescription) == SEC_E_OK) {
                SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
                SecBufferDesc outDescription{SECBUFFER_VERSION, 1, &out};
                DWORD flags = 0;
                const std::wstring target = Wide(CheckedName());
                ::InitializeSecurityContextW(&credentials_, &context_,
                                             const_cast<wchar_t*>(target.c_str()), kRequest, 0, 0,
                                             nullptr, 0, nullptr, &outDescription, &flags, nullptr);
                // SChannel allocated this buffer because kRequest has ISC_REQ_ALLOCATE_MEMORY, so
                // it must go back through FreeContextBuffer. The result of the send is not looked
                // at: the session ends either way.
                if (out.pvBuffer != nullptr) {
                    socketApi.send(handle_, static_cast<const char*>(out.pvBuffer),
                                   static_cast<int>(out.cbBuffer), 0);
                    ::FreeContextBuffer(out.pvBuffer);
                }
            }
        }
        failed_ = true;  // nothing more goes either way
        error_ = WSAESHUTDOWN;
    }

    std::int32_t Error() const override { return error_; }
    std::string ErrorText() const override { return errorText_; }
    std::string Version() const override { return version_; }
    std::string Cipher() const override { return cipher_; }
    std::string PeerSubject() const override { return subject_; }

private:
    // Used for the handshake and again for the closing notice. ISC_REQ_ALLOCATE_MEMORY obliges
    // both places to free the output buffers, and ISC_REQ_MANUAL_CRED_VALIDATION leaves the
    // judging of the certificate to CheckCertificate.
    static constexpr DWORD kRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                      ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY |
                                      ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR |
                                      ISC_REQ_MANUAL_CRED_VALIDATION;
    // How long ReceiveMore may wait: Blocking goes straight to recv, None polls, and Deadline
    // waits for what is left until deadline_.
    enum class Wait { Blocking, None, Deadline };

    // Records the failure and returns false, so that a step can end with "return Fail(...)". A
    // later call replaces the earlier code and text. The text may be empty, which leaves the code
    // to speak for itself.
    bool Fail(std::int32_t error, std::string text) {
        // The server asked for a certificate, got none, and ended the connection before it
        // said anything: it admits only clients with one.
        if (certificateAsked_ && !dataReceived_ && error != WSAETIMEDOUT && error != WSAESHUTDOWN) {
            error = kTlsClientCertRequired;
            text.clear();
        }
        failed_ = true;
        error_ = error;
        errorText_ = std::move(text);
        return false;
    }

    // The single source of the name: the handshake's target, the SSL policy, the address match and
    // the error messages all use it, so they cannot disagree. ServerName, when set, wins over the
    // host connected to.
    std::string CheckedName() const {
        return settings_.ServerName.empty() ? host_ : settings_.ServerName;
    }

    // The credentials (TLS 1.2 and later, no judging of certificates by SChannel) and the
    // extra trust from the CA file.
    bool Prepare() {
        // Settings that this build cannot honour stop the handshake instead of being ignored, so
        // that a caller does not believe they took effect.
        if (!settings_.CertFile.empty() || !settings_.KeyFile.empty())
            return Fail(kTlsClientCertUnusable,
                        "client certificates are not supported by the Windows build");
        if (!settings_.CAPath.empty())
            return Fail(kTlsTrustUnusable,
                        "a folder of trusted certificates is not supported on Windows: "
                        "name a CA file instead");
        // Checked before any traffic. With Verify off no name is compared, so an empty one is
        // accepted.
        if (settings_.Verify && CheckedName().empty())
            return Fail(kTlsCertWrongName, "no host name to check the certificate against");
        if (!settings_.CAFile.empty()) {
            const TFileRead file = ReadWholeFile(settings_.CAFile, kMaxCaFileBytes);
            if (!file.Read)
                return Fail(kTlsTrustUnusable,
                            "trusted certificates cannot be read from " + settings_.CAFile + ": " +
                                file.Error);
            extraTrust_.reset(::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
            // A CA file without one usable certificate fails the handshake even when Verify is
            // off, because the file is loaded before that setting matters.
            if (!extraTrust_ || !LoadPemCertificates(file.Content, extraTrust_.get()))
                return Fail(kTlsTrustUnusable,
                            "no certificate in " + settings_.CAFile);
        }
        SCHANNEL_CRED credentials{};
        credentials.dwVersion = SCHANNEL_CRED_VERSION;
        // The mask enables TLS 1.2 alone; a server that cannot speak it makes the handshake fail.
        credentials.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
        // SCH_CRED_NO_DEFAULT_CREDS keeps SChannel from picking a client certificate out of the
        // user's store on its own.
        credentials.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
        // A writable array, because the function takes a non-const pointer to the package name.
        wchar_t package[] = UNISP_NAME_W;
        if (::AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr,
                                        &credentials, nullptr, nullptr, &credentials_,
                                        nullptr) != SEC_E_OK)
            return Fail(kTlsHandshakeFailed, "TLS cannot be set up: no SChannel credentials");
        haveCredentials_ = true;
        return true;
    }

    // The handshake's messages both ways until SChannel is done.
    bool Negotiate() {
        const std::wstring target = Wide(CheckedName());
        bool first = true;
        bool needMore = false;
        for (;;) {
            // Bytes left from the last round are tried before the socket is read, since one
            // receive may bring several messages. Waiting while a complete message is already held
            // could block for good.
            if (!first && (incoming_.empty() || needMore)) {
                const int r = ReceiveMore(timed_ ? Wait::Deadline : Wait::Blocking);
                if (r == 0) return Fail(error_ != 0 ? error_ : WSAECONNRESET,
                                        "the server closed the connection during the TLS handshake");
                if (r < 0) return false;
            }
            // The second, empty buffer is where SChannel reports an unused tail as
            // SECBUFFER_EXTRA. If 300 bytes go in and 80 come back as extra, the first 220 are
            // erased and the 80 stay for the next round.
            SecBuffer in[2] = {{static_cast<unsigned long>(incoming_.size()), SECBUFFER_TOKEN,
                                incoming_.data()},
                               {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc inDescription{SECBUFFER_VERSION, 2, in};
            SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
            SecBufferDesc outDescription{SECBUFFER_VERSION, 1, out};
            DWORD flags = 0;
            const SECURITY_STATUS status = ::InitializeSecurityContextW(
                &credentials_, first ? nullptr : &context_, const_cast<wchar_t*>(target.c_str()),
                kRequest, 0, 0, first ? nullptr : &inDescription, 0, first ? &context_ : nullptr,
                &outDescription, &flags, nullptr);
            // The context exists only if the first call succeeded; the destructor must not delete
            // one that was never made.
            if (first && (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK))
                haveContext_ = true;
            first = false;
            // Sent before the status is judged, so that an alert SChannel produced for a failing
            // handshake still reaches the server.
            if (out[0].pvBuffer != nullptr) {
                const bool sent = out[0].cbBuffer == 0 ||
                                  SendAll(static_cast<const char*>(out[0].pvBuffer), out[0].cbBuffer);
                ::FreeContextBuffer(out[0].pvBuffer);
                if (!sent) return false;
            }
            // An incomplete message consumed nothing: incoming_ stays whole, and the next receive
            // appends to it.
            needMore = status == SEC_E_INCOMPLETE_MESSAGE;
            if (needMore) continue;
            // What SChannel did not use belongs to the next message (or to the data after).
            if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0)
                incoming_.erase(0, incoming_.size() - in[1].cbBuffer);
            else
                incoming_.clear();
            if (status == SEC_E_OK) break;
            // The server asked for a certificate; without credentials of ours SChannel goes on
            // without one. (Wine's SChannel never says so.)
            if (status == SEC_I_INCOMPLETE_CREDENTIALS) certificateAsked_ = true;
            if (status == SEC_I_CONTINUE_NEEDED || status == SEC_I_INCOMPLETE_CREDENTIALS) continue;
            return HandshakeFailed(status);
        }
        // The version and the cipher are only for display. If a query fails, the string stays
        // empty and the handshake goes on.
        SecPkgContext_ConnectionInfo connection{};
        if (::QueryContextAttributesW(&context_, SECPKG_ATTR_CONNECTION_INFO, &connection) ==
            SEC_E_OK) {
            if (connection.dwProtocol & SP_PROT_TLS1_3_CLIENT) version_ = "TLSv1.3";
            else if (connection.dwProtocol & SP_PROT_TLS1_2_CLIENT) version_ = "TLSv1.2";
        }
        SecPkgContext_CipherInfo cipher{};
        cipher.dwVersion = SECPKGCONTEXT_CIPHERINFO_V1;
        if (::QueryContextAttributesW(&context_, SECPKG_ATTR_CIPHER_INFO, &cipher) == SEC_E_OK)
            cipher_ = Narrow(cipher.szCipherSuite);
        return true;
    }

    bool HandshakeFailed(SECURITY_STATUS status) {
        if (error_ != 0) return Fail(error_, "");
        switch (status) {
            case SEC_E_ALGORITHM_MISMATCH:
            case SEC_E_UNSUPPORTED_FUNCTION:
                return Fail(kTlsNoCommonVersion, "");
            case SEC_E_ILLEGAL_MESSAGE:
            case SEC_E_INVALID_TOKEN:
            case SEC_E_MESSAGE_ALTERED:
                // Bytes that make no sense as TLS, from a server that never sent a handshake or
                // alert record, mean that another protocol answers on this port. A plain HTTP
                // reply, for example, begins with 'H' (72), not 22 or 21.
                if (!sawTls_) return Fail(kTlsNotTls, "");
                break;
            default:
                break;
        }
        char code[16];
        // Ten characters and the terminator fit in 16; SEC_E_ILLEGAL_MESSAGE, for one, prints as
        // 0x80090326.
        std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
        return Fail(kTlsHandshakeFailed, std::string("TLS handshake failed: SChannel status ") + code);
    }

    // Whether the server's certificate, untrusted, stands alone and signed itself.
    static bool SignedByItself(const CERT_CHAIN_CONTEXT* chain) {
        if (chain->cChain == 0 || chain->rgpChain[0]->cElement != 1) return false;
        return (chain->rgpChain[0]->rgpElement[0]->TrustStatus.dwInfoStatus &
                CERT_TRUST_IS_SELF_SIGNED) != 0;
    }

    // The chain from the server's certificate to a trusted authority (the system's or the CA
    // file's), its dates, and the name, by the system's SSL policy.
    bool CheckCertificate() {
        const CERT_CONTEXT* remote = nullptr;
        if (::QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &remote) !=
                SEC_E_OK ||
            remote == nullptr)
            return settings_.Verify ? Fail(kTlsCertInvalid, "the server sent no certificate")
                                    : true;
        // The query hands over a context that the caller must free; from here the pointer does it
        // on every return.
        CertPtr certificate(remote);
        wchar_t subject[512] = {};
        ::CertNameToStrW(X509_ASN_ENCODING, &certificate->pCertInfo->Subject,
                         CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG, subject, 512);
        // Stored before the Verify test, so PeerSubject has an answer even for sessions that do
        // not verify.
        subject_ = Narrow(subject);
        if (!settings_.Verify) return true;

        // The certificates the server sent and the CA file's, to build the chain from.
        StorePtr pool(::CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
        // The server's context carries the certificates sent along with it in hCertStore, which
        // supplies the intermediates. Without a pool the chain is still built, from the system's
        // stores alone.
        if (pool) {
            ::CertAddStoreToCollection(pool.get(), certificate->hCertStore, 0, 0);
            if (extraTrust_) ::CertAddStoreToCollection(pool.get(), extraTrust_.get(), 0, 0);
        }
        CERT_CHAIN_PARA chainPara{};
        chainPara.cbSize = sizeof chainPara;
        const CERT_CHAIN_CONTEXT* built = nullptr;
        // The null engine and null time stand for the default engine and the current time. Flags
        // of 0 ask for no revocation check, which is why the revocation bits are masked out
        // further down.
        if (!::CertGetCertificateChain(nullptr, certificate.get(), nullptr, pool.get(), &chainPara,
                                       0, nullptr, &built))
            return Fail(kTlsCertInvalid, "certificate is not valid: no chain can be built");
        ChainPtr chain(built);

        // An authority of the CA file is trusted although the system does not know it.
        DWORD policyFlags = 0;
        if (extraTrust_ && chain->cChain > 0 && chain->rgpChain[0]->cElement > 0) {
            const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
            // Element 0 is the server's certificate and the last element is where the chain ends,
            // so the last one is looked up in the CA file's store.
            const CERT_CONTEXT* root = simple->rgpElement[simple->cElement - 1]->pCertContext;
            const CERT_CONTEXT* known = ::CertFindCertificateInStore(
                extraTrust_.get(), X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr);
            if (known != nullptr) {
                ::CertFreeCertificateContext(known);
                // Set only when this chain ends in a certificate of the CA file. Having a CA file
                // does not by itself relax anything for other chains.
                policyFlags |= CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG;
            }
        }
        // The policy structure keeps a bare pointer into this string, so it must live until the
        // last policy call below.
        std::wstring name = Wide(CheckedName());
        SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
        ssl.cbSize = sizeof ssl;
        ssl.dwAuthType = AUTHTYPE_SERVER;
        ssl.pwszServerName = name.data();
        CERT_CHAIN_POLICY_PARA policy{};
        policy.cbSize = sizeof policy;
        policy.dwFlags = policyFlags;
        policy.pvExtraPolicyPara = &ssl;
        CERT_CHAIN_POLICY_STATUS status{};
        status.cbSize = sizeof status;
        // A true result only says that the policy could be evaluated; the verdict is in
        // status.dwError.
        if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy,
                                                &status))
            return Fail(kTlsCertInvalid, "certificate is not valid: the policy cannot be checked");
        // Not every SSL policy matches an IP address against the certificate's addresses:
        // that match is done here, and the policy then checks everything but the name.
        if (status.dwError == static_cast<DWORD>(CERT_E_CN_NO_MATCH) &&
            NamesAddress(certificate.get(), CheckedName())) {
            // policy points at ssl, so clearing the name here is enough to make the second
            // evaluation skip the name. The status is reset first, so that nothing of the mismatch
            // remains in it.
            ssl.pwszServerName = nullptr;
            status = CERT_CHAIN_POLICY_STATUS{};
            status.cbSize = sizeof status;
            if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy,
                                                    &status))
                return Fail(kTlsCertInvalid,
                            "certificate is not valid: the policy cannot be checked");
        }
        // The policy stops at the first failure, and wine's passes a chain that ends before
        // any root: the chain's own status is read too, and judged before the name, as the
        // chain is judged first on other systems.
        DWORD ignored = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
        // Forgives only the untrusted root. A chain with status 0x21, untrusted root and bad
        // dates, leaves 0x01 and still fails on its dates; a partial chain also still fails.
        if (policyFlags != 0) ignored |= CERT_TRUST_IS_UNTRUSTED_ROOT;
        const DWORD trust = chain->TrustStatus.dwErrorStatus & ~ignored;
        constexpr DWORD kUnknownAuthority = CERT_TRUST_IS_UNTRUSTED_ROOT |
                                            CERT_TRUST_IS_PARTIAL_CHAIN |
                                            CERT_TRUST_IS_NOT_SIGNATURE_VALID;
        DWORD error = status.dwError;
        LONG errorAt = status.lElementIndex;
        // The chain's bits replace a clean verdict or a name mismatch, but another policy error
        // stands as it is. A certificate that is both expired and for the wrong host is thus
        // reported as expired.
        if ((error == 0 || error == static_cast<DWORD>(CERT_E_CN_NO_MATCH)) && trust != 0) {
            errorAt = -1;
            // Bits that concern neither dates nor the authority have no code of their own, so they
            // are shown in hexadecimal.
            if ((trust & (CERT_TRUST_IS_NOT_TIME_VALID | kUnknownAuthority)) == 0) {
                char bits[16];
                std::snprintf(bits, sizeof bits, "0x%08lX", static_cast<unsigned long>(trust));
                return Fail(kTlsCertInvalid, std::string("certificate is not valid: chain status ") + bits);
            }
            // An unknown authority outranks bad dates: only when no authority bit is set does the
            // error become CERT_E_EXPIRED. Status 0x21 without a matching CA file gives
            // CERT_E_UNTRUSTEDROOT.
            if ((trust & kUnknownAuthority) == 0) {
                error = static_cast<DWORD>(CERT_E_EXPIRED);
                if (chain->cChain > 0) {
                    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
                    // Finds the first certificate with bad dates, counting from the server's own
                    // at 0, so that the message can tell it from an authority's.
                    for (DWORD i = 0; i < simple->cElement && errorAt < 0; ++i)
                        if ((simple->rgpElement[i]->TrustStatus.dwErrorStatus &
                             CERT_TRUST_IS_NOT_TIME_VALID) != 0)
                            errorAt = static_cast<LONG>(i);
                }
            } else {
                error = static_cast<DWORD>(CERT_E_UNTRUSTEDROOT);
            }
        }
        if (error == 0) return true;
        // Index 0 is the server's certificate, and -1 means that no single element was named; both
        // get the plain error. From 1 upwards the fault lies with an authority.
        const bool leaf = errorAt <= 0;
        switch (error) {
            case static_cast<DWORD>(CERT_E_EXPIRED): {
                FILETIME now{};
                ::GetSystemTimeAsFileTime(&now);
                const bool early =
                    ::CompareFileTime(&now, &certificate->pCertInfo->NotBefore) < 0;
                if (early)
                    return Fail(kTlsCertNotYetValid,
                                leaf ? "" : "an authority's certificate in the chain is not yet valid");
                return Fail(kTlsCertExpired,
                            leaf ? "" : "an authority's certificate in the chain has expired");
            }
            case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
            case static_cast<DWORD>(CERT_E_CHAINING):
            case static_cast<DWORD>(TRUST_E_CERT_SIGNATURE):
                return Fail(kTlsCertUnknownAuthority,
                            SignedByItself(chain.get())
                                ? "certificate is signed by an unknown authority (itself)"
                                : "");
            case static_cast<DWORD>(CERT_E_CN_NO_MATCH): {
                // Fetches a single name and serves the message only; the decision was already made
                // by the policy. A certificate with several names shows just one of them here.
                wchar_t names[512] = {};
                ::CertGetNameStringW(certificate.get(), CERT_NAME_DNS_TYPE, 0, nullptr, names, 512);
                const std::string shown = Narrow(names);
                return Fail(kTlsCertWrongName,
                            shown.empty() ? "certificate names no host, not " + CheckedName()
                                          : "certificate is for " + shown + ", not " + CheckedName());
            }
            default:
                break;
        }
        char code[16];
        std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(error));
        return Fail(kTlsCertInvalid, std::string("certificate is not valid: policy error ") + code);
    }

    // send may take only part of the bytes: if it accepts 3000 of 5000, the next round offers the
    // other 2000. Failures are recorded here, so callers only need to stop.
    bool SendAll(const char* bytes, std::size_t length) {
        std::size_t sent = 0;
        while (sent < length) {
            const int r = socketApi.send(handle_, bytes + sent, static_cast<int>(length - sent), 0);
            if (r <= 0) {
                Fail(r < 0 ? socketApi.WSAGetLastError() : WSAECONNRESET, "");
                return false;
            }
            sent += static_cast<std::size_t>(r);
        }
        return true;
    }

    // One receive onto the encrypted bytes: > 0 the count, 0 the server closed (or, with
    // Wait::None, nothing has arrived), -1 a failure (recorded).
    int ReceiveMore(Wait wait) {
        if (wait != Wait::Blocking) {
            std::int32_t ms = 0;
            // The unsigned difference read as signed stays right when the tick counter wraps: a
            // deadline of 5 at tick 0xFFFFFFFB leaves 10 ms. A deadline already passed gives a
            // negative number, raised to 0, so bytes that have arrived are still taken.
            if (wait == Wait::Deadline) ms = std::max(static_cast<std::int32_t>(deadline_ - TickCount()), 0);
            // Splits milliseconds into seconds and microseconds: 2500 becomes 2 and 500000.
            timeval limit{ms / 1000, (ms % 1000) * 1000};
            SocketSet readable;
            SocketSetAdd(readable, handle_);
            const int ready = socketApi.select(0, &readable, nullptr, nullptr, &limit);
            if (ready < 0) {
                Fail(socketApi.WSAGetLastError(), "");
                return -1;
            }
            if (ready == 0) {
                if (wait == Wait::None) return 0;
                Fail(WSAETIMEDOUT, "");
                return -1;
            }
        }
        char buffer[16 * 1024 + 512];
        const int r = socketApi.recv(handle_, buffer, sizeof buffer, 0);
        if (r < 0) {
            Fail(socketApi.WSAGetLastError(), "");
            return -1;
        }
        if (r == 0) {
            // With Wait::None a return of 0 may also mean that nothing has arrived, so the close
            // is noted here. In the other modes 0 is unambiguous and the caller acts on it.
            if (wait == Wait::None) closed_ = true;
            return 0;
        }
        // A TLS record begins with its content type: handshake (22) or alert (21).
        if (incoming_.empty() && !sawTls_ && (buffer[0] == 22 || buffer[0] == 21)) sawTls_ = true;
        // Appended, never replaced: the start of a record may already be waiting here for its
        // remaining bytes.
        incoming_.append(buffer, static_cast<std::size_t>(r));
        return r;
    }

    // Opens one record of the encrypted bytes; true when that changed anything (bytes for
    // plain_, the server's close, or a failure).
    bool Decrypt() {
        if (incoming_.empty() || closed_ || failed_) return false;
        SecBuffer buffers[4] = {
            {static_cast<unsigned long>(incoming_.size()), SECBUFFER_DATA, incoming_.data()},
            {0, SECBUFFER_EMPTY, nullptr},
            {0, SECBUFFER_EMPTY, nullptr},
            {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
        // Read before DecryptMessage, which works in place and may overwrite the record.
        const bool alert = incoming_[0] == 21;  // the record's content type
        const SECURITY_STATUS status = ::DecryptMessage(&context_, &description, 0, nullptr);
        // Nothing was consumed; incoming_ keeps the partial record until ReceiveMore adds to it.
        if (status == SEC_E_INCOMPLETE_MESSAGE) return false;
        if (status == SEC_I_CONTEXT_EXPIRED) {
            closed_ = true;
            incoming_.clear();
            return true;
        }
        if (status != SEC_E_OK) {
            Fail(kTlsProtocolError, status == SEC_I_RENEGOTIATE
                                        ? "TLS error: the server asked to renegotiate"
                                        : "TLS error: a record cannot be opened");
            return true;
        }
        // The returned buffers point into incoming_, so the unused tail is copied out before
        // incoming_ is replaced. With 500 bytes held and a first record of 300, the other 200
        // become the new incoming_.
        std::string extra;
        std::size_t opened = 0;
        for (const SecBuffer& b : buffers) {
            // On success SChannel relabels the buffers: the one passed in as data becomes the
            // record's header, and the one marked SECBUFFER_DATA now holds the plain bytes.
            if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) {
                plain_.append(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
                opened += b.cbBuffer;
                dataReceived_ = true;
            }
            if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer > 0)
                extra.assign(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
        }
        incoming_ = std::move(extra);
        // Wine opens the server's close_notify as an empty record instead of saying that the
        // context expired: an alert that brings no data ends the stream all the same.
        if (alert && opened == 0) {
            closed_ = true;
            incoming_.clear();
        }
        return true;
    }

    // Copies at most length bytes from the front of plain_; consume separates Receive from Peek.
    // Both callers pass a positive length, which the cast to an unsigned size relies on.
    std::int32_t TakePlain(char* bytes, std::int32_t length, bool consume) {
        const std::size_t n = std::min(plain_.size(), static_cast<std::size_t>(length));
        std::memcpy(bytes, plain_.data(), n);
        if (consume) plain_.erase(0, n);
        return static_cast<std::int32_t>(n);
    }

    // Borrowed: the session reads and writes it but does not close it, so it must stay open while
    // the session is in use.
    SOCKET handle_;
    std::string host_;
    TTlsSettings settings_;
    CredHandle credentials_{};
    CtxtHandle context_{};
    bool haveCredentials_ = false;
    bool haveContext_ = false;
    // Null unless a CA file was given; CheckCertificate uses that to decide whether the extra
    // trust applies.
    StorePtr extraTrust_;
    // Filled at the end of negotiation and needed by Send for the layout and the largest size of a
    // record.
    SecPkgContext_StreamSizes sizes_{};
    // In TickCount milliseconds, which may wrap; meaningful only while timed_ is true, and used
    // for the handshake's receives alone.
    std::uint32_t deadline_ = 0;
    bool timed_ = false;
    bool started_ = false;
    bool established_ = false;
    // Set once the server's first bytes look like a TLS record; HandshakeFailed uses it to tell a
    // broken handshake from a server that does not speak TLS.
    bool sawTls_ = false;
    // The server's side has ended. Unlike failed_, it still lets Receive hand out what is left in
    // plain_.
    bool closed_ = false;
    bool failed_ = false;
    bool certificateAsked_ = false;  // by the server; we never have one to give
    // Set by the first application bytes opened; from then on Fail no longer blames a missing
    // client certificate.
    bool dataReceived_ = false;
    std::int32_t error_ = 0;
    std::string errorText_;
    std::string incoming_;  // received and not yet opened
    std::string plain_;     // opened and not yet handed out
    std::string version_, cipher_, subject_;
};

}  // namespace

// Only builds the object, with its own copies of the host and the settings; no TLS traffic starts
// before Handshake is called.
std::unique_ptr<TTlsSession> NewTlsSession(SOCKET handle, const std::string& host,
                                           const TTlsSettings& settings) {
    return std::make_unique<SchannelSession>(handle, host, settings);
}

// Must agree with Prepare, which refuses CertFile and KeyFile.
bool TlsClientCertificatesSupported() { return false; }

}  // namespace ravenpost
