/*
 * Compares the project's own JSON reading and writing with plain Boost.JSON on the same generated
 * users. The two read benchmarks share the text from users_report(), and the two write benchmarks
 * share the map from ten_thousand_users(). Both are built on first use, ahead of the timed loop,
 * and then kept. Our side converts to and from typed structs, while Boost's side works on its
 * generic value, so the gap includes the cost of the types.
 */
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/json.hpp>

#include "http/structs/envelope.hpp"
#include "http/structs/report.hpp"
#include "http/structs/user.hpp"
#include "json/json.hpp"

namespace corvane {
namespace {

using http::structs::DataType;
using http::structs::FlowIdBody;
using http::structs::UsersData;
using http::user::User;

// Quotes, a line break and non-ASCII letters are there on purpose: they make the writers escape
// and the parsers unescape, which plain text would not.
User sample_user(int i) {
  User u;
  u.group = fmt::format("group-{}", i % 17);
  u.name = fmt::format("用户 {} \"Lee\"", i);
  u.card = std::to_string(100000000 + i);
  // The same formula as the map key in sample_users(), so a user's photo paths contain that user's
  // key: 16 hex digits padded with zeros to 24.
  std::string id = fmt::format("{:024x}", 0x65f0a1b2c3d4e5f6ULL + static_cast<unsigned>(i));
  u.photo1 = fmt::format("/upload/{}/photo1.jpg", id);
  u.photo2 = fmt::format("/upload/{}/photo2.jpg", id);
  u.photo3 = "";
  if (i % 3 == 0) u.cron = "0 0 8-18 * * 1-5";
  u.timestamp = 1700000000000 + i * 997;
  // Four 16-digit groups make 64 hex digits, the length of a SHA-256 but not a real digest.
  u.sha256 = fmt::format("{:016x}{:016x}{:016x}{:016x}", i * 31u, i * 17u, i * 7u, i * 3u);
  u.extra = json::Value(json::Object{{"level", i % 5}, {"score", 0.5 + i}, {"dept", "ops\nnight"}});
  return u;
}

json::Map<User> sample_users(std::size_t count) {
  json::Map<User> users;
  for (std::size_t i = 0; i < count; ++i) {
    users.emplace(fmt::format("{:024x}", 0x65f0a1b2c3d4e5f6ULL + i), sample_user(static_cast<int>(i)));
  }
  return users;
}

// A Users report envelope of about 1 MiB, as a machine posts it.
const std::string& users_report() {
  static const std::string text = [] {
    UsersData data{"SN-0001", {}};
    std::size_t n = 1;
    std::string out;
    do {
      data.users = sample_users(n);
      out = json::write(FlowIdBody{42, DataType::Users, json::to_value(data)});
      // Scales n by how far the text fell short: one user in 500 bytes gives 1048576 / 500 + 1 =
      // 2098 for the next try. While the text is too short, the + 1 makes n grow, so the loop
      // ends.
      n = n * (1 << 20) / out.size() + 1;
    } while (out.size() < (1 << 20));
    return out;
  }();
  return text;
}

void BM_ReadUsersReport(benchmark::State& state) {
  const std::string& text = users_report();
  for (auto _ : state) {
    auto body = json::read<FlowIdBody>(text);
    // The second step turns the envelope's generic data into typed users. body is new in each
    // pass, so it may be moved from.
    auto users = json::from_value<UsersData>(std::move(body->data));
    benchmark::DoNotOptimize(users);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadUsersReport)->Unit(benchmark::kMillisecond);

// Builds only the generic value, with no conversion to structs.
void BM_BoostParseUsersReport(benchmark::State& state) {
  const std::string& text = users_report();
  for (auto _ : state) {
    auto value = boost::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BoostParseUsersReport)->Unit(benchmark::kMillisecond);

const json::Map<User>& ten_thousand_users() {
  static const json::Map<User> users = sample_users(10000);
  return users;
}

void BM_WriteUserMap(benchmark::State& state) {
  const auto& users = ten_thousand_users();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = json::write(users);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  // Each pass writes the same map, so the size of the last output stands for all of them.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteUserMap)->Unit(benchmark::kMillisecond);

void BM_BoostSerializeUserMap(benchmark::State& state) {
  // Parsed from our own writer's output, so both write benchmarks start from the same users; the
  // parse is not timed.
  const auto value = boost::json::parse(json::write(ten_thousand_users()));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = boost::json::serialize(value);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BoostSerializeUserMap)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
