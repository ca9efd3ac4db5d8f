#!/usr/bin/env bash
# zlib against libdeflate at level 6 on card lists as GET /cards sends them: MB/s of raw
# deflate and of gzip (deflate plus CRC-32), in thread CPU time so that other load on the
# machine does not count. Needs libdeflate-dev (not a dependency of the service).
set -euo pipefail
dir=$(mktemp -d /tmp/corvane-deflate.XXXXXX)
trap 'rm -rf "$dir"' EXIT
cat >"$dir/compare.cpp" <<'CPP'
#define ZLIB_CONST
#include <libdeflate.h>
#include <zlib.h>

#include <cstdio>
#include <ctime>
#include <random>
#include <string>

static double cpu() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

static std::string card_list(std::size_t records) {
  std::mt19937_64 random(42);
  std::string out = "[";
  for (std::size_t i = 0; i < records; ++i) {
    if (i > 0) out += ',';
    out += "{\"group\":\"warehouse-" + std::to_string(random() % 40) + "-shelf-" + std::to_string(random() % 9) +
           "\",\"mac\":" + std::to_string(0x100000000000ULL + random() % 0xFFFFFFFFFFFFULL) +
           ",\"battery\":" + std::to_string(random() % 101) +
           ",\"timestamp\":" + std::to_string(1700000000000ULL + i * 1000 + random() % 1000) + ",\"extra\":{}}";
  }
  return out + "]";
}

static std::size_t zlib_deflate(const std::string& body, bool crc) {
  z_stream s{};
  deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&s, body.size()), '\0');
  s.next_in = reinterpret_cast<const Bytef*>(body.data());
  s.avail_in = body.size();
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = out.size();
  deflate(&s, Z_FINISH);
  std::size_t size = s.total_out;
  deflateEnd(&s);
  if (crc) size += crc32_z(0, reinterpret_cast<const Bytef*>(body.data()), body.size()) & 1;
  return size;
}

static std::size_t libdeflate_deflate(const std::string& body, bool crc) {
  auto* c = libdeflate_alloc_compressor(6);
  std::string out(libdeflate_deflate_compress_bound(c, body.size()), '\0');
  std::size_t size = libdeflate_deflate_compress(c, body.data(), body.size(), out.data(), out.size());
  libdeflate_free_compressor(c);
  if (crc) size += libdeflate_crc32(0, body.data(), body.size()) & 1;
  return size;
}

int main() {
  for (std::size_t records : {10000, 100000}) {
    const std::string body = card_list(records);
    for (bool gzip : {false, true}) {
      double rate[2];
      std::size_t size[2];
      for (int lib = 0; lib < 2; ++lib) {
        const int reps = 10;
        const double start = cpu();
        for (int r = 0; r < reps; ++r) size[lib] = lib == 0 ? zlib_deflate(body, gzip) : libdeflate_deflate(body, gzip);
        rate[lib] = body.size() * reps / 1e6 / (cpu() - start);
      }
      std::printf("%-7s %6zu records (%4.1f MB): zlib %6.1f MB/s (ratio %.3f), libdeflate %6.1f MB/s (ratio %.3f), %.2fx\n",
                  gzip ? "gzip" : "deflate", records, body.size() / 1e6, rate[0], double(size[0]) / body.size(),
                  rate[1], double(size[1]) / body.size(), rate[1] / rate[0]);
    }
  }
}
CPP
g++ -O2 -std=c++17 -o "$dir/compare" "$dir/compare.cpp" -lz -ldeflate
"$dir/compare"
