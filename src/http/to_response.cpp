#include "http/to_response.hpp"

#define ZLIB_CONST
#include <brotli/encode.h>
#include <lz4frame.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <memory>

#include "result.hpp"
#include "text/text.hpp"

namespace corvane::http::to_response {
namespace {

constexpr std::array<std::string_view, 5> offered_codings = {"br", "lz4", "gzip", "deflate", "identity"};

// An absent header and one holding bytes outside visible ASCII both ask for the body as is.
std::string_view accept_encoding_of(const Headers& headers) {
  return headers.first_text("accept-encoding").value_or("identity");
}

const std::uint8_t* bytes_of(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

Result<std::string> encode_brotli(std::string_view body) {
  std::unique_ptr<BrotliEncoderState, decltype(&BrotliEncoderDestroyInstance)> encoder(
      BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), &BrotliEncoderDestroyInstance);
  if (!encoder) return fail("brotli: cannot create the encoder");
  BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_QUALITY, 11);
  BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_LGWIN, 22);
  BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_MODE, BROTLI_MODE_GENERIC);

  std::string out;
  const std::uint8_t* next_in = bytes_of(body);
  std::size_t available_in = body.size();
  // The encoder keeps its output in its own buffer; taking it from there spares sizing ours.
  auto step = [&](BrotliEncoderOperation operation) -> Status {
    std::size_t no_room = 0;
    std::size_t before = available_in;
    if (!BrotliEncoderCompressStream(encoder.get(), operation, &available_in, &next_in, &no_room, nullptr,
                                     nullptr)) {
      return fail("brotli: encoding failed");
    }
    bool had_output = false;
    while (BrotliEncoderHasMoreOutput(encoder.get())) {
      std::size_t size = 0;
      const std::uint8_t* chunk = BrotliEncoderTakeOutput(encoder.get(), &size);
      out.append(reinterpret_cast<const char*>(chunk), size);
      had_output = had_output || size > 0;
    }
    if (operation == BROTLI_OPERATION_PROCESS && before > 0 && available_in == before && !had_output) {
      return fail("brotli: the encoder took none of the remaining input");
    }
    return {};
  };
  while (available_in > 0) {
    if (auto status = step(BROTLI_OPERATION_PROCESS); !status) return status.failure();
  }
  while (!BrotliEncoderIsFinished(encoder.get())) {
    if (auto status = step(BROTLI_OPERATION_FINISH); !status) return status.failure();
  }
  return out;
}

Result<std::string> encode_lz4(std::string_view body) {
  LZ4F_cctx* raw = nullptr;
  if (auto code = LZ4F_createCompressionContext(&raw, LZ4F_VERSION); LZ4F_isError(code)) {
    return fail(std::string("lz4: ") + LZ4F_getErrorName(code));
  }
  std::unique_ptr<LZ4F_cctx, decltype(&LZ4F_freeCompressionContext)> context(raw,
                                                                             &LZ4F_freeCompressionContext);

  // All preferences zero: default 64 KiB linked blocks, no checksums, no content size.
  const LZ4F_preferences_t preferences{};
  // The bound covers one update call with everything still buffered, plus the end mark.
  std::string out(LZ4F_HEADER_SIZE_MAX + LZ4F_compressBound(body.size(), &preferences), '\0');
  std::size_t used = 0;
  auto check = [&](std::size_t code) -> Status {
    if (LZ4F_isError(code)) return fail(std::string("lz4: ") + LZ4F_getErrorName(code));
    used += code;
    return {};
  };
  auto room = [&] { return out.size() - used; };
  auto at = [&] { return out.data() + used; };

  if (auto s = check(LZ4F_compressBegin(context.get(), at(), room(), &preferences)); !s) return s.failure();
  if (auto s = check(LZ4F_compressUpdate(context.get(), at(), room(), body.data(), body.size(), nullptr));
      !s) {
    return s.failure();
  }
  if (auto s = check(LZ4F_compressEnd(context.get(), at(), room(), nullptr)); !s) return s.failure();
  out.resize(used);
  return out;
}

std::string zlib_failure(const z_stream& stream, int code) {
  return std::string("deflate: ") + (stream.msg != nullptr ? stream.msg : zError(code));
}

// Bare deflate data (no zlib header or Adler-32) at level 6 with a 32 KiB window.
Result<std::string> encode_raw_deflate(std::string_view body) {
  z_stream stream{};
  if (int code = deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY); code != Z_OK) {
    return fail(zlib_failure(stream, code));
  }
  std::unique_ptr<z_stream, decltype(&deflateEnd)> guard(&stream, &deflateEnd);

  std::string out(deflateBound(&stream, body.size()), '\0');
  std::size_t used = 0;
  std::size_t taken = 0;
  // zlib counts in 32-bit units, so a very large body goes in slices.
  constexpr std::size_t slice = UINT_MAX;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    std::size_t in_now = std::min(body.size() - taken, slice);
    std::size_t out_now = std::min(out.size() - used, slice);
    stream.next_in = bytes_of(body) + taken;
    stream.avail_in = static_cast<uInt>(in_now);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    stream.avail_out = static_cast<uInt>(out_now);
    bool last = taken + in_now == body.size();
    int code = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
    taken += in_now - stream.avail_in;
    used += out_now - stream.avail_out;
    if (code == Z_STREAM_END) break;
    if (code != Z_OK) return fail(zlib_failure(stream, code));
  }
  out.resize(used);
  return out;
}

void append_le32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// A fixed header (no name, modification time 0, operating system "unknown") keeps the
// reply byte-identical for equal input.
Result<std::string> encode_gzip(std::string_view body) {
  static constexpr std::string_view header("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\xFF", 10);
  auto deflated = encode_raw_deflate(body);
  if (!deflated) return deflated.failure();
  std::string out;
  out.reserve(header.size() + deflated->size() + 8);
  out.append(header);
  out.append(*deflated);
  append_le32(out, static_cast<std::uint32_t>(crc32_z(0, bytes_of(body), body.size())));
  append_le32(out, static_cast<std::uint32_t>(body.size() & 0xFFFFFFFFU));
  return out;
}

Result<std::string> encode(std::string_view coding, std::string body) {
  if (coding == "br") return encode_brotli(body);
  if (coding == "lz4") return encode_lz4(body);
  if (coding == "gzip") return encode_gzip(body);
  if (coding == "deflate") return encode_raw_deflate(body);
  return body;
}

}  // namespace

std::optional<std::string_view> pick_content_encoding(std::string_view accept_encoding) {
  for (;;) {
    auto comma = accept_encoding.find(',');
    auto piece = text::trim(accept_encoding.substr(0, comma));
    if (std::ranges::find(offered_codings, piece) != offered_codings.end()) return piece;
    if (comma == std::string_view::npos) return std::nullopt;
    accept_encoding.remove_prefix(comma + 1);
  }
}

Response to_response(std::string body, const Headers& request_headers) {
  auto coding = pick_content_encoding(accept_encoding_of(request_headers));
  if (!coding) return Response::text(406, "accept encoding not supported");
  auto encoded = encode(*coding, std::move(body));
  if (!encoded) return Response::text(500, encoded.error().message());
  Response reply = Response::json(200, std::move(*encoded));
  reply.headers.add("content-encoding", std::string(*coding));
  return reply;
}

}  // namespace corvane::http::to_response
