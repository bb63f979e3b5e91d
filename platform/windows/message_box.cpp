// The message box and the beep of Windows. The box's caption and text always go to standard
// error too, so that a run without a desktop (a service, ssh, wine without a display) keeps
// them; the box itself is shown only where a person can see and close it.
#include "platform/message_box.h"

#include <windows.h>

#include <cstdio>
#include <string>

namespace ravenpost {

namespace {

// A visible window station (not a service's) with a desktop that takes input.
bool DesktopIsThere() {
    HWINSTA station = ::GetProcessWindowStation();
    USEROBJECTFLAGS flags{};
    if (station == nullptr ||
        !::GetUserObjectInformationA(station, UOI_FLAGS, &flags, sizeof flags, nullptr) ||
        (flags.dwFlags & WSF_VISIBLE) == 0)
        return false;
    HDESK desk = ::OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
    if (desk == nullptr) return false;
    ::CloseDesktop(desk);
    // Wine without a display has a window station but no screen to put the box on.
    return ::GetSystemMetrics(SM_CXSCREEN) > 0;
}

}  // namespace

int MessageBoxExA(void* owner, const char* text, const char* caption, std::uint32_t style,
                  std::uint16_t language) {
    std::string box;
    box += caption != nullptr ? caption : "Error";
    box += '\n';
    if (text != nullptr) box += text;
    box += '\n';
    std::fwrite(box.data(), 1, box.size(), stderr);
    std::fflush(stderr);
    if (!DesktopIsThere()) return IDOK;
    const int answer = ::MessageBoxExA(static_cast<HWND>(owner), text, caption,
                                       style | MB_SETFOREGROUND, language);
    return answer != 0 ? answer : IDOK;
}

// Like the box, the sound is for a person at the desktop.
bool MessageBeep(std::uint32_t type) { return DesktopIsThere() && ::MessageBeep(type) != 0; }

}  // namespace ravenpost
