/*
 * Turns a table of media types into a map from extension to type, and finds a file name's type in
 * it. The lookup without a table fills a static map from the system's file at its first call and
 * passes it to the two-argument lookup, which does the matching. Loader and lookup both put
 * extensions through LowerAscii, and must go on folding alike or entries stop matching.
 */
#include "message/media_type.h"

#include <algorithm>
#include <cstdint>

#include "platform/files.h"
#include "util/text.h"

namespace ravenpost {

std::map<std::string, std::string> LoadMediaTypes(const std::string& path) {
    std::map<std::string, std::string> table;
    // The system's table is some 100 KB; anything far larger is no such table.
    constexpr std::int64_t kMaxTableBytes = 16 << 20;
    const TFileRead file = ReadWholeFile(path, kMaxTableBytes);
    if (!file.Read) return table;
    constexpr std::string_view kBlanks = " \t\r\v\f";
    std::string_view rest = file.Content;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        std::string_view line = rest.substr(0, end);
        // The last line may lack its LF; then end is already rest.size(), and the cap keeps
        // remove_prefix within the view.
        rest.remove_prefix(std::min(end + 1, rest.size()));
        line = line.substr(0, line.find('#'));
        // The words of the line: a type, then its extensions.
        std::string type;
        for (std::size_t at = line.find_first_not_of(kBlanks); at != std::string_view::npos;
             at = line.find_first_not_of(kBlanks, at)) {
            const std::size_t stop = std::min(line.find_first_of(kBlanks, at), line.size());
            const std::string_view word = line.substr(at, stop - at);
            at = stop;
            if (type.empty()) {
                // A line whose first word has no slash names no type, so its other words are not
                // taken as extensions.
                if (word.find('/') == std::string_view::npos) break;
                type = word;
            } else {
                // emplace leaves an existing key alone, which is what makes the first type win.
                table.emplace(LowerAscii(word), type);
            }
        }
    }
    return table;
}

std::string MediaTypeForName(std::string_view fileName,
                             const std::map<std::string, std::string>& table) {
    const std::size_t slash = fileName.find_last_of('/');
    if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
    const std::size_t dot = fileName.rfind('.');
    // ".profile" and "notes." count as having no extension; "a.tar.gz" is looked up as "gz".
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == fileName.size())
        return kOctetStream;
    const auto found = table.find(LowerAscii(fileName.substr(dot + 1)));
    return found == table.end() ? kOctetStream : found->second;
}

std::string MediaTypeForName(std::string_view fileName) {
    // Read once: a process sends few messages, and the table does not change under it.
    static const std::map<std::string, std::string> system = LoadMediaTypes(kSystemMediaTypes);
    return MediaTypeForName(fileName, system);
}

}  // namespace ravenpost
