// The program over TLS beside curl doing the same send, interleaved in the same run.
//
// Small: one small message over STARTTLS to the test SMTP server (tests/e2e/smtpd.py with a
// STARTTLS port), whole runs of both programs. Targets: the program's median wall time at
// most 1.0x curl's; its peak memory at most 8 MiB.
//
// Large: a 50 MB message over implicit TLS into fastsink behind socat as the TLS terminator.
// Target: the program's throughput at least 1.0x curl's.
//
// Both verify the server: a throwaway self-signed certificate for 127.0.0.1, made here with
// the openssl command, is given to each as the authority to trust. Skipped when a peer (the
// server's python, aiosmtpd, socat, curl, openssl, shared/peers) cannot be had.
#include <signal.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/support.h"

namespace {

using namespace ravenpost::bench;

constexpr char kFrom[] = "bench@ravenpost.test";
constexpr char kTo[] = "sink@ravenpost.test";

using ravenpost::test::SourceRoot;

// A temporary folder with the certificate, and the servers started in it; all gone with it.
class TlsPeers {
public:
    TlsPeers() {
        char name[] = "/tmp/ravenpost-tls-bench-XXXXXX";
        if (::mkdtemp(name) != nullptr) dir_ = name;
    }
    ~TlsPeers() {
        for (const pid_t pid : pids_) {
            ::kill(pid, SIGTERM);
            Wait(pid);
        }
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    TlsPeers(const TlsPeers&) = delete;
    TlsPeers& operator=(const TlsPeers&) = delete;

    const std::string& Dir() const { return dir_; }
    std::string Cert() const { return dir_ + "/cert.pem"; }
    std::string Key() const { return dir_ + "/key.pem"; }

    bool MakeCertificate() {
        return !dir_.empty() &&
               Wait(Spawn({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                           "ec_paramgen_curve:P-256", "-nodes", "-keyout", Key(), "-out", Cert(),
                           "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                           "subjectAltName=IP:127.0.0.1"})) == 0;
    }

    // Starts the server and waits until it listens on the port.
    bool Start(const std::vector<std::string>& argv, int port) {
        const pid_t pid = Spawn(argv);
        if (pid < 0) return false;
        pids_.push_back(pid);
        return WaitListening(port, pid);
    }

private:
    std::string dir_;
    std::vector<pid_t> pids_;
};

void Skip(benchmark::State& state, const std::string& why) {
    state.SkipWithError(("skipped: " + why).c_str());
    for (auto _ : state) {
    }
}

// Both once, to see that they send; then in turns, one of each per iteration, timed. False
// (the benchmark marked) when one could not send.
bool RunInTurns(benchmark::State& state, const std::vector<std::string>& program,
                const std::vector<std::string>& curl, std::vector<double>& programMs,
                std::vector<double>& curlMs) {
    int code = 0;
    TimedMs(curl, code);
    if (code != 0) {
        Skip(state, "curl could not send (is it installed?)");
        return false;
    }
    TimedMs(program, code);
    if (code != 0) {
        state.SkipWithError("the program could not send");
        return false;
    }
    for (auto _ : state) {
        int ours = 0, theirs = 0;
        programMs.push_back(TimedMs(program, ours));
        curlMs.push_back(TimedMs(curl, theirs));
        if (ours != 0 || theirs != 0) {
            state.SkipWithError("a run did not send its message");
            return false;
        }
        state.SetIterationTime(programMs.back() / 1000);
    }
    return true;
}

void BM_SmallMessageOverStartTlsBesideCurl(benchmark::State& state) {
    TlsPeers peers;
    if (!peers.MakeCertificate()) return Skip(state, "openssl could not make a certificate");
    const int port = FreePort();
    std::filesystem::create_directory(peers.Dir() + "/spool");
    if (!peers.Start({"/usr/bin/python3", SourceRoot() + "/tests/e2e/smtpd.py", "--spool",
                      peers.Dir() + "/spool", "--starttls",
                      std::to_string(port) + ":" + peers.Cert() + ":" + peers.Key()},
                     port))
        return Skip(state, "the test SMTP server (python3-aiosmtpd) did not start");
    const std::string message = peers.Dir() + "/message.txt";
    std::ofstream(message) << "From: " << kFrom << "\r\nTo: " << kTo
                           << "\r\nSubject: benchmark\r\n\r\nA small message for the benchmark.\r\n";

    const std::string target = "127.0.0.1:" + std::to_string(port);
    const std::vector<std::string> program = {RAVENPOST_BINARY, "--starttls", "--cafile",
                                              peers.Cert(), kFrom, kTo, "benchmark", target,
                                              "A small message for the benchmark."};
    const std::vector<std::string> curl = {"curl", "-s", "--ssl-reqd", "--cacert", peers.Cert(),
                                           "--mail-from", kFrom, "--mail-rcpt", kTo,
                                           "--upload-file", message, "smtp://" + target};
    std::vector<double> programMs, curlMs;
    if (!RunInTurns(state, program, curl, programMs, curlMs)) return;
    long peak = 0;
    for (int i = 0; i < 3; ++i) peak = std::max(peak, PeakKib(program));
    const double ours = Median(programMs), theirs = Median(curlMs);
    state.counters["program_median_ms"] = ours;
    state.counters["curl_median_ms"] = theirs;
    state.counters["ratio"] = ours / theirs;                       // target: at most 1.0
    state.counters["program_peak_KiB"] = static_cast<double>(peak);  // target: at most 8192
    std::fprintf(stderr,
                 "small message over STARTTLS: program %.2f ms, curl %.2f ms (ratio %.2f, "
                 "target <= 1.0); program peak %ld KiB (target <= 8192)\n",
                 ours, theirs, ours / theirs, peak);
}
BENCHMARK(BM_SmallMessageOverStartTlsBesideCurl)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LargeMessageOverImplicitTlsBesideCurl(benchmark::State& state) {
    const std::string source = SharedDir() + "/peers/fastsink.c";
    if (!Exists(source)) return Skip(state, "no " + source + " (set RAVENPOST_SHARED)");
    TlsPeers peers;
    if (!peers.MakeCertificate()) return Skip(state, "openssl could not make a certificate");
    const std::string sink = peers.Dir() + "/fastsink";
    if (Wait(Spawn({"cc", "-O2", "-o", sink, source})) != 0)
        return Skip(state, "cc could not build fastsink");
    const int sinkPort = FreePort();
    if (!peers.Start({sink, std::to_string(sinkPort)}, sinkPort))
        return Skip(state, "fastsink did not start");
    const int port = FreePort();
    if (!peers.Start({"socat", "OPENSSL-LISTEN:" + std::to_string(port) +
                                   ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" +
                                   peers.Cert() + ",key=" + peers.Key(),
                      "TCP:127.0.0.1:" + std::to_string(sinkPort)},
                     port))
        return Skip(state, "socat did not start");

    // 50 MB of 78-character lines with CR LF, as both send them.
    const std::string message = peers.Dir() + "/large.txt";
    std::int64_t size = 0;
    {
        std::ofstream out(message, std::ios::binary);
        out << "Subject: large\r\n\r\n";
        const std::string line = std::string(76, 'x') + "\r\n";
        while (size < 50'000'000) {
            out << line;
            size += static_cast<std::int64_t>(line.size());
        }
    }
    const std::string target = "127.0.0.1:" + std::to_string(port);
    const std::vector<std::string> program = {RAVENPOST_BINARY, "--tls", "--cafile",
                                              peers.Cert(), "--body-file", message, kFrom, kTo,
                                              "large", target};
    const std::vector<std::string> curl = {"curl", "-s", "--cacert", peers.Cert(), "--mail-from",
                                           kFrom, "--mail-rcpt", kTo, "--upload-file", message,
                                           "smtps://" + target};
    std::vector<double> programMs, curlMs;
    if (!RunInTurns(state, program, curl, programMs, curlMs)) return;
    const double mb = static_cast<double>(size) / 1e6;
    const double ours = mb / (Median(programMs) / 1000), theirs = mb / (Median(curlMs) / 1000);
    state.counters["program_MB_per_s"] = ours;
    state.counters["curl_MB_per_s"] = theirs;
    state.counters["ratio"] = ours / theirs;  // target: at least 1.0
    std::fprintf(stderr,
                 "50 MB over implicit TLS: program %.0f MB/s, curl %.0f MB/s (ratio %.2f, "
                 "target >= 1.0)\n",
                 ours, theirs, ours / theirs);
}
BENCHMARK(BM_LargeMessageOverImplicitTlsBesideCurl)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
