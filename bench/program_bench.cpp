// One whole run of the program (start to exit) sending a small message to a local sink,
// beside the floor client smtpmin doing the same exchange, interleaved in the same run.
//
// Targets: median wall time at most 1.2x smtpmin's; peak memory at most 4 MiB. The peers'
// sources live in shared/peers (RAVENPOST_SHARED, else <source root>/../shared); they are
// built here with cc -O2 into a temporary directory. Without them the benchmark is skipped.
//
// Peak memory is PeakKib's (bench/support.h).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support.h"

namespace {

using namespace ravenpost::bench;

struct Run {
    int exitCode = -1;
    double ms = 0;
};

Run TimedRun(const std::vector<std::string>& argv) {
    const auto start = Clock::now();
    const int code = Wait(Spawn(argv));
    const std::chrono::duration<double, std::milli> took = Clock::now() - start;
    return {code, took.count()};
}

// The peers, built and the sink started, for the benchmark's life.
class Peers {
public:
    // Empty when the peers cannot be had; then why holds the reason.
    static std::optional<Peers> Start(std::string& why) {
        const std::string source = SharedDir() + "/peers";
        if (!Exists(source + "/fastsink.c") || !Exists(source + "/smtpmin.c")) {
            why = "no benchmark peers in " + source + " (set RAVENPOST_SHARED)";
            return std::nullopt;
        }
        Peers p;
        char dir[] = "/tmp/ravenpost-bench-XXXXXX";
        if (::mkdtemp(dir) == nullptr) {
            why = "mkdtemp failed";
            return std::nullopt;
        }
        p.dir_ = dir;
        for (const char* name : {"fastsink", "smtpmin"}) {
            if (Wait(Spawn({"cc", "-O2", "-o", p.dir_ + "/" + name,
                            source + "/" + name + ".c"})) != 0) {
                why = std::string("cc could not build ") + name;
                return std::nullopt;
            }
        }
        p.port_ = FreePort();
        p.sink_ = Spawn({p.dir_ + "/fastsink", std::to_string(p.port_)});
        if (p.sink_ < 0 || !WaitListening(p.port_)) {
            why = "fastsink did not start";
            return std::nullopt;
        }
        p.message_ = p.dir_ + "/message.txt";
        std::ofstream(p.message_) << "from: bench@ravenpost.test\nto: sink@ravenpost.test\n"
                                     "date: Tue, 5 Mar 2024 09:07:03 +0000\n"
                                     "subject: benchmark\nx-mailer: Ravenpost\n\n"
                                     "A small message for the benchmark.\n";
        return p;
    }

    Peers(Peers&& o) noexcept
        : dir_(std::move(o.dir_)), message_(std::move(o.message_)), port_(o.port_),
          sink_(o.sink_) {
        o.sink_ = -1;
        o.dir_.clear();
    }
    ~Peers() {
        if (sink_ > 0) {
            ::kill(sink_, SIGTERM);
            Wait(sink_);
        }
        if (!dir_.empty()) {
            for (const char* name : {"fastsink", "smtpmin", "message.txt"})
                ::unlink((dir_ + "/" + name).c_str());
            ::rmdir(dir_.c_str());
        }
    }

    std::vector<std::string> ProgramArgs() const {
        return {RAVENPOST_BINARY, "bench@ravenpost.test", "sink@ravenpost.test", "benchmark",
                "127.0.0.1:" + std::to_string(port_), "A small message for the benchmark."};
    }
    std::vector<std::string> FloorArgs() const {
        return {dir_ + "/smtpmin", "127.0.0.1", std::to_string(port_), "bench@ravenpost.test",
                "sink@ravenpost.test", message_};
    }

private:
    Peers() = default;

    std::string dir_, message_;
    int port_ = 0;
    pid_t sink_ = -1;
};

void BM_ProgramRunBesideFloor(benchmark::State& state) {
    std::string why;
    std::optional<Peers> peers = Peers::Start(why);
    if (!peers) {
        state.SkipWithError(("skipped: " + why).c_str());
        for (auto _ : state) {
        }
        return;
    }
    const std::vector<std::string> program = peers->ProgramArgs();
    const std::vector<std::string> floor = peers->FloorArgs();
    // Warm the file cache for both, so the first timed runs are not the slow ones.
    TimedRun(program);
    TimedRun(floor);

    std::vector<double> programMs, floorMs;
    for (auto _ : state) {
        const Run ours = TimedRun(program);
        const Run theirs = TimedRun(floor);
        if (ours.exitCode != 0 || theirs.exitCode != 0) {
            state.SkipWithError("a run did not send its message");
            break;
        }
        state.SetIterationTime(ours.ms / 1000);
        programMs.push_back(ours.ms);
        floorMs.push_back(theirs.ms);
    }
    if (programMs.empty()) return;

    long programKib = 0, floorKib = 0;
    for (int i = 0; i < 5; ++i) {
        programKib = std::max(programKib, PeakKib(program));
        floorKib = std::max(floorKib, PeakKib(floor));
    }
    const double ours = Median(programMs), theirs = Median(floorMs);
    state.counters["program_median_ms"] = ours;
    state.counters["smtpmin_median_ms"] = theirs;
    state.counters["ratio"] = ours / theirs;  // target: at most 1.2
    state.counters["program_peak_KiB"] = static_cast<double>(programKib);  // at most 4096
    state.counters["smtpmin_peak_KiB"] = static_cast<double>(floorKib);
    std::fprintf(stderr,
                 "program run: median %.2f ms, smtpmin %.2f ms, ratio %.2f (target <= 1.2, %s); "
                 "peak %ld KiB (target <= 4096, %s), smtpmin %ld KiB\n",
                 ours, theirs, ours / theirs, ours / theirs <= 1.2 ? "met" : "MISSED", programKib,
                 programKib > 0 && programKib <= 4096 ? "met" : "MISSED", floorKib);
}
BENCHMARK(BM_ProgramRunBesideFloor)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
