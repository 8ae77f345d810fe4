#include "api/query_reader.hpp"

#include <boost/url/parse_query.hpp>

#include <fmt/format.h>

#include "cli/value_parsers.hpp"
#include "text/utf8.hpp"

namespace kelmora::api {
namespace {

error::Result<QueryValue, std::string> read_value(const QueryField& field, std::string value) {
  switch (field.kind) {
    case QueryField::Kind::Text:
      return QueryValue(std::move(value));
    case QueryField::Kind::Number:
      if (auto number = cli::parse_float(value)) return QueryValue(*number);
      return std::string("invalid float literal");
    case QueryField::Kind::Unsigned: {
      auto number = cli::parse_decimal(value);
      if (number.ok()) return QueryValue(*number);
      switch (number.error()) {
        case cli::DecimalError::Empty: return std::string("cannot parse integer from empty string");
        case cli::DecimalError::InvalidDigit: return std::string("invalid digit found in string");
        case cli::DecimalError::Overflow: return std::string("number too large to fit in target type");
      }
      return std::string("invalid digit found in string");
    }
    case QueryField::Kind::Boolean:
      if (value == "true") return QueryValue(true);
      if (value == "false") return QueryValue(false);
      return std::string("provided string was not `true` or `false`");
  }
  return std::string("unsupported field");
}

}  // namespace

error::Result<QueryValues, std::string> read_query(std::optional<std::string_view> query, const std::vector<QueryField>& fields) {
  QueryValues out;
  if (query && !query->empty()) {
    auto params = boost::urls::parse_query(*query);
    if (!params) return std::string("invalid percent-encoding");
    boost::urls::encoding_opts form;
    form.space_as_plus = true;
    for (auto param : *params) {
      const std::string key = text::utf8_lossy(param.key.decode(form));
      const QueryField* field = nullptr;
      for (const auto& candidate : fields)
        if (candidate.key == key) field = &candidate;
      if (!field) continue;
      if (out.values_.count(key)) return fmt::format("duplicate field `{}`", key);
      auto value = read_value(*field, param.has_value ? text::utf8_lossy(param.value.decode(form)) : std::string());
      if (!value.ok()) return std::move(value).error();
      out.values_.emplace(key, std::move(*value));
    }
  }
  for (const auto& field : fields)
    if (field.required && !out.values_.count(field.key)) return fmt::format("missing field `{}`", field.key);
  return out;
}

http::Response query_rejection(std::string_view reason) {
  return http::Response::text(400, fmt::format("Failed to deserialize query string: {}", reason));
}

}  // namespace kelmora::api
