// Any bytes signed as a message: the first byte picks where the input is split in two. Checked:
// the signature does not depend on how the message is split into pieces (the canonicalization
// streams), and the field is one that a header block can carry and that names its signer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/fake_wire.h"
#include "message/dkim_signer.h"

using namespace ravenpost;

namespace {

// A key made for this target alone. Ed25519 signs deterministically, so two signatures of the
// same bytes are the same bytes.
constexpr char kKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIEqO+Ukrm3RuCpzFRl4zZM3mTJNioIS795NceSGe3bAy\n"
    "-----END PRIVATE KEY-----\n";

std::string Sign(const std::shared_ptr<const TDkimKey>& key, std::string_view first,
                 std::string_view second) {
    TDkimSettings settings;
    settings.Key = key;
    settings.Selector = "fuzz";
    settings.Domain = "example.org";
    settings.SigningTime = 1700000000;
    TDkimMessageSigner signer({settings});
    signer.Update(first);
    signer.Update(second);
    std::string error;
    std::string fields = signer.Finish(error);
    fuzz::Check(!fields.empty(), "a message is signed");
    return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::shared_ptr<const TDkimKey> key = [] {
        std::string error;
        auto loaded = TDkimKey::FromPem(kKey, "the fuzz key", error);
        fuzz::Check(loaded != nullptr, "the fuzz key loads");
        return loaded;
    }();
    if (size == 0) return 0;
    const std::string_view message(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t split = message.empty() ? 0 : data[0] % (message.size() + 1);
    const std::string whole = Sign(key, message, {});
    const std::string pieces = Sign(key, message.substr(0, split), message.substr(split));
    fuzz::Check(whole == pieces, "the signature does not depend on the pieces");

    fuzz::Check(whole.starts_with("DKIM-Signature: ") && whole.ends_with("\r\n"),
                "one field, ended by CR LF");
    std::size_t lineStart = 0;
    for (std::size_t at = whole.find("\r\n"); at != std::string::npos;
         at = whole.find("\r\n", lineStart)) {
        fuzz::Check(at - lineStart <= 998, "no line over 998 octets");
        lineStart = at + 2;
        if (lineStart < whole.size()) fuzz::Check(whole[lineStart] == '\t', "folded lines start with a tab");
    }
    fuzz::Check(HasDkimSignature(whole, "example.org", "fuzz"), "the field names its signer");
    return 0;
}
