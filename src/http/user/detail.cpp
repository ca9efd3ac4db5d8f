#include "http/user/detail.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "http/user/store.hpp"
#include "log.hpp"
#include "s3/store.hpp"
#include "text/base64.hpp"

namespace corvane::http::user {
namespace {

constexpr std::string_view log_target = "corvane::http::user";

// A piece from the store is encoded this much at a time, so the reply holds one slice of text
// besides the piece.
constexpr std::size_t slice = 48 * 1024;

// The object of a photo slot; none when it is missing or cannot be fetched.
Task<std::optional<s3::ObjectBody>> open_photo(std::string key) {
  auto object = co_await s3::get_object(std::move(key));
  if (!object || !*object) co_return std::nullopt;
  co_return std::move(**object);
}

class DetailBody final : public StreamBody {
 public:
  DetailBody(std::vector<std::string> pieces, std::string id)
      : text_(std::move(pieces)), id_(std::move(id)) {}

  Task<Next> next(std::vector<Piece>& out) override {
    if (slot_ == 0) co_return text_piece(out);
    while (slot_ <= 3) {
      if (at_ < bytes_.size()) co_return photo_slice(out);
      if (!opened_) {
        opened_ = true;
        object_ = co_await open_photo(photo_key(id_, slot_));
      }
      if (!object_) co_return text_piece(out);
      auto chunk = co_await object_->next();
      if (!chunk) {
        log::error(log_target, "{}", chunk.error().message());
        if (photo_sent_) co_return Next::cut;
        encoder_ = text::Base64Stream();  // the few bytes it held are not sent
        co_return text_piece(out);
      }
      if (!*chunk) co_return text_piece(out);
      bytes_ = std::move(**chunk);
      at_ = 0;
    }
    co_return Next::end;
  }

 private:
  static Next send(std::vector<Piece>& out, std::string text) {
    out.push_back(std::make_shared<const std::string>(std::move(text)));
    return Next::more;
  }

  // The end of the current photo (its last digits and padding) and the text up to the next.
  Next text_piece(std::vector<Piece>& out) {
    std::string text;
    encoder_.finish(text);
    text += text_[slot_];
    ++slot_;
    object_.reset();
    opened_ = false;
    photo_sent_ = false;
    return send(out, std::move(text));
  }

  Next photo_slice(std::vector<Piece>& out) {
    const auto part = std::string_view(bytes_).substr(at_, slice);
    at_ += part.size();
    std::string text;
    encoder_.append(part, text);
    if (at_ == bytes_.size()) std::string().swap(bytes_);
    photo_sent_ = photo_sent_ || !text.empty();
    return send(out, std::move(text));
  }

  std::vector<std::string> text_;  // the record's text around the three photos
  std::string id_;
  std::size_t slot_ = 0;  // 0 before the head, then the photo being sent
  bool opened_ = false;
  std::optional<s3::ObjectBody> object_;
  std::string bytes_;  // the store's last piece, sent a slice at a time
  std::size_t at_ = 0;
  text::Base64Stream encoder_;
  bool photo_sent_ = false;  // digits of the current photo went out: a failure now cuts the reply
};

}  // namespace

Response detail_reply(std::vector<std::string> pieces, std::string id) {
  Response response;
  response.headers.add("content-type", "application/json");
  response.stream = std::make_shared<DetailBody>(std::move(pieces), std::move(id));
  return response;
}

}  // namespace corvane::http::user
