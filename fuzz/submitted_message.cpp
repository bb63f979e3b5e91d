// A message as a program hands it to the sendmail interface: any bytes, read with and without
// a lone "." ending it. Checked: what is sent ends every line in CR LF; a header block that the
// caller changes (Bcc removed, fields added) still reads back those changes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/fake_wire.h"
#include "message/submitted_message.h"

using namespace ravenpost;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool dotEnds = (data[0] & 1) != 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    TSubmittedMessage message = TSubmittedMessage::Read(input, dotEnds);
    message.FieldValues("to");
    message.RemoveFields("bcc");
    fuzz::Check(!message.HasField("bcc"), "removed fields are gone");
    if (!message.HasField("message-id")) message.AddField("Message-ID: <fuzz@client.example>");
    fuzz::Check(message.HasField("message-id"), "an added field is there");
    message.EightBit();
    const std::string out = message.Compose();
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\r') fuzz::Check(i + 1 < out.size() && out[i + 1] == '\n', "no lone CR");
        if (out[i] == '\n') fuzz::Check(i > 0 && out[i - 1] == '\r', "no lone LF");
    }
    fuzz::Check(out.empty() || out.ends_with("\r\n"), "the last line is ended");
    return 0;
}
