// Reading the messages that the SMTP server of scripts/servers.sh (tests/e2e/smtpd.py) stored
// in its spool, one JSON object per message.
#pragma once

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ravenpost::test {

struct SpooledMessage {
    std::string mailFrom;
    std::vector<std::string> rcptTos;
    std::vector<std::string> mailOptions;  // "BODY=8BITMIME", "SIZE=..."
    std::optional<std::string> authLogin;  // the user that logged in; none without a login
    std::string content;                   // the bytes after the server undid dot-stuffing
};

// The string at json[from] ("..."); only the escapes the writer makes for ASCII are undone.
inline std::optional<std::string> SpoolJsonString(const std::string& json, std::size_t from) {
    if (from >= json.size() || json[from] != '"') return std::nullopt;
    std::string out;
    for (std::size_t i = from + 1; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '"') return out;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= json.size()) return std::nullopt;
        switch (json[i]) {
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                if (i + 4 >= json.size()) return std::nullopt;
                const long code = std::strtol(json.substr(i + 1, 4).c_str(), nullptr, 16);
                if (code >= 0x80) return std::nullopt;
                out += static_cast<char>(code);
                i += 4;
                break;
            }
            default: out += json[i];
        }
    }
    return std::nullopt;
}

inline std::size_t SpoolValueStart(const std::string& json, const std::string& key) {
    const std::string marker = "\"" + key + "\": ";
    const std::size_t at = json.find(marker);
    return at == std::string::npos ? std::string::npos : at + marker.size();
}

inline std::vector<std::string> SpoolJsonStrings(const std::string& json, const std::string& key) {
    std::vector<std::string> out;
    std::size_t at = SpoolValueStart(json, key);
    if (at == std::string::npos || json[at] != '[') return out;
    ++at;
    while (at < json.size() && json[at] == '"') {
        const std::optional<std::string> s = SpoolJsonString(json, at);
        if (!s) break;
        out.push_back(*s);
        at = json.find_first_of(",]", at + s->size() + 2);
        if (at == std::string::npos || json[at] == ']') break;
        at = json.find('"', at);
    }
    return out;
}

inline std::string SpoolFromHex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

inline bool WrittenAsIs(const std::string& text) {
    for (const char c : text)
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
    return true;
}

// Every message in spool whose bytes hold text. The server stores before it answers, so what
// a client was told is there; waitMs only covers a slow file system.
inline std::vector<SpooledMessage> SpooledWith(const std::string& spool, const std::string& text,
                                               int waitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        std::vector<SpooledMessage> found;
        if (DIR* dir = ::opendir(spool.c_str())) {
            while (const dirent* entry = ::readdir(dir)) {
                const std::string name = entry->d_name;
                if (!name.ends_with(".json") || name.starts_with(".")) continue;
                std::ifstream in(spool + "/" + name, std::ios::binary);
                std::stringstream json;
                json << in.rdbuf();
                const std::string record = json.str();
                // A text JSON writes as it is shows in the record's "content" when it is in
                // the message: a record without it is passed over without decoding its hex.
                if (WrittenAsIs(text) && record.find(text) == std::string::npos) continue;
                SpooledMessage m;
                const std::size_t hex = SpoolValueStart(record, "content_hex");
                m.content = SpoolFromHex(SpoolJsonString(record, hex).value_or(""));
                if (m.content.find(text) == std::string::npos) continue;
                m.mailFrom = SpoolJsonString(record, SpoolValueStart(record, "mail_from")).value_or("");
                m.rcptTos = SpoolJsonStrings(record, "rcpt_tos");
                m.mailOptions = SpoolJsonStrings(record, "mail_options");
                m.authLogin = SpoolJsonString(record, SpoolValueStart(record, "auth_login"));
                found.push_back(std::move(m));
            }
            ::closedir(dir);
        }
        if (!found.empty() || std::chrono::steady_clock::now() >= deadline) return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling, with deadline
    }
}

}  // namespace ravenpost::test
