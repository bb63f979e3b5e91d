// Reading a configuration file of 100,000 sections: every section name is checked against
// those before it, so this shows whether that check grows with the square of the file. Empty
// sections keep the file under the reader's 1 MiB limit.
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "app/config.h"

namespace {

constexpr int kSections = 100000;

void BM_LoadConfigOf100000Sections(benchmark::State& state) {
    char dir[] = "/tmp/ravenpost-bench-XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::string file = std::string(dir) + "/config";
    {
        std::ofstream out(file, std::ios::binary);
        for (int i = 0; i < kSections; ++i) out << "[" << i << "]\n";
    }
    for (auto _ : state) {
        ravenpost::TConfig config;
        std::string error;
        if (!ravenpost::LoadConfig(file, config, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        benchmark::DoNotOptimize(config.Accounts.data());
    }
    std::remove(file.c_str());
    ::rmdir(dir);
}
BENCHMARK(BM_LoadConfigOf100000Sections)->Unit(benchmark::kMillisecond);

}  // namespace
