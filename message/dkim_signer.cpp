#include "message/dkim_signer.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <ctime>
#include <utility>

#include "util/base64.h"
#include "util/text.h"

namespace ravenpost {

namespace {

constexpr std::string_view kCrLf = "\r\n";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The fields RFC 6376 section 5.4.1 recommends signing, those a message of ours may carry.
constexpr std::array<std::string_view, 15> kSignedFields = {
    "from", "sender", "reply-to", "subject", "date", "message-id", "to", "cc",
    "mime-version", "content-type", "content-transfer-encoding", "in-reply-to", "references",
    "list-unsubscribe", "list-unsubscribe-post"};

// A DKIM tag line is folded before it passes this width, as header lines are written.
constexpr std::size_t kFoldWidth = 76;

// The first of ' ', '\t' and '\r' in [p, end), many bytes at a time: a Base64 line is passed
// in a few steps. end when there is none.
const char* FindBlankOrCr(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(' '), tab = _mm_set1_epi8('\t'), cr = _mm_set1_epi8('\r');
    for (; end - p >= 16; p += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i found = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(block, space), _mm_cmpeq_epi8(block, tab)),
            _mm_cmpeq_epi8(block, cr));
        if (const int mask = _mm_movemask_epi8(found); mask != 0)
            return p + std::countr_zero(static_cast<unsigned>(mask));
    }
#else
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    if constexpr (std::endian::native == std::endian::little) {
        for (; end - p >= 8; p += 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            // A byte equal to the pattern becomes zero; the lowest flagged byte is the first
            // zero (borrows flag only bytes above it).
            const std::uint64_t a = word ^ (kOnes * ' '), b = word ^ (kOnes * '\t'),
                                c = word ^ (kOnes * '\r');
            const std::uint64_t found =
                ((a - kOnes) & ~a) | ((b - kOnes) & ~b) | ((c - kOnes) & ~c);
            if ((found & kHighs) != 0) return p + std::countr_zero(found & kHighs) / 8;
        }
    }
#endif
    for (; p < end; ++p)
        if (*p == ' ' || *p == '\t' || *p == '\r') return p;
    return end;
}

// The relaxed body canonicalization (RFC 6376 section 3.4.4) fed to SHA-256 as the body
// streams: blanks at line ends dropped, runs of blanks made one space, empty lines at the end
// dropped. Bytes that stay as they are go to the hash in runs, not one by one: a Base64 body
// is hashed almost as fast as SHA-256 itself.
class TRelaxedBodyHash {
public:
    void Update(std::string_view bytes) {
        const char* p = bytes.data();
        const char* const end = p + bytes.size();
        const char* run = p;  // start of the bytes that go to the hash unchanged
        while (p < end) {
            if (!pending()) {
                const char* special = FindBlankOrCr(p, end);
                if (special != p) lineHasText_ = true;
                p = special;
                if (p == end) break;
                if (*p == '\r' && lineHasText_ && end - p >= 2 && p[1] == '\n') {
                    lineHasText_ = false;  // a line of text ends: CR LF stays as it is
                    p += 2;
                    continue;
                }
                if (*p == ' ' && end - p >= 2 && !IsBlank(p[1]) && p[1] != '\r') {
                    lineHasText_ = true;  // one space between words stays as it is
                    ++p;
                    continue;
                }
            }
            const char c = *p;
            hash_.Update(std::string_view(run, static_cast<std::size_t>(p - run)));
            run = ++p;
            if (cr_) {
                cr_ = false;
                if (c == '\n') {
                    EndLine();
                    continue;
                }
                Text("\r");  // a CR without LF is text
            }
            if (IsBlank(c)) {
                blanks_ = true;
            } else if (c == '\r') {
                cr_ = true;
            } else {
                Text({});
                run = p - 1;
            }
        }
        hash_.Update(std::string_view(run, static_cast<std::size_t>(end - run)));
    }

    TSha256Digest Finish() {
        if (cr_) Text("\r");
        if (lineHasText_) hash_.Update(kCrLf);
        return hash_.Finish();
    }

private:
    bool pending() const { return cr_ || blanks_ || emptyLines_ != 0; }

    // Text follows: the empty lines held back were not the last, a run of blanks inside the
    // line becomes one space.
    void Text(std::string_view bytes) {
        for (; emptyLines_ > 0; --emptyLines_) hash_.Update(kCrLf);
        if (blanks_) hash_.Update(" ");
        blanks_ = false;
        lineHasText_ = true;
        hash_.Update(bytes);
    }

    void EndLine() {
        blanks_ = false;  // blanks at the end of a line are dropped
        if (lineHasText_)
            hash_.Update(kCrLf);
        else
            ++emptyLines_;
        lineHasText_ = false;
    }

    TSha256 hash_;
    std::int64_t emptyLines_ = 0;  // empty lines not yet hashed: they may end the body
    bool blanks_ = false;          // blanks not yet hashed
    bool cr_ = false;              // a CR whose LF may come in the next bytes
    bool lineHasText_ = false;
};

}  // namespace

// A quick fingerprint of the bytes read, to see that the second reading gives what the first
// gave: it catches a file written in between, which its size alone would not. Each step is a
// bijection of a lane's state, so a single changed word always changes the result. It is no
// defence against whoever controls the file, who could as well change it before the first
// reading; hashing twice more with SHA-256 would cost a large attachment a third of its speed.
class TDkimSignedSource::TFingerprint {
public:
    void Update(std::string_view bytes) {
        total_ += bytes.size();
        if (tailSize_ > 0) {
            const std::size_t take = std::min(bytes.size(), sizeof tail_ - tailSize_);
            std::memcpy(tail_ + tailSize_, bytes.data(), take);
            tailSize_ += take;
            bytes.remove_prefix(take);
            if (tailSize_ < sizeof tail_) return;
            Block(tail_);
            tailSize_ = 0;
        }
        for (; bytes.size() >= sizeof tail_; bytes.remove_prefix(sizeof tail_)) Block(bytes.data());
        std::memcpy(tail_, bytes.data(), bytes.size());
        tailSize_ = bytes.size();
    }

    std::array<std::uint64_t, 5> Finish() {
        std::memset(tail_ + tailSize_, 0, sizeof tail_ - tailSize_);
        Block(tail_);
        return {lanes_[0], lanes_[1], lanes_[2], lanes_[3], total_};
    }

private:
    void Block(const char* p) {
        constexpr std::uint64_t kOdd = 0x9E3779B97F4A7C15ULL;
        for (std::size_t i = 0; i < lanes_.size(); ++i) {
            std::uint64_t word;
            std::memcpy(&word, p + 8 * i, 8);
            std::uint64_t lane = (lanes_[i] ^ word) * kOdd;
            lanes_[i] = lane ^ (lane >> 29);
        }
    }

    std::array<std::uint64_t, 4> lanes_ = {1, 2, 3, 4};
    char tail_[32];
    std::size_t tailSize_ = 0;
    std::uint64_t total_ = 0;
};

namespace {

// One header field, unfolded as relaxed canonicalization wants it: "name:value" with the name
// in lower case, runs of blanks and line breaks made one space, none at the ends of the value.
std::string RelaxedField(std::string_view field) {
    const std::size_t colon = field.find(':');
    std::string out = LowerAscii(TrimBlanks(field.substr(0, colon)));
    out += ':';
    bool blank = false;
    bool started = false;  // blanks before the value are dropped
    for (char c : field.substr(colon + 1)) {
        if (c == '\r' || c == '\n') continue;
        if (IsBlank(c)) {
            blank = true;
            continue;
        }
        if (blank && started) out += ' ';
        blank = false;
        started = true;
        out += c;
    }
    return out;
}

struct THeaderField {
    std::string Name;        // lower case
    std::string_view Whole;  // with folds, without the last CR LF
};

std::vector<THeaderField> SplitFields(std::string_view header) {
    std::vector<THeaderField> fields;
    std::size_t at = 0;
    while (at < header.size()) {
        std::size_t end = at;
        // A field goes on over each line that starts with a blank.
        for (;;) {
            const std::size_t lineEnd = header.find(kCrLf, end);
            if (lineEnd == std::string_view::npos) {
                end = header.size();
                break;
            }
            end = lineEnd;
            if (lineEnd + 2 < header.size() && IsBlank(header[lineEnd + 2])) {
                end = lineEnd + 2;
                continue;
            }
            break;
        }
        const std::string_view whole = header.substr(at, end - at);
        const std::size_t colon = whole.find(':');
        if (colon != std::string_view::npos)
            fields.push_back({LowerAscii(TrimBlanks(whole.substr(0, colon))), whole});
        at = std::min(header.size(), end + 2);
    }
    return fields;
}

// The value of tag in a tag list ("v=1; d=example.org; ..."), blanks and folds removed.
std::string TagValue(std::string_view list, std::string_view tag) {
    std::size_t at = 0;
    while (at <= list.size()) {
        std::size_t end = list.find(';', at);
        if (end == std::string_view::npos) end = list.size();
        std::string item;
        for (char c : list.substr(at, end - at))
            if (!IsBlank(c) && c != '\r' && c != '\n') item += c;
        if (item.size() > tag.size() && item.compare(0, tag.size(), tag) == 0 &&
            item[tag.size()] == '=')
            return item.substr(tag.size() + 1);
        at = end + 1;
    }
    return {};
}

std::string DigestBase64(const TSha256Digest& digest) {
    return Base64Encode(std::string(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

bool IsDnsLabelText(std::string_view text) {
    if (text.empty() || text.front() == '.' || text.back() == '.' ||
        text.find("..") != std::string_view::npos)
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.';
    });
}

// Appends the tag ("name=value;") to the field, on a new folded line when the current one
// would pass the fold width; a long h= list is broken after its colons.
void AppendTag(std::string& field, std::size_t& lineLength, const std::string& tag) {
    if (lineLength + 1 + tag.size() > kFoldWidth) {
        field += "\r\n\t";
        lineLength = 1;
    } else {
        field += ' ';
        ++lineLength;
    }
    for (std::size_t at = 0; at < tag.size();) {
        std::size_t piece = tag.size() - at;
        if (lineLength + piece > kFoldWidth && lineLength < kFoldWidth) {
            // Break after a colon of the h= list (FWS is allowed there).
            const std::size_t room = kFoldWidth - lineLength;
            const std::size_t colon = tag.rfind(':', at + room);
            if (colon != std::string::npos && colon >= at) {
                piece = colon + 1 - at;
                field.append(tag, at, piece);
                field += "\r\n\t";
                lineLength = 1;
                at += piece;
                continue;
            }
        }
        field.append(tag, at, piece);
        lineLength += piece;
        at += piece;
    }
}

// A value as an error line can show it: control bytes as \xNN.
std::string Shown(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        if (c < 0x20 || c == 0x7f)
            out.append("\\x").append(1, kHex[c >> 4]).append(1, kHex[c & 15]);
        else
            out += static_cast<char>(c);
    }
    return out;
}

}  // namespace

std::string DkimSettingsError(const TDkimSettings& settings) {
    if (!settings.Key) return "no DKIM key is given";
    if (settings.Selector.empty()) return "a DKIM key needs its selector (--dkim-selector)";
    if (!IsDnsLabelText(settings.Selector))
        return "DKIM selector '" + Shown(settings.Selector) +
               "' is no DNS name (letters, digits, '-' and '.')";
    if (settings.Domain.empty()) return "no DKIM domain is given";
    if (!IsDnsLabelText(settings.Domain))
        return "DKIM domain '" + Shown(settings.Domain) +
               "' is no domain name (letters, digits, '-' and '.'; an international name in its "
               "xn-- form)";
    if (settings.ExpireAfter < 0) return "the DKIM expiry must be a positive number of seconds";
    return {};
}

struct TDkimSigner::TState {
    TDkimSettings Settings;
    TRelaxedBodyHash Body;
};

TDkimSigner::TDkimSigner(TDkimSettings settings) : state_(std::make_unique<TState>()) {
    state_->Settings = std::move(settings);
}
TDkimSigner::~TDkimSigner() = default;
TDkimSigner::TDkimSigner(TDkimSigner&&) noexcept = default;
TDkimSigner& TDkimSigner::operator=(TDkimSigner&&) noexcept = default;

void TDkimSigner::UpdateBody(std::string_view bytes) { state_->Body.Update(bytes); }

std::string TDkimSigner::Finish(std::string_view header, std::string& error) {
    const TDkimSettings& settings = state_->Settings;
    if (std::string why = DkimSettingsError(settings); !why.empty()) {
        error = why;
        return {};
    }
    const std::vector<THeaderField> fields = SplitFields(header);

    // h= names each signed field once per instance, From once more; instances are hashed from
    // the last one up (RFC 6376 section 5.4.2), so a field added later breaks the signature.
    std::string names;
    std::string hashed;
    for (std::string_view name : kSignedFields) {
        std::vector<const THeaderField*> instances;
        for (const THeaderField& field : fields)
            if (field.Name == name) instances.push_back(&field);
        const std::size_t listed = instances.size() + (name == "from" ? 1 : 0);
        for (std::size_t i = 0; i < listed; ++i) {
            if (!names.empty()) names += ':';
            names += name;
        }
        for (auto it = instances.rbegin(); it != instances.rend(); ++it) {
            hashed += RelaxedField((*it)->Whole);
            hashed += kCrLf;
        }
    }

    const std::int64_t t = settings.SigningTime != 0
                               ? settings.SigningTime
                               : static_cast<std::int64_t>(std::time(nullptr));
    std::string field = "DKIM-Signature: v=1;";
    std::size_t tagsLength = field.size();
    AppendTag(field, tagsLength, std::string("a=") + settings.Key->AlgorithmName() + ";");
    AppendTag(field, tagsLength, "c=relaxed/relaxed;");
    AppendTag(field, tagsLength, "d=" + settings.Domain + ";");
    AppendTag(field, tagsLength, "s=" + settings.Selector + ";");
    AppendTag(field, tagsLength, "t=" + std::to_string(t) + ";");
    if (settings.ExpireAfter > 0)
        AppendTag(field, tagsLength, "x=" + std::to_string(t + settings.ExpireAfter) + ";");
    AppendTag(field, tagsLength, "h=" + names + ";");
    AppendTag(field, tagsLength, "bh=" + DigestBase64(state_->Body.Finish()) + ";");
    field += "\r\n\tb=";

    // The signature field itself is hashed last, with b= empty and without its CR LF.
    hashed += RelaxedField(field);
    TSha256 headerHash;
    headerHash.Update(hashed);
    std::string signature, why;
    if (!settings.Key->SignDigest(headerHash.Finish(), signature, why)) {
        error = "the DKIM signature could not be made: " + why;
        return {};
    }
    std::size_t lineLength = 3;  // "\tb="
    for (char c : Base64Encode(signature)) {
        if (lineLength == kFoldWidth) {
            field += "\r\n\t";
            lineLength = 1;
        }
        field += c;
        ++lineLength;
    }
    field += kCrLf;
    return field;
}

TDkimMessageSigner::TDkimMessageSigner(const std::vector<TDkimSettings>& signatures) {
    for (const TDkimSettings& settings : signatures) signers_.emplace_back(settings);
}

void TDkimMessageSigner::Update(std::string_view bytes) {
    if (!inBody_) {
        // The header block ends at the first empty line: CR LF CR LF, or CR LF at the start.
        const std::size_t from = header_.size() < 3 ? 0 : header_.size() - 3;
        header_.append(bytes);
        std::size_t end = std::string::npos;
        if (header_.compare(0, 2, kCrLf) == 0)
            end = 0;
        else if (std::size_t at = header_.find("\r\n\r\n", from); at != std::string::npos)
            end = at + 2;
        if (end == std::string::npos) return;
        inBody_ = true;
        const std::string body = header_.substr(end + 2);
        header_.resize(end);
        for (TDkimSigner& signer : signers_) signer.UpdateBody(body);
        return;
    }
    for (TDkimSigner& signer : signers_) signer.UpdateBody(bytes);
}

std::string TDkimMessageSigner::Finish(std::string& error) {
    std::string fields;
    for (TDkimSigner& signer : signers_) {
        std::string field = signer.Finish(header_, error);
        if (field.empty()) return {};
        fields += field;
    }
    return fields;
}

TDkimSignedSource::TDkimSignedSource(TMessageSource& inner, std::vector<TDkimSettings> signatures)
    : inner_(inner), signatures_(std::move(signatures)) {}

namespace {
constexpr std::size_t kSignChunk = 256 * 1024;
}

TDkimSignedSource::~TDkimSignedSource() = default;

bool TDkimSignedSource::Sign(std::string& error) {
    TDkimMessageSigner signer(signatures_);
    TFingerprint read;
    std::string chunk;
    for (;;) {
        chunk.clear();
        if (inner_.Read(chunk, kSignChunk) == 0) break;
        signer.Update(chunk);
        read.Update(chunk);
    }
    if (std::string why = inner_.Error(); !why.empty()) {
        error = why;
        return false;
    }
    signedFingerprint_ = read.Finish();
    fields_ = signer.Finish(error);
    if (fields_.empty()) return false;
    if (!Rewind()) {
        error = "the message cannot be read a second time to send it after signing";
        return false;
    }
    return true;
}

bool TDkimSignedSource::Rewind() {
    if (!inner_.Rewind()) return false;
    fieldsAt_ = 0;
    sent_ = std::make_unique<TFingerprint>();
    held_.clear();
    innerDone_ = false;
    error_.clear();
    return true;
}

std::int64_t TDkimSignedSource::Size() {
    return static_cast<std::int64_t>(fields_.size()) + inner_.Size();
}

std::string TDkimSignedSource::Error() const {
    if (!error_.empty()) return error_;
    return inner_.Error();
}

std::size_t TDkimSignedSource::Read(std::string& out, std::size_t max) {
    if (!error_.empty() || !sent_) return 0;
    std::size_t given = 0;
    if (fieldsAt_ < fields_.size()) {
        given = std::min(max, fields_.size() - fieldsAt_);
        out.append(fields_, fieldsAt_, given);
        fieldsAt_ += given;
    }
    while (given < max) {
        // One inner byte is always held back until the end is seen and the bytes checked.
        if (!innerDone_ && held_.size() <= max - given) {
            const std::size_t before = held_.size();
            if (inner_.Read(held_, std::max<std::size_t>(max - given, 1)) == 0) {
                innerDone_ = true;
                if (!inner_.Error().empty()) {
                    held_.clear();  // nothing more once the source has failed
                    return given;
                }
                if (sent_->Finish() != signedFingerprint_) {
                    error_ = "the message changed between signing and sending (a file it "
                             "holds was written meanwhile); it was not sent";
                    held_.clear();
                    return given;
                }
            } else {
                sent_->Update(std::string_view(held_.data() + before, held_.size() - before));
            }
        }
        const std::size_t keep = innerDone_ ? 0 : 1;
        if (held_.size() <= keep) {
            if (innerDone_) break;
            continue;
        }
        const std::size_t take = std::min(max - given, held_.size() - keep);
        out.append(held_, 0, take);
        held_.erase(0, take);
        given += take;
    }
    return given;
}

bool HasDkimSignature(std::string_view header, std::string_view domain,
                      std::string_view selector) {
    for (const THeaderField& field : SplitFields(header)) {
        if (field.Name != "dkim-signature") continue;
        const std::string_view list = field.Whole.substr(field.Whole.find(':') + 1);
        if (LowerAscii(TagValue(list, "d")) == LowerAscii(domain) &&
            LowerAscii(TagValue(list, "s")) == LowerAscii(selector))
            return true;
    }
    return false;
}

std::string_view HeaderBlockOf(std::string_view message) {
    if (message.substr(0, 2) == kCrLf) return {};
    const std::size_t end = message.find("\r\n\r\n");
    return end == std::string_view::npos ? message : message.substr(0, end + 2);
}

}  // namespace ravenpost
