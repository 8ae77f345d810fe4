#pragma once
// A handler's query string read as declared fields: the pairs are form-decoded ("+" is a
// blank, percent escapes, lossy UTF-8), keys the handler does not declare are ignored, and a
// declared key given twice, a required one missing or a value that does not read as its kind
// is refused before the handler runs, with HTTP 400 and a plain-text message that begins
// "Failed to deserialize query string".
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/result.hpp"
#include "http/message.hpp"

namespace kelmora::api {

struct QueryField {
  enum class Kind { Text, Number, Unsigned, Boolean };
  std::string key;
  Kind kind = Kind::Text;
  bool required = false;
};

using QueryValue = std::variant<std::string, double, std::uint64_t, bool>;

class QueryValues {
 public:
  std::optional<std::string> text(std::string_view key) const { return get<std::string>(key); }
  std::optional<double> number(std::string_view key) const { return get<double>(key); }
  std::optional<std::uint64_t> unsigned_number(std::string_view key) const { return get<std::uint64_t>(key); }
  std::optional<bool> boolean(std::string_view key) const { return get<bool>(key); }

 private:
  friend error::Result<QueryValues, std::string> read_query(std::optional<std::string_view>, const std::vector<QueryField>&);
  template <class T>
  std::optional<T> get(std::string_view key) const {
    auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    if (const T* value = std::get_if<T>(&found->second)) return *value;
    return std::nullopt;
  }
  std::map<std::string, QueryValue, std::less<>> values_;
};

//! The declared fields of `query` (the text after "?", undecoded), or the reason it is refused
//! ("duplicate field `x`", "missing field `y`", "invalid float literal", …).
error::Result<QueryValues, std::string> read_query(std::optional<std::string_view> query, const std::vector<QueryField>& fields);

//! HTTP 400, plain text: "Failed to deserialize query string: <reason>".
http::Response query_rejection(std::string_view reason);

}  // namespace kelmora::api
