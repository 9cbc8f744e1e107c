// upload_bench: the cost of a document upload whose file travels inside the IPC arguments as a
// JSON array of byte values. Decoding must stay linear in the file's size (1, 4, 10 MiB), and a
// 10 MiB upload request (transport parse + command on a real encrypted database) must stay well
// below a second.
#include "app/ipc/record_tables.h"
#include "db_fixture.h"
#include "json/ipc_json.h"
#include "records/documents.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using tarnu::Json;

std::string document_json(std::size_t bytes, std::string const& entity_id)
{
    std::string text = R"({"entity_id":")" + entity_id
        + R"(","entity_type":"debtor","file_name":"scan.pdf","file_type":"application/pdf","category":"contract",)"
          R"("description":null,"uploaded_by":null,"is_primary":null,"file_content":[)";
    text.reserve(text.size() + bytes * 4 + 2);
    for (std::size_t i = 0; i < bytes; ++i) {
        if (i)
            text += ',';
        text += std::to_string((i * 7919) % 256);
    }
    text += "]}";
    return text;
}

constexpr std::size_t MIB = 1024 * 1024;
constexpr char const* ENTITY = "0b9a7d6e-3f41-4c2a-9d1e-5a6b7c8d9e0f";

// The record reader on the already parsed arguments (what a command does).
void BM_ReadDocumentInput(benchmark::State& state)
{
    auto const size = static_cast<std::size_t>(state.range(0)) * MIB;
    auto const parsed = Json::parse(document_json(size, ENTITY));
    for (auto _ : state) {
        auto input = tarnu::read_record<tarnu::DocumentInput>(parsed);
        if (!input)
            state.SkipWithError(input.error().c_str());
        benchmark::DoNotOptimize(input);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ReadDocumentInput)->Arg(1)->Arg(4)->Arg(10)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

// Parsing the request text into a JSON tree and reading it: the whole decoding of today's path.
void BM_ParseAndReadDocumentInput(benchmark::State& state)
{
    auto const size = static_cast<std::size_t>(state.range(0)) * MIB;
    auto const text = document_json(size, ENTITY);
    for (auto _ : state) {
        auto input = tarnu::read_record<tarnu::DocumentInput>(Json::parse(text));
        if (!input)
            state.SkipWithError(input.error().c_str());
        benchmark::DoNotOptimize(input);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseAndReadDocumentInput)
    ->Arg(1)
    ->Arg(4)
    ->Arg(10)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// The request parser of the transports: byte arrays decoded straight into binary values.
void BM_ParseIpcJsonAndReadDocumentInput(benchmark::State& state)
{
    auto const size = static_cast<std::size_t>(state.range(0)) * MIB;
    auto const text = R"({"id":1,"cmd":"upload_document","args":{"input":)" + document_json(size, ENTITY) + "}}";
    for (auto _ : state) {
        auto request = tarnu::parse_ipc_json(text);
        auto input = tarnu::read_record<tarnu::DocumentInput>(request["args"]["input"]);
        if (!input)
            state.SkipWithError(input.error().c_str());
        benchmark::DoNotOptimize(input);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseIpcJsonAndReadDocumentInput)
    ->Arg(1)
    ->Arg(4)
    ->Arg(10)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// The whole path of an upload request as a transport takes it: the request text parsed by the
// transports' parser, the arguments taken out of the request, the record read and the document
// stored in a real encrypted database and its files directory (1, 4 and 10 MiB).
template <typename Parse> void run_upload_request(benchmark::State& state, Parse parse)
{
    tarnu::test::TestDatabase database;
    auto const organization = std::string("org-bench");
    auto const debtor = database.seed_debtor(organization);
    auto const size = static_cast<std::size_t>(state.range(0)) * MIB;
    auto const text = R"({"id":1,"cmd":"upload_document","args":{"input":)" + document_json(size, debtor) + "}}";
    for (auto _ : state) {
        auto request = parse(text);
        if (!request.is_object() || !request.contains("args")) {
            state.SkipWithError("the request did not parse");
            break;
        }
        Json args = std::move(request["args"]);
        auto input = tarnu::read_record<tarnu::DocumentInput>(args["input"]);
        if (!input) {
            state.SkipWithError(input.error().c_str());
            break;
        }
        auto stored = tarnu::upload_document(database.db(), database.paths(), organization, std::move(*input));
        if (!stored) {
            state.SkipWithError(stored.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(stored);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.SetComplexityN(state.range(0));
}

void BM_UploadRequest(benchmark::State& state)
{
    run_upload_request(state, [](std::string const& text) { return tarnu::parse_ipc_json(text); });
}
BENCHMARK(BM_UploadRequest)->Arg(1)->Arg(4)->Arg(10)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

// The same with the general parser, for comparison: one tree node per byte.
void BM_UploadRequestGeneralParser(benchmark::State& state)
{
    run_upload_request(state, [](std::string const& text) { return Json::parse(text, nullptr, false); });
}
BENCHMARK(BM_UploadRequestGeneralParser)->Arg(1)->Arg(4)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(2);

}

BENCHMARK_MAIN();
