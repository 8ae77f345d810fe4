#include "json/value.hpp"

#include <nlohmann/json.hpp>

namespace kelmora::json {

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& list = members();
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

bool Value::operator==(const Value& other) const { return data_ == other.data_; }

}  // namespace kelmora::json
