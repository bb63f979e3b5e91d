// DKIM signing against the same send unsigned, interleaved in the same run, into fastsink.
//
// Targets: a 100 MB attachment signed with RSA-2048 keeps at least 0.8x the throughput of the
// unsigned send, with a peak memory of at most 16 MiB; a small signed send takes at most 1.3x
// the time of the unsigned one. Keys come from the openssl command; without it or fastsink's
// source the benchmarks are skipped.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/support.h"

namespace {

using namespace ravenpost::bench;

constexpr std::size_t kFileBytes = 100 * 1000 * 1000;

// A folder with fastsink running and an RSA-2048 key, for one benchmark.
struct Bench {
    std::string dir;
    std::string key;
    std::unique_ptr<FastSink> sink;
    std::string error;

    Bench() {
        char pattern[] = "/tmp/ravenpost-dkim-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            error = "mkdtemp failed";
            return;
        }
        dir = pattern;
        key = dir + "/rsa.pem";
        if (Wait(Spawn({"openssl", "genpkey", "-algorithm", "rsa", "-pkeyopt",
                        "rsa_keygen_bits:2048", "-out", key})) != 0) {
            error = "the openssl command could not make a key";
            return;
        }
        ::chmod(key.c_str(), 0600);
        sink = std::make_unique<FastSink>(dir);
        error = sink->Error;
    }
    ~Bench() {
        sink.reset();
        std::error_code ignored;
        if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }

    std::vector<std::string> Program(const std::vector<std::string>& options, bool sign) const {
        std::vector<std::string> argv = {RAVENPOST_BINARY};
        if (sign) argv.insert(argv.end(), {"--dkim-key", key, "--dkim-selector", "bench"});
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"bench@ravenpost.test", "sink@ravenpost.test", "signed",
                                 sink->Where, "Signed at the source."});
        return argv;
    }
};

// Times the signed and the unsigned run in turn; false when a run failed.
bool Interleave(benchmark::State& state, const std::vector<std::string>& signedRun,
                const std::vector<std::string>& plainRun, std::vector<double>& signedMs,
                std::vector<double>& plainMs) {
    int code = 0;
    TimedMs(signedRun, code);  // warm the file cache and the libraries for both
    TimedMs(plainRun, code);
    for (auto _ : state) {
        int a = 0, b = 0;
        const double s = TimedMs(signedRun, a);
        const double p = TimedMs(plainRun, b);
        if (a != 0 || b != 0) {
            state.SkipWithError("a run did not send its message");
            return false;
        }
        state.SetIterationTime(s / 1000);
        signedMs.push_back(s);
        plainMs.push_back(p);
    }
    return true;
}

void BM_SignedAttachment(benchmark::State& state) {
    Bench bench;
    if (!bench.error.empty()) {
        state.SkipWithError(("skipped: " + bench.error).c_str());
        for (auto _ : state) {
        }
        return;
    }
    const std::string file = bench.dir + "/payload.bin";
    WriteRandomFile(file, kFileBytes, 100);
    const auto signedRun = bench.Program({"--attach", file}, true);
    const auto plainRun = bench.Program({"--attach", file}, false);
    std::vector<double> signedMs, plainMs;
    if (!Interleave(state, signedRun, plainRun, signedMs, plainMs)) return;
    const long peak = PeakKib(signedRun);

    const double s = Median(signedMs), p = Median(plainMs), mb = kFileBytes / 1e6;
    state.counters["signed_MB_per_s"] = mb / (s / 1000);
    state.counters["unsigned_MB_per_s"] = mb / (p / 1000);
    state.counters["throughput_ratio"] = p / s;                      // target: at least 0.8
    state.counters["signed_peak_KiB"] = static_cast<double>(peak);  // target: at most 16384
    std::fprintf(stderr,
                 "100 MB attachment, RSA-2048: signed %.0f ms (%.0f MB/s), unsigned %.0f ms "
                 "(%.0f MB/s), throughput %.2fx unsigned (target >= 0.8, %s); peak %ld KiB "
                 "(target <= 16384, %s)\n",
                 s, mb / (s / 1000), p, mb / (p / 1000), p / s, p / s >= 0.8 ? "met" : "MISSED",
                 peak, peak > 0 && peak <= 16384 ? "met" : "MISSED");
}
BENCHMARK(BM_SignedAttachment)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_SignedSmallSend(benchmark::State& state) {
    Bench bench;
    if (!bench.error.empty()) {
        state.SkipWithError(("skipped: " + bench.error).c_str());
        for (auto _ : state) {
        }
        return;
    }
    std::vector<double> signedMs, plainMs;
    if (!Interleave(state, bench.Program({}, true), bench.Program({}, false), signedMs, plainMs))
        return;
    const double s = Median(signedMs), p = Median(plainMs);
    state.counters["signed_ms"] = s;
    state.counters["unsigned_ms"] = p;
    state.counters["time_ratio"] = s / p;  // target: at most 1.3
    std::fprintf(stderr,
                 "small send, RSA-2048: signed %.2f ms, unsigned %.2f ms, %.2fx (target <= 1.3, "
                 "%s)\n",
                 s, p, s / p, s / p <= 1.3 ? "met" : "MISSED");
}
BENCHMARK(BM_SignedSmallSend)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
