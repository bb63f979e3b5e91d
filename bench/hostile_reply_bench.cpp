// Peak memory of the whole program when a server answers EHLO with 999 lines of 64 KiB each,
// beside the program's peak for a plain send. Such a reply once made the program hold about
// 131 MB; no reply may take it past 16 MiB. Peak memory is PeakKib's (bench/support.h).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/support.h"
#include "tests/support/peer.h"
#include "tests/support/smtp_peer.h"

namespace ravenpost::bench {
namespace {

constexpr long kTargetKib = 16 * 1024;
constexpr int kHostileLines = 999;

// Greets, reads EHLO, and answers it with the hostile reply, line by line until the client
// has gone.
void HostileEhlo(test::PeerConnection& c) {
    const std::string line = "250-" + std::string(65530, 'h') + "\r\n";  // 64 KiB with CR LF
    std::string command;
    if (!c.Send("220 mx.test ESMTP\r\n") || !c.ReadLine(command)) return;
    for (int i = 1; i < kHostileLines; ++i)
        if (!c.Send(line)) return;
    if (c.Send("250 end\r\n")) c.ReadToClose();
}

std::vector<std::string> ProgramTo(const std::string& hostAndPort) {
    return {RAVENPOST_BINARY, "a@b.test", "c@d.test", "s", hostAndPort, "text"};
}

void BM_HostileEhloReplyPeakMemory(benchmark::State& state) {
    long hostileKib = -1, plainKib = -1;
    for (auto _ : state) {
        {
            test::ScriptedPeer peer(HostileEhlo);
            hostileKib = std::max(hostileKib, PeakKib(ProgramTo("127.0.0.1:" + peer.portText())));
        }
        test::SmtpPeer peer;
        plainKib = std::max(plainKib, PeakKib(ProgramTo(peer.HostAndPort())));
    }
    if (hostileKib < 0 || plainKib < 0) {
        state.SkipWithError("the program's peak could not be read");
        return;
    }
    state.counters["hostile_peak_KiB"] = static_cast<double>(hostileKib);
    state.counters["plain_peak_KiB"] = static_cast<double>(plainKib);
    std::fprintf(stderr,
                 "hostile EHLO reply (%d lines of 64 KiB): program peak %ld KiB (target <= %ld, "
                 "%s); a plain send %ld KiB\n",
                 kHostileLines, hostileKib, kTargetKib, hostileKib <= kTargetKib ? "met" : "MISSED",
                 plainKib);
}
BENCHMARK(BM_HostileEhloReplyPeakMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ravenpost::bench
