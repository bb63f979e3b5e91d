// Splitting a text into lines: an 8 MB text of 78-character lines whose line ends are LF, CR or
// CR LF, as one TTextSource and as one list line of a TLinesSource (how the program hands on a
// text read from standard input), counted (Size) and read out in 64 KiB pieces.
//
// Target: linear in the size, every kind of line end at about the speed of CR LF (compare the
// bytes per second of the rows).
#include <benchmark/benchmark.h>

#include <string>

#include "smtp/message_sources.h"

namespace {

constexpr std::size_t kTextBytes = 8 << 20;
const char* const kEnds[] = {"\r\n", "\n", "\r"};

std::string Text(const char* end) {
    std::string text;
    text.reserve(kTextBytes + 100);
    for (int i = 0; text.size() < kTextBytes; ++i)
        text += std::string(78, static_cast<char>('a' + i % 26)) + end;
    return text;
}

void BM_SplitText(benchmark::State& state) {
    const int end = static_cast<int>(state.range(0));
    const bool asList = state.range(1) == 1;
    const std::string text = Text(kEnds[end]);
    const ravenpost::TStringList list = {text};
    std::string out;
    out.reserve(1 << 16);
    std::int64_t total = 0;
    for (auto _ : state) {
        std::int64_t size = 0, read = 0;
        auto drain = [&](ravenpost::TMessageSource& source) {
            size = source.Size();
            for (;;) {
                out.clear();
                const std::size_t got = source.Read(out, 1 << 16);
                if (got == 0) break;
                read += static_cast<std::int64_t>(got);
            }
        };
        if (asList) {
            ravenpost::TLinesSource source(list);
            drain(source);
        } else {
            ravenpost::TTextSource source(text);
            drain(source);
        }
        if (size != read) state.SkipWithError("Size() and the bytes read differ");
        total += read;
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(total);
    state.SetLabel(std::string(end == 0 ? "CR LF" : end == 1 ? "LF" : "CR") +
                   (asList ? ", one list line" : ", one text"));
}
BENCHMARK(BM_SplitText)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);

}  // namespace
