// Load generator for the machine event stream: opens many GET /sse streams on loopback,
// pushes commands at a steady rate through POST /cmd/eject, and counts what every stream
// receives. Prints the open time, events delivered per second against the number expected,
// lost and out-of-order flow ids, and the server's RSS per open stream.
//
//   bench_sse_fanout PORT TOKEN SERVER_PID [STREAMS=10000] [PUSHES_PER_S=100] [SECONDS=60]
#include <fmt/format.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/asio.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using corvane::Task;

struct Totals {
  std::atomic<std::uint64_t> events{0};
  std::atomic<std::uint64_t> lost{0};
  std::atomic<std::uint64_t> disorder{0};
  std::atomic<std::uint64_t> opened{0};
  std::atomic<std::uint64_t> failed{0};
};

long rss_kib(int pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Counts the events in what arrived; keeps an unfinished tail for the next read.
void count_events(std::string& pending, std::uint64_t& last_id, Totals& totals) {
  constexpr std::string_view marker = "data: {\"flow_id\":";
  std::size_t at = 0;
  for (;;) {
    const auto start = pending.find(marker, at);
    if (start == std::string::npos) break;
    const auto end = pending.find("\n\n", start);
    if (end == std::string::npos) {
      at = start;
      break;
    }
    std::uint64_t id = 0;
    const char* digits = pending.data() + start + marker.size();
    std::from_chars(digits, pending.data() + end, id);
    totals.events.fetch_add(1, std::memory_order_relaxed);
    if (last_id != 0) {
      if (id > last_id + 1) totals.lost.fetch_add(id - last_id - 1, std::memory_order_relaxed);
      if (id <= last_id) totals.disorder.fetch_add(1, std::memory_order_relaxed);
    }
    last_id = id;
    at = end + 2;
  }
  if (at == 0 && pending.size() > 4096) at = pending.size() - 64;
  pending.erase(0, at == 0 ? 0 : at);
}

Task<void> stream(tcp::endpoint server, std::string request, Totals& totals) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [connect_error] = co_await socket.async_connect(server, asio::as_tuple(asio::use_awaitable));
  if (connect_error) {
    totals.failed.fetch_add(1);
    co_return;
  }
  auto [write_error, written] =
      co_await asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  std::string pending;
  auto [head_error, head] = co_await asio::async_read_until(socket, asio::dynamic_buffer(pending), "\r\n\r\n",
                                                            asio::as_tuple(asio::use_awaitable));
  if (write_error || head_error || !pending.starts_with("HTTP/1.1 200")) {
    totals.failed.fetch_add(1);
    co_return;
  }
  pending.erase(0, head);
  totals.opened.fetch_add(1);
  std::uint64_t last_id = 0;
  char buffer[4096];
  for (;;) {
    auto [error, n] =
        co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    pending.append(buffer, n);
    count_events(pending, last_id, totals);
  }
}

// POST /cmd/eject `count` times, one every `period`, on one keep-alive connection.
Task<void> pusher(tcp::endpoint server, std::string token, std::uint64_t count, Clock::duration period,
                  std::atomic<std::uint64_t>& pushed) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(server, asio::use_awaitable);
  const std::string body = R"({"machine":"bench","slot_index":1})";
  const std::string request = fmt::format(
      "POST /cmd/eject HTTP/1.1\r\nhost: bench\r\nauthorization: Bearer {}\r\ncontent-type: "
      "application/json\r\n"
      "content-length: {}\r\n\r\n{}",
      token, body.size(), body);
  asio::steady_timer timer(socket.get_executor());
  const auto start = Clock::now();
  std::string reply;
  for (std::uint64_t i = 0; i < count; ++i) {
    timer.expires_at(start + i * period);
    co_await timer.async_wait(asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    auto n =
        co_await asio::async_read_until(socket, asio::dynamic_buffer(reply), "\r\n\r\n", asio::use_awaitable);
    reply.erase(0, n);
    pushed.fetch_add(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT TOKEN SERVER_PID [STREAMS] [PUSHES_PER_S] [SECONDS]\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::stoi(argv[1]));
  const std::string token = argv[2];
  const int server_pid = std::stoi(argv[3]);
  const std::uint64_t streams = argc > 4 ? std::stoull(argv[4]) : 10'000;
  const std::uint64_t rate = argc > 5 ? std::stoull(argv[5]) : 100;
  const std::uint64_t seconds = argc > 6 ? std::stoull(argv[6]) : 60;
  const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
  const std::string request =
      fmt::format("GET /sse HTTP/1.1\r\nhost: bench\r\nauthorization: Bearer {}\r\n\r\n", token);

  const unsigned threads = 4;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (unsigned t = 0; t < threads; ++t) loops.push_back(std::make_unique<asio::io_context>(1));
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  for (auto& loop : loops) work.emplace_back(loop->get_executor());
  std::vector<std::thread> runners;
  for (auto& loop : loops) runners.emplace_back([&io = *loop] { io.run(); });

  Totals totals;
  const long rss_before = rss_kib(server_pid);
  const auto open_start = Clock::now();
  // Opened in waves, so the listen backlog never overflows.
  for (std::uint64_t i = 0; i < streams; ++i) {
    asio::co_spawn(*loops[i % threads], stream(server, request, totals), asio::detached);
    while (i + 1 - totals.opened.load() - totals.failed.load() > 256)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  while (totals.opened.load() + totals.failed.load() < streams)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double open_s = std::chrono::duration<double>(Clock::now() - open_start).count();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long rss_open = rss_kib(server_pid);
  fmt::print("streams open: {} (failed {}) in {:.2f} s\n", totals.opened.load(), totals.failed.load(),
             open_s);
  fmt::print("server RSS: {} KiB before, {} KiB with the streams open: {:.2f} KiB per stream\n", rss_before,
             rss_open, double(rss_open - rss_before) / double(totals.opened.load()));

  const std::uint64_t before_events = totals.events.load();
  std::atomic<std::uint64_t> pushed{0};
  asio::io_context push_loop;
  const auto push_start = Clock::now();
  asio::co_spawn(
      push_loop,
      pusher(server, token, rate * seconds, std::chrono::nanoseconds(1'000'000'000 / rate), pushed),
      asio::detached);
  std::thread push_thread([&] { push_loop.run(); });
  std::uint64_t last = before_events;
  for (std::uint64_t s = 0; s < seconds + 3; ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::uint64_t now = totals.events.load();
    if (s % 10 == 9) fmt::print("  t={:>3} s: {} events/s\n", s + 1, now - last);
    last = now;
  }
  push_thread.join();
  const double push_s = std::chrono::duration<double>(Clock::now() - push_start).count() - 3;
  const std::uint64_t delivered = totals.events.load() - before_events;
  const std::uint64_t opened = totals.opened.load();
  // Heartbeats come on top of the commands, one every 10 s.
  const std::uint64_t heartbeats = (seconds + 3) / 10;
  const std::uint64_t expected_min = pushed.load() * opened;
  fmt::print("pushed {} commands in {:.1f} s ({:.1f}/s)\n", pushed.load(), push_s,
             double(pushed.load()) / push_s);
  fmt::print(
      "events delivered: {} ({:.0f}/s over the push time); commands x streams = {}, with ~{} heartbeats "
      "each\n",
      delivered, double(delivered) / push_s, expected_min, heartbeats);
  fmt::print("delivered / (commands x streams): {:.4f}; lost flow ids: {}; out of order: {}\n",
             double(delivered) / double(expected_min), totals.lost.load(), totals.disorder.load());
  fmt::print("server RSS at the end: {} KiB\n", rss_kib(server_pid));
  std::fflush(stdout);
  std::_Exit(0);
}
