// One small message through the sendmail interface (the program under the name "sendmail",
// a configuration file read, the message on standard input) beside the five-argument form
// sending the same small message, interleaved in the same run, both into fastsink.
//
// Target: median wall time of the sendmail run at most 1.2x the five-argument run's. The
// sink's source lives in shared/peers (RAVENPOST_SHARED, else <source root>/../shared); it is
// built here with cc -O2 into a temporary directory. Without it the benchmark is skipped.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support.h"

namespace {

using namespace ravenpost::bench;

void BM_SendmailRunBesideFiveArguments(benchmark::State& state) {
    const std::string source = SharedDir() + "/peers/fastsink.c";
    char name[] = "/tmp/ravenpost-bench-XXXXXX";
    if (!Exists(source) || ::mkdtemp(name) == nullptr) {
        state.SkipWithError(("skipped: no " + source + " (set RAVENPOST_SHARED)").c_str());
        for (auto _ : state) {
        }
        return;
    }
    const std::string dir = name;
    pid_t sink = -1;
    struct Cleanup {
        const std::string& dir;
        pid_t& sink;
        ~Cleanup() {
            if (sink > 0) {
                ::kill(sink, SIGTERM);
                Wait(sink);
            }
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    } cleanup{dir, sink};

    const int port = FreePort();
    if (Wait(Spawn({"cc", "-O2", "-o", dir + "/fastsink", source})) != 0 ||
        (sink = Spawn({dir + "/fastsink", std::to_string(port)})) < 0 ||
        !WaitListening(port, sink)) {
        state.SkipWithError("fastsink could not be built or started");
        for (auto _ : state) {
        }
        return;
    }
    std::ofstream(dir + "/config") << "# the account the benchmark sends with\n"
                                      "[default]\nhost = 127.0.0.1\nport = "
                                   << port << "\nfrom = bench@ravenpost.test\n";
    std::ofstream(dir + "/message.txt") << "From: bench@ravenpost.test\nTo: sink@ravenpost.test\n"
                                           "Date: Tue, 5 Mar 2024 09:07:03 +0000\n"
                                           "Message-ID: <bench.1@ravenpost.test>\n"
                                           "Subject: benchmark\n\n"
                                           "A small message for the benchmark.\n";
    std::filesystem::create_symlink(RAVENPOST_BINARY, dir + "/sendmail");
    // The configuration is found where users keep theirs, not named on the command line.
    ::setenv("XDG_CONFIG_HOME", (dir + "/xdg").c_str(), 1);
    std::filesystem::create_directories(dir + "/xdg/ravenpost");
    std::filesystem::rename(dir + "/config", dir + "/xdg/ravenpost/config");

    const std::vector<std::string> sendmail = {dir + "/sendmail", "-i", "sink@ravenpost.test"};
    const std::vector<std::string> fiveArgs = {
        RAVENPOST_BINARY, "bench@ravenpost.test", "sink@ravenpost.test", "benchmark",
        "127.0.0.1:" + std::to_string(port), "A small message for the benchmark."};
    const std::string message = dir + "/message.txt";
    int code = 0;
    TimedMs(sendmail, code, message);  // warm the file cache for both
    TimedMs(fiveArgs, code);

    std::vector<double> oursMs, baseMs;
    for (auto _ : state) {
        int a = 0, b = 0;
        const double ours = TimedMs(sendmail, a, message);
        const double base = TimedMs(fiveArgs, b);
        if (a != 0 || b != 0) {
            state.SkipWithError("a run did not send its message");
            break;
        }
        state.SetIterationTime(ours / 1000);
        oursMs.push_back(ours);
        baseMs.push_back(base);
    }
    ::unsetenv("XDG_CONFIG_HOME");
    if (oursMs.empty()) return;
    const double ours = Median(oursMs), base = Median(baseMs);
    state.counters["sendmail_median_ms"] = ours;
    state.counters["five_argument_median_ms"] = base;
    state.counters["ratio"] = ours / base;  // target: at most 1.2
    std::fprintf(stderr,
                 "sendmail run: median %.2f ms, five-argument run %.2f ms, ratio %.2f "
                 "(target <= 1.2, %s)\n",
                 ours, base, ours / base, ours / base <= 1.2 ? "met" : "MISSED");
}
BENCHMARK(BM_SendmailRunBesideFiveArguments)
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

}  // namespace
