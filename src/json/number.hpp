#pragma once

#include <cstdint>
#include <string>

#include "json/sink.hpp"

// Numbers as the service writes them: integers in plain decimal; finite floats in the
// shortest form that reads back as the same value of their own width, whole numbers with
// ".0", exponent notation only for large and small magnitudes (1e16, 1e-7); non-finite
// floats as null.
namespace corvane::json {

void write_u64(Sink& out, std::uint64_t v);
void write_i64(Sink& out, std::int64_t v);
void write_f64(Sink& out, double v);
void write_f32(Sink& out, float v);

void write_f64(std::string& out, double v);
void write_f32(std::string& out, float v);

}  // namespace corvane::json
