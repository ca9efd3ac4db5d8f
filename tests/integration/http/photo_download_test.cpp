#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "http/auth.hpp"
#include "http/auth/claims.hpp"
#include "http/router.hpp"
#include "http/user.hpp"
#include "http_client.hpp"
#include "json/json.hpp"
#include "local_server.hpp"
#include "redis/commands.hpp"
#include "redis/pool.hpp"
#include "run_task.hpp"
#include "runtime/workers.hpp"
#include "s3/store.hpp"
#include "test_servers.hpp"
#include "text/base64.hpp"

// The photo routes (the download, and a user's detail with its photos) in this process, over
// loopback, against the test Redis and an S3 store of this test's own: started by the same
// script as the shared one, so that it can be stopped (SIGSTOP) without holding the other
// tests. The store client has a short silence limit, so a client that reads slowly can
// outlast it.
namespace corvane::http::user {
namespace {

using namespace std::chrono_literals;
using corvane::testing::run_on;

constexpr auto store_silence = 2s;

template <typename T>
T wait(Task<T> task) {
  return run_on(runtime::worker_executor(), std::move(task));
}

class PrivateStore {
 public:
  PrivateStore()
      : dir_(std::filesystem::temp_directory_path() / corvane::testing::unique_name("corvane-s3")) {
    std::filesystem::create_directories(dir_);
    std::string output;
    if (std::FILE* started = ::popen((script() + " start " + dir_.string()).c_str(), "r")) {
      char buffer[512];
      while (std::fgets(buffer, sizeof buffer, started) != nullptr) output += buffer;
      ::pclose(started);
    }
    endpoint_ = exported(output, "CORVANE_TEST_S3_ENDPOINT");
    secret_ = exported(output, "CORVANE_TEST_S3_SECRET");
    std::ifstream(dir_ / "s3" / "front.pid") >> front_pid_;
  }
  ~PrivateStore() {
    resume();
    std::system((script() + " stop " + dir_.string()).c_str());
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  PrivateStore(const PrivateStore&) = delete;
  PrivateStore& operator=(const PrivateStore&) = delete;

  bool started() const { return front_pid_ > 0 && !endpoint_.empty(); }
  const std::string& endpoint() const { return endpoint_; }
  const std::string& secret() const { return secret_; }
  // The store's front, the process the service talks to, stops where it is: connections
  // stay open, nothing more is sent.
  void pause() const { ::kill(front_pid_, SIGSTOP); }
  void resume() const {
    if (front_pid_ > 0) ::kill(front_pid_, SIGCONT);
  }

 private:
  static std::string script() { return "bash " CORVANE_SOURCE_DIR "/tests/servers/s3.server"; }

  static std::string exported(const std::string& output, const std::string& name) {
    std::istringstream lines(output);
    const std::string prefix = "export " + name + "=";
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(prefix)) return line.substr(prefix.size());
    }
    return {};
  }

  std::filesystem::path dir_;
  std::string endpoint_;
  std::string secret_;
  pid_t front_pid_ = 0;
};

// Resumes the store however the test ends.
struct Paused {
  explicit Paused(const PrivateStore& s) : store(s) { store.pause(); }
  ~Paused() { store.resume(); }
  const PrivateStore& store;
};

struct Reply {
  unsigned status = 0;
  std::string body;
  bool last_chunk = false;
};

// A reply as it arrived, up to where the connection ended: chunked, or, from an HTTP/1.0
// request, ended by the connection's end.
Reply decode(const std::string& raw, bool chunked) {
  Reply reply;
  const auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || raw.size() < 12) return reply;
  reply.status = static_cast<unsigned>(std::stoul(raw.substr(9, 3)));
  std::size_t at = head_end + 4;
  if (!chunked) {
    reply.body = raw.substr(at);
    return reply;
  }
  while (true) {
    const auto line_end = raw.find("\r\n", at);
    if (line_end == std::string::npos) return reply;
    const std::size_t size = std::stoul(raw.substr(at, line_end - at), nullptr, 16);
    if (size == 0) {
      reply.last_chunk = raw.compare(line_end, 4, "\r\n\r\n") == 0;
      return reply;
    }
    const std::size_t data = line_end + 2;
    if (data >= raw.size()) return reply;
    reply.body.append(raw, data, size);  // what arrived of it
    at = data + size + 2;
  }
}

// A client on a slow link: a small receive window, and reads as fast as the test lets it.
class SlowClient {
 public:
  SlowClient(unsigned short port, const std::string& target, const std::string& fields = "",
             std::string_view version = "HTTP/1.1")
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)), chunked_(version == "HTTP/1.1") {
    const int window = 64 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot connect");
    }
    const std::string request = "GET " + target + " " + std::string(version) +
                                "\r\nhost: 127.0.0.1\r\nconnection: close\r\n" + fields + "\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      throw std::runtime_error("cannot send");
    }
  }
  ~SlowClient() { ::close(fd_); }
  SlowClient(const SlowClient&) = delete;
  SlowClient& operator=(const SlowClient&) = delete;

  // Reads until `bytes` more have arrived or the server has closed. False when nothing
  // arrived for 15 s.
  bool read(std::size_t bytes) {
    const std::size_t goal = raw_.size() + bytes;
    char buffer[16 * 1024];
    while (!closed_ && raw_.size() < goal) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 15'000) != 1) return false;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        closed_ = true;
        reset_ = n < 0 && errno == ECONNRESET;
      } else {
        raw_.append(buffer, static_cast<std::size_t>(n));
      }
    }
    return true;
  }
  bool read_to_end() { return read(std::string::npos / 2); }

  bool closed() const { return closed_; }
  // Whether the server ended the connection with a reset rather than a close.
  bool reset() const { return reset_; }
  Reply reply() const { return decode(raw_, chunked_); }

 private:
  int fd_;
  bool chunked_;
  std::string raw_;
  bool closed_ = false;
  bool reset_ = false;
};

// The same bytes for the same size, four from each draw.
std::string random_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::mt19937 random(11);
  for (std::size_t at = 0; at < size; at += 4) {
    const std::uint32_t draw = random();
    std::memcpy(bytes.data() + at, &draw, std::min<std::size_t>(4, size - at));
  }
  return bytes;
}

class PhotoDownload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    store = new PrivateStore();
    ASSERT_TRUE(store->started());
    const std::string bucket = corvane::testing::unique_name("photos");
    corvane::testing::load_env({{"CVN_S3_URI", store->endpoint() + "/?bucket=" + bucket},
                                {"CVN_REDIS_DB", corvane::testing::unique_name("photos")}});
    redis::REDIS_POOL.emplace(redis::RedisManager(corvane::testing::server_setting("CORVANE_TEST_REDIS_URI")),
                              4);
    auth::init_jwt_keys();
    net::Limits short_limits = s3::store_limits();
    short_limits.silence_timeout = store_silence;
    s3::Client reader(net::Client(runtime::worker_executor(), short_limits), store->endpoint(), "S3RVER",
                      store->secret());
    Status bucket_made = wait(s3::ensure_bucket(reader, bucket));
    ASSERT_TRUE(bucket_made) << bucket_made.error().message();
    s3::S3_CLIENT.emplace(reader);
    s3::S3_BUCKET.emplace(bucket);
    // The test store drops a bucket whose last object had a key with a leading "/".
    ASSERT_TRUE(wait(s3::put_object("keep", "")));
    server = new corvane::testing::LocalServer(routes(Router()));
  }
  static void TearDownTestSuite() {
    delete server;
    delete store;
  }

  // Stored with the service's own limits: a large body may take the store longer than
  // the short limit to take in.
  static std::string stored_photo(std::size_t size) {
    const std::string id = corvane::testing::unique_name("user");
    s3::Client writer(net::Client(runtime::worker_executor(), s3::store_limits()), store->endpoint(),
                      "S3RVER", store->secret());
    Status put = wait(writer.put_object(*s3::S3_BUCKET, "/upload/" + id + "/photo1.jpg", random_bytes(size)));
    EXPECT_TRUE(put) << put.error().message();
    return id;
  }

  // What a client gets that read a little, then let every buffer on the way fill for longer
  // than the store's limit, and then saw the store stop.
  static Reply cut_by_the_store(SlowClient& client) {
    EXPECT_TRUE(client.read(1024 * 1024));
    std::this_thread::sleep_for(store_silence * 3 / 2);
    Paused paused(*store);
    EXPECT_TRUE(client.read_to_end());
    return client.reply();
  }

  static inline PrivateStore* store = nullptr;
  static inline corvane::testing::LocalServer* server = nullptr;
};

TEST_F(PhotoDownload, ASlowClientGetsTheWholePhotoPastTheStoresSilenceLimit) {
  constexpr std::size_t size = 16 * 1024 * 1024;
  SlowClient client(server->port(), "/upload/" + stored_photo(size) + "/photo1.jpg");
  ASSERT_TRUE(client.read(1024 * 1024));
  // The transfer from the store waits for this client, once longer than the limit and in
  // all far longer.
  std::this_thread::sleep_for(store_silence * 3 / 2);
  while (!client.closed()) {
    ASSERT_TRUE(client.read(2 * 1024 * 1024));
    std::this_thread::sleep_for(250ms);
  }
  Reply reply = client.reply();
  EXPECT_EQ(reply.status, 200U);
  EXPECT_TRUE(reply.last_chunk);
  EXPECT_FALSE(client.reset());
  EXPECT_EQ(reply.body.size(), size);
  EXPECT_TRUE(reply.body == random_bytes(size));
}

TEST_F(PhotoDownload, AStoreThatStopsMidBodyResetsTheReplyWithoutItsLastChunk) {
  // Larger than all the socket buffers on the way can hold, so the store stops mid-body.
  constexpr std::size_t size = 64 * 1024 * 1024;
  SlowClient client(server->port(), "/upload/" + stored_photo(size) + "/photo1.jpg");
  Reply reply = cut_by_the_store(client);
  EXPECT_EQ(reply.status, 200U);
  EXPECT_FALSE(reply.last_chunk);
  EXPECT_TRUE(client.reset());
  EXPECT_LT(reply.body.size(), size);
  EXPECT_TRUE(random_bytes(size).starts_with(reply.body));
}

// Over HTTP/1.1 the cut reply lacks its last chunk; over HTTP/1.0, whose body ends with the
// connection, only the reset tells it from a whole one.
TEST_F(PhotoDownload, AStoreThatStopsMidPhotoResetsTheDetailReply) {
  constexpr std::size_t size = 64 * 1024 * 1024;
  const std::string id = stored_photo(size);
  User user{.group = "",
            .name = "Cut",
            .card = "",
            .photo1 = photo_key(id, 1),
            .photo2 = "",
            .photo3 = "",
            .cron = "",
            .timestamp = 1,
            .sha256 = "x",
            .extra = json::Value()};
  ASSERT_TRUE(wait(redis::hset(redis::names::user, id, json::write(user))));
  user.photo1 = text::base64_encode(random_bytes(size));
  const std::string whole = json::write(user);
  for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
    SCOPED_TRACE(version);
    SlowClient client(server->port(), "/users/" + id,
                      "authorization: Bearer " + *auth::claims::issue_token() + "\r\n", version);
    Reply reply = cut_by_the_store(client);
    EXPECT_EQ(reply.status, 200U);
    EXPECT_FALSE(reply.last_chunk);
    EXPECT_TRUE(client.reset());
    EXPECT_LT(reply.body.size(), whole.size());
    EXPECT_TRUE(whole.starts_with(reply.body));
  }
}

TEST_F(PhotoDownload, AStoreThatDoesNotAnswerGivesNotFound) {
  const std::string id = stored_photo(16);
  Paused paused(*store);
  corvane::testing::HttpClient client(server->port());
  auto reply = client.request("GET", "/upload/" + id + "/photo1.jpg", {}, std::nullopt, 15s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 404U);
}

}  // namespace
}  // namespace corvane::http::user
