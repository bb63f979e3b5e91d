// The message box and the beep, for a system with neither: the box's caption and text go to
// standard error, and the beep is a BEL on standard error when that is a terminal.
#pragma once

#include <cstdint>

namespace ravenpost {

// Style bits that a caller may pass; the stand-in shows every style the same way.
inline constexpr std::uint32_t MB_OK = 0x00;
inline constexpr std::uint32_t MB_ICONERROR = 0x10;
inline constexpr std::uint32_t MB_ICONEXCLAMATION = 0x30;
// The button a box returns when it was closed with OK.
inline constexpr int IDOK = 1;

// Writes the caption on one line and the text on the next to standard error; returns IDOK
// at once, since nobody has to close it.
int MessageBoxExA(void* owner, const char* text, const char* caption, std::uint32_t style,
                  std::uint16_t language);

// Sounds the default beep (a BEL) when standard error is a terminal; nothing otherwise, so a
// log or a pipe gets no stray control byte. True when the BEL was written.
bool MessageBeep(std::uint32_t type);

}  // namespace ravenpost
