// strict_json_bench: the strict reader on a server reply of about 320 KB (many short lines of
// records, and the same on one line) beside nlohmann's own DOM parse of the same text, the raw
// floor. The counter "bytes" is the size of the input.
#include "json/strict_json.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>

namespace tarnu {
namespace {

std::string reply(bool pretty)
{
    std::string text = "{\"debtors\": [";
    for (int i = 0; i < 2500; ++i) {
        text += fmt::format("{}{{\"id\": \"debtor-{:06}\", \"name\": \"Name {}\", \"balance\": {}.25, \"open\": true}}",
            i ? "," : "", i, i, i * 7);
        if (pretty)
            text += '\n';
    }
    return text + "]}";
}

void read_with(benchmark::State& state, bool pretty, bool strict)
{
    std::string const text = reply(pretty);
    for (auto _ : state) {
        if (strict) {
            auto parsed = parse_strict_json(text);
            if (!parsed)
                state.SkipWithError(parsed.error().c_str());
            benchmark::DoNotOptimize(parsed);
        } else {
            auto parsed = nlohmann::json::parse(text);
            benchmark::DoNotOptimize(parsed);
        }
    }
    state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_strict_lines(benchmark::State& state) { read_with(state, true, true); }
void BM_raw_lines(benchmark::State& state) { read_with(state, true, false); }
void BM_strict_one_line(benchmark::State& state) { read_with(state, false, true); }
void BM_raw_one_line(benchmark::State& state) { read_with(state, false, false); }

BENCHMARK(BM_strict_lines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_raw_lines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_strict_one_line)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_raw_one_line)->Unit(benchmark::kMillisecond);

}
}

BENCHMARK_MAIN();
