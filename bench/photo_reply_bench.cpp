// photo_reply_bench: the reply of `read_debtor_photo` for a photo of 10 MiB, the largest a
// source may be. "tree" is the earlier path (a reply tree of one number a byte, then its text),
// "text" the reply written straight to text, and "floor" the raw cost of writing the same
// characters with std::to_chars into a reserved buffer. "bytes" is the size of the reply text.
#include "app/ipc/record_tables.h"
#include "app/ipc/reply.h"

#include <benchmark/benchmark.h>

#include <charconv>
#include <string>

namespace tarnu {
namespace {

DebtorPhoto const& photo()
{
    static DebtorPhoto const value = [] {
        DebtorPhoto made;
        made.bytes.resize(10 * 1024 * 1024);
        for (std::size_t i = 0; i < made.bytes.size(); ++i)
            made.bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
        made.mime = "image/jpeg";
        return made;
    }();
    return value;
}

void BM_tree(benchmark::State& state)
{
    std::size_t size = 0;
    for (auto _ : state) {
        std::string text = json_text(to_reply(photo()));
        size = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(size);
}

void BM_text(benchmark::State& state)
{
    std::size_t size = 0;
    for (auto _ : state) {
        std::string text;
        append_reply(text, photo());
        size = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(size);
}

void BM_floor(benchmark::State& state)
{
    auto const& bytes = photo().bytes;
    std::size_t size = 0;
    for (auto _ : state) {
        std::string text(bytes.size() * 4 + 64, '\0');
        char* at = text.data();
        *at++ = '[';
        for (auto byte : bytes) {
            at = std::to_chars(at, text.data() + text.size(), byte).ptr;
            *at++ = ',';
        }
        text.resize(static_cast<std::size_t>(at - text.data()));
        size = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(size);
}

BENCHMARK(BM_tree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_text)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_floor)->Unit(benchmark::kMillisecond);

}
}

BENCHMARK_MAIN();
