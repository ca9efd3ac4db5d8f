// Load generator for an event-stream server: opens many event streams on loopback, pushes
// the same JSON command at a steady rate from several keep-alive connections, and counts what
// every stream receives. Run against the service (GET /sse, POST /cmd/eject) and against a
// dedicated pub/sub server (whose publisher is given the event text itself, numbered here),
// so that both are measured by the same code in one run.
//
//   bench_sse_fanout NAME=VALUE...
//     port, sub (stream path), pub (push path), token (bearer token; none: no header),
//     numbered (1: the push body is the whole event text with a flow id of ours),
//     pids (comma-separated, whose RSS is summed), streams, rate (pushes/s), seconds,
//     pushers (connections), bytes (the machine text's length; 0: "bench"),
//     read (0: the streams read their response head only and then nothing)
//
// Prints human lines and one closing line "result k=v ..." for the script.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/asio.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using corvane::Task;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Options {
  std::map<std::string, std::string> values;
  std::string text(const std::string& key, std::string fallback = {}) const {
    auto found = values.find(key);
    return found == values.end() ? fallback : found->second;
  }
  std::uint64_t number(const std::string& key, std::uint64_t fallback) const {
    auto found = values.find(key);
    return found == values.end() ? fallback : std::stoull(found->second);
  }
};

struct Totals {
  std::atomic<std::uint64_t> commands{0};  // command events received, over all streams
  std::atomic<std::uint64_t> opened{0};
  std::atomic<std::uint64_t> failed{0};
};

long rss_kib(const std::string& pids) {
  long sum = 0;
  std::size_t at = 0;
  while (at < pids.size()) {
    const auto comma = std::min(pids.find(',', at), pids.size());
    std::ifstream status(fmt::format("/proc/{}/status", pids.substr(at, comma - at)));
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("VmRSS:")) sum += std::stol(line.substr(6));
    }
    at = comma + 1;
  }
  return sum;
}

// Counts the command events in what arrived (a heartbeat is no command); keeps an
// unfinished event for the next read.
void count_events(std::string& pending, Totals& totals) {
  constexpr std::string_view command = "\"data_type\":\"Eject\"";
  std::size_t at = 0;
  std::uint64_t found = 0;
  for (;;) {
    const auto end = pending.find("\n\n", at);
    if (end == std::string::npos) break;
    const std::string_view event(pending.data() + at, end - at);
    if (event.find(command) != std::string_view::npos) ++found;
    at = end + 2;
  }
  pending.erase(0, at);
  if (found != 0) totals.commands.fetch_add(found, std::memory_order_relaxed);
}

// Strips chunk framing as it goes, so the counter sees the event texts only.
class Dechunker {
 public:
  void feed(std::string_view in, std::string& out) {
    while (!in.empty()) {
      if (left_ > 0) {
        const auto take = std::min(left_, in.size());
        out.append(in.substr(0, take));
        in.remove_prefix(take);
        left_ -= take;
        continue;
      }
      // A size line, or the line break that closes a chunk.
      const auto newline = in.find('\n');
      line_.append(in.substr(0, newline == std::string_view::npos ? in.size() : newline + 1));
      if (newline == std::string_view::npos) return;
      in.remove_prefix(newline + 1);
      if (line_ != "\r\n") std::from_chars(line_.data(), line_.data() + line_.size(), left_, 16);
      line_.clear();
    }
  }

 private:
  std::string line_;
  std::size_t left_ = 0;
};

Task<void> stream(tcp::endpoint server, std::string request, bool read, Totals& totals) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [connect_error] = co_await socket.async_connect(server, use_tuple);
  if (connect_error) {
    totals.failed.fetch_add(1);
    co_return;
  }
  auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(request), use_tuple);
  std::string head;
  auto [head_error, head_size] =
      co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", use_tuple);
  if (write_error || head_error || !head.starts_with("HTTP/1.1 200")) {
    totals.failed.fetch_add(1);
    co_return;
  }
  const bool chunked = head.substr(0, head_size).find("chunked") != std::string::npos;
  totals.opened.fetch_add(1);
  if (!read) {
    // Keeps the socket open and unread until the process ends.
    asio::steady_timer forever(socket.get_executor(), Clock::duration::max());
    co_await forever.async_wait(use_tuple);
    co_return;
  }
  Dechunker dechunker;
  std::string pending;
  const auto take = [&](std::string_view bytes) {
    if (chunked) {
      dechunker.feed(bytes, pending);
    } else {
      pending.append(bytes);
    }
    count_events(pending, totals);
  };
  take(std::string_view(head).substr(head_size));
  std::vector<char> buffer(16 * 1024);
  for (;;) {
    auto [error, n] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
    if (error) co_return;
    take(std::string_view(buffer.data(), n));
  }
}

struct Pushes {
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> failed_connections{0};  // pushing connections that ended early
  std::atomic<std::uint64_t> next_id{1};
  std::mutex mutex;
  std::vector<double> latencies_ms;
};

// Reads one response whole (head and a content-length body).
Task<bool> read_reply(tcp::socket& socket, std::string& buffer) {
  auto [error, head] =
      co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", use_tuple);
  if (error) co_return false;
  std::size_t length = 0;
  std::string lower(buffer.substr(0, head));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (const auto at = lower.find("content-length:"); at != std::string::npos) {
    length = std::stoull(lower.substr(at + 15));
  }
  if (buffer.size() < head + length) {
    auto [body_error, _] =
        co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                  asio::transfer_exactly(head + length - buffer.size()), use_tuple);
    if (body_error) co_return false;
  }
  buffer.erase(0, head + length);
  co_return true;
}

// One keep-alive connection pushing `count` commands, the i-th at start + phase + i * period;
// one that falls behind sends the next at once, and none is sent after the run's time: a
// server that answers too slowly to keep the pace gets fewer.
Task<void> pusher(tcp::endpoint server, const Options& options, std::string machine, std::uint64_t count,
                  Clock::time_point start, Clock::duration period, Pushes& pushes) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [connect_error] = co_await socket.async_connect(server, use_tuple);
  if (connect_error) {
    pushes.failed_connections.fetch_add(1);
    co_return;
  }
  const std::string token = options.text("token");
  const bool numbered = options.number("numbered", 0) != 0;
  const std::string auth = token.empty() ? "" : fmt::format("authorization: Bearer {}\r\n", token);
  asio::steady_timer timer(socket.get_executor());
  std::string reply;
  std::vector<double> latencies;
  const auto end = start + count * period;
  for (std::uint64_t i = 0; i < count && Clock::now() < end; ++i) {
    timer.expires_at(start + i * period);
    co_await timer.async_wait(use_tuple);
    const std::string command = fmt::format(R"({{"machine":"{}","slot_index":1}})", machine);
    const std::string body = numbered ? fmt::format(R"({{"flow_id":{},"data_type":"Eject","data":{}}})",
                                                    pushes.next_id.fetch_add(1), command)
                                      : command;
    const std::string request = fmt::format(
        "POST {} HTTP/1.1\r\nhost: bench\r\n{}content-type: application/json\r\ncontent-length: {}\r\n\r\n{}",
        options.text("pub"), auth, body.size(), body);
    const auto sent_at = Clock::now();
    auto [error, _] = co_await asio::async_write(socket, asio::buffer(request), use_tuple);
    if (error || !co_await read_reply(socket, reply)) {
      // A server that closes a pushing connection (a cap on keep-alive requests, say) is
      // counted, not mistaken for one that is merely slow.
      pushes.failed_connections.fetch_add(1);
      break;
    }
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent_at).count());
    pushes.sent.fetch_add(1);
  }
  std::lock_guard lock(pushes.mutex);
  pushes.latencies_ms.insert(pushes.latencies_ms.end(), latencies.begin(), latencies.end());
}

double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * double(values.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "usage: %s NAME=VALUE... (see the source)\n", argv[0]);
      return 2;
    }
    options.values[arg.substr(0, eq)] = arg.substr(eq + 1);
  }
  const tcp::endpoint server(asio::ip::make_address("127.0.0.1"),
                             static_cast<unsigned short>(options.number("port", 0)));
  const std::string pids = options.text("pids");
  const std::uint64_t streams = options.number("streams", 10'000);
  const std::uint64_t rate = options.number("rate", 100);
  const std::uint64_t seconds = options.number("seconds", 60);
  const std::uint64_t pusher_count = std::max<std::uint64_t>(1, options.number("pushers", 8));
  const bool read = options.number("read", 1) != 0;
  const std::uint64_t bytes = options.number("bytes", 0);
  const std::string token = options.text("token");
  const std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nhost: bench\r\naccept: text/event-stream\r\n{}\r\n", options.text("sub"),
      token.empty() ? "" : fmt::format("authorization: Bearer {}\r\n", token));

  const unsigned threads = std::max(1u, std::min(4u, std::thread::hardware_concurrency() / 2));
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (unsigned t = 0; t < threads; ++t) loops.push_back(std::make_unique<asio::io_context>(1));
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  for (auto& loop : loops) work.emplace_back(loop->get_executor());
  std::vector<std::thread> runners;
  for (auto& loop : loops) runners.emplace_back([&io = *loop] { io.run(); });

  Totals totals;
  const long rss_before = rss_kib(pids);
  const auto open_start = Clock::now();
  // Opened in waves, so the listen backlog never overflows.
  for (std::uint64_t i = 0; i < streams; ++i) {
    asio::co_spawn(*loops[i % threads], stream(server, request, read, totals), asio::detached);
    while (i + 1 - totals.opened.load() - totals.failed.load() > 256)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  while (totals.opened.load() + totals.failed.load() < streams)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double open_s = std::chrono::duration<double>(Clock::now() - open_start).count();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long rss_open = rss_kib(pids);
  const std::uint64_t opened = totals.opened.load();
  const double per_stream_kib = opened ? double(rss_open - rss_before) / double(opened) : 0;
  fmt::print("streams open: {} (failed {}) in {:.2f} s\n", opened, totals.failed.load(), open_s);
  fmt::print("RSS: {} KiB before, {} KiB with the streams open: {:.2f} KiB per stream\n", rss_before,
             rss_open, per_stream_kib);

  Pushes pushes;
  const std::uint64_t count = rate * seconds;
  const auto period = std::chrono::nanoseconds(1'000'000'000 * pusher_count / rate);
  const std::string machine = bytes == 0 ? "bench" : std::string(bytes, 'm');
  asio::io_context push_loop;
  const auto push_start = Clock::now() + std::chrono::milliseconds(50);
  for (std::uint64_t p = 0; p < pusher_count; ++p) {
    const std::uint64_t share = count / pusher_count + (p < count % pusher_count ? 1 : 0);
    const auto phase = std::chrono::nanoseconds(1'000'000'000 * p / rate);
    asio::co_spawn(push_loop, pusher(server, options, machine, share, push_start + phase, period, pushes),
                   asio::detached);
  }
  std::thread push_thread([&] { push_loop.run(); });
  const std::uint64_t before = totals.commands.load();
  std::uint64_t last = before;
  // The run, then up to 5 s for what is still on its way, ending early once all arrived.
  for (std::uint64_t s = 0; s < seconds + 5; ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::uint64_t now = totals.commands.load();
    if (s % 10 == 9) fmt::print("  t={:>3} s: {} events/s\n", s + 1, now - last);
    last = now;
    if (s >= seconds && now - before >= pushes.sent.load() * opened) break;
  }
  push_thread.join();
  const long rss_end = rss_kib(pids);
  const double push_s = double(seconds);
  const std::uint64_t delivered = totals.commands.load() - before;
  const std::uint64_t expected = pushes.sent.load() * opened;
  const double ratio = expected ? double(delivered) / double(expected) : 0;
  const double events_per_s = double(delivered) / push_s;
  const double p50 = percentile(pushes.latencies_ms, 0.50);
  const double p99 = percentile(pushes.latencies_ms, 0.99);
  fmt::print("pushed {} of {} commands in {} s{}; {} of {} pushing connections failed\n", pushes.sent.load(),
             count, seconds, pushes.sent.load() < count ? ": the push rate was not reached" : "",
             pushes.failed_connections.load(), pusher_count);
  fmt::print("delivered {} of {} (commands x streams): {:.4f}; {:.0f} events/s\n", delivered, expected, ratio,
             events_per_s);
  fmt::print("push latency p50 {:.2f} ms, p99 {:.2f} ms; RSS at the end {} KiB (+{} KiB)\n", p50, p99,
             rss_end, rss_end - rss_before);
  fmt::print(
      "result opened={} pushed={} push_rate={:.1f} failed_pushers={} delivered={} expected={} ratio={:.4f} "
      "events_per_s={:.0f} "
      "p50_ms={:.2f} p99_ms={:.2f} rss_per_stream_kib={:.2f} rss_growth_mib={:.1f}\n",
      opened, pushes.sent.load(), double(pushes.sent.load()) / push_s, pushes.failed_connections.load(),
      delivered, expected, ratio, events_per_s, p50, p99, per_stream_kib,
      double(rss_end - rss_before) / 1024.0);
  std::fflush(stdout);
  std::_Exit(0);
}
