// Throughput of the codecs beside OpenSSL's, on 1 MiB inputs. Our calls return a fresh
// string each time; OpenSSL writes into a buffer made once, so it is spared the allocation.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstddef>
#include <random>
#include <string>

#include "util/base64.h"
#include "util/md5.h"

namespace {

constexpr std::size_t kInputSize = 1 << 20;

const std::string& RandomMebibyte() {
    // Built on the first call and then shared. The fixed seed gives each run the same bytes, and
    // the benchmarks fetch the data before their loops, so making it is not timed.
    static const std::string data = [] {
        std::mt19937 rng(20);
        std::string bytes(kInputSize, '\0');
        for (char& c : bytes) c = static_cast<char>(rng());
        return bytes;
    }();
    return data;
}

// 1 MiB of Base64 text, so that both decoders read the same amount.
const std::string& EncodedMebibyte() {
    // The input is 1048576 / 4 * 3 = 786432 bytes, a multiple of 3, so it encodes to exactly
    // 1048576 characters without padding.
    static const std::string text =
        ravenpost::Base64Encode(RandomMebibyte().substr(0, kInputSize / 4 * 3));
    return text;
}

void BM_Md5Digest(benchmark::State& state) {
    const std::string& data = RandomMebibyte();
    // DoNotOptimize keeps the compiler from dropping a result that nothing else uses.
    for (auto _ : state) benchmark::DoNotOptimize(ravenpost::Md5Digest(data));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Md5Digest);

void BM_OpenSslMd5(benchmark::State& state) {
    const std::string& data = RandomMebibyte();
    // Fetched once outside the loop, so the algorithm lookup is not timed; it is freed after the
    // last digest.
    EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (auto _ : state) {
        EVP_Digest(data.data(), data.size(), digest, &length, md5, nullptr);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_free(md5);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_OpenSslMd5);

void BM_Base64Encode(benchmark::State& state) {
    const std::string& data = RandomMebibyte();
    for (auto _ : state) benchmark::DoNotOptimize(ravenpost::Base64Encode(data));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Base64Encode);

void BM_OpenSslEncodeBlock(benchmark::State& state) {
    const std::string& data = RandomMebibyte();
    // Each 3 bytes, or part of 3, become 4 characters, and EVP_EncodeBlock also writes a NUL:
    // (1048576 + 2) / 3 * 4 + 1 = 1398105.
    std::string text((data.size() + 2) / 3 * 4 + 1, '\0');
    for (auto _ : state) {
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                        reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size()));
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_OpenSslEncodeBlock);

void BM_Base64Decode(benchmark::State& state) {
    const std::string& text = EncodedMebibyte();
    for (auto _ : state) benchmark::DoNotOptimize(ravenpost::Base64Decode(text));
    // Both decoders count the Base64 text they read, not the bytes they produce, so their rates
    // compare directly with each other.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64Decode);

void BM_OpenSslDecodeBlock(benchmark::State& state) {
    const std::string& text = EncodedMebibyte();
    // EVP_DecodeBlock writes 3 bytes for every 4 characters and no NUL, so 786432 bytes are
    // exactly enough.
    std::string data(text.size() / 4 * 3, '\0');
    for (auto _ : state) {
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(data.data()),
                        reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_OpenSslDecodeBlock);

}  // namespace

BENCHMARK_MAIN();
