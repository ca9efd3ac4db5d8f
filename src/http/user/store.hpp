#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "http/structs/user.hpp"
#include "net/http_client.hpp"
#include "result.hpp"
#include "runtime/asio.hpp"
#include "runtime/byte_budget.hpp"
#include "runtime/keyed_mutex.hpp"

// The user store: one compact JSON text per user in the hash `user` (entries are never
// removed; a deleted user stays as a tombstone) and up to three photo objects per user.
namespace corvane::http::user {

// "/upload/<id>/photo<slot>.jpg", slot 1 to 3.
std::string photo_key(std::string_view id, int slot);

// What one photo value of a body stands for, once loaded. Loaded bytes come with the room they
// hold in the photo budget, given back with them.
struct PhotoAbsent {};
struct PhotoStored {
  std::string bytes;
  runtime::ByteBudget::Guard room = {};
};
struct PhotoText {
  std::string text;  // not yet decoded
};
struct PhotoDownloaded {
  std::string bytes;
  runtime::ByteBudget::Guard room = {};
};
using PhotoData = std::variant<PhotoAbsent, PhotoStored, PhotoText, PhotoDownloaded>;

// Empty: absent; equal to `key`: the stored object (absent without an object store); starting
// with "http": downloaded; anything else: Base64 text, looked at only when it is stored.
Task<Result<PhotoData>> load_user_photo(std::string value, std::string key);

// The form in which a photo enters the digest: the Base64 of its bytes, empty when absent.
std::string photo_text(const PhotoData& photo);

// SHA-256 in hex over id, name, card and the three photo texts, joined without separators.
std::string user_digest(std::string_view id, std::string_view name, std::string_view card,
                        const std::array<std::string, 3>& photo_texts);

// What bounds the photo work of the process.
struct PhotoLimits {
  // The bytes of photos that saves hold, all of them together, each photo at its real size
  // while a save has it: room for sixteen of the largest at once. A save that finds too little
  // room waits for it. A detail reply passes its photos on as they come and holds none of it.
  std::size_t budget = std::size_t{256} << 20;
  // Each download from a photo address; its `max_body` is the largest photo.
  net::Limits download = net::download_limits();
};
// Sets the limits before any photo work, in place of the defaults: for tests, which need them
// small. A call after photo work began, or a second call, is a programming fault.
void set_photo_limits(PhotoLimits limits);

// The largest photo the service holds: what a download may bring. Objects are stored only from
// downloads and from Base64 in request bodies, which decodes to far less.
std::size_t largest_photo();

// The process's one budget of photo bytes, made on first use.
runtime::ByteBudget& photo_budget();
// The room the bytes of a Base64 photo text take once decoded.
Task<runtime::ByteBudget::Guard> room_for_base64(std::string_view text);

// The stored form of a deleted user.
User tombstone(std::int64_t now);
// Whether a stored user is such a tombstone: only tombstones have an empty digest.
inline bool is_tombstone(const User& user) noexcept {
  return user.sha256.empty();
}

// Serialises the writes of one id: `save_user` and `delete_reported_user` take it themselves;
// other code that writes a user record takes it around its own write (never around a call
// of those two).
Task<runtime::KeyedMutex<std::string>::Guard> lock_user(std::string id);

// Absent when the id is not stored; a stored text that does not read is an error.
Task<Result<std::optional<User>>> get_user(std::string id);

// Stores `user` under `id` and tells the web clients; an empty name deletes the user instead.
// Saves and deletes of one id never overlap. The photos are handled one at a time, each with
// room in the photo budget for its bytes, taken once its size is known and before they come.
Task<Result<User>> save_user(std::string id, SetUser user);

// The ids whose stored text is a tombstone, in entry order; a text that does not read is
// logged and left out.
std::vector<std::string> deleted_user_ids(const std::vector<std::pair<std::string, std::string>>& entries);

// 24 hex digits: 4 bytes of seconds, 5 random bytes of this process, a 3-byte counter.
std::string new_object_id();

// The tombstone whose id a new user takes under the deleted-id limit: the first of
// `entries` not in `taken`, once they hold at least `limit` such tombstones; none means a
// fresh object id. `taken` are the tombstones that other creates are turning into users.
std::optional<std::string> reused_user_id(std::optional<std::uint64_t> limit,
                                          const std::vector<std::pair<std::string, std::string>>& entries,
                                          const std::set<std::string>& taken = {});

// The new-id choice and the save under the chosen id. Two creates never pick the same
// tombstone, and neither waits for the other's save.
struct CreatedUser {
  std::string id;
  User user;
};
Task<Result<CreatedUser>> create_user_record(SetUser user);

}  // namespace corvane::http::user

namespace corvane::http::machines {

// Overwrites the user with the tombstone, then deletes its photo objects (failures there are
// dropped) and tells the web clients. A failed write leaves user and photos as they were.
Task<Result<user::User>> delete_reported_user(std::string id);

}  // namespace corvane::http::machines
