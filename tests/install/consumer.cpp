// A program of someone who installed Ravenpost: only the umbrella header and the installed
// library. Prints the version and a Base64 text, and shows that SendMail links.
#include <ravenpost/ravenpost.h>

#include <cstdio>

int main() {
    // Taken by address so that the link must find it; nothing is sent.
    auto* volatile send = &ravenpost::SendMail;
    std::printf("ravenpost %s %s %s\n", ravenpost::kVersion,
                ravenpost::Base64Encode("ravenpost").c_str(), send != nullptr ? "linked" : "");
    return 0;
}
