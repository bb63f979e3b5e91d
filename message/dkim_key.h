// The cryptography a DKIM signature needs, from the system's OpenSSL 3: SHA-256, and a private
// key that signs a digest. Loaded when signing is first asked for, so a run that signs nothing
// does not pay for it. The Windows build has no OpenSSL: there every call reports that.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace ravenpost {

using TSha256Digest = std::array<unsigned char, 32>;

// A running SHA-256. Only made once a TDkimKey has loaded (the key loads the library).
class TSha256 {
public:
    TSha256();
    ~TSha256();
    TSha256(const TSha256&) = delete;
    TSha256& operator=(const TSha256&) = delete;

    void Update(std::string_view bytes);
    // The digest of everything given; the hash starts over afterwards.
    TSha256Digest Finish();

private:
    void* context_ = nullptr;
};

// "rsa-sha256" (RFC 6376) or "ed25519-sha256" (RFC 8463): the key's type decides.
enum class TDkimAlgorithm { RsaSha256, Ed25519Sha256 };

class TDkimKey {
public:
    // RSA keys below this many bits are refused: receivers ignore their signatures.
    static constexpr int kMinimumRsaBits = 1024;

    // Reads a PEM private key file that only its owner may read. Null with error set, one line
    // for a person naming the file, when it cannot be read, others may read it, it holds no
    // unencrypted PEM private key, the key is neither RSA nor Ed25519, or it is RSA below
    // kMinimumRsaBits.
    static std::shared_ptr<const TDkimKey> Load(const std::string& path, std::string& error);
    // The same checks, less the file's, on PEM text; what names it in errors.
    static std::shared_ptr<const TDkimKey> FromPem(std::string_view pem, const std::string& what,
                                                   std::string& error);

    ~TDkimKey();
    TDkimKey(const TDkimKey&) = delete;
    TDkimKey& operator=(const TDkimKey&) = delete;

    TDkimAlgorithm Algorithm() const { return algorithm_; }
    int Bits() const { return bits_; }
    // "rsa-sha256" or "ed25519-sha256", as the a= tag writes it.
    const char* AlgorithmName() const;

    // Signs the SHA-256 digest of the canonical header data: RSASSA-PKCS1-v1_5 over it for
    // RSA, PureEdDSA over the 32 digest bytes for Ed25519 (RFC 8463). False with why set when
    // the library fails.
    bool SignDigest(const TSha256Digest& digest, std::string& signature, std::string& why) const;

private:
    TDkimKey() = default;

    void* key_ = nullptr;
    TDkimAlgorithm algorithm_ = TDkimAlgorithm::RsaSha256;
    int bits_ = 0;
};

}  // namespace ravenpost
