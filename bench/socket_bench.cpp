// Reading from a loopback TCP connection while a peer thread writes, beside plain recv loops
// over the same bytes in the same run:
//  - ReadLine on 80-byte lines against a loop of 1024-byte receives (target: at least 0.5x);
//  - one ReadExact of 64 MiB against a loop of receives into a 64 KiB buffer (target: 0.7x).
// Real time is measured, since the reader also waits for the writer. Each connection first
// carries a few untimed blocks: a new connection's buffers grow with its first megabytes, which
// would otherwise dominate a run of a few 64 MiB iterations.
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <semaphore>
#include <string>
#include <thread>

#include "net/tcp_block_socket.h"
#include "tests/support/peer.h"

namespace {

using ravenpost::TTCPBlockSocket;

// A TTCPBlockSocket connected over loopback to a peer thread that sends `block` once for
// every Feed().
class LoopbackFeed {
public:
    explicit LoopbackFeed(std::string block) : block_(std::move(block)) {
        sock.OpenSocket();
        sock.ConnectTo("127.0.0.1", listener_.portText());
        peer_ = listener_.Accept();
        ok_ = sock.LastErrorCode == 0 && peer_.valid();
        writer_ = std::thread([this] {
            for (;;) {
                go_.acquire();
                if (stop_) return;
                if (!peer_.Send(block_)) return;
            }
        });
    }
    ~LoopbackFeed() {
        stop_ = true;
        go_.release();
        ::shutdown(peer_.fd(), SHUT_RDWR);  // unblocks a send nobody reads any more
        writer_.join();
    }

    bool ok() const { return ok_; }
    std::size_t size() const { return block_.size(); }
    void Feed() { go_.release(); }
    // Sends and receives a few blocks untimed; false when that failed.
    bool WarmUp();

    TTCPBlockSocket sock;

private:
    ravenpost::test::LoopbackListener listener_;
    ravenpost::test::PeerConnection peer_;
    std::string block_;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::counting_semaphore<> go_{0};
    std::thread writer_;
};

// Reads exactly n bytes with plain receives of at most `chunk` bytes; false on close or error.
bool PlainReceive(int fd, std::size_t n, char* buffer, std::size_t chunk) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::recv(fd, buffer, std::min(chunk, n - got), 0);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
        benchmark::DoNotOptimize(buffer);
    }
    return true;
}

bool LoopbackFeed::WarmUp() {
    std::string sink(64 << 10, '\0');
    for (int i = 0; i < 4; ++i) {
        Feed();
        if (!PlainReceive(sock.Handle, size(), sink.data(), sink.size())) return false;
    }
    return true;
}

// 1 MiB (rounded down to whole lines) of 78 printable bytes plus CR LF per line.
std::string Lines() {
    constexpr std::size_t kLine = 80;
    constexpr std::size_t kCount = (1 << 20) / kLine;
    std::string block;
    block.reserve(kLine * kCount);
    for (std::size_t i = 0; i < kCount; ++i) {
        for (std::size_t j = 0; j < kLine - 2; ++j) block += static_cast<char>('!' + (i + j) % 90);
        block += "\r\n";
    }
    return block;
}
constexpr std::size_t kLinesPerBlock = (1 << 20) / 80;

void BM_ReadLine80(benchmark::State& state) {
    LoopbackFeed feed(Lines());
    if (!feed.ok() || !feed.WarmUp()) return state.SkipWithError("no loopback connection");
    for (auto _ : state) {
        feed.Feed();
        for (std::size_t i = 0; i < kLinesPerBlock; ++i) {
            const std::string line = feed.sock.ReadLine(10000);
            if (line.size() != 78) return state.SkipWithError("wrong line");
            benchmark::DoNotOptimize(line.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * feed.size()));
}
BENCHMARK(BM_ReadLine80)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PlainRecv1024(benchmark::State& state) {
    LoopbackFeed feed(Lines());
    if (!feed.ok() || !feed.WarmUp()) return state.SkipWithError("no loopback connection");
    char buffer[1024];
    for (auto _ : state) {
        feed.Feed();
        if (!PlainReceive(feed.sock.Handle, feed.size(), buffer, sizeof buffer))
            return state.SkipWithError("receive failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * feed.size()));
}
BENCHMARK(BM_PlainRecv1024)->UseRealTime()->Unit(benchmark::kMillisecond);

constexpr std::size_t kExactSize = 64u << 20;

void BM_ReadExact64MiB(benchmark::State& state) {
    LoopbackFeed feed(std::string(kExactSize, 'e'));
    if (!feed.ok() || !feed.WarmUp()) return state.SkipWithError("no loopback connection");
    std::string target(kExactSize, '\0');
    for (auto _ : state) {
        feed.Feed();
        const std::int32_t n = feed.sock.ReadExact(target.data(),
                                                   static_cast<std::int32_t>(kExactSize), 10000);
        if (n != static_cast<std::int32_t>(kExactSize)) return state.SkipWithError("short read");
        benchmark::DoNotOptimize(target.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kExactSize));
}
BENCHMARK(BM_ReadExact64MiB)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);

void BM_PlainRecv64KiB(benchmark::State& state) {
    LoopbackFeed feed(std::string(kExactSize, 'e'));
    if (!feed.ok() || !feed.WarmUp()) return state.SkipWithError("no loopback connection");
    std::string buffer(64 << 10, '\0');
    for (auto _ : state) {
        feed.Feed();
        if (!PlainReceive(feed.sock.Handle, kExactSize, buffer.data(), buffer.size()))
            return state.SkipWithError("receive failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kExactSize));
}
BENCHMARK(BM_PlainRecv64KiB)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);

}  // namespace
