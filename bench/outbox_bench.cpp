// The outbox from the command line, against fastsink.
//
// Flush: 1,000 small messages put in the outbox with the library (outside the timed part),
// then one `ravenpost --flush` run sends them over one connection; beside it the same 1,000
// messages sent with one sendmail run each (queue = false), as a queue script run per message
// would. Targets: the flush's messages/second at least 20x the per-run rate; the flushing
// process's peak memory at most 8 MiB.
//
// Accept: one sendmail run with queue = always (the message made durable in the outbox, then
// sent from there) beside a direct sendmail run (queue = false) to the same sink, and the
// accept alone: queue = always towards a port nobody listens on (the run keeps the message,
// fails to connect at once, records the failed try and exits 0), and TOutbox::Add in this
// process. Target: the queue = always run at most 2x the direct run's median wall time.
//
// The files live under /var/tmp (RAVENPOST_BENCH_DIR to choose): /tmp is often a tmpfs, where
// a flush to disk costs nothing and the figures would flatter. The file system counts: where it
// is mounted with discard, deleting a file that reached the disk waits for the device to trim
// its blocks, and the deletions of sent messages then set the flush's pace. fastsink's source
// lives in shared/peers (RAVENPOST_SHARED, else <source root>/../shared); without it the
// benchmarks are skipped.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support.h"
#include "outbox/outbox.h"
#include "smtp/message_sources.h"

namespace {

using namespace ravenpost::bench;

constexpr int kMessages = 1000;
constexpr const char* kRecipient = "sink@ravenpost.test";

// A fresh folder on disk, removed with everything in it when the object goes.
class TBenchDir {
public:
    TBenchDir() {
        const char* base = std::getenv("RAVENPOST_BENCH_DIR");
        std::string name = std::string(base != nullptr ? base : "/var/tmp") +
                           "/ravenpost-outbox-bench-XXXXXX";
        if (::mkdtemp(name.data()) != nullptr) Path = name;
    }
    ~TBenchDir() {
        if (Path.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(Path, ignored);
    }
    TBenchDir(const TBenchDir&) = delete;
    TBenchDir& operator=(const TBenchDir&) = delete;

    std::string Path;  // empty when it could not be made
};

// Points the usual outbox (XDG_STATE_HOME) into the benchmark's folder for its life, so that
// the runs never look at the user's own.
class TStateHome {
public:
    explicit TStateHome(const std::string& dir) {
        if (const char* old = std::getenv("XDG_STATE_HOME")) old_ = old, had_ = true;
        ::setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
    }
    ~TStateHome() {
        if (had_) ::setenv("XDG_STATE_HOME", old_.c_str(), 1);
        else ::unsetenv("XDG_STATE_HOME");
    }
    TStateHome(const TStateHome&) = delete;
    TStateHome& operator=(const TStateHome&) = delete;

private:
    std::string old_;
    bool had_ = false;
};

// A configuration file with one account, [default]; port 0 leaves it to sinkWhere.
void WriteConfig(const std::string& path, const std::string& sinkWhere, const std::string& queue,
                 const std::string& outbox) {
    const std::size_t colon = sinkWhere.rfind(':');
    std::ofstream(path) << "# the account the benchmark sends with\n[default]\nhost = "
                        << sinkWhere.substr(0, colon) << "\nport = " << sinkWhere.substr(colon + 1)
                        << "\nfrom = bench@ravenpost.test\nqueue = " << queue
                        << "\noutbox = " << outbox << "\n";
}

// The small message, lines ended by newline (as on standard input) or CR LF (as on the wire).
std::string SmallMessage(int n, const char* eol) {
    std::string text;
    for (const std::string& line :
         {std::string("From: bench@ravenpost.test"), std::string("To: sink@ravenpost.test"),
          std::string("Date: Tue, 5 Mar 2024 09:07:03 +0000"),
          "Message-ID: <bench." + std::to_string(n) + "@ravenpost.test>",
          std::string("Subject: benchmark"), std::string(""),
          std::string("A small message for the benchmark.")})
        text += line + eol;
    return text;
}

std::int64_t SecondsNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Puts count messages of the account "default" of config in the outbox folder, all due.
bool FillOutbox(const std::string& folder, const std::string& config, int count,
                std::string& error) {
    ravenpost::TOutbox outbox(folder);
    if (!outbox.Open(error)) return false;
    const std::int64_t past = SecondsNow() - 60;
    for (int i = 0; i < count; ++i) {
        ravenpost::TOutboxEntry entry;
        entry.ConfigFile = config;
        entry.Account = "default";
        entry.Envelope.From = "bench@ravenpost.test";
        entry.Envelope.Recipients = {kRecipient};
        entry.QueuedAt = past;
        entry.NextTry = past;
        ravenpost::TTextSource source(SmallMessage(i, "\r\n"));
        if (!outbox.Add(entry, source, error)) return false;
    }
    return true;
}

// The messages waiting in the outbox folder, failed ones included; -1 when it cannot be read.
long Waiting(const std::string& folder) {
    std::vector<std::string> problems;
    const std::size_t n = ravenpost::TOutbox(folder).List(true, problems).size();
    return problems.empty() ? static_cast<long>(n) : -1;
}

// The waiting messages of a folder deleted (tmp/ and failed/ stay).
void EmptyOutbox(const std::string& folder) {
    std::error_code ignored;
    for (const auto& item : std::filesystem::directory_iterator(folder, ignored))
        if (item.is_regular_file(ignored)) std::filesystem::remove(item.path(), ignored);
}

// One run of argv timed, with its exit code and the ru_maxrss that wait4 reports (KiB).
struct TRun {
    double Ms = 0;
    int ExitCode = -1;
    long MaxRssKib = -1;
};

TRun TimedRunWithUsage(const std::vector<std::string>& argv) {
    TRun run;
    const auto start = Clock::now();
    const pid_t pid = Spawn(argv);
    if (pid < 0) return run;
    int status = 0;
    ::rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0)
        if (errno != EINTR) return run;
    run.Ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.MaxRssKib = usage.ru_maxrss;
    return run;
}

void SkipAll(benchmark::State& state, const std::string& why) {
    state.SkipWithError(("skipped: " + why).c_str());
    for (auto _ : state) {
    }
}

void BM_FlushBesideRunPerMessage(benchmark::State& state) {
    TBenchDir dir;
    if (dir.Path.empty()) return SkipAll(state, "cannot make a folder under /var/tmp");
    const FastSink sink(dir.Path);
    if (!sink.Error.empty()) return SkipAll(state, sink.Error);
    const TStateHome stateHome(dir.Path);
    const std::string config = dir.Path + "/config";
    const std::string outbox = dir.Path + "/outbox";
    WriteConfig(config, sink.Where, "false", outbox);
    const std::string message = dir.Path + "/message.txt";
    std::ofstream(message) << SmallMessage(0, "\n");

    const std::vector<std::string> flush = {RAVENPOST_BINARY, "--flush", "--config", config};
    const std::vector<std::string> perRun = {RAVENPOST_BINARY, "--sendmail", "--config", config,
                                             kRecipient};
    int code = 0;
    TimedMs(perRun, code, message);  // warm the file cache
    if (code != 0) return SkipAll(state, "a sendmail run did not send its message");

    std::vector<double> flushMs, perRunMs;
    long wait4Kib = 0;
    std::string error;
    for (auto _ : state) {
        if (!FillOutbox(outbox, config, kMessages, error)) {
            state.SkipWithError(("cannot fill the outbox: " + error).c_str());
            break;
        }
        const TRun flushed = TimedRunWithUsage(flush);
        if (flushed.ExitCode != 0 || Waiting(outbox) != 0) {
            state.SkipWithError("the flush did not send every message");
            break;
        }
        wait4Kib = std::max(wait4Kib, flushed.MaxRssKib);
        double runs = 0;
        for (int i = 0; i < kMessages && code == 0; ++i) runs += TimedMs(perRun, code, message);
        if (code != 0) {
            state.SkipWithError("a sendmail run did not send its message");
            break;
        }
        state.SetIterationTime(flushed.Ms / 1000);
        flushMs.push_back(flushed.Ms);
        perRunMs.push_back(runs);
    }
    if (flushMs.empty()) return;

    // The peak, read at the flushing process's exit (PeakKib, bench/support.h).
    long peakKib = -1;
    if (FillOutbox(outbox, config, kMessages, error)) peakKib = PeakKib(flush);
    if (Waiting(outbox) != 0) peakKib = -1;

    const double flushRate = kMessages * 1000.0 / Median(flushMs);
    const double perRunRate = kMessages * 1000.0 / Median(perRunMs);
    const double ratio = flushRate / perRunRate;
    state.counters["flush_msgs_per_s"] = flushRate;
    state.counters["per_run_msgs_per_s"] = perRunRate;
    state.counters["ratio"] = ratio;  // target: at least 20
    state.counters["flush_peak_KiB"] = static_cast<double>(peakKib);  // target: at most 8192
    state.counters["flush_wait4_maxrss_KiB"] = static_cast<double>(wait4Kib);
    std::string each;
    for (const double ms : flushMs) each += (each.empty() ? "" : ", ") + std::to_string(ms);
    std::fprintf(stderr, "in %s; each flush (ms): %s\n", dir.Path.c_str(), each.c_str());
    std::fprintf(stderr,
                 "flush of %d: %.0f messages/s (median %.0f ms); one run each: %.0f messages/s "
                 "(median %.0f ms); ratio %.1f (target >= 20, %s); flush peak %ld KiB (target "
                 "<= 8192, %s; wait4's ru_maxrss %ld KiB)\n",
                 kMessages, flushRate, Median(flushMs), perRunRate, Median(perRunMs), ratio,
                 ratio >= 20 ? "met" : "MISSED", peakKib,
                 peakKib > 0 && peakKib <= 8192 ? "met" : "MISSED", wait4Kib);
}
BENCHMARK(BM_FlushBesideRunPerMessage)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

void BM_QueueAlwaysBesideDirect(benchmark::State& state) {
    TBenchDir dir;
    if (dir.Path.empty()) return SkipAll(state, "cannot make a folder under /var/tmp");
    const FastSink sink(dir.Path);
    if (!sink.Error.empty()) return SkipAll(state, sink.Error);
    const TStateHome stateHome(dir.Path);
    const std::string queuedOutbox = dir.Path + "/outbox";
    const std::string deadOutbox = dir.Path + "/dead-outbox";
    WriteConfig(dir.Path + "/queued.conf", sink.Where, "always", queuedOutbox);
    WriteConfig(dir.Path + "/direct.conf", sink.Where, "false", queuedOutbox);
    // Nobody listens there: the connect is refused at once.
    WriteConfig(dir.Path + "/dead.conf", "127.0.0.1:" + std::to_string(FreePort()), "always",
                deadOutbox);
    const std::string message = dir.Path + "/message.txt";
    std::ofstream(message) << SmallMessage(0, "\n");
    const auto sendmail = [&](const std::string& config) {
        return std::vector<std::string>{RAVENPOST_BINARY, "--sendmail", "--config",
                                        dir.Path + "/" + config, kRecipient};
    };
    const std::vector<std::string> queued = sendmail("queued.conf");
    const std::vector<std::string> direct = sendmail("direct.conf");
    const std::vector<std::string> dead = sendmail("dead.conf");
    int a = 0, b = 0, c = 0;
    TimedMs(queued, a, message);  // warm the file cache, and make the outbox folders
    TimedMs(direct, b, message);
    TimedMs(dead, c, message);
    EmptyOutbox(deadOutbox);
    if (a != 0 || b != 0 || c != 0 || Waiting(queuedOutbox) != 0)
        return SkipAll(state, "a sendmail run failed");

    std::vector<double> queuedMs, directMs, deadMs;
    for (auto _ : state) {
        const double q = TimedMs(queued, a, message);
        const double d = TimedMs(direct, b, message);
        const double x = TimedMs(dead, c, message);
        if (a != 0 || b != 0 || c != 0 || Waiting(queuedOutbox) != 0 || Waiting(deadOutbox) != 1) {
            state.SkipWithError("a sendmail run failed, or left the outbox as it should not");
            break;
        }
        EmptyOutbox(deadOutbox);  // each accept starts from an empty outbox
        state.SetIterationTime(q / 1000);
        queuedMs.push_back(q);
        directMs.push_back(d);
        deadMs.push_back(x);
    }
    if (queuedMs.empty()) return;

    // The accept inside the library: TOutbox::Add of the same message, file and folder flushed.
    const std::string addOutbox = dir.Path + "/add-outbox";
    std::vector<double> addMs;
    {
        ravenpost::TOutbox outbox(addOutbox);
        std::string error;
        outbox.Open(error);
        const std::string text = SmallMessage(0, "\r\n");
        for (int i = 0; i < 50 && error.empty(); ++i) {
            ravenpost::TOutboxEntry entry;
            entry.ConfigFile = dir.Path + "/queued.conf";
            entry.Account = "default";
            entry.Envelope.From = "bench@ravenpost.test";
            entry.Envelope.Recipients = {kRecipient};
            ravenpost::TTextSource source(text);
            const auto start = Clock::now();
            if (!outbox.Add(entry, source, error)) break;
            addMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
    }

    const double q = Median(queuedMs), d = Median(directMs), x = Median(deadMs);
    const double add = addMs.empty() ? -1 : Median(addMs);
    state.counters["queue_always_median_ms"] = q;
    state.counters["direct_median_ms"] = d;
    state.counters["accept_run_median_ms"] = x;
    state.counters["outbox_add_median_ms"] = add;
    state.counters["ratio"] = q / d;  // target: at most 2
    std::fprintf(stderr,
                 "queue = always run: median %.2f ms; direct run %.2f ms; ratio %.2f (target <= "
                 "2, %s); accept run (dead port) %.2f ms; TOutbox::Add alone %.2f ms\n",
                 q, d, q / d, q / d <= 2 ? "met" : "MISSED", x, add);
}
BENCHMARK(BM_QueueAlwaysBesideDirect)
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

}  // namespace
