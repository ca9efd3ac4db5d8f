#include "http/to_response.hpp"

#define ZLIB_CONST
#include <brotli/encode.h>
#include <lz4frame.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include "log.hpp"
#include "result.hpp"
#include "text/text.hpp"

namespace corvane::http::to_response {
namespace {

constexpr std::array<std::string_view, 5> offered_codings = {"br", "lz4", "gzip", "deflate", "identity"};

// A body is encoded in pieces of this size, each a step of long work: about one input block
// of Brotli at quality 11, a few milliseconds of deflate.
constexpr std::size_t encode_piece = 4 * piece_unit;

// An absent header and one holding bytes outside visible ASCII both ask for the body as is.
std::string_view accept_encoding_of(const Headers& headers) {
  return headers.first_text("accept-encoding").value_or("identity");
}

const std::uint8_t* bytes_of(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

class BrotliEncoder final : public Encoder {
 public:
  BrotliEncoder()
      : state_(BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), &BrotliEncoderDestroyInstance) {
    BrotliEncoderSetParameter(state_.get(), BROTLI_PARAM_QUALITY, 11);
    BrotliEncoderSetParameter(state_.get(), BROTLI_PARAM_LGWIN, 22);
    BrotliEncoderSetParameter(state_.get(), BROTLI_PARAM_MODE, BROTLI_MODE_GENERIC);
  }
  bool created() const noexcept { return state_ != nullptr; }

  Status put(std::string_view piece) override {
    const std::uint8_t* next_in = bytes_of(piece);
    std::size_t available_in = piece.size();
    while (available_in > 0) {
      if (auto status = step(BROTLI_OPERATION_PROCESS, next_in, available_in); !status) return status;
    }
    return {};
  }

  Result<std::string> finish() override {
    const std::uint8_t* next_in = nullptr;
    std::size_t available_in = 0;
    while (!BrotliEncoderIsFinished(state_.get())) {
      if (auto status = step(BROTLI_OPERATION_FINISH, next_in, available_in); !status)
        return status.failure();
    }
    return std::move(out_);
  }

 private:
  // The encoder keeps its output in its own buffer; taking it from there spares sizing ours.
  Status step(BrotliEncoderOperation operation, const std::uint8_t*& next_in, std::size_t& available_in) {
    std::size_t no_room = 0;
    const std::size_t before = available_in;
    if (!BrotliEncoderCompressStream(state_.get(), operation, &available_in, &next_in, &no_room, nullptr,
                                     nullptr)) {
      return fail("brotli: encoding failed");
    }
    bool had_output = false;
    while (BrotliEncoderHasMoreOutput(state_.get())) {
      std::size_t size = 0;
      const std::uint8_t* chunk = BrotliEncoderTakeOutput(state_.get(), &size);
      out_.append(reinterpret_cast<const char*>(chunk), size);
      had_output = had_output || size > 0;
    }
    if (operation == BROTLI_OPERATION_PROCESS && before > 0 && available_in == before && !had_output) {
      return fail("brotli: the encoder took none of the remaining input");
    }
    return {};
  }

  std::unique_ptr<BrotliEncoderState, decltype(&BrotliEncoderDestroyInstance)> state_;
  std::string out_;
};

std::string lz4_failure(std::size_t code) {
  return std::string("lz4: ") + LZ4F_getErrorName(code);
}

class Lz4Encoder final : public Encoder {
 public:
  Lz4Encoder() : context_(nullptr, &LZ4F_freeCompressionContext) {}

  Status begin() {
    LZ4F_cctx* raw = nullptr;
    if (auto code = LZ4F_createCompressionContext(&raw, LZ4F_VERSION); LZ4F_isError(code)) {
      return fail(lz4_failure(code));
    }
    context_.reset(raw);
    return write(LZ4F_HEADER_SIZE_MAX, [&](char* at, std::size_t room) {
      return LZ4F_compressBegin(context_.get(), at, room, &preferences);
    });
  }

  // The pieces of one body lie one after another in memory that stays as it is until the
  // end: told so, the encoder links each block to the one before where it lies, as it does
  // within one piece. The last whole block and the tail are held back and given at the end
  // without that word, so the tail is linked as when the whole body is given at once: the
  // same bytes however the body is cut.
  Status put(std::string_view piece) override {
    static constexpr LZ4F_compressOptions_t in_place{.stableSrc = 1, .reserved = {}};
    held_ = held_.empty() ? piece : std::string_view(held_.data(), held_.size() + piece.size());
    if (held_.size() <= piece_unit) return {};
    const std::size_t ready = held_.size() - piece_unit - held_.size() % piece_unit;
    auto given = update(held_.substr(0, ready), &in_place);
    held_.remove_prefix(ready);
    return given;
  }

  Result<std::string> finish() override {
    if (auto given = update(held_, nullptr); !given) return given.failure();
    auto ended = write(LZ4F_compressBound(0, &preferences), [&](char* at, std::size_t room) {
      return LZ4F_compressEnd(context_.get(), at, room, nullptr);
    });
    if (!ended) return ended.failure();
    return std::move(out_);
  }

 private:
  // All preferences zero: default 64 KiB linked blocks (`piece_unit`), no checksums, no
  // content size.
  static constexpr LZ4F_preferences_t preferences{};

  Status update(std::string_view piece, const LZ4F_compressOptions_t* options) {
    if (piece.empty()) return {};
    // The bound covers one update with everything still buffered.
    return write(LZ4F_compressBound(piece.size(), &preferences), [&](char* at, std::size_t room) {
      return LZ4F_compressUpdate(context_.get(), at, room, piece.data(), piece.size(), options);
    });
  }

  template <typename Call>
  Status write(std::size_t room, Call call) {
    const std::size_t used = out_.size();
    out_.resize(used + room);
    const std::size_t code = call(out_.data() + used, room);
    if (LZ4F_isError(code)) return fail(lz4_failure(code));
    out_.resize(used + code);
    return {};
  }

  std::unique_ptr<LZ4F_cctx, decltype(&LZ4F_freeCompressionContext)> context_;
  std::string_view held_;
  std::string out_;
};

std::string zlib_failure(const z_stream& stream, int code) {
  return std::string("deflate: ") + (stream.msg != nullptr ? stream.msg : zError(code));
}

// Bare deflate data (no zlib header or Adler-32) at level 6 with a 32 KiB window; as gzip, a
// fixed header (no name, modification time 0, operating system "unknown") keeps the reply
// byte-identical for equal input.
class DeflateEncoder final : public Encoder {
 public:
  explicit DeflateEncoder(bool gzip) : gzip_(gzip) {}
  ~DeflateEncoder() override {
    if (begun_) deflateEnd(&stream_);
  }

  Status begin(std::size_t size) {
    if (int code = deflateInit2(&stream_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY); code != Z_OK) {
      return fail(zlib_failure(stream_, code));
    }
    begun_ = true;
    out_.reserve(deflateBound(&stream_, size) + (gzip_ ? gzip_header.size() + 8 : 0));
    if (gzip_) out_.append(gzip_header);
    return {};
  }

  Status put(std::string_view piece) override {
    if (gzip_) crc_ = crc32_z(crc_, bytes_of(piece), piece.size());
    length_ += piece.size();
    return deflate_all(piece, Z_NO_FLUSH);
  }

  Result<std::string> finish() override {
    if (auto status = deflate_all({}, Z_FINISH); !status) return status.failure();
    if (gzip_) {
      append_le32(static_cast<std::uint32_t>(crc_));
      append_le32(static_cast<std::uint32_t>(length_ & 0xFFFFFFFFU));
    }
    return std::move(out_);
  }

 private:
  static constexpr std::string_view gzip_header{"\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\xFF", 10};

  // Pieces are far below zlib's 32-bit counts. Each round opens room for what the rest of the
  // piece can come to, not the whole reserve: opening room writes it.
  Status deflate_all(std::string_view piece, int flush) {
    stream_.next_in = bytes_of(piece);
    stream_.avail_in = static_cast<uInt>(piece.size());
    for (;;) {
      const std::size_t used = out_.size();
      const std::size_t room = std::max<std::size_t>(deflateBound(&stream_, stream_.avail_in), 64 * 1024);
      out_.resize(used + room);
      stream_.next_out = reinterpret_cast<Bytef*>(out_.data() + used);
      stream_.avail_out = static_cast<uInt>(room);
      const int code = deflate(&stream_, flush);
      out_.resize(used + room - stream_.avail_out);
      if (code == Z_STREAM_END) return {};
      if (code != Z_OK && code != Z_BUF_ERROR) return fail(zlib_failure(stream_, code));
      if (flush == Z_NO_FLUSH && stream_.avail_in == 0 && stream_.avail_out > 0) return {};
    }
  }

  void append_le32(std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out_.push_back(static_cast<char>((value >> shift) & 0xFF));
  }

  const bool gzip_;
  z_stream stream_{};
  bool begun_ = false;
  std::string out_;
  uLong crc_ = 0;
  std::size_t length_ = 0;
};

}  // namespace

Result<std::unique_ptr<Encoder>> encoder_for(std::string_view coding, std::size_t size) {
  if (coding == "br") {
    auto encoder = std::make_unique<BrotliEncoder>();
    if (!encoder->created()) return fail("brotli: cannot create the encoder");
    return std::unique_ptr<Encoder>(std::move(encoder));
  }
  if (coding == "lz4") {
    auto encoder = std::make_unique<Lz4Encoder>();
    if (auto begun = encoder->begin(); !begun) return begun.failure();
    return std::unique_ptr<Encoder>(std::move(encoder));
  }
  if (coding != "gzip" && coding != "deflate")
    return fail(std::string("no encoder for ") + std::string(coding));
  auto encoder = std::make_unique<DeflateEncoder>(coding == "gzip");
  if (auto begun = encoder->begin(size); !begun) return begun.failure();
  return std::unique_ptr<Encoder>(std::move(encoder));
}

namespace {

Task<Result<std::string>> encode(std::string_view coding, std::string body, runtime::LongWork& work) {
  if (coding == "identity") co_return body;
  auto encoder = encoder_for(coding, body.size());
  if (!encoder) co_return encoder.failure();
  // A step of Brotli at quality 11 is long itself.
  const bool long_steps = coding == "br";
  const auto run = [&](auto step) { return long_steps ? work.run_long_step(step) : step(); };
  for (std::size_t at = 0; at < body.size(); at += encode_piece) {
    if (!co_await work.step()) co_return fail(std::string(runtime::LongWork::abandoned_text));
    const auto piece = std::string_view(body).substr(at, encode_piece);
    if (auto put = run([&] { return (*encoder)->put(piece); }); !put) co_return put.failure();
  }
  co_return run([&] { return (*encoder)->finish(); });
}

}  // namespace

std::size_t body_room(const redis::Pairs& entries, std::optional<std::size_t> value_room) {
  std::size_t room = 2;
  for (const auto& [key, text] : entries) {
    room += key.size() + 4 + value_room.value_or(text.size() + text.size() / 4);
  }
  return room;
}

std::optional<std::string_view> pick_content_encoding(std::string_view accept_encoding) {
  for (;;) {
    auto comma = accept_encoding.find(',');
    auto piece = text::trim(accept_encoding.substr(0, comma));
    if (std::ranges::find(offered_codings, piece) != offered_codings.end()) return piece;
    if (comma == std::string_view::npos) return std::nullopt;
    accept_encoding.remove_prefix(comma + 1);
  }
}

Response abandoned() {
  return Response::empty(500);
}

Response failed_read(std::string_view log_target, const Error& error, const runtime::LongWork& work) {
  if (work.abandoned()) return abandoned();
  log::error(log_target, "{}", error.message());
  return Response::empty(500);
}

Task<Response> to_response(std::string body, const Headers& request_headers, runtime::LongWork& work) {
  if (work.abandoned()) co_return abandoned();
  auto coding = pick_content_encoding(accept_encoding_of(request_headers));
  if (!coding) co_return Response::text(406, "accept encoding not supported");
  auto encoded = co_await encode(*coding, std::move(body), work);
  work.end();
  if (work.abandoned()) co_return abandoned();
  if (!encoded) co_return Response::text(500, encoded.error().message());
  Response reply = Response::json(200, std::move(*encoded));
  reply.headers.add("content-encoding", std::string(*coding));
  co_return reply;
}

}  // namespace corvane::http::to_response
