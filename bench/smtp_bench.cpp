// A 50 MB message (650,000 lines of 78 characters under a short header block) through
// SendMailRaw into fastsink, beside the floor client smtpmin sending the same bytes from a file,
// interleaved in the same run; and the peak memory of a process that builds the message list,
// its composed copy and sends it.
//
// Targets: at least 0.8x smtpmin's throughput; peak memory at most four times the message
// (its text form, lines with CR LF). The peers' sources live in shared/peers
// (RAVENPOST_SHARED, else <source root>/../shared); they are built here with cc -O2 into a
// temporary directory. Without them the benchmarks are skipped.
//
// Peak memory is measured in a forked child, so that nothing this process allocated for other
// benchmarks counts: the child resets its high-water mark (clear_refs 5), then reads VmHWM.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support.h"
#include "smtp/smtp_send.h"

namespace {

using namespace ravenpost::bench;
using ravenpost::TStringList;

constexpr int kBodyLines = 650000;
constexpr int kLineLength = 78;
const char kFrom[] = "bench@ravenpost.test";
const char kTo[] = "sink@ravenpost.test";

double MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The composed message as SendMailAuth hands it on: a header block, an empty line, the body.
// Every thousandth body line begins with "." so that both clients stuff dots.
TStringList ComposedMessage(const TStringList& body) {
    TStringList message = {"from: bench@ravenpost.test", "to: sink@ravenpost.test",
                           "date: Tue, 5 Mar 2024 09:07:03 +0000", "subject: benchmark",
                           "x-mailer: Ravenpost", ""};
    message.insert(message.end(), body.begin(), body.end());
    return message;
}

TStringList Body() {
    TStringList body;
    body.reserve(kBodyLines);
    for (int i = 0; i < kBodyLines; ++i) {
        std::string line(kLineLength, static_cast<char>('a' + i % 26));
        const std::string number = std::to_string(i);
        line.replace(0, number.size(), number);
        if (i % 1000 == 999) line[0] = '.';
        body.push_back(std::move(line));
    }
    return body;
}

// The text form: every line with CR LF. What SIZE declares.
std::size_t TextSize(const TStringList& message) {
    std::size_t size = 0;
    for (const std::string& line : message) size += line.size() + 2;
    return size;
}

// What fastsink counts: the text form with the stuffed dots.
std::size_t WireSize(const TStringList& message) {
    std::size_t size = TextSize(message);
    for (const std::string& line : message) size += !line.empty() && line.front() == '.';
    return size;
}

// The byte count that fastsink names in its 250 after the data; 0 when there is none.
std::size_t CountedBytes(const std::string& reply) {
    const std::size_t ok = reply.find("OK ");
    return ok == std::string::npos ? 0 : std::strtoull(reply.c_str() + ok + 3, nullptr, 10);
}

// fastsink and smtpmin, built, and fastsink started, for the life of the benchmark binary.
class Peers {
public:
    // Null when the peers cannot be had; then why holds the reason.
    static std::unique_ptr<Peers> Start(std::string& why) {
        const std::string source = SharedDir() + "/peers";
        if (!Exists(source + "/fastsink.c") || !Exists(source + "/smtpmin.c")) {
            why = "no benchmark peers in " + source + " (set RAVENPOST_SHARED)";
            return nullptr;
        }
        std::unique_ptr<Peers> p(new Peers);
        char dir[] = "/tmp/ravenpost-smtp-bench-XXXXXX";
        if (::mkdtemp(dir) == nullptr) {
            why = "mkdtemp failed";
            return nullptr;
        }
        p->dir_ = dir;
        for (const char* name : {"fastsink", "smtpmin"}) {
            if (Wait(Spawn({"cc", "-O2", "-o", p->dir_ + "/" + name,
                            source + "/" + name + ".c"})) != 0) {
                why = std::string("cc could not build ") + name;
                return nullptr;
            }
        }
        // The free port may be taken between the probe and fastsink's bind: try a few.
        for (int attempt = 0; attempt < 3 && p->sink_ < 0; ++attempt) {
            p->port_ = FreePort();
            p->sink_ = Spawn({p->dir_ + "/fastsink", std::to_string(p->port_)});
            if (p->sink_ >= 0 && !WaitListening(p->port_, p->sink_)) p->Stop();
        }
        if (p->sink_ < 0) {
            why = "fastsink did not start";
            return nullptr;
        }
        return p;
    }

    ~Peers() {
        Stop();
        if (!file_.empty()) ::unlink(file_.c_str());
        if (!dir_.empty()) {
            for (const char* name : {"fastsink", "smtpmin"}) ::unlink((dir_ + "/" + name).c_str());
            ::rmdir(dir_.c_str());
        }
    }

    std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }

    // Writes the message's text form to a file for smtpmin.
    bool WriteMessageFile(const TStringList& message) {
        file_ = dir_ + "/message.txt";
        std::ofstream out(file_, std::ios::binary);
        for (const std::string& line : message) out << line << "\r\n";
        return static_cast<bool>(out.flush());
    }

    std::vector<std::string> FloorArgs() const {
        return {dir_ + "/smtpmin", "127.0.0.1", std::to_string(port_), kFrom, kTo, file_};
    }

private:
    Peers() = default;

    void Stop() {
        if (sink_ < 0) return;
        ::kill(sink_, SIGTERM);
        Wait(sink_);
        sink_ = -1;
    }

    std::string dir_, file_;
    int port_ = 0;
    pid_t sink_ = -1;
};

// Started once, stopped when the benchmark binary ends.
// The peers, started once; null, with the benchmark marked skipped, when they cannot start.
Peers* SharedPeersOrSkip(benchmark::State& state) {
    static std::string reason;
    static std::unique_ptr<Peers> peers = Peers::Start(reason);
    if (peers == nullptr) {
        state.SkipWithError(("skipped: " + reason).c_str());
        for (auto _ : state) {
        }
    }
    return peers.get();
}

// --- peak memory ---------------------------------------------------------------------------

long StatusKib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
    return -1;
}

// Lowers VmHWM to the present VmRSS.
bool ResetPeak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    return static_cast<bool>(out.flush());
}

struct MemoryFigures {
    long baselineKib = -1;   // resident when the child began
    long peakKib = -1;       // the child's highest resident size
    long beforeSendKib = -1;  // resident with both lists built
    long sendPeakKib = -1;   // highest resident size while sending
    double sendMs = 0;
    int sent = 0;
};

// In a child process: build the body, its composed copy, and send it; report the figures.
MemoryFigures MeasureInChild(const std::string& host) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        MemoryFigures f;
        bool reset = ResetPeak();
        f.baselineKib = StatusKib("VmRSS");
        {
            const TStringList body = Body();
            const TStringList message = ComposedMessage(body);
            f.beforeSendKib = StatusKib("VmRSS");
            f.peakKib = StatusKib("VmHWM");
            reset = ResetPeak() && reset;
            const auto start = Clock::now();
            f.sent = ravenpost::SendMailRaw(kFrom, kTo, host, message, "", "") ? 1 : 0;
            f.sendMs = MillisecondsSince(start);
            f.sendPeakKib = StatusKib("VmHWM");
            f.peakKib = std::max(f.peakKib, f.sendPeakKib);
        }
        if (!reset) f.baselineKib = -1;  // the figures would include what the parent held
        const bool written = ::write(pipeFds[1], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
        ::_exit(written ? 0 : 1);
    }
    ::close(pipeFds[1]);
    MemoryFigures f;
    if (pid < 0 || ::read(pipeFds[0], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) f = {};
    ::close(pipeFds[0]);
    if (Wait(pid) != 0) f = {};
    return f;
}

void BM_LargeMessagePeakMemory(benchmark::State& state) {
    Peers* peers = SharedPeersOrSkip(state);
    if (peers == nullptr) return;
    MemoryFigures f;
    for (auto _ : state) {
        f = MeasureInChild(peers->Host());
        if (f.sent != 1 || f.baselineKib < 0) {
            state.SkipWithError("the child did not send the message or could not measure");
            break;
        }
        state.SetIterationTime(f.sendMs / 1000);
    }
    if (f.sent != 1 || f.baselineKib < 0) return;

    const std::size_t messageBytes =
        TextSize(ComposedMessage({})) + std::size_t{kBodyLines} * (kLineLength + 2);
    const double messageMib = static_cast<double>(messageBytes) / (1 << 20);
    const double peakMib = static_cast<double>(f.peakKib - f.baselineKib) / 1024;
    const double sendExtraMib = static_cast<double>(f.sendPeakKib - f.beforeSendKib) / 1024;
    state.counters["message_MiB"] = messageMib;
    state.counters["peak_MiB"] = peakMib;
    state.counters["peak_per_message"] = peakMib / messageMib;  // target: at most 4
    state.counters["send_extra_MiB"] = sendExtraMib;
    std::fprintf(stderr,
                 "large message memory: message %.1f MiB, peak %.1f MiB over a %.1f MiB start "
                 "(%.2fx the message, target <= 4, %s); SendMailRaw itself added %.2f MiB\n",
                 messageMib, peakMib, static_cast<double>(f.baselineKib) / 1024,
                 peakMib / messageMib, peakMib / messageMib <= 4 ? "met" : "MISSED", sendExtraMib);
}
BENCHMARK(BM_LargeMessagePeakMemory)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// --- throughput ----------------------------------------------------------------------------

void BM_LargeMessageBesideFloor(benchmark::State& state) {
    Peers* peers = SharedPeersOrSkip(state);
    if (peers == nullptr) return;
    const TStringList message = ComposedMessage(Body());
    if (!peers->WriteMessageFile(message)) {
        state.SkipWithError("could not write the message file for smtpmin");
        for (auto _ : state) {
        }
        return;
    }
    const std::size_t wire = WireSize(message);
    const std::vector<std::string> floor = peers->FloorArgs();

    auto sendOurs = [&](double& ms) {
        ravenpost::TSendReport report;
        const auto start = Clock::now();
        const bool sent =
            ravenpost::SendMailRaw(kFrom, kTo, peers->Host(), message, "", "", &report);
        ms = MillisecondsSince(start);
        return sent && CountedBytes(report.ReplyText) == wire;
    };
    auto sendFloor = [&](double& ms) {
        const auto start = Clock::now();
        const int code = Wait(Spawn(floor));
        ms = MillisecondsSince(start);
        return code == 0;
    };

    double ms = 0;
    if (!sendOurs(ms) || !sendFloor(ms)) {  // also warms the file cache
        state.SkipWithError("a warm-up send failed, or fastsink counted other bytes");
        for (auto _ : state) {
        }
        return;
    }

    std::vector<double> oursMs, floorMs;
    for (auto _ : state) {
        double ours = 0, theirs = 0;
        if (!sendOurs(ours) || !sendFloor(theirs)) {
            state.SkipWithError("a send failed, or fastsink counted other bytes");
            break;
        }
        state.SetIterationTime(ours / 1000);
        oursMs.push_back(ours);
        floorMs.push_back(theirs);
    }
    if (oursMs.empty()) return;

    const double mb = static_cast<double>(wire) / 1e6;
    const double oursMbps = mb / (Median(oursMs) / 1000);
    const double floorMbps = mb / (Median(floorMs) / 1000);
    state.SetBytesProcessed(static_cast<std::int64_t>(wire) * state.iterations());
    state.counters["wire_MB"] = mb;
    state.counters["ravenpost_MBps"] = oursMbps;
    state.counters["smtpmin_MBps"] = floorMbps;
    state.counters["ratio"] = oursMbps / floorMbps;  // target: at least 0.8
    std::fprintf(stderr,
                 "large message: %.1f MB on the wire; SendMailRaw median %.1f ms (%.0f MB/s), "
                 "smtpmin %.1f ms (%.0f MB/s), throughput ratio %.2f (target >= 0.8, %s)\n",
                 mb, Median(oursMs), oursMbps, Median(floorMs), floorMbps, oursMbps / floorMbps,
                 oursMbps / floorMbps >= 0.8 ? "met" : "MISSED");
}
BENCHMARK(BM_LargeMessageBesideFloor)
    ->UseManualTime()
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond);

}  // namespace
