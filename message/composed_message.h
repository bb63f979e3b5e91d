// A TMailMessage composed into the bytes that follow DATA: the header block and the text in
// memory, each attachment read from disk through the Base64 encoder only as the bytes are
// asked for, so that memory stays small whatever the files' sizes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "message/mail_message.h"
#include "smtp/message_source.h"
#include "platform/date_time.h"
#include "platform/input_file.h"
#include "util/text.h"

namespace ravenpost {

// What the message is composed for.
struct TComposeSettings {
    // The server offers 8BITMIME: text may go as 8bit.
    bool EightBitMime = false;
    // The session uses SMTPUTF8: header values go as UTF-8, and addresses may hold it.
    bool SmtpUtf8 = false;
    // The Message-ID's domain when the sender's address has no usable one.
    std::string HelloName;
    TDateTime Date;
    // Empty: a new unique one. Without the angle brackets.
    std::string MessageId;
    // Empty: a new random one. Tests fix it.
    std::string Boundary;
};

// A Message-ID, without the angle brackets: random and time parts, "@", the domain.
std::string MakeMessageId(const std::string& domain);

// A new random MIME boundary ("=_rp_" and hex digits); a caller still checks that the parts
// it separates do not hold it.
std::string NewBoundary();

class TComposedMessage : public TMessageSource {
public:
    // Composes the message; null with why filled when it does not pass CheckMessage, the
    // settings' MessageId or Boundary holds a CR, LF or NUL, an address needs UTF-8 that the
    // settings do not allow, or an attachment cannot be opened.
    // The message is taken by value: a caller that moves it in lends its text to the message
    // instead of having it copied.
    static std::unique_ptr<TComposedMessage> Compose(TMailMessage message,
                                                     const TComposeSettings& settings,
                                                     std::string& why);

    std::int64_t Size() override { return size_; }
    std::size_t Read(std::string& out, std::size_t max) override;
    std::string Error() const override { return error_; }
    // Starts over; each file is opened and checked again as it is reached.
    bool Rewind() override;

    // Whether MAIL FROM must carry BODY=8BITMIME.
    bool EightBit() const { return eightBit_; }
    // The Message-ID given to the message, without the angle brackets.
    const std::string& MessageId() const { return messageId_; }
    // The bare addresses of the envelope.
    const std::string& EnvelopeFrom() const { return envelopeFrom_; }
    const std::vector<std::string>& EnvelopeRecipients() const { return recipients_; }

private:
    TComposedMessage() = default;

    // Bytes as they are; text whose line ends are made CR LF as it is read (Canonical, which
    // adds Added bytes), held in Bytes or read from the file Path of FileSize bytes; or the
    // Base64 lines of the file Path of FileSize bytes.
    struct TSegment {
        std::string Bytes{};
        std::string Path{};
        std::int64_t FileSize = 0;
        bool Canonical = false;
        std::int64_t Added = 0;
    };

    // Moves to the next segment's bytes in pending_; false at the end or on a failure.
    bool Refill();
    // Appends at most room bytes of the current segment, a Canonical one, to out.
    void ReadText(std::string& out, std::size_t room);
    bool Fail(std::string why);

    std::vector<TSegment> segments_;
    std::int64_t size_ = 0;
    bool eightBit_ = false;
    std::string messageId_;
    std::string envelopeFrom_;
    std::vector<std::string> recipients_;

    // Reading state.
    std::size_t segment_ = 0;
    bool segmentStarted_ = false;
    std::string pending_;
    std::size_t pendingAt_ = 0;
    std::size_t textAt_ = 0;
    std::size_t carried_ = 0;  // bytes of a text file kept at the front of buffer_
    std::optional<TLineBreaks> textBreaks_;  // over the text being read
    TInputFile file_;
    std::int64_t fileLeft_ = 0;
    std::string buffer_;
    std::string error_;
};

}  // namespace ravenpost
