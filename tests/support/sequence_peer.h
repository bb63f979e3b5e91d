// A scripted peer that answers each line the client sends with the next reply of a list.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tests/support/peer.h"

namespace ravenpost::test {

// Answers each line the client sends with the next reply of a list, in order, after an optional
// greeting. An empty reply closes the connection instead; kSilent answers nothing (a line of
// message data). Once the list is used up it only records, until the client closes.
class SequencePeer {
public:
    static constexpr char kSilent[] = "\x04(silent)";

    SequencePeer(std::string greeting, std::vector<std::string> replies)
        : greeting_(std::move(greeting)),
          replies_(std::move(replies)),
          peer_([this](PeerConnection& c) { Serve(c); }) {}

    std::string Port() const { return peer_.portText(); }
    std::string HostAndPort() const { return "127.0.0.1:" + peer_.portText(); }

    // Waits until the conversation is over, then gives every line the client sent.
    const std::vector<std::string>& Transcript() {
        peer_.Join();
        return transcript_;
    }

private:
    void Serve(PeerConnection& c) {
        if (!greeting_.empty() && !c.Send(greeting_)) return;
        std::size_t next = 0;
        std::string raw;
        while (c.ReadThrough("\r\n", raw)) {
            transcript_.push_back(raw.substr(0, raw.size() - 2));
            if (next == replies_.size()) continue;
            const std::string& reply = replies_[next++];
            if (reply.empty()) return;
            if (reply != kSilent) c.Send(reply);
        }
    }

    std::string greeting_;
    std::vector<std::string> replies_;
    std::vector<std::string> transcript_;
    ScriptedPeer peer_;  // last: its thread uses the members above
};

}  // namespace ravenpost::test
