// Decodes message bytes with Python's email package (tests/support/decode_message.py under
// Debian's /usr/bin/python3) and gives back what it found, item by item, as bytes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/source_root.h"

namespace ravenpost::test {

struct Decoded {
    bool ran = false;   // the decoder ran and ended well
    std::string error;  // what it said when it did not
    std::map<std::string, std::string> items;

    // The item's bytes; empty when the decoder wrote none.
    std::string operator[](const std::string& name) const {
        const auto found = items.find(name);
        return found == items.end() ? std::string() : found->second;
    }
    bool Has(const std::string& name) const { return items.count(name) > 0; }
};

inline std::string DecoderScript() {
    return SourceRoot() + "/tests/support/decode_message.py";
}

inline Decoded DecodeWithPython(const std::string& message) {
    Decoded result;
    char pattern[] = "/tmp/ravenpost-decode-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        result.error = "mkdtemp failed";
        return result;
    }
    const std::filesystem::path dir = pattern;
    std::ofstream(dir / "message.eml", std::ios::binary) << message;
    std::filesystem::create_directory(dir / "out");
    const ChildResult child = RunChild({"/usr/bin/python3", DecoderScript(),
                                        (dir / "message.eml").string(), (dir / "out").string()});
    result.ran = child.exited && child.exitCode == 0;
    result.error = child.err;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "out")) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        result.items[entry.path().filename().string()] = bytes.str();
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return result;
}

}  // namespace ravenpost::test
