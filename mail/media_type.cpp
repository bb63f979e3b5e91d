/*
 * Finds the media type for a file name from its extension. A types file is parsed into a map from
 * lower-case extension to type; a lookup lower-cases the name's extension the same way, so case
 * does not matter, and falls back to kOctetStream when nothing matches.
 */
#include "mail/media_type.h"

#include <fstream>
#include <sstream>

namespace ravenpost {

namespace {

std::string LowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

// A file that cannot be opened gives an empty table, not an error. For an extension listed twice,
// emplace keeps the first type.
std::map<std::string, std::string> LoadMediaTypes(const std::string& path) {
    std::map<std::string, std::string> table;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string type, extension;
        if (!(words >> type) || type.find('/') == std::string::npos) continue;
        while (words >> extension) table.emplace(LowerAscii(extension), type);
    }
    return table;
}

std::string MediaTypeForName(std::string_view fileName,
                             const std::map<std::string, std::string>& table) {
    const std::size_t slash = fileName.find_last_of('/');
    if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
    const std::size_t dot = fileName.rfind('.');
    // ".profile" and "notes." count as having no extension, while "a.tar.GZ" is looked up as "gz".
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
