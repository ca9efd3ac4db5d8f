/*
 * Times to_response() on a JSON card list under five accept-encoding values, with 10,000 and
 * 100,000 records. encode() is the one benchmark body: it takes the list from body_of(), which
 * builds both lists once, and runs the conversion to its end in each pass. Besides the speed it
 * reports the input size and how far the body shrank.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include "http/to_response.hpp"
#include "run_task.hpp"

namespace {

using corvane::http::Headers;
using corvane::http::to_response::to_response;

// A card list as GET /cards sends it, about 105 bytes per record; a fixed seed keeps every
// run on the same bytes.
std::string card_list(std::size_t records) {
  std::mt19937_64 random(42);
  std::string out = "[";
  for (std::size_t i = 0; i < records; ++i) {
    if (i > 0) out += ',';
    // Timestamps rise with i: record 2 falls between 1700000002000 and 1700000002999.
    out += R"({"group":"warehouse-)" + std::to_string(random() % 40) + "-shelf-" +
           std::to_string(random() % 9) + R"(","mac":)" +
           std::to_string(0x1000'0000'0000ULL + random() % 0xFFFF'FFFF'FFFFULL) + R"(,"battery":)" +
           std::to_string(random() % 101) + R"(,"timestamp":)" +
           std::to_string(1'700'000'000'000ULL + i * 1000 + random() % 1000) + R"(,"extra":{}})";
  }
  return out + "]";
}

// The first call builds both lists, before its caller's timed loop starts. A count other than
// 10,000 gets the large one, so a new size needs a new list here.
const std::string& body_of(std::size_t records) {
  static const std::string small = card_list(10'000);
  static const std::string large = card_list(100'000);
  return records == 10'000 ? small : large;
}

void encode(benchmark::State& state, const char* coding) {
  const std::string& body = body_of(static_cast<std::size_t>(state.range(0)));
  Headers headers;
  headers.add("accept-encoding", coding);
  std::size_t encoded_size = 0;
  for (auto _ : state) {
    corvane::runtime::LongWork short_work;  // no turn: the encoding alone is measured
    auto reply = corvane::testing::run(to_response(body, headers, short_work));
    encoded_size = reply.body.size();
    benchmark::DoNotOptimize(reply);
  }
  // Counts input bytes, not encoded ones, so the speeds of the codings can be compared directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["input_bytes"] = static_cast<double>(body.size());
  // Encoded size over input size: 0.25 means the body shrank to a quarter.
  state.counters["ratio"] = static_cast<double>(encoded_size) / static_cast<double>(body.size());
}

}  // namespace

BENCHMARK_CAPTURE(encode, br, "br")->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode, lz4, "lz4")->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode, gzip, "gzip")->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode, deflate, "deflate")->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
// identity asks for no compression, which makes it the baseline for the other four.
BENCHMARK_CAPTURE(encode, identity, "identity")->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
