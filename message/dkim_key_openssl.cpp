// DKIM's SHA-256 and key operations over OpenSSL 3's EVP interface. libcrypto is loaded when a
// key is first read, as the TLS session loads libssl, so that a run without signing does not
// bind it.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>

#include "message/dkim_key.h"
#include "platform/shared_library.h"

namespace ravenpost {

namespace {

// Binds the OpenSSL functions at run time and builds DKIM hashing and signing on them. One list of
// names yields both a table of function pointers and the lookups that fill it, once per process,
// on the first call to Crypto(). FromPem is where a failed load is noticed and reported, so a key
// has to be obtained before a TSha256 is made or SignDigest is called. The key it accepts passes
// to a TDkimKey, which frees it, and SignDigest then signs finished digests with it.
#define RAVENPOST_CRYPTO_FUNCTIONS(X)                                                      \
    X(BIO_free) X(BIO_new_mem_buf) X(ERR_clear_error) X(ERR_error_string_n) X(ERR_get_error) \
    X(EVP_DigestFinal_ex) X(EVP_DigestInit_ex) X(EVP_DigestSign) X(EVP_DigestSignInit)     \
    X(EVP_DigestUpdate) X(EVP_MD_CTX_free) X(EVP_MD_CTX_new) X(EVP_PKEY_CTX_free)          \
    X(EVP_PKEY_CTX_new) X(EVP_PKEY_CTX_set_rsa_padding) X(EVP_PKEY_CTX_set_signature_md)   \
    X(EVP_PKEY_free) X(EVP_PKEY_get0_type_name) X(EVP_PKEY_get_base_id) X(EVP_PKEY_get_bits) \
    X(EVP_PKEY_sign) X(EVP_PKEY_sign_init) X(EVP_sha256) X(PEM_read_bio_PrivateKey)

// Each member takes its type from the OpenSSL header's declaration, so calls are checked by the
// compiler. decltype does not use the function itself, so no link-time dependency on libcrypto
// arises.
struct TCryptoApi {
#define RAVENPOST_DECLARE(name) decltype(&::name) name = nullptr;
    RAVENPOST_CRYPTO_FUNCTIONS(RAVENPOST_DECLARE)
#undef RAVENPOST_DECLARE
    std::string error;  // why the library could not be had; empty when every function is here
};

const TCryptoApi& Crypto() {
    // A local static is initialised once, even when several threads arrive together. A failed load
    // is kept as well: later calls return the same error and do not try again.
    static const TCryptoApi api = [] {
        TCryptoApi loaded;
        std::string why;
        void* library = LoadSharedLibrary("libcrypto.so.3", why);
        if (library == nullptr) {
            loaded.error = "the library OpenSSL 3 cannot be loaded: " + why;
            return loaded;
        }
// The lookup goes on after a missing name, but error keeps the first one. The handle is not
// closed, because the pointers are valid only while the library stays loaded.
#define RAVENPOST_FIND(name)                                                                    \
    loaded.name = reinterpret_cast<decltype(loaded.name)>(SharedLibrarySymbol(library, #name)); \
    if (loaded.name == nullptr && loaded.error.empty())                                         \
        loaded.error = "the library OpenSSL 3 has no " #name;
        RAVENPOST_CRYPTO_FUNCTIONS(RAVENPOST_FIND)
#undef RAVENPOST_FIND
        return loaded;
    }();
    return api;
}

// OpenSSL's own reason for the last failure, or fallback when it gave none.
std::string LastCryptoError(const char* fallback) {
    // This takes the oldest queued entry. The rest are then dropped, or a later failure would
    // report them as its own reason.
    const unsigned long code = Crypto().ERR_get_error();
    Crypto().ERR_clear_error();
    if (code == 0) return fallback;
    char text[256];
    Crypto().ERR_error_string_n(code, text, sizeof text);
    return text;
}

struct TPkeyFree {
    void operator()(EVP_PKEY* key) const { Crypto().EVP_PKEY_free(key); }
};
struct TPkeyCtxFree {
    void operator()(EVP_PKEY_CTX* context) const { Crypto().EVP_PKEY_CTX_free(context); }
};
struct TMdCtxFree {
    void operator()(EVP_MD_CTX* context) const { Crypto().EVP_MD_CTX_free(context); }
};
struct TBioFree {
    void operator()(BIO* bio) const { Crypto().BIO_free(bio); }
};

// A key file with a passphrase is refused, never prompted for: a sendmail run has no terminal.
int NoPassphrase(char*, int, int, void*) { return -1; }

}  // namespace

TSha256::TSha256() {
    EVP_MD_CTX* context = Crypto().EVP_MD_CTX_new();
    Crypto().EVP_DigestInit_ex(context, Crypto().EVP_sha256(), nullptr);
    context_ = context;
}

TSha256::~TSha256() { Crypto().EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void TSha256::Update(std::string_view bytes) {
    if (!bytes.empty())
        Crypto().EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size());
}

TSha256Digest TSha256::Finish() {
    TSha256Digest digest{};
    auto* context = static_cast<EVP_MD_CTX*>(context_);
    Crypto().EVP_DigestFinal_ex(context, digest.data(), nullptr);
    // A finalised context takes no more data until it is initialised again, so this is what lets
    // the same object hash another text.
    Crypto().EVP_DigestInit_ex(context, Crypto().EVP_sha256(), nullptr);
    return digest;
}

std::shared_ptr<const TDkimKey> TDkimKey::FromPem(std::string_view pem, const std::string& what,
                                                  std::string& error) {
    const TCryptoApi& api = Crypto();
    if (!api.error.empty()) {
        error = "cannot sign with DKIM key " + what + ": " + api.error;
        return nullptr;
    }
    // This word stands in both the PKCS #8 header line and the older Proc-Type line of a protected
    // key. Testing before the parse gives the person the real reason instead of "holds no PEM
    // private key".
    if (pem.find("ENCRYPTED") != std::string_view::npos) {
        error = "DKIM key " + what + " is protected by a passphrase; store it without one " +
                "(readable by its owner only)";
        return nullptr;
    }
    // The BIO reads pem in place without copying it, so the text must stay alive until parsing is
    // done.
    std::unique_ptr<BIO, TBioFree> bio(api.BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    std::unique_ptr<EVP_PKEY, TPkeyFree> key(
        bio ? api.PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
    // Whatever the parser queued is dropped, so that it cannot surface later as the reason for a
    // failed signature.
    api.ERR_clear_error();
    if (!key) {
        error = "DKIM key " + what + " holds no PEM private key";
        return nullptr;
    }
    // The constructor is private, which rules out std::make_shared. Until key_ is set at the end,
    // the unique_ptr owns the key, so the early returns below free it exactly once.
    std::shared_ptr<TDkimKey> result(new TDkimKey);
    const int type = api.EVP_PKEY_get_base_id(key.get());
    result->bits_ = api.EVP_PKEY_get_bits(key.get());
    if (type == EVP_PKEY_RSA) {
        result->algorithm_ = TDkimAlgorithm::RsaSha256;
        if (result->bits_ < kMinimumRsaBits) {
            error = "DKIM key " + what + " is RSA of " + std::to_string(result->bits_) +
                    " bits; receivers need at least " + std::to_string(kMinimumRsaBits) +
                    " (2048 is usual)";
            return nullptr;
        }
    } else if (type == EVP_PKEY_ED25519) {
        result->algorithm_ = TDkimAlgorithm::Ed25519Sha256;
    } else {
        // An elliptic curve key reads "is an EC key"; without a name the text is "is a key".
        const char* name = api.EVP_PKEY_get0_type_name(key.get());
        error = "DKIM key " + what + " is " + (name != nullptr ? std::string("an ") + name : "a") +
                " key; DKIM signs with RSA or Ed25519 keys";
        return nullptr;
    }
    result->key_ = key.release();
    return result;
}

TDkimKey::~TDkimKey() {
    if (key_ != nullptr) Crypto().EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

// Both branches call the signing function twice: with a null buffer for the size needed, then with
// a buffer of that size. On false, signature may already have been resized, so its content means
// nothing.
bool TDkimKey::SignDigest(const TSha256Digest& digest, std::string& signature,
                          std::string& why) const {
    const TCryptoApi& api = Crypto();
    auto* key = static_cast<EVP_PKEY*>(key_);
    std::size_t length = 0;
    if (algorithm_ == TDkimAlgorithm::RsaSha256) {
        std::unique_ptr<EVP_PKEY_CTX, TPkeyCtxFree> context(api.EVP_PKEY_CTX_new(key, nullptr));
        // The data is already a digest, so EVP_PKEY_sign is used, which does not hash. Naming
        // SHA-256 makes the padding include the identifier of the hash, which PKCS #1 v1.5
        // verifiers expect; without it the bare 32 bytes would be padded.
        if (!context || api.EVP_PKEY_sign_init(context.get()) <= 0 ||
            api.EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0 ||
            api.EVP_PKEY_CTX_set_signature_md(context.get(), api.EVP_sha256()) <= 0 ||
            api.EVP_PKEY_sign(context.get(), nullptr, &length, digest.data(), digest.size()) <= 0) {
            why = LastCryptoError("the RSA signature could not be made");
            return false;
        }
        signature.resize(length);
        if (api.EVP_PKEY_sign(context.get(), reinterpret_cast<unsigned char*>(signature.data()),
                              &length, digest.data(), digest.size()) <= 0) {
            why = LastCryptoError("the RSA signature could not be made");
            return false;
        }
    } else {
        // Ed25519 is one-shot: no digest of its own, it signs the 32 bytes as the message.
        std::unique_ptr<EVP_MD_CTX, TMdCtxFree> context(api.EVP_MD_CTX_new());
        if (!context ||
            api.EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key) <= 0 ||
            api.EVP_DigestSign(context.get(), nullptr, &length, digest.data(), digest.size()) <= 0) {
            why = LastCryptoError("the Ed25519 signature could not be made");
            return false;
        }
        signature.resize(length);
        if (api.EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()),
                               &length, digest.data(), digest.size()) <= 0) {
            why = LastCryptoError("the Ed25519 signature could not be made");
            return false;
        }
    }
    // The first call may give only an upper bound; the second sets length to the bytes written. A
    // 2048-bit RSA key gives 256, Ed25519 64.
    signature.resize(length);
    return true;
}

}  // namespace ravenpost
