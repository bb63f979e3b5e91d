#include "message/dkim_key.h"

#include <cstddef>

#include "platform/files.h"

namespace ravenpost {

namespace {
// A PEM private key is a few kilobytes; anything much larger is not one.
constexpr std::int64_t kKeyFileLimit = 64 * 1024;
}  // namespace

std::shared_ptr<const TDkimKey> TDkimKey::Load(const std::string& path, std::string& error) {
    TFileRead file = ReadWholeFile(path, kKeyFileLimit);
    // The key's text is not left behind in freed memory.
    struct TWipe {
        std::string& text;
        ~TWipe() {
            volatile char* bytes = text.data();  // volatile: a store the compiler keeps
            for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = '\0';
        }
    } wipe{file.Content};
    if (!file.Read) {
        error = "cannot read DKIM key " + path + ": " + file.Error;
        return nullptr;
    }
    // Whoever can read the key can sign as the domain.
    if (file.ReadableByOthers) {
        error = "DKIM key " + path + " may be read by other users; run chmod 600 " + path;
        return nullptr;
    }
    return FromPem(file.Content, path, error);
}

const char* TDkimKey::AlgorithmName() const {
    return algorithm_ == TDkimAlgorithm::RsaSha256 ? "rsa-sha256" : "ed25519-sha256";
}

}  // namespace ravenpost
