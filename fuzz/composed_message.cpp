// A message composed from what a caller gives: sender, recipient, subject, an extra header and
// the text, one per line of the input (the text is the rest), for a server with or without
// 8BITMIME and SMTPUTF8 as the first byte says. Checked: the bytes read are as many as Size()
// said; every line ends in CR LF and holds at most 998 octets; without 8BITMIME and SMTPUTF8
// every byte is ASCII; the header's subject reads back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/fake_wire.h"
#include "message/composed_message.h"
#include "util/encoded_word.h"

using namespace ravenpost;

namespace {

std::string NextLine(std::string_view& input) {
    const std::size_t end = input.find('\n');
    const std::string line(input.substr(0, end));
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t variant = data[0];
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    TMailMessage message;
    message.From = NextLine(input);
    message.To.push_back(NextLine(input));
    message.Subject = NextLine(input);
    if (std::string extra = NextLine(input); !extra.empty()) message.ExtraHeaders.push_back(extra);
    message.Text = std::string(input);

    TComposeSettings settings;
    settings.EightBitMime = (variant & 1) != 0;
    settings.SmtpUtf8 = (variant & 2) != 0;
    settings.HelloName = "client.example";
    settings.Date = TDateTime{2026, 12, 16, 9, 30, 0, 0};
    settings.MessageId = "fuzz@client.example";
    settings.Boundary = "=_rp_fuzz";
    std::string why;
    const auto composed = TComposedMessage::Compose(message, settings, why);
    if (!composed) {
        fuzz::Check(!why.empty(), "a refused message says why");
        return 0;
    }
    std::string out;
    while (composed->Read(out, 4096) > 0) {
    }
    fuzz::Check(composed->Error().empty(), "a message in memory reads to its end");
    fuzz::Check(static_cast<std::int64_t>(out.size()) == composed->Size(), "Size() is exact");

    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\r') {
            fuzz::Check(i + 1 < out.size() && out[i + 1] == '\n', "no lone CR");
        } else if (out[i] == '\n') {
            fuzz::Check(i > 0 && out[i - 1] == '\r', "no lone LF");
            fuzz::Check(i - 1 - lineStart <= 998, "no line over 998 octets");
            lineStart = i + 1;
        }
        if (!settings.EightBitMime && !settings.SmtpUtf8)
            fuzz::Check(static_cast<unsigned char>(out[i]) < 0x80, "7bit without 8BITMIME");
    }
    fuzz::Check(out.ends_with("\r\n"), "the message ends its last line");

    // The subject field, unfolded and decoded, is the subject given.
    const std::size_t at = out.find("\r\nsubject: ");
    fuzz::Check(at != std::string::npos, "the message has a subject field");
    std::size_t end = at + 2;
    while ((end = out.find("\r\n", end)) != std::string::npos && end + 2 < out.size() &&
           (out[end + 2] == ' ' || out[end + 2] == '\t'))
        end += 2;
    std::string field = out.substr(at + 11, end - (at + 11));
    for (std::size_t fold; (fold = field.find("\r\n")) != std::string::npos;) field.erase(fold, 2);
    if (!settings.SmtpUtf8)
        fuzz::Check(DecodeEncodedWords(field) == message.Subject, "the subject reads back");
    return 0;
}
