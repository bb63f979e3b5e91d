// The Windows build carries no OpenSSL: a DKIM key is refused with that reason.
#include "message/dkim_key.h"

namespace ravenpost {

TSha256::TSha256() = default;
TSha256::~TSha256() = default;
void TSha256::Update(std::string_view) {}
TSha256Digest TSha256::Finish() { return {}; }

std::shared_ptr<const TDkimKey> TDkimKey::FromPem(std::string_view, const std::string& what,
                                                  std::string& error) {
    error = "cannot sign with DKIM key " + what + ": this build has no DKIM signing (it needs OpenSSL 3)";
    return nullptr;
}

TDkimKey::~TDkimKey() = default;

bool TDkimKey::SignDigest(const TSha256Digest&, std::string&, std::string& why) const {
    why = "this build has no DKIM signing";
    return false;
}

}  // namespace ravenpost
