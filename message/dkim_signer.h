// DKIM signatures (RFC 6376, and RFC 8463 for Ed25519) over a message exactly as it goes on
// the wire: relaxed/relaxed canonicalization, the header fields RFC 6376 section 5.4.1
// recommends, From signed once more than it appears (so no second From can be added), t= and
// an optional x=, never l=. The body is hashed as it streams; only the header block is held.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "message/dkim_key.h"
#include "smtp/message_source.h"

namespace ravenpost {

// One signature to add to a message.
struct TDkimSettings {
    std::shared_ptr<const TDkimKey> Key;
    // s=: the selector under which the public key is published (SELECTOR._domainkey.DOMAIN).
    std::string Selector;
    // d=: the signing domain. Empty: the domain of the From address (see SendMessage).
    std::string Domain;
    // t=, seconds since 1970; 0: the time of signing.
    std::int64_t SigningTime = 0;
    // x= is t= plus this many seconds; 0: no x=.
    std::int64_t ExpireAfter = 0;
};

// Empty when the selector and domain can stand in a DKIM-Signature (ASCII letters, digits,
// hyphens and dots; the domain in its ASCII form), else one line for a person.
std::string DkimSettingsError(const TDkimSettings& settings);

// Signs one message with one key. Give it the body, then the header block.
class TDkimSigner {
public:
    explicit TDkimSigner(TDkimSettings settings);
    ~TDkimSigner();
    TDkimSigner(TDkimSigner&&) noexcept;
    TDkimSigner& operator=(TDkimSigner&&) noexcept;

    // The next bytes of the body as it follows the empty line after the header block, lines
    // ended by CR LF, not dot-stuffed. Any split is fine.
    void UpdateBody(std::string_view bytes);
    // The header block as sent (field lines with their CR LF, folds kept, without the empty
    // line). Returns the whole "DKIM-Signature: ..." field ending in CR LF, or empty with error
    // set (the settings are wrong, or the library failed).
    std::string Finish(std::string_view header, std::string& error);

private:
    struct TState;
    std::unique_ptr<TState> state_;
};

// Signs a whole message given as the bytes that follow DATA (CR LF lines, not dot-stuffed),
// with one signer for each settings: the header block is split off as the bytes pass, the body
// goes on to each signer.
class TDkimMessageSigner {
public:
    explicit TDkimMessageSigner(const std::vector<TDkimSettings>& signatures);

    void Update(std::string_view bytes);
    // The DKIM-Signature fields, in the order of the settings, each ending in CR LF: what goes
    // in front of the message. Empty with error set when one cannot be made.
    std::string Finish(std::string& error);

private:
    std::vector<TDkimSigner> signers_;
    std::string header_;
    bool inBody_ = false;
};

// A message source with DKIM signatures in front, for a source that can be read twice: once
// to sign, once to send. If the second reading differs from the first (a file it reads was
// written meanwhile), the source fails before its last byte, so no server accepts a message
// whose signature is wrong.
class TDkimSignedSource : public TMessageSource {
public:
    TDkimSignedSource(TMessageSource& inner, std::vector<TDkimSettings> signatures);
    ~TDkimSignedSource() override;

    // Reads the inner source through to its end, makes the signatures and starts it over.
    // False with error set when the inner source fails or cannot start over, or a signature
    // cannot be made.
    bool Sign(std::string& error);
    // The fields Sign made.
    const std::string& Signatures() const { return fields_; }

    std::int64_t Size() override;
    std::size_t Read(std::string& out, std::size_t max) override;
    std::string Error() const override;
    bool Rewind() override;

private:
    TMessageSource& inner_;
    std::vector<TDkimSettings> signatures_;
    std::string fields_;
    std::size_t fieldsAt_ = 0;
    class TFingerprint;
    std::array<std::uint64_t, 5> signedFingerprint_{};
    std::unique_ptr<TFingerprint> sent_;
    std::string held_;  // inner bytes read but not yet given: the last one waits for the check
    bool innerDone_ = false;
    std::string error_;
};

// Whether the header block holds a DKIM-Signature whose d= and s= tags are domain and
// selector, without regard to ASCII case (both are DNS names).
bool HasDkimSignature(std::string_view header, std::string_view domain,
                      std::string_view selector);

// The header block of a message (the bytes that follow DATA) up to and without the empty line
// that ends it; the whole message when it has none.
std::string_view HeaderBlockOf(std::string_view message);

}  // namespace ravenpost
