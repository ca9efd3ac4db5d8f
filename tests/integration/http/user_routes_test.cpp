/*
 * Drives the user routes with real HTTP requests over loopback and compares status, headers and
 * often the exact body text with what Redis and the object store hold. One server and one pair of
 * stores serve the whole suite, so tests work on unique ids and look up their own entries in a
 * list instead of counting it. Most requests go through a helper that signs them with a fresh
 * token; a second helper sends none, for the routes that must refuse or allow that. States such as
 * a damaged record are written straight into Redis.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <future>
#include <thread>

#include "http/auth.hpp"
#include "http/auth/claims.hpp"
#include "http/user.hpp"
#include "http_client.hpp"
#include "users_fixture.hpp"

// The user routes served in this process over loopback, against the test stores.
namespace corvane::http::user {
namespace {

using namespace testing;

// Unpacks a whole gzip body in one call, so the output buffer is sized beforehand: 100 bytes of
// input get room for 100 * 20 + 1024 = 3024. A body that shrank further than that would not fit.
std::string gunzip(const std::string& data) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // zlib format.
  inflateInit2(&stream, 16 + MAX_WBITS);
  std::string out(data.size() * 20 + 1024, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  inflate(&stream, Z_FINISH);
  // Cuts off the unused zero bytes, which would otherwise make the JSON parse fail.
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return out;
}

class UserRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The stores come first because the routes read the Redis pool and the object store that this
    // fills.
    start_stores();
    auth::init_jwt_keys();
    server = new LocalServer(routes(Router()));
  }

  // Created once per suite and kept until the process ends; each test gets a new fixture object,
  // so the server has to be static.
  static inline LocalServer* server = nullptr;

  // Sends a request with a valid token. A failed exchange is reported here and then answered with
  // an empty response, so the caller can go on reading fields without a check of its own.
  HttpResponse call(std::string_view method, std::string_view target, std::optional<std::string> body = {},
                    HeaderList headers = {}) {
    headers.emplace_back("authorization", "Bearer " + *auth::claims::issue_token());
    if (body) headers.emplace_back("content-type", "application/json");
    HttpClient client(server->port());
    auto response = client.request(method, target, headers, body);
    EXPECT_TRUE(response) << method << " " << target;
    return response.value_or(HttpResponse{});
  }
  // Leaves out the token. A failed exchange is not reported here; it shows only when the caller
  // compares the empty response.
  HttpResponse anonymous(std::string_view method, std::string_view target) {
    HttpClient client(server->port());
    return client.request(method, target).value_or(HttpResponse{});
  }

  // Builds the JSON body of a save. The values are inserted without escaping, so they must not
  // hold quotes, backslashes or control characters. An empty name asks for a tombstone instead of
  // a user.
  static std::string set_user(std::string_view name, std::string_view photo1 = "") {
    return fmt::format(
        R"({{"group":"g","name":"{}","card":"c","photo1":"{}","photo2":"","photo3":"","cron":"",)"
        R"("extra":{{"k":1}}}})",
        name, photo1);
  }

  json::Value parse(const std::string& text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? std::move(*value) : json::Value();
  }

  const std::string photo = text::base64_encode(photo_bytes);
};

TEST_F(UserRoutes, ListsBriefsRecordsAndRecordsWithBindings) {
  const std::string live = unique_name("live");
  const std::string gone = unique_name("gone");
  const std::string broken = unique_name("broken");
  ASSERT_EQ(call("PUT", "/users/" + live, set_user("Lea")).status, 200U);
  // This id was never saved, yet its deletion answers 200 and leaves a tombstone that the lists
  // below show.
  ASSERT_EQ(call("DELETE", "/users/" + gone).status, 200U);
  // An unfinished JSON text, put in past the route's checks: the list must skip it and still
  // answer.
  ASSERT_TRUE(wait(redis::hset(redis::names::user, broken, "{")));
  // The sign is there to show that the binding is parsed as a number and not copied as text: it
  // comes back as 42.
  ASSERT_TRUE(wait(redis::hset(redis::names::binding, live, "+42")));

  auto brief = parse(call("GET", "/users").body);
  ASSERT_TRUE(brief.is_object());
  const auto& briefs = brief.as_object();
  ASSERT_TRUE(briefs.find(live) && briefs.find(gone));
  EXPECT_FALSE(briefs.find(broken));
  EXPECT_EQ(briefs.find(gone)->as_object().find("sha256")->as_string(), "");
  // The two members are the timestamp and the sha256.
  EXPECT_EQ(briefs.find(live)->as_object().size(), 2U);
  // A parameter the route does not know is ignored, not refused.
  EXPECT_FALSE(parse(call("GET", "/users?no_deleted=true&other=1").body).as_object().find(gone));
  // Without `detail`, asking for bindings changes nothing in the answer.
  EXPECT_EQ(parse(call("GET", "/users?binding=true").body), brief);

  auto detail = parse(call("GET", "/users?detail=true&no_deleted=true").body).as_object();
  EXPECT_FALSE(detail.find(gone));
  EXPECT_EQ(detail.find(live)->as_object().find("name")->as_string(), "Lea");
  // Ten members: group, name, card, three photos, cron, timestamp, sha256 and extra. Asking for
  // bindings makes it eleven.
  EXPECT_EQ(detail.find(live)->as_object().size(), 10U);

  // The raw text is kept beside the parsed value, because the order of the keys is checked in it.
  auto text = call("GET", "/users?detail=true&binding=true").body;
  auto bound = parse(text).as_object();
  EXPECT_EQ(json::write(*bound.find(live)->as_object().find("binding")), "42");
  // A user without a binding still has the member, holding null.
  EXPECT_TRUE(bound.find(gone)->as_object().find("binding")->is_null());
  EXPECT_EQ(bound.find(gone)->as_object().size(), 11U);
  // Keys in ascending order, as written.
  EXPECT_NE(
      text.find(fmt::format(R"("{}":{{"binding":null,"card":"","cron":"","extra":{{}},"group":"")", gone)),
      std::string::npos);

  // Another spelling, an empty value and a repeated parameter are all errors, not a silent false.
  for (const char* bad :
       {"/users?detail=TRUE", "/users?detail=1", "/users?detail=", "/users?detail=true&detail=true"}) {
    EXPECT_EQ(call("GET", bad).status, 400U) << bad;
  }
}

TEST_F(UserRoutes, ListEncodesAsAsked) {
  ASSERT_EQ(call("PUT", "/users/" + unique_name("zip"), set_user("Zed")).status, 200U);
  auto identity = call("GET", "/users");
  auto zipped = call("GET", "/users", std::nullopt, {{"accept-encoding", "gzip"}});
  EXPECT_EQ(zipped.status, 200U);
  EXPECT_EQ(zipped.header("content-encoding"), "gzip");
  EXPECT_EQ(parse(gunzip(zipped.body)), parse(identity.body));
  // The wildcard does not rescue the request: the answer is 406, not a plain body.
  EXPECT_EQ(call("GET", "/users", std::nullopt, {{"accept-encoding", "zstd, *"}}).status, 406U);
}

TEST_F(UserRoutes, DetailAnswersPhotosAsBase64OrAsTheirKeys) {
  const std::string id = unique_name("detail");
  EXPECT_EQ(call("GET", "/users/" + id).status, 404U);
  EXPECT_EQ(call("GET", "/users/" + id).body, "");
  ASSERT_EQ(call("PUT", "/users/" + id, set_user("Max", photo)).status, 200U);

  auto full = call("GET", "/users/" + id);
  EXPECT_EQ(full.header("content-type"), "application/json");
  auto user = json::read<User>(full.body);
  ASSERT_TRUE(user) << full.body;
  EXPECT_EQ(user->photo1, photo);
  EXPECT_EQ(user->photo2, "");

  // With `return_url` the photo fields hold the object keys as stored, so the same value can be
  // sent back in a save to keep the photo.
  auto keys = json::read<User>(call("GET", "/users/" + id + "?return_url=true").body);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->photo1, photo_key(id, 1));

  auto both = parse(call("GET", "/users/" + id + "?return_url=true&binding=true").body).as_object();
  EXPECT_EQ(both.size(), 11U);
  EXPECT_TRUE(both.find("binding")->is_null());
  EXPECT_EQ(both.find("photo1")->as_string(), photo_key(id, 1));

  // Valid JSON that lacks most of a user's members. A list may skip such an entry, but a request
  // for this one user has to tell it apart from an absent one, which is 404.
  ASSERT_TRUE(wait(redis::hset(redis::names::user, id, R"({"name":"x"})")));
  EXPECT_EQ(call("GET", "/users/" + id).status, 422U);
}

// The answer has no id member, so the test recovers the id from a photo key.
TEST_F(UserRoutes, CreateAnswersTheRecordWithoutItsId) {
  auto created = call("POST", "/users", set_user("Nia", photo));
  ASSERT_EQ(created.status, 200U);
  auto user = json::read<User>(created.body);
  ASSERT_TRUE(user) << created.body;
  EXPECT_EQ(user->name, "Nia");
  EXPECT_EQ(user->photo1.substr(0, 8), "/upload/");
  EXPECT_EQ(created.body.find("\"id\""), std::string::npos);
  // The key reads "/upload/", then the id, then the file name: the id starts at offset 8 and is 24
  // characters long.
  const std::string id = user->photo1.substr(8, 24);
  // The record is answered byte for byte as it was stored.
  EXPECT_EQ(stored_text(id), created.body);

  auto stone = call("POST", "/users", set_user(""));
  ASSERT_EQ(stone.status, 200U);
  EXPECT_EQ(json::read<User>(stone.body)->sha256, "");

  EXPECT_EQ(call("POST", "/users", R"({"name":"no other keys"})").status, 422U);
  // The same unreachable photo is a 500 here but a 400 when an existing id is updated, as the next
  // test checks.
  EXPECT_EQ(call("POST", "/users", set_user("Nia", photo_url("/missing"))).status, 500U);
}

TEST_F(UserRoutes, UpdateAndDeleteAnswerBriefs) {
  const std::string id = unique_name("brief");
  auto put = call("PUT", "/users/" + id, set_user("Ola"));
  ASSERT_EQ(put.status, 200U);
  auto brief = json::read<UserBrief>(put.body);
  ASSERT_TRUE(brief);
  // Writing the parsed values back into a fixed text pins the key order and the absence of spaces
  // or further members.
  EXPECT_EQ(put.body, fmt::format(R"({{"timestamp":{},"sha256":"{}"}})", brief->timestamp, brief->sha256));
  EXPECT_EQ(brief->sha256.size(), 64U);

  EXPECT_EQ(call("PUT", "/users/" + id, set_user("Ola", photo_url("/missing"))).status, 400U);
  EXPECT_EQ(call("PUT", "/users/" + id, set_user("Ola", photo_url("/missing"))).body, "");
  EXPECT_EQ(json::read<UserBrief>(call("PUT", "/users/" + id, set_user("")).body)->sha256, "");

  auto first = json::read<UserBrief>(call("DELETE", "/users/" + id).body);
  // Lets the clock move on, since the timestamps are compared with a strict greater-than below.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto second = json::read<UserBrief>(call("DELETE", "/users/" + id).body);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->sha256, "");
  EXPECT_GT(second->timestamp, first->timestamp);
  // Deleting a tombstone again is no error; it writes a new one with the later time.
  EXPECT_EQ(stored_text(id), json::write(tombstone(second->timestamp)));
}

TEST_F(UserRoutes, PhotosDownloadWithoutATokenAsJpeg) {
  const std::string id = unique_name("photo");
  ASSERT_EQ(call("PUT", "/users/" + id, set_user("Pia", photo)).status, 200U);
  auto got = anonymous("GET", "/upload/" + id + "/photo1.jpg");
  EXPECT_EQ(got.status, 200U);
  EXPECT_EQ(got.header("content-type"), "image/jpeg");
  EXPECT_EQ(got.body, photo_bytes);
  // The user was saved with an empty second photo, so no object exists under that key.
  EXPECT_EQ(anonymous("GET", "/upload/" + id + "/photo2.jpg").status, 404U);

  // A body larger than any one piece of the store's reply still arrives whole.
  const std::string big(3 * 1024 * 1024 + 5, 'j');
  // Stored directly, under a name no save would use, which shows that the route serves whatever
  // lies below the user's prefix.
  ASSERT_TRUE(wait(s3::put_object("/upload/" + id + "/big.bin", big)));
  EXPECT_EQ(anonymous("GET", "/upload/" + id + "/big.bin").body, big);
}

// An id that is not text never reaches the store, where it would break every later list.
TEST_F(UserRoutes, IdsAreTextOrRefused) {
  // %FF decodes to the single byte 0xFF, which cannot occur in UTF-8.
  auto refused = call("PUT", "/users/%FF", set_user("Raj"));
  EXPECT_EQ(refused.status, 400U);
  EXPECT_EQ(refused.body, "Invalid URL: segment `id` is not UTF-8");
  EXPECT_EQ(stored_text("\xFF"), std::nullopt);

  const std::string id = unique_name("nul");
  ASSERT_EQ(call("PUT", "/users/" + id + "%00", set_user("Sia")).status, 200U);
  auto list = call("GET", "/users");
  EXPECT_EQ(list.status, 200U);
  EXPECT_NE(list.body.find("\"" + id + "\\u0000\":"), std::string::npos) << list.body;
}

// The same PATCH is 401 without a token and 405 with one, so a stranger does not learn which
// methods exist.
TEST_F(UserRoutes, OtherMethodsNeedATokenBeforeTheyAreRefused) {
  EXPECT_EQ(anonymous("PATCH", "/users").status, 401U);
  EXPECT_EQ(anonymous("GET", "/users").status, 401U);
  EXPECT_EQ(anonymous("DELETE", "/users/x").status, 401U);
  EXPECT_EQ(call("PATCH", "/users").status, 405U);
  EXPECT_EQ(call("POST", "/users/x", set_user("Q")).status, 405U);
}

// Photos larger than a piece of the store's reply, and of every length modulo three, come
// out as the Base64 the whole record would hold, in the bytes a record written whole gives.
TEST_F(UserRoutes, ADetailSendsTheRecordWithItsPhotosAsTheyComeFromTheStore) {
  const std::string id = unique_name("streamed");
  std::string large(1024 * 1024 + 1, '\0');
  // The bytes depend on their position, so a piece lost, repeated or swapped while streaming
  // changes the text.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31 + i / 7);
  const std::string photos[] = {text::base64_encode(large), text::base64_encode("ab"), ""};
  ASSERT_EQ(
      call("PUT", "/users/" + id,
           fmt::format(R"({{"group":"g","name":"Sam","card":"c","photo1":"{}","photo2":"{}","photo3":"",)"
                       R"("cron":"* * * * * *","extra":{{"k":[1,"x"]}}}})",
                       photos[0], photos[1]))
          .status,
      200U);
  // The stored record holds object keys in its photo fields. Putting the Base64 texts in their
  // place gives the record the route is expected to send.
  auto user = json::read<User>(stored_text(id).value());
  ASSERT_TRUE(user);
  user->photo1 = photos[0];
  user->photo2 = photos[1];
  user->photo3 = photos[2];
  EXPECT_EQ(call("GET", "/users/" + id).body, json::write(*user));

  ASSERT_TRUE(wait(redis::hset(redis::names::binding, id, "77")));
  auto with_binding = json::to_value(*user).as_object();
  // The hash holds the text 77, but the answer must carry a number.
  with_binding.insert_or_assign("binding", json::Value(std::uint64_t{77}));
  EXPECT_EQ(call("GET", "/users/" + id + "?binding=true").body, json::write(json::Value(with_binding)));

  // An HTTP/1.0 client reads the reply to the end of the connection.
  HttpClient old(server->port());
  old.send("GET /users/" + id + " HTTP/1.0\r\nauthorization: Bearer " + *auth::claims::issue_token() +
           "\r\n\r\n");
  auto reply = old.read_response();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200U);
  EXPECT_EQ(reply->body, json::write(*user));
}

// Photo work shares a budget of memory; a detail read holds none of it.
TEST_F(UserRoutes, ADetailReadIsAnsweredWhileEveryPhotoRoomIsTaken) {
  const std::string id = unique_name("roomless");
  // The save must come before the budget is taken, since it needs room for its own photo and would
  // wait.
  ASSERT_EQ(call("PUT", "/users/" + id, set_user("Ida", photo)).status, 200U);
  // Holding `room` through the request keeps the budget empty while the detail is read.
  auto room = wait(photo_budget().acquire(photo_budget().capacity()));
  auto user = json::read<User>(call("GET", "/users/" + id).body);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->photo1, photo);
}

}  // namespace
}  // namespace corvane::http::user
