#pragma once

#include <bit>
#include <boost/describe.hpp>
#include <boost/mp11.hpp>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/field_kind.hpp"
#include "result.hpp"
#include "text/utf8.hpp"

// ClickHouse's RowBinary format for plain records: a record described with
// BOOST_DESCRIBE_STRUCT is one row, its fields the columns in declaration order; any
// other supported type is a row of one column.
//
//   bool, std::uint8_t ... std::int64_t   UInt8 (Bool), UInt16 ... Int64, little-endian
//   float, double                          Float32, Float64
//   std::string                            String: LEB128 length, bytes (UTF-8 on reading)
//   std::vector<T>                         Array(T): LEB128 count, elements
//   std::optional<T>                       Nullable(T): 1 for NULL, else 0 and the value
namespace corvane::clickhouse {

static_assert(std::endian::native == std::endian::little, "RowBinary numbers are written as in memory");

using json::detail::Described;

// The column names of a row type, in order; empty for a row of one unnamed column.
template <typename Row>
std::vector<std::string_view> column_names() {
  std::vector<std::string_view> names;
  if constexpr (Described<Row>) {
    boost::mp11::mp_for_each<boost::describe::describe_members<Row, boost::describe::mod_public>>(
        [&](auto member) { names.emplace_back(member.name); });
  }
  return names;
}

namespace row_binary {

void write_varint(std::string& out, std::uint64_t value);

// Reads one RowBinary stream front to back.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  bool at_end() const { return data_.empty(); }

  Status take(std::size_t size, std::string_view& out);
  Status varint(std::uint64_t& out);

 private:
  std::string_view data_;
};

template <typename T>
void write(std::string& out, const T& value);

template <typename T>
Status read(Reader& in, T& value);

template <typename T>
void write(std::string& out, const T& value) {
  constexpr json::FieldKind kind = json::field_kind<T>;
  if constexpr (kind == json::FieldKind::record) {
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
        [&](auto member) { write(out, value.*member.pointer); });
  } else if constexpr (kind == json::FieldKind::boolean) {
    out += static_cast<char>(value ? 1 : 0);
  } else if constexpr (json::is_number_kind<T>) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
  } else if constexpr (kind == json::FieldKind::text) {
    write_varint(out, value.size());
    out += value;
  } else if constexpr (kind == json::FieldKind::sequence) {
    write_varint(out, value.size());
    for (const auto& element : value) write(out, element);
  } else if constexpr (kind == json::FieldKind::optional) {
    out += static_cast<char>(value ? 0 : 1);
    if (value) write(out, *value);
  } else {
    static_assert(sizeof(T) == 0, "no RowBinary form for this type");
  }
}

template <typename T>
Status read(Reader& in, T& value) {
  constexpr json::FieldKind kind = json::field_kind<T>;
  if constexpr (kind == json::FieldKind::record) {
    Status status;
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
        [&](auto member) {
          if (!status) return;
          if (Status field = read(in, value.*member.pointer); !field) {
            status = fail(std::string("column `") + member.name + "`: " + field.error().message());
          }
        });
    return status;
  } else if constexpr (kind == json::FieldKind::boolean) {
    std::string_view byte;
    if (Status status = in.take(1, byte); !status) return status;
    value = byte[0] != 0;
    return {};
  } else if constexpr (json::is_number_kind<T>) {
    std::string_view bytes;
    if (Status status = in.take(sizeof(T), bytes); !status) return status;
    std::memcpy(&value, bytes.data(), sizeof(T));
    return {};
  } else if constexpr (kind == json::FieldKind::text) {
    std::uint64_t size = 0;
    std::string_view bytes;
    if (Status status = in.varint(size); !status) return status;
    if (Status status = in.take(size, bytes); !status) return status;
    if (!text::valid_utf8(bytes)) return fail("String is not valid UTF-8");
    value.assign(bytes);
    return {};
  } else if constexpr (kind == json::FieldKind::sequence) {
    std::uint64_t count = 0;
    if (Status status = in.varint(count); !status) return status;
    value.clear();
    for (std::uint64_t i = 0; i < count; ++i) {
      typename T::value_type element{};
      if (Status status = read(in, element); !status) return status;
      value.push_back(std::move(element));
    }
    return {};
  } else if constexpr (kind == json::FieldKind::optional) {
    bool null = false;
    if (Status status = read(in, null); !status) return status;
    if (null) {
      value.reset();
      return {};
    }
    typename T::value_type inner{};
    if (Status status = read(in, inner); !status) return status;
    value = std::move(inner);
    return {};
  } else {
    static_assert(sizeof(T) == 0, "no RowBinary form for this type");
  }
}

}  // namespace row_binary

template <typename Row>
std::string encode_row(const Row& row) {
  std::string out;
  row_binary::write(out, row);
  return out;
}

// Every row of a RowBinary reply; a row that does not match `Row` fails the whole reply.
template <typename Row>
Result<std::vector<Row>> decode_rows(std::string_view data) {
  row_binary::Reader in(data);
  std::vector<Row> rows;
  while (!in.at_end()) {
    Row row{};
    if (Status status = row_binary::read(in, row); !status) {
      return fail("cannot decode RowBinary row " + std::to_string(rows.size() + 1) + ": " +
                  status.error().message());
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace corvane::clickhouse
