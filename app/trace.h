// What the program writes to the terminal about a session: the -v trace, and text from a
// server or a user made safe to show.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "smtp/smtp_send.h"

namespace ravenpost {

// The text with every byte a terminal could obey replaced by '?': C0 controls, DEL, the C1
// controls (a lone byte 0x80-0x9f, or U+0080-U+009F written in UTF-8). Other UTF-8 stays.
std::string Printable(std::string_view text);

// A trace hook that writes each line to out: "--> " for what was sent, "<-- " for what was
// received, "*** " for a note. Secrets are masked before the hook sees them (TSMTPSend's
// SendCommand); the hook makes the rest printable.
TTraceHook TerminalTrace(std::FILE* out);

// One note line in the trace's form.
void TraceLine(std::FILE* out, TTraceKind kind, const std::string& line);

}  // namespace ravenpost
