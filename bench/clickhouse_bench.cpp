// History rows through the ClickHouse client against a real server: the server named by
// CORVANE_TEST_CLICKHOUSE_URL (tests/servers/clickhouse.server prints it), else
// http://127.0.0.1:8123. Each benchmark works in a database of its own.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/describe.hpp>
#include <cstdlib>
#include <optional>
#include <random>
#include <stdexcept>

#include "clickhouse/client.hpp"
#include "clickhouse/init.hpp"

namespace corvane::clickhouse {
namespace {

// row() fills this by position, so the field order here and the order of its initialisers must
// change together. A field left out of the describe list below is invisible to Boost.Describe.
struct Record {
  std::string kind;
  std::uint64_t mac = 0;
  std::string user_id;
  std::string user_name;
  std::string agent;
  std::string agent_id;
  std::int64_t ts = 0;
};
BOOST_DESCRIBE_STRUCT(Record, (), (kind, mac, user_id, user_name, agent, agent_id, ts))

constexpr int ROWS = 10'000;

// One loop for the clients and coroutines of all benchmarks here. It is never deleted, so nothing
// destroyed at exit can outlive it.
asio::io_context& loop() {
  static auto* io = new asio::io_context();
  return *io;
}

template <typename T>
T run(Task<T> task) {
  // co_spawn needs a default-constructed result to pass along with an exception; std::optional<T>
  // has one even where T does not. The task comes in as a parameter, not a capture, so it lives in
  // the coroutine's own frame.
  auto wrapped = [](Task<T> inner) -> Task<std::optional<T>> { co_return co_await std::move(inner); };
  // A context whose work ran out stays stopped. Without the restart, the second call's run() would
  // return at once and future.get() would block for good.
  loop().restart();
  auto future = asio::co_spawn(loop(), wrapped(std::move(task)), asio::use_future);
  loop().run();
  // get() rethrows what the task threw, so the optional holds a value whenever it is dereferenced.
  return std::move(*future.get());
}

// Nothing here catches this exception, so a failed statement ends the program instead of being
// timed as a fast one.
void check(const Status& status) {
  if (!status) throw std::runtime_error(status.error().message());
}

// The same i gives the same row: 1234 gives "Set", mac 1000234, a user_id ending in 234, agent_id
// "m-34" and ts 1700000001234. As ts differs for each i, sorting one batch by it leaves no ties.
Record row(int i) {
  return {i % 2 == 0 ? "Set" : "Del",
          1'000'000u + static_cast<std::uint64_t>(i % 500),
          "5f1b2c3d4e5f6a7b8c9d" + std::to_string(i % 1000),
          "用户" + std::to_string(i),
          "Machine",
          "m-" + std::to_string(i % 40),
          1'700'000'000'000 + i};
}

// Gives run() a Status to carry, since a Task<void> would need std::optional<void>, which does not
// exist. Both arguments are taken by value, so the coroutine owns them.
Task<Status> create(Client plain, std::string database) {
  co_await create_schema(plain, database, std::nullopt);
  co_return Status();
}

// A fresh database with the history table, dropped again when the benchmark ends.
class Database {
 public:
  Database() {
    const char* url = std::getenv("CORVANE_TEST_CLICKHOUSE_URL");
    Client plain(net::Client(loop().get_executor()), url != nullptr ? url : "http://127.0.0.1:8123", "", "");
    // The random suffix keeps runs that share a server apart.
    name_ = "corvane_bench_" + std::to_string(std::random_device{}() % 1'000'000'000u);
    check(run(create(plain, name_)));
    // The client made without a database is kept for the destructor's DROP; the statements being
    // measured go through client_.
    plain_.emplace(plain);
    client_.emplace(plain.with_database(name_));
  }
  ~Database() { (void)run(plain_->run("DROP DATABASE IF EXISTS " + name_)); }

  const Client& client() const { return *client_; }

  // Sends rows first to first + count - 1 as one insert. The first failed write returns early;
  // otherwise the result is that of end().
  Task<Status> insert(int first, int count) const {
    auto insert = client_->insert<Record>("card_binding_records");
    if (!insert) co_return insert.failure();
    for (int i = first; i < first + count; ++i) {
      if (Status written = insert->write(row(i)); !written) co_return written;
    }
    co_return co_await insert->end();
  }

  // Waits for each insert before it starts the next, so the cost of a statement is paid once per
  // row.
  Task<Status> insert_one_by_one(int count) const {
    for (int i = 0; i < count; ++i) {
      if (Status status = co_await insert(i, 1); !status) co_return status;
    }
    co_return Status();
  }

  Task<Result<std::size_t>> read_pages(std::uint32_t limit) const {
    std::size_t rows = 0;
    // Only a page shorter than limit ends the loop, so a full last page costs one more query:
    // 10,000 rows at limit 100 take 101 queries, the last one empty. A limit of 0 would loop
    // forever, as no page is shorter than that.
    for (std::uint32_t offset = 0;; offset += limit) {
      auto page = co_await client_
                      ->query(
                          "select ?fields from card_binding_records where agent = ? order by ts desc limit ? "
                          "offset ?")
                      .bind("Machine")
                      .bind(limit)
                      .bind(offset)
                      .fetch_all<Record>();
      if (!page) co_return page.failure();
      rows += page->size();
      if (page->size() < limit) co_return rows;
    }
  }

 private:
  std::string name_;
  std::optional<Client> plain_;
  std::optional<Client> client_;
};

Task<Status> select_one_by_one(const Client& client, int count) {
  for (int i = 0; i < count; ++i) {
    auto one = co_await client.query("select 1").fetch_one<std::uint8_t>();
    if (!one) co_return one.failure();
  }
  co_return Status();
}

// The client's own share of a statement: a round trip that the server answers at once.
void RoundTrips(benchmark::State& state) {
  // Made before the timed loop and destroyed after it, so creating and dropping the database is
  // not measured.
  Database database;
  for (auto _ : state) check(run(select_one_by_one(database.client(), 1000)));
  state.SetItemsProcessed(state.iterations() * 1000);
}
// Real time, because CPU time would leave out the wait for the server.
BENCHMARK(RoundTrips)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void SingleRowInserts(benchmark::State& state) {
  Database database;
  for (auto _ : state) check(run(database.insert_one_by_one(ROWS)));
  state.SetItemsProcessed(state.iterations() * ROWS);
}
// A single iteration is already 10,000 separate statements.
BENCHMARK(SingleRowInserts)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void OneInsertOfManyRows(benchmark::State& state) {
  Database database;
  for (auto _ : state) check(run(database.insert(0, ROWS)));
  state.SetItemsProcessed(state.iterations() * ROWS);
}
BENCHMARK(OneInsertOfManyRows)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void PageQuery(benchmark::State& state) {
  Database database;
  // Filled once, outside the timing; the loop below only reads.
  check(run(database.insert(0, ROWS)));
  auto limit = static_cast<std::uint32_t>(state.range(0));
  std::size_t rows = 0;
  for (auto _ : state) {
    auto read = run(database.read_pages(limit));
    check(read ? Status() : read.failure());
    // check() has thrown by now if the read failed, so there is a value to take.
    rows += *read;
  }
  // Guards the paging itself: a row skipped or read twice between pages would change the sum.
  if (rows != static_cast<std::size_t>(state.iterations()) * ROWS) state.SkipWithError("rows went missing");
  state.SetItemsProcessed(static_cast<std::int64_t>(rows));
}
// Per iteration, 101 queries at limit 100 against two at limit 10,000, the second of them empty.
BENCHMARK(PageQuery)->Arg(100)->Arg(ROWS)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace corvane::clickhouse

BENCHMARK_MAIN();
