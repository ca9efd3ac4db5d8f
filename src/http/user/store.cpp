#include "http/user/store.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <mutex>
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
// The limits of the process's photo work and the budget they size.
struct PhotoWork {
  explicit PhotoWork(PhotoLimits l) : limits(l), budget(l.budget) {}
  PhotoLimits limits;
  runtime::ByteBudget budget;
};
constinit runtime::Global<PhotoWork> PHOTO_WORK{"photo work"};

PhotoWork& photo_work() {
  return PHOTO_WORK.get_or_init([] { return PhotoWork(PhotoLimits{}); });
}

// The tombstones that creates have chosen and are still saving under: a concurrent create
// passes them over, so two creates never take one id while each save runs under its id's
// lock only. One choice at a time (the turn) looks at the reservations, reads the hash, picks
// and reserves. It looks before it reads, so an id given back meanwhile, whose save has
// written the record already, still counts as taken against a read that may predate the write.
class IdChoice {
 public:
  // Holds the id out of other choices until the create that chose it ends, however it ends.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept
        : choice_(std::exchange(other.choice_, nullptr)), id_(std::move(other.id_)) {}
    Reservation& operator=(Reservation&&) = delete;
    ~Reservation() {
      if (choice_ != nullptr) choice_->release(id_);
    }

   private:
    friend class IdChoice;
    Reservation(IdChoice* choice, std::string id) : choice_(choice), id_(std::move(id)) {}
    IdChoice* choice_ = nullptr;
    std::string id_;
  };

  runtime::AsyncMutex turn;

  std::set<std::string> reserved() const {
    std::lock_guard lock(state_);
    return reserved_;
  }

  Reservation reserve(const std::string& id) {
    Reservation reservation(this, id);
    std::lock_guard lock(state_);
    reserved_.insert(id);
    return reservation;
  }

 private:
  void release(const std::string& id) noexcept {
    std::lock_guard lock(state_);
    reserved_.erase(id);
  }

  mutable std::mutex state_;
  std::set<std::string> reserved_;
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
  IdChoice::Reservation reservation;  // empty for a fresh object id
};

// A fresh object id, or, once the tombstones not reserved reach the deleted-id limit, the
// first of them.
Task<Result<ChosenId>> choose_user_id() {
  const auto limit = ENV->max_deleted_user;
  if (!limit) co_return ChosenId{new_object_id(), {}};
  auto& choice = user_id_choice();
  auto turn = co_await choice.turn.lock();
  const auto taken = choice.reserved();
  auto entries = co_await redis::hgetall(redis::names::user);
  if (!entries) co_return std::move(entries).failure();
  auto reused = reused_user_id(limit, *entries, taken);
  if (!reused) co_return ChosenId{new_object_id(), {}};
  auto reservation = choice.reserve(*reused);
  co_return ChosenId{std::move(*reused), std::move(reservation)};
}

// What a photo value of a body stands for, by the tests in their order.
enum class PhotoValue : std::uint8_t { absent, kept, address, base64 };

PhotoValue photo_value(std::string_view value, std::string_view key) {
  if (value.empty()) return PhotoValue::absent;
  if (value == key) return PhotoValue::kept;
  if (value.starts_with("http")) return PhotoValue::address;
  return PhotoValue::base64;
}

// The photo text in pieces that join to the whole: the Base64 of a photo's bytes is made a
// whole number of quanta at a time, so the text of a large photo is never held at once.
template <typename Sink>
void photo_text_pieces(const PhotoData& photo, Sink&& sink) {
  if (const auto* given = std::get_if<PhotoText>(&photo)) return sink(std::string_view(given->text));
  const std::string* bytes = nullptr;
  if (const auto* stored = std::get_if<PhotoStored>(&photo)) bytes = &stored->bytes;
  if (const auto* downloaded = std::get_if<PhotoDownloaded>(&photo)) bytes = &downloaded->bytes;
  if (bytes == nullptr) return;
  constexpr std::size_t piece = 3 * 16 * 1024;
  for (std::size_t at = 0; at < bytes->size(); at += piece) {
    sink(std::string_view(text::base64_encode(std::string_view(*bytes).substr(at, piece))));
  }
}

// The digest over id, name, card and the three photo texts, joined without separators; fed
// as a save goes, so that no photo is kept for it.
class UserDigest {
 public:
  UserDigest(std::string_view id, std::string_view name, std::string_view card) {
    sha_.add(id).add(name).add(card);
  }
  void add_text(std::string_view photo_text) { sha_.add(photo_text); }
  void add_photo(const PhotoData& photo) {
    photo_text_pieces(photo, [this](std::string_view piece) { add_text(piece); });
  }
  std::string hex() { return sha_.hex(); }

 private:
  text::Sha256 sha_;
};

// The room a photo body holds while a save has it, taken before the bytes come: the length its
// head announced, else the largest a photo may be (the budget cuts a need above its whole).
// The body holds at its head meanwhile: none of it arrives outside the count, and the wait
// counts against none of its time limits.
Task<runtime::ByteBudget::Guard> room_for(const net::BodyStream& body) {
  co_return co_await photo_budget().acquire(
      static_cast<std::size_t>(body.length().value_or(largest_photo())));
}

Task<Result<PhotoData>> load_kept_photo(std::string key) {
  auto object = co_await s3::get_object(std::move(key));
  if (!object) co_return std::move(object).failure();
  if (!*object) co_return PhotoData(PhotoAbsent{});
  auto room = co_await room_for(**object);
  auto bytes = co_await (*object)->read_all();
  if (!bytes) co_return std::move(bytes).failure();
  co_return PhotoData(PhotoStored{std::move(*bytes), std::move(room)});
}

Task<Result<PhotoData>> download_photo(std::string url) {
  auto reply = co_await net::open_download(std::move(url), photo_work().limits.download);
  if (!reply) co_return std::move(reply).failure();
  // The callers log the failure; a status alone has no text to give.
  if (reply->status < 200 || reply->status > 299) co_return fail(std::string());
  // Refused at its head: no byte of it is read, no room taken.
  if (reply->body.length() > largest_photo()) co_return net::body_too_large(largest_photo());
  auto room = co_await room_for(reply->body);
  auto bytes = co_await reply->body.read_all();
  if (!bytes) co_return std::move(bytes).failure();
  co_return PhotoData(PhotoDownloaded{std::move(*bytes), std::move(room)});
}

// Puts or deletes the slot's object by what the photo is; gives the slot's field. The bytes
// go to the store without a copy.
Task<Result<std::string>> store_photo(PhotoData photo, std::string key) {
  if (std::holds_alternative<PhotoAbsent>(photo)) {
    (void)co_await s3::delete_object(key);
    co_return std::string();
  }
  if (std::holds_alternative<PhotoStored>(photo)) co_return key;
  runtime::ByteBudget::Guard room;  // for the decoded bytes of a Base64 text
  std::string bytes;
  if (auto* downloaded = std::get_if<PhotoDownloaded>(&photo)) {
    bytes = std::move(downloaded->bytes);
  } else {
    const std::string& text = std::get<PhotoText>(photo).text;
    room = co_await room_for_base64(text);
    auto decoded = text::base64_decode(text);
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
  UserDigest digest(id, body.name, body.card);
  std::array<std::string, 3> fields;
  std::array<std::string*, 3> values{&body.photo1, &body.photo2, &body.photo3};
  for (int slot = 1; slot <= 3; ++slot) {
    const auto i = static_cast<std::size_t>(slot - 1);
    std::string key = photo_key(id, slot);
    auto photo = co_await load_user_photo(std::move(*values[i]), key);
    if (!photo) co_return std::move(photo).failure();
    digest.add_photo(*photo);  // before the put, which takes the bytes
    auto field = co_await store_photo(std::move(*photo), std::move(key));
    if (!field) co_return std::move(field).failure();
    fields[i] = std::move(*field);
  }
  User user{.group = std::move(body.group),
            .name = std::move(body.name),
            .card = std::move(body.card),
            .photo1 = std::move(fields[0]),
            .photo2 = std::move(fields[1]),
            .photo3 = std::move(fields[2]),
            .cron = std::move(body.cron),
            .timestamp = runtime::now_ms(),
            .sha256 = digest.hex(),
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
  switch (photo_value(value, key)) {
    case PhotoValue::absent:
      co_return PhotoData(PhotoAbsent{});
    case PhotoValue::kept:
      co_return co_await load_kept_photo(std::move(key));
    case PhotoValue::address:
      co_return co_await download_photo(std::move(value));
    case PhotoValue::base64:
      break;
  }
  co_return PhotoData(PhotoText{std::move(value)});
}

std::string photo_text(const PhotoData& photo) {
  std::string text;
  photo_text_pieces(photo, [&text](std::string_view piece) { text += piece; });
  return text;
}

std::string user_digest(std::string_view id, std::string_view name, std::string_view card,
                        const std::array<std::string, 3>& photo_texts) {
  UserDigest digest(id, name, card);
  for (const auto& text : photo_texts) digest.add_text(text);
  return digest.hex();
}

void set_photo_limits(PhotoLimits limits) {
  PHOTO_WORK.emplace(limits);
}

std::size_t largest_photo() {
  return photo_work().limits.download.max_body;
}

runtime::ByteBudget& photo_budget() {
  return photo_work().budget;
}

Task<runtime::ByteBudget::Guard> room_for_base64(std::string_view text) {
  return photo_budget().acquire(text.size() / 4 * 3);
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
