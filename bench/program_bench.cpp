// One whole run of the program (start to exit) sending a small message to a local sink,
// beside the floor client smtpmin doing the same exchange, interleaved in the same run.
//
// Targets: median wall time at most 1.1x smtpmin's; peak memory at most 4 MiB. The peers'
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
#include "tests/support/silent_ipv6.h"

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

    std::vector<std::string> ProgramArgs(const std::string& host = "127.0.0.1") const {
        return {RAVENPOST_BINARY, "bench@ravenpost.test", "sink@ravenpost.test", "benchmark",
                host + ":" + std::to_string(port_), "A small message for the benchmark."};
    }
    int Port() const { return port_; }
    std::vector<std::string> FloorArgs(const std::string& host = "127.0.0.1") const {
        return {dir_ + "/smtpmin", host, std::to_string(port_), "bench@ravenpost.test",
                "sink@ravenpost.test", message_};
    }

private:
    Peers() = default;

    std::string dir_, message_;
    int port_ = 0;
    pid_t sink_ = -1;
};

// Marks the benchmark skipped for the reason given.
void Skip(benchmark::State& state, const std::string& why) {
    state.SkipWithError(("skipped: " + why).c_str());
    for (auto _ : state) {
    }
}

// The peers, started; none (the benchmark marked skipped) when they cannot be had.
std::optional<Peers> PeersOrSkip(benchmark::State& state) {
    std::string why;
    std::optional<Peers> peers = Peers::Start(why);
    if (!peers) Skip(state, why);
    return peers;
}

// The median times of two commands run in turn; false when a run failed.
bool MediansOf(benchmark::State& state, const std::vector<std::string>& ours,
               const std::vector<std::string>& theirs, double& oursMs, double& theirsMs) {
    TimedRun(ours);
    TimedRun(theirs);
    std::vector<double> a, b;
    for (auto _ : state) {
        const Run x = TimedRun(ours);
        const Run y = TimedRun(theirs);
        if (x.exitCode != 0 || y.exitCode != 0) {
            state.SkipWithError("a run did not send its message");
            return false;
        }
        state.SetIterationTime(x.ms / 1000);
        a.push_back(x.ms);
        b.push_back(y.ms);
    }
    if (a.empty()) return false;
    oursMs = Median(a);
    theirsMs = Median(b);
    return true;
}

void BM_ProgramRunBesideFloor(benchmark::State& state) {
    std::optional<Peers> peers = PeersOrSkip(state);
    if (!peers) return;
    const std::vector<std::string> program = peers->ProgramArgs();
    const std::vector<std::string> floor = peers->FloorArgs();
    double ours = 0, theirs = 0;
    if (!MediansOf(state, program, floor, ours, theirs)) return;

    long programKib = 0, floorKib = 0;
    for (int i = 0; i < 5; ++i) {
        programKib = std::max(programKib, PeakKib(program));
        floorKib = std::max(floorKib, PeakKib(floor));
    }
    state.counters["program_median_ms"] = ours;
    state.counters["smtpmin_median_ms"] = theirs;
    state.counters["ratio"] = ours / theirs;  // target: at most 1.1
    state.counters["program_peak_KiB"] = static_cast<double>(programKib);  // at most 4096
    state.counters["smtpmin_peak_KiB"] = static_cast<double>(floorKib);
    std::fprintf(stderr,
                 "program run: median %.2f ms, smtpmin %.2f ms, ratio %.2f (target <= 1.1, %s); "
                 "peak %ld KiB (target <= 4096, %s), smtpmin %ld KiB\n",
                 ours, theirs, ours / theirs, ours / theirs <= 1.1 ? "met" : "MISSED", programKib,
                 programKib > 0 && programKib <= 4096 ? "met" : "MISSED", floorKib);
}
BENCHMARK(BM_ProgramRunBesideFloor)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

// A name whose only address answers at once ("localhost", looked up for both families)
// beside the floor client given the same name. Target: at most 1.1x.
void BM_NamedHostBesideFloor(benchmark::State& state) {
    std::optional<Peers> peers = PeersOrSkip(state);
    if (!peers) return;
    double ours = 0, theirs = 0;
    if (!MediansOf(state, peers->ProgramArgs("localhost"), peers->FloorArgs("localhost"), ours,
                   theirs))
        return;
    state.counters["program_median_ms"] = ours;
    state.counters["smtpmin_median_ms"] = theirs;
    state.counters["ratio"] = ours / theirs;
    std::fprintf(stderr, "named host: median %.2f ms, smtpmin %.2f ms, ratio %.2f (target <= 1.1, %s)\n",
                 ours, theirs, ours / theirs, ours / theirs <= 1.1 ? "met" : "MISSED");
}
BENCHMARK(BM_NamedHostBesideFloor)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

// A name whose first address (::1) is silent and whose second (127.0.0.1) answers, given by a
// hosts file in a private mount namespace (root only). The reference is what a client that
// gives IPv6 the 200 ms head start of RFC 8305 must spend: the floor client's send to the
// answering address, run the same way, plus those 200 ms. Target: at most 1.1x.
void BM_SilentFirstAddress(benchmark::State& state) {
    std::string why;
    std::optional<Peers> peers = Peers::Start(why);
    if (peers && (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0))
        why = "a hosts file of the benchmark's own needs root and unshare";
    std::optional<ravenpost::test::SilentIpv6> silent;
    if (peers && why.empty()) {
        silent.emplace(static_cast<std::uint16_t>(peers->Port()));
        if (!silent->full()) why = "no silent listener on [::1] (no IPv6 loopback?)";
    }
    if (!peers || !why.empty()) {
        Skip(state, why);
        return;
    }
    char hostsName[] = "/tmp/ravenpost-hosts-XXXXXX";
    const int hostsFd = ::mkstemp(hostsName);
    const std::string hosts = "::1 mx.test\n127.0.0.1 mx.test\n";
    if (hostsFd < 0 || ::write(hostsFd, hosts.data(), hosts.size()) < 0) return;
    ::close(hostsFd);
    const auto inNamespace = [&](std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                   "mount --bind \"$0\" /etc/hosts && exec \"$@\"", hostsName});
        return argv;
    };
    double ours = 0, theirs = 0;
    const bool ok = MediansOf(state, inNamespace(peers->ProgramArgs("mx.test")),
                              inNamespace(peers->FloorArgs()), ours, theirs);
    ::unlink(hostsName);
    if (!ok) return;
    const double reference = theirs + 200;
    state.counters["program_median_ms"] = ours;
    state.counters["reference_ms"] = reference;
    state.counters["ratio"] = ours / reference;
    std::fprintf(stderr,
                 "silent first address: median %.2f ms, reference %.2f ms (smtpmin %.2f + 200), "
                 "ratio %.2f (target <= 1.1, %s)\n",
                 ours, reference, theirs, ours / reference, ours / reference <= 1.1 ? "met" : "MISSED");
}
BENCHMARK(BM_SilentFirstAddress)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
