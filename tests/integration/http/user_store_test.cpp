/*
 * Checks the functions that save, read, create and delete users by calling them directly and then
 * looking at the Redis record and the photo objects they leave. Photos come in as Base64, as web
 * addresses answered by a local server, or as the key of an object already kept. Later tests turn
 * to timing: concurrent creates, downloads that stall or are cancelled, and saves that wait for a
 * shared photo budget. The stores and the budget are common to all tests, so a test that breaks
 * the user hash or takes room has to put it back.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>

#include "http/machines/reports.hpp"
#include "http/user/store.hpp"
#include "text/sha256.hpp"
#include "users_fixture.hpp"

namespace corvane::http::user {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Receiving the error as a value means that a cancelled wait simply ends early instead of
// throwing.
Task<void> pause(std::chrono::milliseconds time) {
  asio::steady_timer timer(co_await asio::this_coro::executor, time);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A photo address whose reply's head announces `announced` bytes; the body follows after
// `body_after`, or never. It serves one request, and tells whether the client hung up on it
// before its own waits ran out.
class AnnouncingPeer {
 public:
  // Listens before it returns, so a client may connect as soon as it has the address, even if the
  // serving thread has not reached its accept yet.
  AnnouncingPeer(std::size_t announced, std::optional<std::chrono::milliseconds> body_after)
      : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // The port stays zero, which lets the kernel pick a free one; getsockname then reads which one
    // it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin_port);
    // Started last, because the thread uses the listener as soon as it runs.
    served_ = std::async(std::launch::async,
                         [this, announced, body_after] { return serve(announced, body_after); });
  }
  ~AnnouncingPeer() {
    // The thread must be done before the listener it polls is closed. The future is no longer
    // valid once `hung_up` has taken its result, and then there is nothing left to wait for.
    if (served_.valid()) served_.wait();
    ::close(listener_);
  }
  // The serving thread holds `this`, so the object must stay where it is.
  AnnouncingPeer(const AnnouncingPeer&) = delete;
  AnnouncingPeer& operator=(const AnnouncingPeer&) = delete;

  std::string url() const { return fmt::format("http://127.0.0.1:{}/photo.jpg", port_); }
  // To be called once, as it takes the result out of the future. It is also false when the peer is
  // still serving after 10 seconds.
  bool hung_up() { return served_.wait_for(10s) == std::future_status::ready && served_.get(); }

 private:
  bool serve(std::size_t announced, std::optional<std::chrono::milliseconds> body_after) const {
    pollfd incoming{listener_, POLLIN, 0};
    // A bounded wait, so that the destructor returns even if no client ever connects.
    if (::poll(&incoming, 1, 30'000) != 1) return false;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    const std::string head = fmt::format("HTTP/1.1 200 OK\r\ncontent-length: {}\r\n\r\n", announced);
    bool hung_up = false;
    // The request is read, and dropped, by the wait below.
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
      // Without a body to send, the peer stays silent for up to a minute, far longer than the test
      // allows the save.
      hung_up = wait_for_hang_up(fd, body_after.value_or(60s));
      if (!hung_up && body_after) {
        // Keeps a client that neither reads nor closes from blocking the send for good.
        const timeval limit{.tv_sec = 10, .tv_usec = 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        // The send below may fail because the client has gone. MSG_NOSIGNAL turns that into an
        // error, which is ignored, instead of a signal that would end the test program.
        const std::string body(announced, 'x');
        (void)::send(fd, body.data(), body.size(), MSG_NOSIGNAL);
        hung_up = wait_for_hang_up(fd, 60s);
      }
    }
    ::close(fd);
    return hung_up;
  }

  // Drops what the client sends; true once it has ended the connection, false when `limit`
  // passed first.
  static bool wait_for_hang_up(int fd, std::chrono::milliseconds limit) {
    // A fixed deadline, so that data arriving in between does not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{fd, POLLIN, 0};
      // The time left is checked before the poll, because a negative timeout would make poll wait
      // forever.
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) == 0) return false;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      // Zero bytes mean an orderly close. An error such as a reset counts as hanging up too; only
      // an interrupted call is tried again.
      if (n == 0 || (n < 0 && errno != EINTR)) return true;
    }
  }

  int listener_;
  unsigned short port_ = 0;
  std::future<bool> served_;
};

// Each test gets its own fixture object and so its own id, while the stores are started once. The
// two helpers save under that id and report an outcome the test did not expect.
class UserStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { start_stores(); }

  std::string id = unique_name("user");
  const std::string photo = text::base64_encode(photo_bytes);

  User saved(SetUser user) {
    auto result = wait(save_user(id, std::move(user)));
    // The message is evaluated only when the check fails, so the error is not read from a
    // successful result.
    EXPECT_TRUE(result) << result.error().message();
    return result ? std::move(*result) : User{};
  }
  // Returns the error's message, which may be empty, or "saved" when the save went through against
  // expectation.
  std::string save_error(SetUser user) {
    auto result = wait(save_user(id, std::move(user)));
    EXPECT_FALSE(result);
    return result ? "saved" : result.error().message();
  }
};

TEST_F(UserStore, SavesBase64PhotosUnderTheirKeysAndKeepsThemWhenTheKeyComesBack) {
  User first = saved(body("Alice", photo, "", photo));
  EXPECT_EQ(first.photo1, photo_key(id, 1));
  EXPECT_EQ(first.photo2, "");
  EXPECT_EQ(first.photo3, photo_key(id, 3));
  // The hash covers the id, name, card and the photos as Base64 text, joined without separators.
  // The empty second photo adds nothing.
  EXPECT_EQ(first.sha256, text::sha256_hex(id + "Alice" + "card-1" + photo + photo));
  EXPECT_EQ(object(photo_key(id, 1)), photo_bytes);
  EXPECT_EQ(object(photo_key(id, 2)), std::nullopt);
  EXPECT_EQ(stored_text(id), json::write(first));

  // Sending a photo's own key back keeps the object. The hash must stay the same although the
  // group and extra change, so neither of them is part of it.
  SetUser again = body("Alice", photo_key(id, 1), "", photo_key(id, 3));
  again.group = "other";
  again.extra = json::Value(1);
  User second = saved(std::move(again));
  EXPECT_EQ(second.sha256, first.sha256);
  EXPECT_GE(second.timestamp, first.timestamp);
  EXPECT_EQ(second.photo1, photo_key(id, 1));
  EXPECT_EQ(object(photo_key(id, 3)), photo_bytes);

  // An empty photo value deletes the object that was there.
  User cleared = saved(body("Alice"));
  EXPECT_EQ(cleared.sha256, text::sha256_hex(id + "Alice" + "card-1"));
  EXPECT_EQ(object(photo_key(id, 1)), std::nullopt);
  EXPECT_EQ(object(photo_key(id, 3)), std::nullopt);
}

TEST_F(UserStore, DownloadsPhotosFromWebAddresses) {
  User user = saved(body("Bob", photo_url("/photo"), photo_url("/empty"), photo_url("/moved")));
  EXPECT_EQ(object(photo_key(id, 1)), photo_bytes);
  // A download without a body is still a photo: an empty object is stored and its key recorded,
  // unlike an empty photo value, which leaves neither.
  EXPECT_EQ(object(photo_key(id, 2)), "");
  EXPECT_EQ(object(photo_key(id, 3)), photo_bytes);
  EXPECT_EQ(user.photo2, photo_key(id, 2));
  EXPECT_EQ(user.sha256, text::sha256_hex(id + "Bob" + "card-1" + photo + "" + photo));
}

TEST_F(UserStore, FailsOnBadPhotoValuesAndKeepsTheRecord) {
  User before = saved(body("Carol"));
  // The third value has a line break inside the Base64, the second lacks its padding and the last
  // is a data address; none of them is accepted.
  for (const std::string& value : {std::string("HTTP://127.0.0.1/photo"), std::string("Zm9vYg"),
                                   std::string("Zm9v\nYg=="), "data:image/jpeg;base64," + photo}) {
    save_error(body("Carol", value));
  }
  // A photo server's 404 gives an error with an empty message, which the update route passes on as
  // an empty body.
  EXPECT_EQ(save_error(body("Carol", photo_url("/missing"))), "");
  for (const char* path : {"/elsewhere", "/huge"}) save_error(body("Carol", photo_url(path)));
  // A kept photo whose object is gone cannot be kept.
  save_error(body("Carol", photo_key(id, 1)));
  EXPECT_EQ(stored_text(id), json::write(before));
}

// Photos are stored one after another and before the record, with no undoing. The first object is
// therefore in place although the record still says there is no photo.
TEST_F(UserStore, AFailingSecondPhotoLeavesTheFirstReplaced) {
  User before = saved(body("Dan"));
  save_error(body("Dan", photo, "not base64!"));
  EXPECT_EQ(object(photo_key(id, 1)), photo_bytes);
  EXPECT_EQ(stored_text(id), json::write(before));
}

TEST_F(UserStore, AStalledDownloadFailsWithinItsTimeLimit) {
  const auto start = std::chrono::steady_clock::now();
  save_error(body("Eve", photo_url("/stall")));
  // The address answers after 45 seconds, so a save that simply waited for it would miss this
  // bound, while the download's limit of 30 seconds fits within it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(40));
}

// The save's limit is far shorter than the download's silence limit of 30 s and than the late
// body's delay, and far longer than a save that fails at the head takes.
TEST_F(UserStore, APhotoAnnouncedOverTheLargestFailsAtItsHeadWhateverItsBodyDoesNext) {
  struct Case {
    const char* peer;
    std::optional<std::chrono::milliseconds> body_after;
  };
  const Case cases[] = {{"silent", std::nullopt}, {"late", 20s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    // 20 MiB is 20971520 bytes, above the limit of 16777216. The announced length alone must be
    // enough to refuse it.
    AnnouncingPeer peer(20 * 1024 * 1024, c.body_after);
    auto result = run_on(runtime::worker_executor(), save_user(id, body("Gil", peer.url())), 10s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "response body exceeds 16777216 bytes");
    // The late peer sends nothing before 20 seconds, so a hang-up seen within 10 can only be an
    // answer to the head.
    EXPECT_TRUE(peer.hung_up());
  }
}

TEST_F(UserStore, AnEmptyNameStoresTheTombstoneAndDeletesThePhotos) {
  saved(body("Frank", photo, photo, photo));
  // With an empty name the photo values are not looked at: "whatever" would fail a normal save.
  User stone = saved(body("", photo, photo_url("/photo"), "whatever"));
  EXPECT_EQ(json::write(stone), json::write(tombstone(stone.timestamp)));
  EXPECT_EQ(stored_text(id), json::write(stone));
  for (int slot = 1; slot <= 3; ++slot) EXPECT_EQ(object(photo_key(id, slot)), std::nullopt);
  auto read = wait(get_user(id));
  ASSERT_TRUE(read);
  // A tombstone reads as a present user with an empty hash, not as an absent one.
  EXPECT_EQ(read->value().sha256, "");
}

// An error means the record could not be read; success with an empty value means there is none.
// Callers must check both levels.
TEST_F(UserStore, GetUserTellsAbsentFromUnreadable) {
  auto absent = wait(get_user(id));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  ASSERT_TRUE(wait(redis::hset(redis::names::user, id, "not json")));
  EXPECT_FALSE(wait(get_user(id)));
}

// The hash's key holding a text makes every HSET on it fail.
Task<Status> break_user_hash(std::string aside) {
  auto conn = co_await redis::get_conn();
  if (!conn) co_return std::move(conn).failure();
  // Raw commands need the full key, prefix included.
  const std::string hash = redis::key(redis::own_prefix(), redis::names::user);
  (void)co_await redis::exec(**conn, redis::Command("RENAME").arg(hash).arg(aside));
  co_return co_await redis::exec(**conn, redis::Command("SET").arg(hash).arg("text"));
}
// RENAME replaces its target, so the text put there is dropped and the real hash returns in one
// step.
Task<Status> mend_user_hash(std::string aside) {
  auto conn = co_await redis::get_conn();
  if (!conn) co_return std::move(conn).failure();
  const std::string hash = redis::key(redis::own_prefix(), redis::names::user);
  co_return co_await redis::exec(**conn, redis::Command("RENAME").arg(aside).arg(hash));
}

TEST_F(UserStore, AFailedTombstoneWriteKeepsUserAndPhotos) {
  User live = saved(body("Gina", photo));
  const std::string aside = unique_name("users-aside");
  ASSERT_TRUE(wait(break_user_hash(aside)));
  auto deleted = wait(machines::delete_reported_user(id));
  // Mended before the outcome is checked, because the reads below, and the tests after this one,
  // need the hash.
  ASSERT_TRUE(wait(mend_user_hash(aside)));
  EXPECT_FALSE(deleted);
  // The photo survives because the tombstone is written first and the photos are deleted only
  // after that has succeeded.
  EXPECT_EQ(object(photo_key(id, 1)), photo_bytes);
  EXPECT_EQ(stored_text(id), json::write(live));
}

TEST_F(UserStore, ConcurrentCreatesNeverShareATombstone) {
  // The limit is 2: with two tombstones a create takes the first of them.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(wait(redis::hset(redis::names::user, unique_name("stone"), json::write(tombstone(1)))));
  }
  auto create_two = []() -> Task<std::vector<Result<CreatedUser>>> {
    using namespace asio::experimental::awaitable_operators;
    // Both creates run interleaved on one executor, and their downloads make each of them pause
    // while the other chooses its id.
    auto [a, b] = co_await (create_user_record(body("Hal", photo_url("/photo"))) &&
                            create_user_record(body("Ida", photo_url("/photo"))));
    std::vector<Result<CreatedUser>> both;
    both.push_back(std::move(a));
    both.push_back(std::move(b));
    co_return both;
  };
  auto created = wait(create_two());
  ASSERT_TRUE(created[0]) << created[0].error().message();
  ASSERT_TRUE(created[1]) << created[1].error().message();
  EXPECT_NE(created[0]->id, created[1]->id);
  // Had the two shared an id, the later save would have overwritten the earlier one and a name
  // would differ.
  for (const auto& one : created) {
    auto stored = wait(get_user(one->id));
    ASSERT_TRUE(stored && stored->has_value());
    EXPECT_EQ((*stored)->name, one->user.name);
  }
}

TEST_F(UserStore, ACreateDoesNotWaitForAnotherCreatesSlowDownload) {
  // Three tombstones under the limit 2: the slow create takes one, the quick one another.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(wait(redis::hset(redis::names::user, unique_name("stone"), json::write(tombstone(1)))));
  }
  auto race = []() -> Task<std::vector<std::string>> {
    using namespace asio::experimental::awaitable_operators;
    std::vector<std::string> finished;
    // Takes its arguments by value, since they must live on in the coroutine while it is
    // suspended; `finished` outlives both creates.
    auto create = [&finished](std::string name, std::string url) -> Task<void> {
      auto created = co_await create_user_record(body(name, std::move(url)));
      finished.push_back(created ? name : name + " failed: " + created.error().message());
    };
    co_await (create("slow", photo_url("/slow")) && create("quick", ""));
    co_return finished;
  };
  // The slow photo takes two seconds. A create that held a lock during its download would make the
  // quick one finish second.
  EXPECT_EQ(wait(race()), (std::vector<std::string>{"quick", "slow"}));
}

// What a save does while the whole photo budget is taken, given back after 300 ms: the events
// in order.
Task<std::vector<std::string>> with_all_room_taken(Task<Result<User>> save) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<std::string> log;
  // The save was handed in as a task that has not started, so the budget is already empty when it
  // first asks for room.
  auto room = co_await photo_budget().acquire(photo_budget().capacity());
  auto saving = [&]() -> Task<void> {
    auto user = co_await std::move(save);
    log.push_back(user ? "saved" : "failed: " + user.error().message());
  };
  auto give_back = [&]() -> Task<void> {
    co_await pause(300ms);
    log.push_back("room given back");
    room.release();
  };
  // Save and release run side by side; awaiting the save first would leave nobody to give the room
  // back.
  co_await (saving() && give_back());
  co_return log;
}

TEST_F(UserStore, ASaveWaitsForPhotoRoomInsteadOfFailing) {
  EXPECT_EQ(wait(with_all_room_taken(save_user(id, body("Lea", photo_url("/photo"))))),
            (std::vector<std::string>{"room given back", "saved"}));
  EXPECT_EQ(object(photo_key(id, 1)), photo_bytes);
  // A finished save has returned all the room it took.
  EXPECT_EQ(photo_budget().available(), photo_budget().capacity());
}

// A photo takes room for what it weighs while a save holds it, and only then: with all but a
// little of the budget taken, a save keeping, downloading and decoding small photos goes on.
TEST_F(UserStore, ASaveTakesRoomForWhatItsPhotosWeigh) {
  saved(body("Ola", photo));
  // Leaves 1024 bytes. The photos of 18 bytes fit easily, whereas reserving the largest allowed
  // download for each would wait until the limit of 10 seconds.
  auto room = wait(photo_budget().acquire(photo_budget().capacity() - 1024));
  auto again = run_on(runtime::worker_executor(),
                      save_user(id, body("Ola", photo_key(id, 1), photo_url("/photo"), photo)), 10s);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(object(photo_key(id, 2)), photo_bytes);
  EXPECT_EQ(photo_budget().available(), 1024U);
  room.release();
}

TEST_F(UserStore, AReportedUsersPhotosWaitForRoomToo) {
  // A reported user arrives as a full record with its photo still in Base64, so saving it needs
  // room for decoding.
  User reported{.group = "",
                .name = "Rex",
                .card = "c",
                .photo1 = photo,
                .photo2 = "",
                .photo3 = "",
                .cron = "",
                .timestamp = 5,
                .sha256 = "s",
                .extra = json::Value()};
  EXPECT_EQ(wait(with_all_room_taken(machines::save_reported_user(std::move(reported), id))),
            (std::vector<std::string>{"room given back", "saved"}));
  EXPECT_EQ(object(photo_key(id, 1)), photo_bytes);
}

TEST_F(UserStore, ACreateCutOffInItsSaveGivesItsTombstoneBack) {
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(wait(redis::hset(redis::names::user, unique_name("stone"), json::write(tombstone(1)))));
  }
  auto entries = wait(redis::hgetall(redis::names::user));
  ASSERT_TRUE(entries);
  // Asks for the tombstone a create would choose from these entries. The 2 must match the limit
  // set when the stores start.
  const auto chosen = reused_user_id(2, *entries);
  ASSERT_TRUE(chosen);
  // The timeout wins and cancels the create while its photo downloads.
  auto cut_off = []() -> Task<bool> {
    using namespace asio::experimental::awaitable_operators;
    // The photo needs two seconds against the pause's 200 ms, so the pause finishes first and
    // index 1 confirms it.
    auto first = co_await (create_user_record(body("Max", photo_url("/slow"))) || pause(200ms));
    co_return first.index() == 1;
  };
  ASSERT_TRUE(wait(cut_off()));
  auto created = wait(create_user_record(body("Nia")));
  ASSERT_TRUE(created) << created.error().message();
  // Had the cancelled create kept its claim, this one would have been given another id.
  EXPECT_EQ(created->id, *chosen);
}

}  // namespace
}  // namespace corvane::http::user
