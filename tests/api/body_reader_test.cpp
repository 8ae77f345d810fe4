/*
 * Checks how a JSON request body becomes a typed value or a plain-text error response. A small
 * target type with its schema stands in for an endpoint's payload, and a helper builds requests
 * around it. The tests cover which media types count as JSON, the order in which faults are
 * reported, and a successful read.
 */
#include "api/body_reader.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "json/schema.hpp"

namespace kelmora::api {
namespace {

using json::Struct;
using json::Tag;

struct Target {
  std::string code;
  std::optional<std::uint16_t> port;
};

// The schema is built on the first call and lives until the program ends, so the returned
// reference stays valid.
const Struct<Target>& json_schema(Tag<Target>) {
  static const auto schema = Struct<Target>("Target").required("code", &Target::code).optional("port", &Target::port);
  return schema;
}

http::Request json_request(std::string body, std::string content_type = "application/json") {
  http::Request request;
  request.method = "POST";
  request.path = "/api/thing";
  // An empty type leaves the header out altogether, which is how a test gets a request without
  // one.
  if (!content_type.empty()) request.headers.set("Content-Type", content_type);
  request.body = std::move(body);
  return request;
}

void expect_rejection(const error::Result<Target, http::Response>& result, int status, const std::string& text) {
  // Stops this helper before it touches the error of a successful result; the calling test goes
  // on.
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().status, status);
  EXPECT_EQ(result.error().body, text);
  EXPECT_EQ(result.error().headers.get("content-type"), "text/plain; charset=utf-8");
}

TEST(JsonContentType, AcceptsJsonAndJsonSuffixMediaTypes) {
  for (const char* accepted : {"application/json", "Application/JSON", "application/json; charset=utf-8",
                               "application/json;charset=\"utf-8\"", "application/json;", "application/vnd.api+json",
                               "application/problem+JSON ; q=1"})
    EXPECT_TRUE(is_json_content_type(accepted)) << accepted;
  for (const char* refused : {"", "application", "application/", "text/json", "text/plain", "application/jsonx",
                              "application/json-seq", "application/json garbage", "application/json; charset",
                              "application/json; a=\"unterminated", "application /json", "*/*"})
    EXPECT_FALSE(is_json_content_type(refused)) << refused;
}

// Requests carry later faults too: the first has a wrong type, a buffer error and broken JSON, yet
// answers 415.
TEST(ReadBody, RejectsInTheOrderContentTypeBufferSyntaxData) {
  auto wrong_type = json_request("{", "text/plain");
  wrong_type.body_error = http::BodyError{true, {}};
  expect_rejection(read_body<Target>(wrong_type), 415, "Expected request with `Content-Type: application/json`");
  expect_rejection(read_body<Target>(json_request(R"({"code":"a"})", "")), 415,
                   "Expected request with `Content-Type: application/json`");

  auto too_large = json_request("{");
  // The flag marks an exceeded length limit and selects 413; without it the error's own text is
  // reported with 400.
  too_large.body_error = http::BodyError{true, {}};
  expect_rejection(read_body<Target>(too_large), 413, "Failed to buffer the request body: length limit exceeded");

  auto broken = json_request("{");
  broken.body_error = http::BodyError{false, "connection reset"};
  expect_rejection(read_body<Target>(broken), 400, "Failed to buffer the request body: connection reset");

  expect_rejection(read_body<Target>(json_request("{")), 400,
                   "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1");
  expect_rejection(read_body<Target>(json_request("{}")), 422,
                   "Failed to deserialize the JSON body into the target type: missing field `code` at line 1 column 2");
  // 70000 exceeds the 65535 of a 16-bit port. Column 24 is the number's last digit.
  expect_rejection(read_body<Target>(json_request(R"({"code":"a","port":70000})")), 422,
                   "Failed to deserialize the JSON body into the target type: port: invalid value: integer `70000`, "
                   "expected u16 at line 1 column 24");
}

// Key order does not matter, and the undeclared key `other` is ignored.
TEST(ReadBody, ReturnsThePayload) {
  auto payload = read_body<Target>(json_request(R"({"port": 8080, "code": "x", "other": true})", "application/json; charset=utf-8"));
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(payload->code, "x");
  EXPECT_EQ(payload->port, 8080);
}

}  // namespace
}  // namespace kelmora::api
