// A scripted SMTP server on a loopback port for one connection: it sends the greeting,
// answers each command by its verb from a table, and records every line the client sent,
// data lines included, exactly as they came between CR LF. It ends after QUIT, or when the
// client closes.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/support/peer.h"

namespace ravenpost::test {

class SmtpPeer {
public:
    // Verb ("EHLO", "MAIL", ...; "." for the end of data) to the reply bytes, CR LF included.
    // A whole command line as key ("RCPT TO:<b@x.test>") answers that line alone, before its
    // verb's reply. An empty reply closes the connection instead of answering; a reply that
    // ends in kThenClose is sent without it, and then the connection closes.
    using Replies = std::map<std::string, std::string>;
    static constexpr char kThenClose[] = "\x04(close)";

    explicit SmtpPeer(Replies replies = {}, std::string greeting = "220 mx.test ESMTP\r\n")
        : replies_(WithDefaults(std::move(replies))),
          greeting_(std::move(greeting)),
          peer_([this](PeerConnection& c) { Serve(c); }) {}

    std::string HostAndPort() const { return "127.0.0.1:" + peer_.portText(); }

    // Waits until the conversation is over, then gives every line the client sent.
    const std::vector<std::string>& Transcript() {
        peer_.Join();
        return transcript_;
    }
    // The message lines between DATA's 354 and the final ".", as sent (still dot-stuffed).
    std::vector<std::string> DataLines() {
        const std::vector<std::string>& all = Transcript();
        std::vector<std::string> data;
        bool inData = false;
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (inData && all[i] == ".") break;
            if (inData) data.push_back(all[i]);
            if (all[i] == "DATA" && dataAccepted_) inData = true;
        }
        return data;
    }

private:
    static Replies WithDefaults(Replies replies) {
        const Replies defaults = {
            {"EHLO", "250 mx.test\r\n"},  {"HELO", "250 mx.test\r\n"},
            {"MAIL", "250 2.1.0 ok\r\n"}, {"RCPT", "250 2.1.5 ok\r\n"},
            {"DATA", "354 go ahead\r\n"}, {".", "250 2.0.0 queued\r\n"},
            {"RSET", "250 2.0.0 reset\r\n"}, {"QUIT", "221 2.0.0 bye\r\n"},
        };
        replies.insert(defaults.begin(), defaults.end());  // keeps the given ones
        return replies;
    }

    static std::string Verb(const std::string& line) {
        std::string verb = line.substr(0, line.find(' '));
        for (char& ch : verb)
            if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
        return verb;
    }

    void Serve(PeerConnection& c) {
        if (!c.Send(greeting_)) return;
        bool inData = false;
        std::string raw;
        while (c.ReadThrough("\r\n", raw)) {
            const std::string line = raw.substr(0, raw.size() - 2);
            transcript_.push_back(line);
            if (inData) {
                if (line != ".") continue;
                inData = false;
                if (replies_["."].empty()) return;
                c.Send(replies_["."]);
                continue;
            }
            const std::string verb = Verb(line);
            auto found = replies_.find(line);
            if (found == replies_.end()) found = replies_.find(verb);
            std::string reply =
                found != replies_.end() ? found->second : "500 5.5.2 unknown\r\n";
            if (reply.empty()) return;
            const bool thenClose = reply.ends_with(kThenClose);
            if (thenClose) reply.resize(reply.size() - (sizeof kThenClose - 1));
            c.Send(reply);
            if (thenClose) return;
            if (verb == "DATA" && reply.starts_with("354")) inData = dataAccepted_ = true;
            if (verb == "QUIT") return;
        }
    }

    std::vector<std::string> transcript_;
    bool dataAccepted_ = false;
    Replies replies_;
    std::string greeting_;
    ScriptedPeer peer_;  // last: its thread uses the members above
};

}  // namespace ravenpost::test
