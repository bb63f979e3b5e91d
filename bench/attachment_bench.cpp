// A 100 MB attachment sent by the program (--attach) into fastsink, beside curl sending the
// same file as a MIME attachment (-F ...;encoder=base64), interleaved in the same run.
//
// Targets: throughput at least 1.0x curl's (median wall time at most curl's); peak memory of
// the program at most 16 MiB, whatever the file's size. fastsink's source lives in
// shared/peers (RAVENPOST_SHARED, else <source root>/../shared) and is built here; without it
// or without curl the benchmark is skipped.
#include <signal.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/support.h"

namespace {

using namespace ravenpost::bench;

constexpr std::size_t kFileBytes = 100 * 1000 * 1000;

void BM_AttachmentBesideCurl(benchmark::State& state) {
    auto skip = [&state](const std::string& why) {
        state.SkipWithError(("skipped: " + why).c_str());
        for (auto _ : state) {
        }
    };
    const std::string source = SharedDir() + "/peers/fastsink.c";
    if (!Exists(source)) return skip("no " + source + " (set RAVENPOST_SHARED)");
    if (Wait(Spawn({"curl", "--version"})) != 0) return skip("no curl");
    char pattern[] = "/tmp/ravenpost-attach-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return skip("mkdtemp failed");
    const std::string dir = pattern;
    const std::string sink = dir + "/fastsink", file = dir + "/payload.bin";
    if (Wait(Spawn({"cc", "-O2", "-o", sink, source})) != 0) return skip("cc could not build fastsink");
    WriteRandomFile(file, kFileBytes, 100);
    const int port = FreePort();
    const pid_t server = Spawn({sink, std::to_string(port)});
    if (server < 0 || !WaitListening(port, server)) {
        if (server > 0) {
            ::kill(server, SIGTERM);
            Wait(server);
        }
        return skip("fastsink did not start");
    }
    const std::string where = "127.0.0.1:" + std::to_string(port);
    const std::vector<std::string> program = {RAVENPOST_BINARY, "--attach", file,
                                              "bench@ravenpost.test", "sink@ravenpost.test",
                                              "attachment", where, "See the file."};
    const std::vector<std::string> curl = {
        "curl", "-s", "smtp://" + where, "--mail-from", "bench@ravenpost.test", "--mail-rcpt",
        "sink@ravenpost.test", "-F", "=(;type=multipart/mixed", "-F", "=See the file.;type=text/plain",
        "-F", "file=@" + file + ";encoder=base64", "-F", "=)", "-H", "Subject: attachment"};

    int code = 0;
    TimedMs(program, code);  // warm the file cache for both
    TimedMs(curl, code);
    std::vector<double> ours, theirs;
    for (auto _ : state) {
        int oursCode = 0, theirsCode = 0;
        const double a = TimedMs(program, oursCode);
        const double b = TimedMs(curl, theirsCode);
        if (oursCode != 0 || theirsCode != 0) {
            state.SkipWithError("a run did not send its message");
            break;
        }
        state.SetIterationTime(a / 1000);
        ours.push_back(a);
        theirs.push_back(b);
    }
    const long peak = ours.empty() ? -1 : PeakKib(program);
    ::kill(server, SIGTERM);
    Wait(server);
    ::unlink(sink.c_str());
    ::unlink(file.c_str());
    ::rmdir(dir.c_str());
    if (ours.empty()) return;

    const double oursMs = Median(ours), theirsMs = Median(theirs);
    const double mb = kFileBytes / 1e6;
    state.counters["program_MB_per_s"] = mb / (oursMs / 1000);
    state.counters["curl_MB_per_s"] = mb / (theirsMs / 1000);
    state.counters["throughput_ratio"] = theirsMs / oursMs;  // target: at least 1.0
    state.counters["program_peak_KiB"] = static_cast<double>(peak);  // target: at most 16384
    std::fprintf(stderr,
                 "100 MB attachment: program %.0f ms (%.0f MB/s), curl %.0f ms (%.0f MB/s), "
                 "throughput %.2fx curl (target >= 1.0, %s); peak %ld KiB (target <= 16384, "
                 "%s)\n",
                 oursMs, mb / (oursMs / 1000), theirsMs, mb / (theirsMs / 1000),
                 theirsMs / oursMs, theirsMs / oursMs >= 1.0 ? "met" : "MISSED", peak,
                 peak > 0 && peak <= 16384 ? "met" : "MISSED");
}
BENCHMARK(BM_AttachmentBesideCurl)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
