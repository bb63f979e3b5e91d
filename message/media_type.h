// The media type of an attachment from its file name, through a table of the system's kind
// (/etc/mime.types: a type, then the extensions that stand for it, "#" starts a comment).
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace ravenpost {

// Where the system keeps its table, when it has one.
inline constexpr char kSystemMediaTypes[] = "/etc/mime.types";

// The type for an attachment with no better guess.
inline constexpr char kOctetStream[] = "application/octet-stream";

// Extension (lower case, without the period) to media type, read from a table file; empty
// when the file is missing or unreadable. The first type named for an extension wins.
std::map<std::string, std::string> LoadMediaTypes(const std::string& path);

// The media type for the file name's extension (ASCII case ignored), from the system's table,
// read once; kOctetStream when the name has no extension, the table none for it, or the
// system no table.
std::string MediaTypeForName(std::string_view fileName);

// The same from a table given.
std::string MediaTypeForName(std::string_view fileName,
                             const std::map<std::string, std::string>& table);

}  // namespace ravenpost
