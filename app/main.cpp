#include <cstdio>

int main() {
    std::fputs("USAGE: Ravenpost <mail@from> <mail@to> <Subject> <SMTP-Host> <Mail-Data>\n", stderr);
    return 2;
}
