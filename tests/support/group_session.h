// A session started against a scripted peer, with a fixed hello name and a short time limit.
#pragma once

#include "smtp/smtp_send.h"
#include "tests/support/group_peer.h"

namespace ravenpost::test {

struct GroupSession {
    explicit GroupSession(GroupPeer& peer) {
        smtp.TargetHost = "127.0.0.1";
        smtp.TargetPort = peer.portText();
        smtp.HeloName = "client.test";
        smtp.Timeout = 5000;
        started = smtp.StartSession();
    }
    TSMTPSend smtp;
    bool started = false;
};

}  // namespace ravenpost::test
