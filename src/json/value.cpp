/*
 * Keeps an object's members in one vector sorted by key, so that lookups, inserts and removals
 * find their place with the same binary search. Bulk construction goes through from_unsorted,
 * which sorts and drops repeated keys in one pass; later edits insert or remove at the position
 * found, which preserves the order.
 */
#include "json/value.hpp"

#include <algorithm>

namespace corvane::json {
namespace {

bool key_less(const Member& m, std::string_view key) {
  return std::string_view(m.key) < key;
}

}  // namespace

Object::Object(std::initializer_list<std::pair<std::string_view, Value>> members) {
  members_.reserve(members.size());
  // Elements of an initializer list are const, so each value is copied here.
  for (const auto& [key, value] : members) members_.push_back(Member{std::string(key), value});
  *this = from_unsorted(std::move(members_));
}

Object Object::from_unsorted(std::vector<Member> members) {
  auto by_key = [](const Member& a, const Member& b) { return a.key < b.key; };
  // Equal neighbours count as sorted, so input that skips the sort still needs the pass below.
  if (!std::is_sorted(members.begin(), members.end(), by_key)) {
    if (members.size() <= 16) {
      // Insertion sort: stable and cheapest for the small objects that dominate.
      for (std::size_t i = 1; i < members.size(); ++i) {
        for (std::size_t j = i; j > 0 && members[j].key < members[j - 1].key; --j) {
          std::swap(members[j], members[j - 1]);
        }
      }
    } else {
      std::stable_sort(members.begin(), members.end(), by_key);
    }
  }
  // Of equal keys, which now stand together in input order, the last one counts.
  auto out = members.begin();
  for (auto it = members.begin(); it != members.end(); ++it) {
    auto next = it + 1;
    // With b=1, a=2, b=3 sorted to a=2, b=1, b=3, this skips b=1 and keeps b=3; an unstable sort
    // could keep the wrong one.
    if (next != members.end() && next->key == it->key) continue;
    // Until a duplicate is dropped both iterators coincide, and a self-move could lose the
    // member's contents.
    if (out != it) *out = std::move(*it);
    ++out;
  }
  members.erase(out, members.end());
  Object object;
  object.members_ = std::move(members);
  return object;
}

const Value* Object::find(std::string_view key) const noexcept {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, key_less);
  return it != members_.end() && it->key == key ? &it->value : nullptr;
}

Value* Object::find(std::string_view key) noexcept {
  return const_cast<Value*>(static_cast<const Object*>(this)->find(key));
}

Value& Object::insert_or_assign(std::string key, Value value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(key), key_less);
  if (it != members_.end() && it->key == key) {
    it->value = std::move(value);
    return it->value;
  }
  // Inserting shifts later members and may reallocate, so pointers and references obtained earlier
  // from this object may no longer be valid.
  return members_.insert(it, Member{std::move(key), std::move(value)})->value;
}

Value& Object::operator[](std::string_view key) {
  if (Value* v = find(key)) return *v;
  return insert_or_assign(std::string(key), Value());
}

bool Object::erase(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, key_less);
  if (it == members_.end() || it->key != key) return false;
  members_.erase(it);
  return true;
}

double Value::as_number() const {
  switch (kind()) {
    case Kind::Unsigned:
      // Integers above 2^53 may round: 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(as_unsigned());
    case Kind::Signed:
      return static_cast<double>(as_signed());
    default:
      // A value that is no number ends here too, and std::get throws std::bad_variant_access.
      return as_float();
  }
}

const Value* Value::find(std::string_view key) const noexcept {
  return is_object() ? as_object().find(key) : nullptr;
}

}  // namespace corvane::json
