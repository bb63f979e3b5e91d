// Round trips per send over a slow link: a local SMTP peer that holds every answer back by
// 20 ms (as a link with 20 ms between a command and its reply would) and counts its turns,
// each time it answers after reading. A send is StartSession, SendTransaction with QUIT
// following, EndSession, for one and for ten recipients, in the plain exchange (what servers
// without the extensions get, and what every server got before), with PIPELINING, and with
// PIPELINING and CHUNKING.
//
// Targets: 4 round trips with PIPELINING, 3 with CHUNKING (for one recipient; see the report
// line for ten), whatever the number of recipients; wall time within 1.1x of round trips x
// 20 ms.
#include <poll.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/support.h"
#include "smtp/message_sources.h"
#include "smtp/smtp_send.h"

namespace {

using namespace ravenpost::bench;

constexpr auto kDelay = std::chrono::milliseconds(20);

// One connection at a time on a loopback port: greeting, then every command answered by verb;
// DATA's message up to its "." and BDAT chunks by their length. Every answer waits kDelay.
class SlowPeer {
public:
    SlowPeer() {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<::sockaddr*>(&a), sizeof a);
        ::listen(listen_, 4);
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<::sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~SlowPeer() { ::close(listen_); }

    std::string Port() const { return std::to_string(port_); }

    // Serves one connection on a thread of its own; Turns() waits for it to end.
    void Start(std::string ehlo) {
        thread_ = std::thread([this, ehlo = std::move(ehlo)] { Serve(ehlo); });
    }
    int Turns() {
        thread_.join();
        return turns_;
    }

private:
    void Answer(int fd, const std::string& replies) {
        std::this_thread::sleep_for(kDelay);
        ::send(fd, replies.data(), replies.size(), MSG_NOSIGNAL);
        ++turns_;
    }

    void Serve(const std::string& ehlo) {
        turns_ = 0;
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return;
        const int fd = ::accept(listen_, nullptr, nullptr);
        Answer(fd, "220 slow.test ESMTP\r\n");  // the connect and the greeting: one turn
        std::string in;
        bool data = false, quit = false;
        std::size_t chunkLeft = 0;
        char buf[1 << 16];
        while (!quit) {
            pollfd q{fd, POLLIN, 0};
            if (::poll(&q, 1, 10000) <= 0) break;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, static_cast<std::size_t>(n));
            std::string replies;
            for (;;) {
                if (chunkLeft > 0) {
                    const std::size_t take = std::min(chunkLeft, in.size());
                    in.erase(0, take);
                    chunkLeft -= take;
                    if (chunkLeft > 0) break;
                    replies += "250 2.0.0 chunk ok\r\n";
                    continue;
                }
                const std::size_t end = in.find("\r\n");
                if (end == std::string::npos) break;
                const std::string line = in.substr(0, end);
                in.erase(0, end + 2);
                if (data) {
                    if (line == ".") {
                        data = false;
                        replies += "250 2.0.0 queued\r\n";
                    }
                    continue;
                }
                const std::string verb = line.substr(0, 4);
                if (verb == "EHLO") replies += ehlo;
                else if (verb == "DATA") {
                    data = true;
                    replies += "354 go ahead\r\n";
                } else if (verb == "BDAT") {
                    chunkLeft = std::stoul(line.substr(5));
                    if (chunkLeft == 0) replies += "250 2.0.0 chunk ok\r\n";
                } else if (verb == "QUIT") {
                    replies += "221 2.0.0 bye\r\n";
                    quit = true;
                    break;
                } else {
                    replies += "250 2.0.0 ok\r\n";
                }
            }
            if (!replies.empty()) Answer(fd, replies);
        }
        ::close(fd);
    }

    int listen_ = -1;
    int port_ = 0;
    std::thread thread_;
    int turns_ = 0;
};

struct Mode {
    const char* name;
    std::string ehlo;
};

const Mode kModes[] = {
    {"plain", "250-slow.test\r\n250 SIZE 1000000\r\n"},
    {"pipelining", "250-slow.test\r\n250-PIPELINING\r\n250 SIZE 1000000\r\n"},
    {"chunking", "250-slow.test\r\n250-PIPELINING\r\n250-CHUNKING\r\n250 SIZE 1000000\r\n"},
};

void BM_RoundTripsOverSlowLink(benchmark::State& state) {
    const Mode& mode = kModes[state.range(0)];
    const int recipients = static_cast<int>(state.range(1));
    ravenpost::TEnvelope envelope;
    envelope.From = "bench@ravenpost.test";
    for (int i = 0; i < recipients; ++i)
        envelope.Recipients.push_back("r" + std::to_string(i) + "@ravenpost.test");
    const std::string text =
        "From: bench@ravenpost.test\nSubject: round trips\n\nA small message.\n";

    SlowPeer peer;
    int turns = 0;
    std::vector<double> ms;
    for (auto _ : state) {
        peer.Start(mode.ehlo);
        const auto start = Clock::now();
        ravenpost::TSMTPSend smtp;
        smtp.TargetHost = "127.0.0.1";
        smtp.TargetPort = peer.Port();
        ravenpost::TTextSource message(text);
        bool sent = smtp.StartSession() &&
                    smtp.SendTransaction(envelope, message, ravenpost::TSessionAfter::Quit);
        smtp.EndSession();
        const std::chrono::duration<double, std::milli> took = Clock::now() - start;
        turns = peer.Turns();
        if (!sent) {
            state.SkipWithError("the send failed");
            break;
        }
        state.SetIterationTime(took.count() / 1000);
        ms.push_back(took.count());
    }
    if (ms.empty()) return;
    const double median = Median(ms);
    const double floor = turns * static_cast<double>(kDelay.count());
    state.counters["round_trips"] = turns;
    state.counters["median_ms"] = median;
    state.counters["per_floor"] = median / floor;  // target: at most 1.1
    // The plain exchange is the reference the extensions are measured against.
    const bool reference = state.range(0) == 0;
    std::fprintf(stderr,
                 "round trips, %s, %d recipient%s: %d (plain exchange: %d), median %.1f ms = "
                 "%.2fx of %d x 20 ms (%s)\n",
                 mode.name, recipients, recipients == 1 ? "" : "s", turns, 6 + recipients,
                 median, median / floor, turns,
                 reference                ? "reference"
                 : median / floor <= 1.1 ? "target <= 1.1, met"
                                          : "target <= 1.1, MISSED");
}
BENCHMARK(BM_RoundTripsOverSlowLink)
    ->ArgsProduct({{0, 1, 2}, {1, 10}})
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

}  // namespace
