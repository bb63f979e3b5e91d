// A scripted SMTP server for one connection that records which commands arrived in which
// read, so a test sees what a client pipelined. It sends the greeting, answers every command
// through the test's function (else a default by verb), takes DATA up to the final "." and
// BDAT chunks by their length, and keeps each whole message. It ends after QUIT, when the
// client closes, or when an answer says to close.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/peer.h"

namespace ravenpost::test {

class GroupPeer {
public:
    // The reply bytes (CR LF included) for a command line ("." for the end of data, the
    // "BDAT n ..." line once its bytes have come); nullopt for the default; "" closes the
    // connection there, after the replies due before it.
    using Answer = std::function<std::optional<std::string>(const std::string& line)>;

    struct Options {
        std::string ehlo = "250-mx.test\r\n250-PIPELINING\r\n250 SIZE 10000000\r\n";
        Answer answer;
        // Each reply goes in a write of its own, as soon as its command is read, instead of
        // the replies to one read going together.
        bool oneReplyPerWrite = false;
    };

    explicit GroupPeer(Options options)
        : options_(std::move(options)), peer_([this](PeerConnection& c) { Serve(c); }) {}

    std::string portText() const { return peer_.portText(); }

    // The command lines of each read that held any, in order; "." marks an end of data.
    const std::vector<std::vector<std::string>>& Reads() {
        peer_.Join();
        return reads_;
    }
    // Every line the client sent outside message data, in order.
    std::vector<std::string> Commands() {
        std::vector<std::string> all;
        for (const auto& read : Reads()) all.insert(all.end(), read.begin(), read.end());
        return all;
    }
    // The whole messages: DATA ones with the dot-stuffing undone, BDAT ones as the chunks came.
    const std::vector<std::string>& Messages() {
        peer_.Join();
        return messages_;
    }
    // Whether the client closed while message bytes were still due.
    bool ClosedInMessage() {
        peer_.Join();
        return closedInMessage_;
    }

private:
    enum class State { Commands, Data, Chunk };

    static std::string Verb(const std::string& line) {
        std::string verb = line.substr(0, line.find(' '));
        for (char& ch : verb)
            if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
        return verb;
    }

    std::string Default(const std::string& line) const {
        const std::string verb = Verb(line);
        if (verb == "EHLO") return options_.ehlo;
        if (verb == "DATA") return "354 go ahead\r\n";
        if (verb == "QUIT") return "221 2.0.0 bye\r\n";
        if (verb == "BDAT") return "250 2.0.0 chunk ok\r\n";
        if (verb == ".") return "250 2.0.0 queued\r\n";
        if (verb == "HELO" || verb == "MAIL" || verb == "RCPT" || verb == "RSET")
            return "250 2.0.0 ok\r\n";
        return "500 5.5.2 unknown\r\n";
    }

    // The reply chosen for the line; "" closes.
    std::string ReplyFor(const std::string& line) const {
        std::optional<std::string> reply;
        if (options_.answer) reply = options_.answer(line);
        return reply ? *reply : Default(line);
    }

    // Sends the reply now or with the others of this read; false when the connection is to
    // close instead.
    bool Emit(PeerConnection& c, const std::string& reply, std::string& due) const {
        if (reply.empty()) return false;
        if (options_.oneReplyPerWrite) return c.Send(reply);
        due += reply;
        return true;
    }

    void Serve(PeerConnection& c) {
        if (!c.Send("220 mx.test ESMTP\r\n")) return;
        State state = State::Commands;
        std::string buffer, message, chunkLine;
        std::size_t chunkLeft = 0;
        bool chunkRefused = false;
        for (;;) {
            if (!c.ReadSome(buffer)) {
                closedInMessage_ = state != State::Commands || !message.empty();
                return;
            }
            std::vector<std::string> read;
            std::string due;
            bool open = true, quit = false;
            while (open && !quit) {
                if (state == State::Commands) {
                    const std::size_t end = buffer.find("\r\n");
                    if (end == std::string::npos) break;
                    const std::string line = buffer.substr(0, end);
                    buffer.erase(0, end + 2);
                    read.push_back(line);
                    const std::string verb = Verb(line);
                    if (verb == "BDAT") {
                        chunkLine = line;
                        chunkLeft = std::stoul(line.substr(5));
                        state = State::Chunk;
                        continue;
                    }
                    const std::string reply = ReplyFor(line);
                    open = Emit(c, reply, due);
                    if (verb == "DATA" && reply.starts_with("354")) state = State::Data;
                    quit = verb == "QUIT";
                    if (verb == "RSET" || verb == "MAIL") {
                        message.clear();
                        chunkRefused = false;
                    }
                } else if (state == State::Data) {
                    const std::size_t end = buffer.find("\r\n");
                    if (end == std::string::npos) break;
                    std::string line = buffer.substr(0, end);
                    buffer.erase(0, end + 2);
                    if (line == ".") {
                        read.push_back(".");
                        messages_.push_back(std::move(message));
                        message.clear();
                        state = State::Commands;
                        open = Emit(c, ReplyFor("."), due);
                        continue;
                    }
                    if (!line.empty() && line[0] == '.') line.erase(0, 1);
                    message += line + "\r\n";
                } else {
                    const std::size_t take = std::min(chunkLeft, buffer.size());
                    message.append(buffer, 0, take);
                    buffer.erase(0, take);
                    chunkLeft -= take;
                    if (chunkLeft > 0) break;
                    state = State::Commands;
                    const bool last = chunkLine.ends_with(" LAST");
                    // After a refused chunk the transaction has failed: later chunks are
                    // refused too and nothing is delivered.
                    const std::string reply = chunkRefused
                                                  ? "503 5.5.1 the transaction has failed\r\n"
                                                  : ReplyFor(chunkLine);
                    chunkRefused = !reply.starts_with("250");
                    open = Emit(c, reply, due);
                    if (last) {
                        if (!chunkRefused) messages_.push_back(message);
                        message.clear();
                        chunkRefused = false;
                    }
                }
            }
            if (!read.empty()) reads_.push_back(std::move(read));
            if (!due.empty() && !c.Send(due)) return;
            if (!open || quit) return;
        }
    }

    Options options_;
    std::vector<std::vector<std::string>> reads_;
    std::vector<std::string> messages_;
    bool closedInMessage_ = false;
    ScriptedPeer peer_;  // last: its thread uses the members above
};

}  // namespace ravenpost::test
