// The loopback JSON fetch and the target-list fallback against the raw endpoint's answers.
#include "devtools/io/http_exchange.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <future>

#include "devtools/raw_endpoint.hpp"
#include "support/result_matchers.hpp"
#include "text/json.hpp"

namespace kelmora::devtools {
namespace {

using ::testing::StartsWith;
using kelmora::testing::HasError;
using kelmora::testing::IsOk;
using kelmora::testing::IsOkAndHolds;
using testing::RawEndpoint;
using Json = nlohmann::json;

// A step bound no answer of the endpoint comes near, for the cases that are not about it: a
// 4 MB answer from another process reads in many steps, and on a loaded machine one of them can
// wait longer than the real bound.
constexpr std::chrono::milliseconds kPatientStep{30000};

error::Result<Json, std::string> fetch(std::string host, std::string path, std::uint16_t port,
                                       std::chrono::milliseconds step = kPatientStep) {
  std::promise<error::Result<Json, std::string>> done;
  fetch_devtools_json(
      std::move(host), std::move(path), port, [&](auto result) { done.set_value(std::move(result)); }, step);
  return done.get_future().get();
}

error::Result<Json, std::string> target_list(std::uint16_t port) {
  std::promise<error::Result<Json, std::string>> done;
  fetch_devtools_target_list(port, [&](auto result) { done.set_value(std::move(result)); }, kPatientStep);
  return done.get_future().get();
}

//! A loopback port that nothing listens on (bound once, then released).
std::uint16_t unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST(FetchDevToolsJson, ReadsTheAnswersOfEndpoints) {
  RawEndpoint endpoint;
  const auto port = endpoint.port();
  // Kept open after a complete Content-Length body: answered without waiting for the end.
  EXPECT_THAT(fetch("127.0.0.1", "/array", port), IsOkAndHolds(Json::array()));
  EXPECT_THAT(fetch("127.0.0.1", "/http10", port), IsOkAndHolds(Json::array()));
  EXPECT_THAT(fetch("127.0.0.1", "/no-space", port), IsOkAndHolds(Json::array()));
  EXPECT_THAT(fetch("127.0.0.1", "/no-length-close", port), IsOkAndHolds(kelmora::json::parse_nlohmann(R"([{"id":"a"}])")));
  EXPECT_THAT(fetch("127.0.0.1", "/status-299", port), IsOkAndHolds(Json::object()));
  auto exact = fetch("127.0.0.1", "/size-4m", port);
  EXPECT_THAT(exact, IsOk());
}

TEST(FetchDevToolsJson, NamesWhatWentWrong) {
  RawEndpoint endpoint;
  const auto port = endpoint.port();
  // The endpoints that never finish meet the real step bound.
  EXPECT_THAT(fetch("127.0.0.1", "/no-length-open", port, kDevToolsStepTimeout),
              HasError("Timed out reading DevTools /no-length-open."));
  EXPECT_THAT(fetch("127.0.0.1", "/silent", port, kDevToolsStepTimeout), HasError("Timed out reading DevTools /silent."));
  const std::pair<std::string, std::string> cases[] = {
      {"/size-4m-plus1", "DevTools /size-4m-plus1 response exceeded the size limit."},
      {"/bare-lf", "DevTools /bare-lf returned a malformed HTTP response."},
      {"/not-found", "DevTools /not-found returned HTTP 404."},
      {"/one-word", "DevTools /one-word returned HTTP 0."},
      {"/status-300", "DevTools /status-300 returned HTTP 300."},
  };
  for (const auto& [path, text] : cases) EXPECT_THAT(fetch("127.0.0.1", path, port), HasError(text)) << path;
  // A shorter body than announced reaches the JSON reader whole; chunk lines are not decoded.
  EXPECT_THAT(fetch("127.0.0.1", "/truncated", port),
              HasError(StartsWith("DevTools /truncated returned malformed JSON: ")));
  EXPECT_THAT(fetch("127.0.0.1", "/chunked-json", port),
              HasError("DevTools /chunked-json returned malformed JSON: trailing characters at line 2 column 1"));

  const auto closed = unused_port();
  EXPECT_THAT(fetch("127.0.0.1", "/json", closed),
              HasError(fmt::format("Unable to connect to DevTools endpoint at 127.0.0.1:{}: Connection refused", closed)));
}

TEST(FetchDevToolsJson, SendsTheRequestLinesOnly) {
  RawEndpoint endpoint({"--host", "::1"});
  auto echoed = fetch("[::1]", "/echo", endpoint.port());
  ASSERT_THAT(echoed, IsOk());
  EXPECT_EQ((*echoed)["method"], "GET");
  EXPECT_EQ((*echoed)["target"], "/echo");
  EXPECT_EQ((*echoed)["headers"], kelmora::json::parse_nlohmann(fmt::format(
                                      R"([["Host","[::1]:{}"],["Accept","application/json"],["Connection","close"]])",
                                      endpoint.port())));
  EXPECT_EQ((*echoed)["body"], "");
}

TEST(FetchDevToolsTargetList, FallsBackOverPathsThenAddresses) {
  RawEndpoint ipv6_only({"--host", "::1", "--route", "/json/list=array"});
  EXPECT_THAT(target_list(ipv6_only.port()), IsOkAndHolds(Json::array()));

  // "/json" on IPv4 answers; IPv6 on the same port is never asked.
  RawEndpoint ipv4({"--route", "/json/list=not-found", "--route", "/json=no-length-close"});
  const auto log = std::filesystem::temp_directory_path() / fmt::format("raw-endpoint-{}.jsonl", ::getpid());
  std::filesystem::remove(log);
  RawEndpoint ipv6({"--host", "::1", "--port", std::to_string(ipv4.port()), "--log", log.string()});
  ASSERT_EQ(ipv6.port(), ipv4.port());
  EXPECT_THAT(target_list(ipv4.port()), IsOkAndHolds(kelmora::json::parse_nlohmann(R"([{"id":"a"}])")));
  EXPECT_FALSE(std::filesystem::exists(log));
}

TEST(FetchDevToolsTargetList, JoinsAllFourFailures) {
  const auto port = unused_port();
  EXPECT_THAT(target_list(port),
              HasError(fmt::format("Unable to connect to DevTools endpoint at 127.0.0.1:{0}: Connection refused; "
                                   "Unable to connect to DevTools endpoint at 127.0.0.1:{0}: Connection refused; "
                                   "Unable to connect to DevTools endpoint at [::1]:{0}: Connection refused; "
                                   "Unable to connect to DevTools endpoint at [::1]:{0}: Connection refused",
                                   port)));
}

}  // namespace
}  // namespace kelmora::devtools
