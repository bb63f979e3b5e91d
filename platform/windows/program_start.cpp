/*
 * Puts the standard streams into binary mode, then replaces argc and argv with a UTF-8 copy of the
 * command line, parsed again from its UTF-16 form. If that parse fails, both keep the values
 * passed in.
 */
#include "platform/program_start.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/windows/system_text.h"

namespace ravenpost {

void PrepareProgramStart(int& argc, char**& argv) {
    for (std::FILE* stream : {stdin, stdout, stderr}) _setmode(_fileno(stream), _O_BINARY);

    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) return;
    // Static, because argv points into both vectors after the return.
    static std::vector<std::string> arguments;
    static std::vector<char*> pointers;
    arguments.clear();
    for (int i = 0; i < count; ++i) arguments.push_back(Utf8Text(wide[i]));
    ::LocalFree(wide);
    pointers.clear();
    // Pointers are taken only once all strings are in place: a growing vector would move them.
    for (std::string& a : arguments) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    argc = count;
    argv = pointers.data();
}

}  // namespace ravenpost
