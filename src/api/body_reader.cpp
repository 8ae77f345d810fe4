/*
 * Checks a request in steps and stops at the first that fails, returning the finished plain-text
 * response in place of a value. parse_body first has MediaTypeParser read the content type, then
 * looks for a buffering failure, and only then parses the body; data_rejection answers for the
 * later decoding step.
 */
#include "api/body_reader.hpp"

#include <string>

#include "json/parser.hpp"
#include "text/ascii.hpp"

namespace kelmora::api {
namespace {

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

// media-type = type "/" subtype *( OWS ";" OWS [ parameter ] ), parameter = token "=" ( token / quoted-string )
class MediaTypeParser {
 public:
  explicit MediaTypeParser(std::string_view text) : s_(text) {}

  // Succeeds only if the whole text fits the grammar, so "application/json; charset" fails for
  // want of "=". Parameter values are checked and then dropped.
  bool parse(std::string& type, std::string& subtype) {
    while (!s_.empty() && is_ows(s_.back())) s_.remove_suffix(1);
    skip_ows();
    if (!token(type) || !literal('/') || !token(subtype)) return false;
    for (;;) {
      skip_ows();
      if (i_ == s_.size()) return true;
      if (!literal(';')) return false;
      skip_ows();
      // Lets empty parameters through, as in "application/json;" or "application/json;;a=b".
      if (i_ == s_.size() || s_[i_] == ';') continue;
      std::string name, value;
      if (!token(name) || !literal('=')) return false;
      if (i_ < s_.size() && s_[i_] == '"') {
        if (!quoted_string()) return false;
      } else if (!token(value)) {
        return false;
      }
    }
  }

 private:
  void skip_ows() {
    while (i_ < s_.size() && is_ows(s_[i_])) ++i_;
  }
  bool literal(char c) {
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool token(std::string& out) {
    std::size_t start = i_;
    while (i_ < s_.size() && is_tchar(s_[i_])) ++i_;
    out = s_.substr(start, i_ - start);
    // An empty token is a failure, so "/json" is refused for its missing type.
    return i_ > start;
  }
  bool quoted_string() {
    ++i_;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return true;
      // A backslash takes the next character with it, so an escaped quote does not end the string.
      if (c == '\\') {
        if (i_ == s_.size()) return false;
        ++i_;
      }
    }
    return false;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

bool is_json_content_type(std::string_view value) {
  std::string type, subtype;
  if (!MediaTypeParser(value).parse(type, subtype)) return false;
  type = text::ascii_lower(type);
  subtype = text::ascii_lower(subtype);
  // "+json" is five characters, so the size test refuses a bare "application/+json".
  return type == "application" && (subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json")));
}

std::optional<http::Response> buffering_rejection(const http::Request& request) {
  if (!request.body_error) return std::nullopt;
  if (request.body_error->too_large)
    return http::Response::text(413, "Failed to buffer the request body: length limit exceeded");
  return http::Response::text(400, "Failed to buffer the request body: " + request.body_error->reason);
}

error::Result<json::Value, http::Response> parse_body(const http::Request& request) {
  auto content_type = request.headers.get_text("content-type");
  if (!content_type || !is_json_content_type(*content_type))
    return http::Response::text(415, "Expected request with `Content-Type: application/json`");
  // Comes before the parse, so that a body that failed to buffer is not read as JSON, and after
  // the content type check, so a wrong type gets 415 even when the body is too large.
  if (auto rejection = buffering_rejection(request)) return std::move(*rejection);
  auto value = json::parse(request.body);
  if (!value.ok()) return http::Response::text(400, "Failed to parse the request body as JSON: " + value.error().message);
  return std::move(value).value();
}

http::Response data_rejection(const json::ReadError& error) {
  return http::Response::text(422, "Failed to deserialize the JSON body into the target type: " + error.to_string());
}

}  // namespace kelmora::api
