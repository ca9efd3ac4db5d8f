/*
 * Puts, reads, replaces and deletes objects through the library's free functions against a running
 * test store. The suite set-up names a fresh bucket, points CVN_S3_URI at it and calls init before
 * the tests run; they share that bucket and keep apart by their keys. Calls are coroutines that
 * run drives to their end, and get_object gives a Result around an optional body, so failure and
 * "no store" are told apart. A body is gathered whole by read or pulled with next until an empty
 * optional marks its end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <vector>

#include "s3/store.hpp"
#include "s3_testing.hpp"
#include "test_servers.hpp"

namespace corvane::s3 {
namespace {

using corvane::testing::run;

class S3Objects : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The operations are switched off unless ENV names a store.
    const std::string uri = testing::store_url() + "/?bucket=" + corvane::testing::unique_name("objects");
    corvane::testing::load_env({{"CVN_S3_URI", uri}});
    Status status = run(init(uri));
    ASSERT_TRUE(status) << status.error().message();
    // The test store drops a bucket whose last object had a key with a leading "/"; an
    // object at the top keeps it.
    ASSERT_TRUE(run(put_object("keep", "")));
  }

  // The user part is asked for anew at each call, so a test that writes and then reads must keep
  // the key it got. Slot 2 gives a key that ends in "/photo2.jpg"; the leading "/" belongs to the
  // key.
  static std::string photo_key(int slot = 1) {
    return "/upload/" + corvane::testing::unique_name("user") + "/photo" + std::to_string(slot) + ".jpg";
  }

  // Folds three ways to fail into one Result: the request fails, no store is configured (an empty
  // optional), or the body breaks off while read_all gathers it.
  static Result<std::string> read(const std::string& key) {
    auto body = run(get_object(key));
    if (!body) return body.failure();
    if (!*body) return fail("no store");
    return run((*body)->read_all());
  }
};

TEST_F(S3Objects, PutsGetsAndDeletesAnObjectUnderItsKey) {
  std::string key = photo_key();
  // The length is given because the bytes hold zeros: without it the string would end after the
  // first four.
  std::string bytes("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11);
  ASSERT_TRUE(run(put_object(key, bytes)));
  auto stored = read(key);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(*stored, bytes);

  ASSERT_TRUE(run(delete_object(key)));
  // A missing key is a failure, not an empty optional, which read would report as "no store".
  auto gone = read(key);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("NoSuchKey")) << gone.error().message();
}

TEST_F(S3Objects, ReplacesAnObject) {
  std::string key = photo_key(2);
  ASSERT_TRUE(run(put_object(key, "first")));
  ASSERT_TRUE(run(put_object(key, "second")));
  EXPECT_EQ(read(key).value(), "second");
}

TEST_F(S3Objects, FailsForAMissingKey) {
  auto missing = run(get_object(photo_key(3)));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "NoSuchKey: The specified key does not exist.");
  // Deleting a key that holds nothing succeeds, as S3 deletes are idempotent.
  EXPECT_TRUE(run(delete_object(photo_key(3))));
}

TEST_F(S3Objects, StoresAZeroByteObject) {
  std::string key = photo_key();
  ASSERT_TRUE(run(put_object(key, "")));
  auto body = run(get_object(key));
  ASSERT_TRUE(body) << body.error().message();
  ASSERT_TRUE(body->has_value());
  // An empty body ends at the first next: a success without a piece, not a piece of length zero.
  auto first = run((*body)->next());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->has_value());
}

TEST_F(S3Objects, StreamsALargeObject) {
  std::string key = photo_key();
  // That is 6,291,463 bytes, so a body cut into pieces of a power of two ends in a short one. The
  // fixed seed gives the same bytes on every run.
  std::string bytes(6 * 1024 * 1024 + 7, '\0');
  std::mt19937 random(7);
  for (char& c : bytes) c = static_cast<char>(random());
  ASSERT_TRUE(run(put_object(key, bytes)));

  auto body = run(get_object(key));
  ASSERT_TRUE(body) << body.error().message();
  std::string received;
  int pieces = 0;
  while (true) {
    auto piece = run((*body)->next());
    ASSERT_TRUE(piece) << piece.error().message();
    if (!*piece) break;
    received += **piece;
    ++pieces;
  }
  // More than one piece shows that the body was not handed over whole.
  EXPECT_GT(pieces, 1);
  // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of bytes.
  EXPECT_TRUE(received == bytes);
}

// Transfers that fill up and pause while their readers rest, resumed piece by piece, each
// piece handed from the client's loop to the reader's.
TEST_F(S3Objects, StreamsManyObjectsAtOnceToReadersThatPause) {
  std::string key = photo_key(2);
  std::string bytes(1024 * 1024 + 3, '\0');
  std::mt19937 random(11);
  for (char& c : bytes) c = static_cast<char>(random());
  ASSERT_TRUE(run(put_object(key, bytes)));

  constexpr int readers = 16;
  std::vector<ObjectBody> bodies;
  for (int i = 0; i < readers; ++i) {
    auto body = run(get_object(key));
    ASSERT_TRUE(body && *body) << (body ? "no store" : body.error().message());
    bodies.push_back(**body);
  }
  std::vector<std::string> received(readers);
  std::vector<bool> ended(readers, false);
  // Each round takes one piece from every reader still open, so all transfers stay under way
  // together; the loop ends when the last one has ended.
  for (int round = 0, open = readers; open > 0; ++round) {
    for (int i = 0; i < readers; ++i) {
      // A reader that has ended must be passed over, or it would lower the count of open ones a
      // second time.
      if (ended[i]) continue;
      // In round 0 readers 0, 3, 6 and so on pause, in round 1 readers 2, 5, 8. As run blocks the
      // test, the other readers rest too.
      if ((round + i) % 3 == 0) run(corvane::testing::pause(std::chrono::milliseconds(2)));
      auto piece = run(bodies[i].next());
      ASSERT_TRUE(piece) << piece.error().message();
      if (*piece) {
        received[i] += **piece;
      } else {
        ended[i] = true;
        --open;
      }
    }
  }
  for (const auto& whole : received) EXPECT_TRUE(whole == bytes);
}

TEST_F(S3Objects, KeepsKeysWithCharactersThatNeedEscaping) {
  // "..." and ".x" only begin with dots: they are ordinary names and must pass, unlike "." and
  // "..". The key is part of the data, so an object stored under a wrong name would show.
  for (std::string key : {"/upload/a b/ü+%?#&=.jpg", "/upload/.../photo1.jpg", "/upload/.x/photo2.jpg"}) {
    ASSERT_TRUE(run(put_object(key, "data:" + key))) << key;
    auto stored = read(key);
    ASSERT_TRUE(stored) << key << ": " << stored.error().message();
    EXPECT_EQ(*stored, "data:" + key);
    EXPECT_TRUE(run(delete_object(key))) << key;
  }
}

// Once a proxy resolved such a segment, the path would name another object.
TEST_F(S3Objects, RefusesKeysWithDotSegmentsWithoutARequest) {
  for (std::string key : {"/upload/../photo1.jpg", "/upload/./x/photo2.jpg"}) {
    auto put = run(put_object(key, "data"));
    ASSERT_FALSE(put) << key;
    // The message must name the segment, which tells this refusal from any other failure of the
    // put.
    EXPECT_NE(put.error().message().find("segment"), std::string::npos) << put.error().message();
    EXPECT_FALSE(run(get_object(key))) << key;
    EXPECT_FALSE(run(delete_object(key))) << key;
  }
}

}  // namespace
}  // namespace corvane::s3
