/*
 * Checks how a reply body is encoded: a coding is picked from the Accept-Encoding value, and the
 * body comes back either in that coding with status 200 or as a plain 406. The reply tests go
 * through reply_to, which runs the task to its end, and the compressed bytes are then unpacked
 * with zlib, Brotli or LZ4 directly, so the encoder is not judged by its own code. The decoders
 * return nullopt unless the data is exactly one finished stream, so a cut-off reply or stray bytes
 * after it fail a comparison too. The last test drives the encoders without a reply, through
 * encoder_for, put and finish, and holds the reply to the same bytes.
 */
#include "http/to_response.hpp"

#define ZLIB_CONST
#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <lz4frame.h>
#include <zlib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "run_task.hpp"

namespace corvane::http::to_response {
namespace {

// The reply to a request for short work, which needs no turn.
Response reply_to(std::string body, const Headers& headers) {
  // work stays alive in this frame until run has handed back the finished reply.
  runtime::LongWork work;
  return testing::run(to_response(std::move(body), headers, work));
}

Headers accepting(std::string value) {
  Headers headers;
  headers.add("Accept-Encoding", std::move(value));
  return headers;
}

// window_bits as zlib takes them: -15 raw deflate, 15 zlib format, 31 gzip.
std::optional<std::string> inflate_with(const std::string& data, int window_bits) {
  z_stream stream{};
  if (inflateInit2(&stream, window_bits) != Z_OK) return std::nullopt;
  std::string out;
  // ZLIB_CONST, defined before zlib.h is included, makes next_in a pointer to const, so the input
  // needs no const_cast.
  stream.next_in = reinterpret_cast<const Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  int code = Z_OK;
  // Each round offers a fresh 16 KiB buffer and keeps only the part that inflate filled. Input
  // that stops early ends in Z_BUF_ERROR, because a further call can make no progress.
  while (code == Z_OK) {
    char buffer[16384];
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    code = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
    if (code == Z_BUF_ERROR && stream.avail_in == 0) break;
  }
  // Reaching the end of the stream is not enough: bytes left in avail_in mean that something
  // follows the stream, and that counts as a failure.
  bool whole = code == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!whole) return std::nullopt;
  return out;
}

// The decoder gets all the input at once and no output buffer; it keeps what it decodes, and
// BrotliDecoderTakeOutput collects that after each step. The loop goes round again only when the
// decoder asks for more output room.
std::optional<std::string> unbrotli(const std::string& data) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(data.data());
  std::size_t available_in = data.size();
  std::string out;
  for (;;) {
    std::size_t no_room = 0;
    auto result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &no_room, nullptr, nullptr);
    std::size_t size = 0;
    // A size of 0 on entry asks for as much output as is ready; on return it holds the number of
    // bytes in chunk. The bytes belong to the decoder, so they are copied before its next call.
    const std::uint8_t* chunk = BrotliDecoderTakeOutput(decoder.get(), &size);
    out.append(reinterpret_cast<const char*>(chunk), size);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return available_in == 0 ? std::optional(out) : std::nullopt;
    // Since all the input was offered in the first call, a wish for more means that the stream is
    // cut short.
    if (result == BROTLI_DECODER_RESULT_ERROR || result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      return std::nullopt;
    }
  }
}

std::optional<std::string> unlz4(const std::string& data) {
  LZ4F_dctx* raw = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION))) return std::nullopt;
  std::unique_ptr<LZ4F_dctx, decltype(&LZ4F_freeDecompressionContext)> context(
      raw, &LZ4F_freeDecompressionContext);
  std::string out;
  std::size_t taken = 0;
  // LZ4F_decompress returns 0 once the frame is complete, so the hint starts at any other value to
  // enter the loop.
  std::size_t hint = 1;
  while (hint != 0) {
    // Input used up while the frame is still open is a truncated frame. Empty data ends here in
    // the first round.
    if (taken == data.size()) return std::nullopt;
    char buffer[65536];
    std::size_t out_size = sizeof buffer;
    std::size_t in_size = data.size() - taken;
    // Both sizes work in two directions: they go in as the room and the input on offer, and come
    // back as the bytes written and consumed. They are therefore set anew in every round.
    hint = LZ4F_decompress(context.get(), buffer, &out_size, data.data() + taken, &in_size, nullptr);
    if (LZ4F_isError(hint)) return std::nullopt;
    taken += in_size;
    out.append(buffer, out_size);
  }
  if (taken != data.size()) return std::nullopt;
  return out;
}

// The frame of the whole body given to the library in one update, as a plain caller would.
std::string lz4_at_once(const std::string& body) {
  LZ4F_cctx* raw = nullptr;
  // This function returns a string, so a fatal ASSERT, which returns without a value, would not
  // compile here.
  EXPECT_FALSE(LZ4F_isError(LZ4F_createCompressionContext(&raw, LZ4F_VERSION)));
  std::unique_ptr<LZ4F_cctx, decltype(&LZ4F_freeCompressionContext)> context(raw,
                                                                             &LZ4F_freeCompressionContext);
  const LZ4F_preferences_t preferences{};
  // Room for the largest header, the worst case of the body, and the worst case of closing the
  // frame, which is the bound for zero further bytes. The spare tail is cut off once the real
  // length is known.
  std::string out(LZ4F_HEADER_SIZE_MAX + LZ4F_compressBound(body.size(), &preferences) +
                      LZ4F_compressBound(0, &preferences),
                  '\0');
  std::size_t used = LZ4F_compressBegin(context.get(), out.data(), out.size(), &preferences);
  used += LZ4F_compressUpdate(context.get(), out.data() + used, out.size() - used, body.data(), body.size(),
                              nullptr);
  used += LZ4F_compressEnd(context.get(), out.data() + used, out.size() - used, nullptr);
  out.resize(used);
  return out;
}

// The window bits here fix what each coding name means: gzip has its wrapper, deflate is raw. Any
// other name, identity included, gives the data back as it is.
std::optional<std::string> decode(const std::string& coding, const std::string& data) {
  if (coding == "br") return unbrotli(data);
  if (coding == "lz4") return unlz4(data);
  if (coding == "gzip") return inflate_with(data, 31);
  if (coding == "deflate") return inflate_with(data, -15);
  return data;
}

// The text depends on the count alone, so equal counts give equal bodies. Record 8, for example,
// has group g1 (8 % 7), mac 8000024, battery 8 and a timestamp ending in 8. A count of 0 gives
// "[]".
std::string sample_json(std::size_t records) {
  std::string out = "[";
  for (std::size_t i = 0; i < records; ++i) {
    if (i > 0) out += ',';
    out += R"({"group":"g)" + std::to_string(i % 7) + R"(","mac":)" + std::to_string(1000003 * i) +
           R"(,"battery":)" + std::to_string(i % 101) + R"(,"timestamp":)" +
           std::to_string(1700000000000 + i) + R"(,"extra":{}})";
  }
  return out + "]";
}

// The order in the header decides, not a preference of the server. A token with any parameter is
// passed over whatever its weight, so "gzip;q=0, br" gives br and "br;q=1.0, gzip;q=0.8" gives
// nothing. Blanks and tabs around a token are dropped and empty tokens skipped, but case and inner
// blanks count.
TEST(PickContentEncoding, TakesTheFirstBareOfferedToken) {
  struct Case {
    std::string header;
    std::optional<std::string> chosen;
  };
  const std::vector<Case> cases = {
      {"gzip, deflate, br", "gzip"},
      {"deflate, gzip, br, zstd", "deflate"},
      {"br, gzip", "br"},
      {"lz4", "lz4"},
      {"identity", "identity"},
      {" gzip ,br", "gzip"},
      {"\tbr\t", "br"},
      {"zstd,,lz4", "lz4"},
      {"gzip;q=0, br", "br"},
      {"br;q=1.0, gzip;q=0.8", std::nullopt},
      {"*", std::nullopt},
      {"GZIP", std::nullopt},
      {"Gzip", std::nullopt},
      {"zstd", std::nullopt},
      {"x-gzip", std::nullopt},
      {"", std::nullopt},
      {" , ", std::nullopt},
      {"g zip", std::nullopt},
  };
  for (const auto& c : cases) {
    auto chosen = pick_content_encoding(c.header);
    EXPECT_EQ(chosen ? std::optional<std::string>(*chosen) : std::nullopt, c.chosen)
        << '"' << c.header << '"';
  }
}

TEST(ToResponse, AnswersWithTheChosenCodingOr406) {
  struct Case {
    // nullopt sends no header at all, which is answered with identity; an empty header is present
    // but offers nothing, and gives 406.
    std::optional<std::string> header;
    std::optional<std::string> coding;  // nullopt: 406
  };
  const std::vector<Case> cases = {
      {std::nullopt, "identity"},
      {"identity", "identity"},
      {"gzip, deflate, br", "gzip"},
      {"br", "br"},
      {"lz4", "lz4"},
      {"deflate", "deflate"},
      {"zstd", std::nullopt},
      {"*", std::nullopt},
      {"", std::nullopt},
      {"br;q=1.0, gzip;q=0.8", std::nullopt},
      // A byte outside visible ASCII makes the header count as absent.
      {"zstd, caf\xC3\xA9", "identity"},
      {std::string("zstd\0", 5), "identity"},
  };
  for (const auto& c : cases) {
    Headers headers = c.header ? accepting(*c.header) : Headers{};
    Response reply = reply_to(R"({"a":1})", headers);
    SCOPED_TRACE(c.header.value_or("(no header)"));
    if (!c.coding) {
      EXPECT_EQ(reply.status, 406u);
      EXPECT_EQ(reply.body, "accept encoding not supported");
      EXPECT_EQ(reply.headers.first("content-type"), "text/plain; charset=utf-8");
      EXPECT_FALSE(reply.headers.contains("content-encoding"));
      continue;
    }
    EXPECT_EQ(reply.status, 200u);
    // Fatal, because the steps below walk through exactly two headers and would run past the end
    // of a shorter list. Their order is checked as well.
    ASSERT_EQ(reply.headers.size(), 2u);
    auto header = reply.headers.begin();
    EXPECT_EQ(header->first, "content-type");
    EXPECT_EQ(header->second, "application/json");
    ++header;
    EXPECT_EQ(header->first, "content-encoding");
    EXPECT_EQ(header->second, *c.coding);
  }
}

// If the lines were joined, or the second one read, gzip would be found and the status would be
// 200.
TEST(ToResponse, ReadsOnlyTheFirstAcceptEncodingLine) {
  Headers headers = accepting("zstd");
  headers.add("accept-encoding", "gzip");
  EXPECT_EQ(reply_to("[]", headers).status, 406u);
}

TEST(ToResponse, EveryCodingDecodesBackToTheInput) {
  // The sizes run from nothing to well over a megabyte, so both the empty stream and output larger
  // than the decoders' buffers are covered.
  const std::vector<std::string> bodies = {"", "[]", sample_json(3), sample_json(20000)};
  for (std::string coding : {"br", "lz4", "gzip", "deflate", "identity"}) {
    for (const auto& body : bodies) {
      Response reply = reply_to(body, accepting(coding));
      ASSERT_EQ(reply.status, 200u) << coding << ": " << reply.body;
      EXPECT_EQ(decode(coding, reply.body), body) << coding << " of " << body.size() << " bytes";
    }
  }
}

// A time stamp or any other changing value inside a stream would break this.
TEST(ToResponse, EqualInputGivesByteIdenticalReplies) {
  const std::string body = sample_json(500);
  for (std::string coding : {"br", "lz4", "gzip", "deflate", "identity"}) {
    Response first = reply_to(body, accepting(coding));
    Response second = reply_to(body, accepting(coding));
    EXPECT_EQ(first.body, second.body) << coding;
    EXPECT_EQ(first.headers.first("content-encoding"), second.headers.first("content-encoding"));
  }
}

TEST(ToResponse, GzipIsOneMemberWithTheFixedHeaderAndTrailer) {
  const std::string body = sample_json(10);
  std::string member = reply_to(body, accepting("gzip")).body;
  // 18 bytes are the 10 of the header and the 8 of the trailer, so anything longer also holds
  // compressed data, and the substr calls below stay in range.
  ASSERT_GT(member.size(), 18u);
  // The length is given because the header holds zero bytes, at which a plain C string would end.
  // The four zeros after the flags byte are the modification time, left unset.
  EXPECT_EQ(member.substr(0, 10), std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\xFF", 10));
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  std::string trailer;
  for (std::uint32_t v : {static_cast<std::uint32_t>(crc), static_cast<std::uint32_t>(body.size())}) {
    // The trailer holds the CRC-32 and then the body length, each with its lowest byte first. This
    // body has 775 bytes, 0x307, so the length is written 07 03 00 00.
    for (int shift = 0; shift < 32; shift += 8) trailer.push_back(static_cast<char>((v >> shift) & 0xFF));
  }
  EXPECT_EQ(member.substr(member.size() - 8), trailer);
}

TEST(ToResponse, EmptyBodiesAreStillCompleteStreams) {
  std::string gzip = reply_to("", accepting("gzip")).body;
  // Header, one final empty fixed-Huffman block (03 00), CRC-32 0 and length 0.
  EXPECT_EQ(gzip, std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\xFF\x03\x00\0\0\0\0\0\0\0\0", 20));
  std::string lz4 = reply_to("", accepting("lz4")).body;
  // Magic, a 3-byte frame descriptor, the end mark.
  EXPECT_EQ(lz4.size(), 4u + 3u + 4u);
  EXPECT_EQ(lz4.substr(0, 4), std::string("\x04\x22\x4D\x18", 4));
  EXPECT_EQ(lz4.substr(lz4.size() - 4), std::string(4, '\0'));
  EXPECT_EQ(reply_to("", {}).body, "");
}

TEST(ToResponse, DeflateIsBareDeflateWithoutTheZlibWrapper) {
  const std::string body = sample_json(50);
  std::string data = reply_to(body, accepting("deflate")).body;
  EXPECT_EQ(inflate_with(data, -15), body);
  // The same bytes must fail as zlib format, which starts with a two-byte header that raw deflate
  // lacks.
  EXPECT_EQ(inflate_with(data, 15), std::nullopt);
}

// However the body is cut into pieces of whole units, each coding gives the bytes of the whole
// at once: a reply encoded in steps is the reply encoded in one go.
TEST(ToResponse, EncodingInPiecesGivesTheBytesOfTheWholeAtOnce) {
  // A length whose LZ4 tail block finds other matches when linked to a block that is not
  // just before it in memory.
  const std::string body = sample_json(3110);
  for (std::string coding : {"br", "lz4", "gzip", "deflate"}) {
    auto whole = encoder_for(coding, body.size());
    ASSERT_TRUE(whole) << coding;
    ASSERT_TRUE((*whole)->put(body));
    const auto expected = (*whole)->finish();
    ASSERT_TRUE(expected) << coding;
    EXPECT_EQ(decode(coding, *expected), body) << coding;
    // Only LZ4 is also compared with a direct library call. The body is over 200 KB, so it spans
    // several of the default 64 KiB blocks.
    if (coding == "lz4") {
      EXPECT_TRUE(*expected == lz4_at_once(body));
    }
    // Pieces must start at multiples of piece_unit; only the last may be shorter, as substr stops
    // at the end of the body.
    for (std::size_t piece : {piece_unit, 2 * piece_unit, 4 * piece_unit}) {
      auto pieces = encoder_for(coding, body.size());
      ASSERT_TRUE(pieces);
      for (std::size_t at = 0; at < body.size(); at += piece) {
        ASSERT_TRUE((*pieces)->put(std::string_view(body).substr(at, piece)));
      }
      const auto in_pieces = (*pieces)->finish();
      ASSERT_TRUE(in_pieces);
      // Comparing inside EXPECT_TRUE keeps the compressed bytes out of the failure message, which
      // names the coding and the piece size instead.
      EXPECT_TRUE(*in_pieces == *expected) << coding << " in pieces of " << piece;
    }
    EXPECT_TRUE(reply_to(body, accepting(coding)).body == *expected) << coding;
  }
}

}  // namespace
}  // namespace corvane::http::to_response
