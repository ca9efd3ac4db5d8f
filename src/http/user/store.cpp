#include "http/user/store.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <atomic>
#include <random>

#include "config.hpp"
#include "http/web_sse.hpp"
#include "json/json.hpp"
#include "log.hpp"
#include "net/http_client.hpp"
#include "redis/commands.hpp"
#include "runtime/clock.hpp"
#include "runtime/global.hpp"
#include "s3/store.hpp"
#include "text/base64.hpp"
#include "text/sha256.hpp"

namespace corvane::http::user {
namespace {

constexpr std::string_view log_target = "corvane::http::user";

// The per-process part of every object id, drawn once.
struct ObjectIdSource {
  ObjectIdSource() {
    std::array<unsigned char, 8> seed{};
    if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
      std::random_device device;
      for (auto& byte : seed) byte = static_cast<unsigned char>(device());
    }
    std::copy_n(seed.begin(), process.size(), process.begin());
    counter = static_cast<std::uint32_t>(seed[5]) << 16 | static_cast<std::uint32_t>(seed[6]) << 8 | seed[7];
  }
  std::array<unsigned char, 5> process{};
  std::atomic<std::uint32_t> counter{0};
};

constinit runtime::Global<ObjectIdSource> OBJECT_ID_SOURCE{"object id source"};
constinit runtime::Global<runtime::KeyedMutex<std::string>> USER_LOCKS{"user locks"};

// The tombstones that creates have chosen and are still saving under: a concurrent create
// passes them over, so two creates never take one id while each save runs under its id's
// lock only. A turn covers reading the hash, the choice and the reservation, and also the
// release, so no choice reads the hash from before a save that has already let its id go.
struct IdChoice {
  runtime::AsyncMutex turn;
  std::set<std::string> reserved;
};
constinit runtime::Global<IdChoice> USER_ID_CHOICE{"user id choice"};

runtime::KeyedMutex<std::string>& user_locks() {
  return USER_LOCKS.get_or_init([] { return runtime::KeyedMutex<std::string>(); });
}

IdChoice& user_id_choice() {
  return USER_ID_CHOICE.get_or_init([] { return IdChoice(); });
}

struct ChosenId {
  std::string id;
  bool reserved = false;  // a tombstone's, until `release_reused_id`
};

// A fresh object id, or, once the tombstones not reserved reach the deleted-id limit, the
// first of them.
Task<Result<ChosenId>> choose_user_id() {
  const auto limit = ENV->max_deleted_user;
  if (!limit) co_return ChosenId{new_object_id()};
  auto& choice = user_id_choice();
  auto turn = co_await choice.turn.lock();
  auto entries = co_await redis::hgetall(redis::names::user);
  if (!entries) co_return std::move(entries).failure();
  auto reused = reused_user_id(limit, *entries, choice.reserved);
  if (!reused) co_return ChosenId{new_object_id()};
  choice.reserved.insert(*reused);
  co_return ChosenId{std::move(*reused), true};
}

Task<void> release_reused_id(const std::string& id) {
  auto& choice = user_id_choice();
  auto turn = co_await choice.turn.lock();
  choice.reserved.erase(id);
}

Task<Result<std::string>> read_object(std::string key, bool& found) {
  found = false;
  auto object = co_await s3::get_object(std::move(key));
  if (!object) co_return std::move(object).failure();
  if (!*object) co_return std::string();
  found = true;
  co_return co_await (*object)->read_all();
}

Task<Result<PhotoData>> download_photo(std::string url) {
  auto reply = co_await net::download(std::move(url));
  if (!reply) co_return std::move(reply).failure();
  // The callers log the failure; a status alone has no text to give.
  if (reply->status < 200 || reply->status > 299) co_return fail(std::string());
  co_return PhotoData(PhotoDownloaded{std::move(reply->body)});
}

// Puts or deletes the slot's object by what the photo is; gives the slot's field.
Task<Result<std::string>> store_photo(const PhotoData& photo, std::string key) {
  if (std::holds_alternative<PhotoAbsent>(photo)) {
    (void)co_await s3::delete_object(key);
    co_return std::string();
  }
  if (std::holds_alternative<PhotoStored>(photo)) co_return key;
  std::string bytes;
  if (const auto* downloaded = std::get_if<PhotoDownloaded>(&photo)) {
    bytes = downloaded->bytes;
  } else {
    auto decoded = text::base64_decode(std::get<PhotoText>(photo).text);
    if (!decoded) co_return fail("invalid Base64 photo text");
    bytes = std::move(*decoded);
  }
  if (auto put = co_await s3::put_object(key, std::move(bytes)); !put) co_return std::move(put).failure();
  co_return key;
}

Task<Status> write_user(const std::string& id, const User& user) {
  co_return co_await redis::hset(redis::names::user, id, json::write(user));
}

Task<Result<User>> save_unlocked(std::string id, SetUser body) {
  std::array<std::string, 3> fields;
  std::array<std::string, 3> texts;
  std::array<std::string*, 3> values{&body.photo1, &body.photo2, &body.photo3};
  for (int slot = 1; slot <= 3; ++slot) {
    const auto i = static_cast<std::size_t>(slot - 1);
    std::string key = photo_key(id, slot);
    auto photo = co_await load_user_photo(std::move(*values[i]), key);
    if (!photo) co_return std::move(photo).failure();
    auto field = co_await store_photo(*photo, std::move(key));
    if (!field) co_return std::move(field).failure();
    fields[i] = std::move(*field);
    texts[i] = photo_text(*photo);
  }
  std::string digest = user_digest(id, body.name, body.card, texts);
  User user{.group = std::move(body.group),
            .name = std::move(body.name),
            .card = std::move(body.card),
            .photo1 = std::move(fields[0]),
            .photo2 = std::move(fields[1]),
            .photo3 = std::move(fields[2]),
            .cron = std::move(body.cron),
            .timestamp = runtime::now_ms(),
            .sha256 = std::move(digest),
            .extra = std::move(body.extra)};
  if (auto written = co_await write_user(id, user); !written) co_return std::move(written).failure();
  web_sse::notify_users_updated({{id, user}});
  co_return user;
}

// Reached through delete_reported_user, which holds the id's lock.
Task<Result<User>> delete_unlocked(std::string id) {
  User stone = tombstone(runtime::now_ms());
  // The record goes first: should it fail, the user keeps its photos.
  if (auto written = co_await write_user(id, stone); !written) co_return std::move(written).failure();
  for (int slot = 1; slot <= 3; ++slot) (void)co_await s3::delete_object(photo_key(id, slot));
  web_sse::notify_users_updated({{id, stone}});
  co_return stone;
}

}  // namespace

std::string photo_key(std::string_view id, int slot) {
  return fmt::format("/upload/{}/photo{}.jpg", id, slot);
}

Task<Result<PhotoData>> load_user_photo(std::string value, std::string key) {
  if (value.empty()) co_return PhotoData(PhotoAbsent{});
  if (value == key) {
    bool found = false;
    auto bytes = co_await read_object(std::move(key), found);
    if (!bytes) co_return std::move(bytes).failure();
    if (!found) co_return PhotoData(PhotoAbsent{});
    co_return PhotoData(PhotoStored{std::move(*bytes)});
  }
  if (value.starts_with("http")) co_return co_await download_photo(std::move(value));
  co_return PhotoData(PhotoText{std::move(value)});
}

std::string photo_text(const PhotoData& photo) {
  if (const auto* stored = std::get_if<PhotoStored>(&photo)) return text::base64_encode(stored->bytes);
  if (const auto* downloaded = std::get_if<PhotoDownloaded>(&photo))
    return text::base64_encode(downloaded->bytes);
  if (const auto* given = std::get_if<PhotoText>(&photo)) return given->text;
  return std::string();
}

std::string user_digest(std::string_view id, std::string_view name, std::string_view card,
                        const std::array<std::string, 3>& photo_texts) {
  std::string joined;
  joined.reserve(id.size() + name.size() + card.size() + photo_texts[0].size() + photo_texts[1].size() +
                 photo_texts[2].size());
  joined.append(id).append(name).append(card);
  for (const auto& text : photo_texts) joined += text;
  return text::sha256_hex(joined);
}

User tombstone(std::int64_t now) {
  return User{.group = std::string(),
              .name = {},
              .card = {},
              .photo1 = {},
              .photo2 = {},
              .photo3 = {},
              .cron = std::string(),
              .timestamp = now,
              .sha256 = {},
              .extra = json::Value::object()};
}

Task<runtime::KeyedMutex<std::string>::Guard> lock_user(std::string id) {
  co_return co_await user_locks().lock(std::move(id));
}

Task<Result<std::optional<User>>> get_user(std::string id) {
  auto text = co_await redis::hget(redis::names::user, id);
  if (!text) co_return std::move(text).failure();
  if (!*text) co_return std::optional<User>();
  auto user = json::read<User>(**text);
  if (!user) co_return std::move(user).failure();
  co_return std::optional<User>(std::move(*user));
}

Task<Result<User>> save_user(std::string id, SetUser user) {
  if (user.name.empty()) co_return co_await machines::delete_reported_user(std::move(id));
  auto guard = co_await lock_user(id);
  co_return co_await save_unlocked(std::move(id), std::move(user));
}

std::vector<std::string> deleted_user_ids(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<std::string> ids;
  for (const auto& [id, text] : entries) {
    auto brief = json::read<UserBrief>(text);
    if (!brief) {
      log::error(log_target, "{}", brief.error().message());
    } else if (brief->sha256.empty()) {
      ids.push_back(id);
    }
  }
  return ids;
}

std::string new_object_id() {
  auto& source = OBJECT_ID_SOURCE.get_or_init([] { return ObjectIdSource(); });
  const auto seconds = static_cast<std::uint32_t>(runtime::now_ms() / 1000);
  const std::uint32_t count = source.counter.fetch_add(1, std::memory_order_relaxed) & 0xFFFFFF;
  return fmt::format("{:08x}{:02x}{:06x}", seconds, fmt::join(source.process, ""), count);
}

std::optional<std::string> reused_user_id(std::optional<std::uint64_t> limit,
                                          const std::vector<std::pair<std::string, std::string>>& entries,
                                          const std::set<std::string>& taken) {
  if (!limit) return std::nullopt;
  auto deleted = deleted_user_ids(entries);
  std::erase_if(deleted, [&](const std::string& id) { return taken.contains(id); });
  if (deleted.empty() || deleted.size() < *limit) return std::nullopt;
  return std::move(deleted.front());
}

Task<Result<CreatedUser>> create_user_record(SetUser user) {
  auto chosen = co_await choose_user_id();
  if (!chosen) co_return std::move(chosen).failure();
  auto saved = co_await save_user(chosen->id, std::move(user));
  if (chosen->reserved) co_await release_reused_id(chosen->id);
  if (!saved) co_return std::move(saved).failure();
  co_return CreatedUser{std::move(chosen->id), std::move(*saved)};
}

}  // namespace corvane::http::user

namespace corvane::http::machines {

Task<Result<user::User>> delete_reported_user(std::string id) {
  auto guard = co_await user::lock_user(id);
  co_return co_await user::delete_unlocked(std::move(id));
}

}  // namespace corvane::http::machines
