/*
 * Looks up, compares and converts JSON trees. The conversions walk arrays and objects recursively
 * and build new trees, leaving their input as it was. Where a key is repeated, lookup, conversion
 * to nlohmann and the sorted copy all settle on the last one. Text positions survive only in the
 * sorted copy; a tree built from nlohmann has default ones.
 */
#include "json/value.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace kelmora::json {

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& list = members();
  // Searched from the back, so `a` in `{"a":1,"a":2}` gives 2. The pointer is into this value and
  // is good only while its members stay unchanged.
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}

nlohmann::json Value::to_nlohmann() const {
  switch (kind()) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return as_bool();
    case Kind::Unsigned: return as_unsigned();
    case Kind::Signed: return as_signed();
    case Kind::Float: return as_float();
    case Kind::String: return as_string();
    case Kind::Array: {
      auto out = nlohmann::json::array();
      for (const auto& item : items()) out.push_back(item.to_nlohmann());
      return out;
    }
    case Kind::Object: {
      auto out = nlohmann::json::object();
      for (const auto& member : members()) out[member.key] = member.value.to_nlohmann();
      return out;
    }
  }
  return nullptr;
}

// The kind counts as well as the content, so an Unsigned 1 and a Float 1.0 differ, and object
// members must come in the same order.
bool Value::operator==(const Value& other) const { return data_ == other.data_; }

Value from_nlohmann(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean: return Value::boolean(value.get<bool>());
    case nlohmann::json::value_t::number_unsigned: return Value::unsigned_integer(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer: {
      const auto n = value.get<std::int64_t>();
      // A non-negative number held in the signed type becomes Unsigned, so that Signed means
      // negative and 5 compares equal however it was stored.
      return n < 0 ? Value::signed_integer(n) : Value::unsigned_integer(static_cast<std::uint64_t>(n));
    }
    case nlohmann::json::value_t::number_float: return Value::floating(value.get<double>());
    case nlohmann::json::value_t::string: return Value::string(value.get<std::string>());
    case nlohmann::json::value_t::array: {
      Value::Array items;
      items.reserve(value.size());
      for (const auto& item : value) items.push_back(from_nlohmann(item));
      return Value::array(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      Value::Object members;
      members.reserve(value.size());
      for (const auto& [key, item] : value.items()) members.push_back(Member{key, {}, from_nlohmann(item)});
      return Value::object(std::move(members));
    }
    // Covers null and the types without a counterpart here, binary and discarded.
    default: return Value::null();
  }
}

Value map_ordered(const Value& value) {
  if (value.is_array()) {
    Value::Array items;
    items.reserve(value.items().size());
    for (const auto& item : value.items()) items.push_back(map_ordered(item));
    Value out = Value::array(std::move(items));
    out.set_span(value.begin(), value.end());
    return out;
  }
  if (!value.is_object()) return value;
  // Stable: of equal keys the last in the document stays last, and is the one kept.
  std::vector<const Member*> order;
  order.reserve(value.members().size());
  for (const auto& member : value.members()) order.push_back(&member);
  std::stable_sort(order.begin(), order.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
  Value::Object members;
  members.reserve(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    // Keys `b, a, b` sort to `a, b, b`; the first `b` is skipped because an equal key follows it.
    if (i + 1 < order.size() && order[i + 1]->key == order[i]->key) continue;
    members.push_back(Member{order[i]->key, order[i]->key_end, map_ordered(order[i]->value)});
  }
  Value out = Value::object(std::move(members));
  out.set_span(value.begin(), value.end());
  return out;
}

}  // namespace kelmora::json
