// The example of the README, built against the installed library.
#include <ravenpost/ravenpost.h>
#include <iostream>

int main() {
    ravenpost::TSendReport report;
    const ravenpost::TStringList body{"Hello from Ravenpost.", "See you at eight."};
    if (ravenpost::SendMail("me@example.org", "you@example.org", "Hello", "localhost:2525",
                            body, &report))
        return 0;
    std::cerr << "not sent: " << report.Step << " failed " << report.ReplyText << "\n";
    return 1;
}
