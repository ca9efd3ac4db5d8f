#include "http/user.hpp"

#include <utility>

#include "http/auth/check_auth.hpp"
#include "http/binding.hpp"
#include "http/card.hpp"
#include "http/extract.hpp"
#include "http/router.hpp"
#include "http/sse.hpp"
#include "http/to_response.hpp"
#include "http/user/detail.hpp"
#include "json/json.hpp"
#include "log.hpp"
#include "redis/commands.hpp"
#include "s3/store.hpp"

namespace corvane::http::user {
namespace {

constexpr std::string_view log_target = "corvane::http::user";

// A user with its card, keys in ascending order as the web clients expect them.
struct UserWithBinding {
  std::optional<std::uint64_t> binding;
  std::string card;
  std::optional<std::string> cron;
  std::optional<json::Value> extra;
  std::optional<std::string> group;
  std::string name;
  std::string photo1;
  std::string photo2;
  std::string photo3;
  std::string sha256;
  std::int64_t timestamp = 0;
};
CORVANE_RECORD(UserWithBinding,
               (binding, card, cron, extra, group, name, photo1, photo2, photo3, sha256, timestamp))

using Entries = std::vector<std::pair<std::string, std::string>>;

bool given(const std::optional<bool>& flag) {
  return flag.value_or(false);
}

UserWithBinding user_json_with_binding(User user, std::optional<std::uint64_t> mac) {
  return UserWithBinding{.binding = mac,
                         .card = std::move(user.card),
                         .cron = std::move(user.cron),
                         .extra = std::move(user.extra),
                         .group = std::move(user.group),
                         .name = std::move(user.name),
                         .photo1 = std::move(user.photo1),
                         .photo2 = std::move(user.photo2),
                         .photo3 = std::move(user.photo3),
                         .sha256 = std::move(user.sha256),
                         .timestamp = user.timestamp};
}

// Each stored text read as T, those that do not read logged and left out, tombstones left
// out when asked; written as one object from id to record in hash order, one step of `work`
// a record, which also frees its stored text (freed all at once, a hundred thousand texts hold
// the loop for a long step).
template <typename T, typename Write>
Task<std::string> write_entries(Entries entries, bool no_deleted, runtime::LongWork& work, Write write) {
  std::string body = "{";
  body.reserve(to_response::body_room(entries));
  for (auto& [id, text] : entries) {
    if (!co_await work.step()) break;
    auto record = json::read<T>(std::exchange(text, {}));
    if (!record) {
      log::error(log_target, "{}", record.error().message());
      continue;
    }
    if (no_deleted && record->sha256.empty()) continue;
    if (body.size() > 1) body += ',';
    json::write_string(body, id);
    body += ':';
    write(body, id, std::move(*record));
  }
  body += '}';
  co_return body;
}

Task<std::string> list_body(Entries entries, const ListUsersQuery& query,
                            const std::optional<binding::CardsByUser>& bindings, runtime::LongWork& work) {
  const bool no_deleted = given(query.no_deleted);
  if (!given(query.detail)) {
    co_return co_await write_entries<UserBrief>(
        std::move(entries), no_deleted, work,
        [](std::string& out, const std::string&, UserBrief brief) { json::write_to(out, brief); });
  }
  if (!bindings) {
    co_return co_await write_entries<User>(
        std::move(entries), no_deleted, work,
        [](std::string& out, const std::string&, User user) { json::write_to(out, user); });
  }
  co_return co_await write_entries<User>(
      std::move(entries), no_deleted, work, [&](std::string& out, const std::string& id, User user) {
        auto mac = bindings->find(id);
        json::write_to(
            out, user_json_with_binding(std::move(user), mac == bindings->end()
                                                             ? std::nullopt
                                                             : std::optional<std::uint64_t>(mac->second)));
      });
}

// A detail reply in the record's form: the stored keys as photos, or the photos themselves as
// they come from the store.
template <typename Record>
Response detail_form(const Record& record, bool photos_as_keys, std::string id) {
  if (photos_as_keys) return Response::json(200, json::write(record));
  return detail_reply(json::write_around(record, {"photo1", "photo2", "photo3"}), std::move(id));
}

Response brief_reply(const User& user) {
  return Response::json(200, json::write(UserBrief{.timestamp = user.timestamp, .sha256 = user.sha256}));
}

// A photo passed on while it is read from the store. A read error cuts the reply, so the
// client cannot take a cut photo for a whole one.
class PhotoBody final : public StreamBody {
 public:
  explicit PhotoBody(s3::ObjectBody body) : body_(std::move(body)) {}

  Task<Next> next(std::vector<Piece>& pieces) override {
    auto chunk = co_await body_.next();
    if (!chunk) {
      log::error(log_target, "{}", chunk.error().message());
      co_return Next::cut;
    }
    if (!*chunk) co_return Next::end;
    pieces.push_back(std::make_shared<const std::string>(std::move(**chunk)));
    co_return Next::more;
  }

 private:
  s3::ObjectBody body_;
};

}  // namespace

Task<Response> list_users(Request& request) {
  auto query = http::query<ListUsersQuery>(request);
  if (!query) co_return std::move(query).error();
  // The bindings are read first: the users' read starts the long work, whose turn is not held
  // while waiting for the store.
  std::optional<binding::CardsByUser> bindings;
  if (given(query->detail) && given(query->binding)) {
    // Unreadable bindings leave every user unbound.
    auto read = co_await binding::get_cards_by_user();
    bindings.emplace(read ? std::move(*read) : binding::CardsByUser());
  }
  runtime::LongWork work(request.requester);
  auto entries = co_await redis::hgetall(redis::names::user, work);
  if (!entries) co_return to_response::failed_read(log_target, entries.error(), work);
  auto body = co_await list_body(std::move(*entries), *query, bindings, work);
  co_return co_await to_response::to_response(std::move(body), request.headers, work);
}

Task<Response> create_user(Request& request) {
  auto body = json_body<SetUser>(request);
  if (!body) co_return std::move(body).error();
  auto created = co_await create_user_record(std::move(*body));
  if (!created) {
    log::error(log_target, "{}", created.error().message());
    co_return Response::empty(500);
  }
  co_return Response::json(200, json::write(created->user));
}

Task<Response> get_user_detail(Request& request) {
  auto query = http::query<UserDetailQuery>(request);
  if (!query) co_return std::move(query).error();
  const std::string id(request.param("id").value_or(""));
  auto text = co_await redis::hget(redis::names::user, id);
  if (!text) {
    log::error(log_target, "{}", text.error().message());
    co_return Response::empty(500);
  }
  if (!*text) co_return Response::empty(404);
  auto user = json::read<User>(**text);
  if (!user) {
    log::error(log_target, "{}", user.error().message());
    co_return Response::empty(422);
  }
  const bool photos_as_keys = given(query->return_url);
  if (!given(query->binding)) co_return detail_form(*user, photos_as_keys, id);
  // Looked up before the reply starts, so that its failure can still be answered.
  auto mac = co_await binding::get_binding(id);
  if (!mac) {
    log::error(log_target, "{}", mac.error().message());
    co_return Response::empty(500);
  }
  co_return detail_form(user_json_with_binding(std::move(*user), *mac), photos_as_keys, id);
}

Task<Response> update_user(Request& request) {
  auto body = json_body<SetUser>(request);
  if (!body) co_return std::move(body).error();
  std::string id(request.param("id").value_or(""));
  auto saved = co_await save_user(id, std::move(*body));
  if (!saved) {
    log::error(log_target, "{}", saved.error().message());
    co_return Response::empty(400);
  }
  sse::sync_users(std::nullopt,
                  {{std::move(id), UserBrief{.timestamp = saved->timestamp, .sha256 = saved->sha256}}});
  co_return brief_reply(*saved);
}

Task<Response> delete_user(Request& request) {
  auto deleted = co_await machines::delete_reported_user(std::string(request.param("id").value_or("")));
  if (!deleted) {
    log::error(log_target, "{}", deleted.error().message());
    co_return Response::empty(500);
  }
  co_return brief_reply(*deleted);
}

Task<Response> get_user_photo(Request& request) {
  std::string key = "/upload/";
  key.append(request.param("userId").value_or("")).append("/").append(request.param("filename").value_or(""));
  auto object = co_await s3::get_object(std::move(key));
  if (!object || !*object) co_return Response::empty(404);
  Response response;
  response.headers.add("content-type", "image/jpeg");
  response.stream = std::make_shared<PhotoBody>(std::move(**object));
  co_return response;
}

Router routes(Router router) {
  router.route("/users", get(list_users).post(create_user).layer(auth::check_auth::check_auth));
  router.route("/users/:id",
               get(get_user_detail).put(update_user).del(delete_user).layer(auth::check_auth::check_auth));
  router.route("/upload/:userId/:filename", get(get_user_photo));
  return router;
}

}  // namespace corvane::http::user
