/*
 * Checks the HTTP client at the level of bytes: how it reads a base URL, what it sends, how it
 * turns a reply or a failed connection into a body or an error, when it sends again and which
 * access token it attaches. Most tests start a peer inside the process with a canned reply or a
 * handler of their own, call one client function and compare the result. The token tests write
 * metadata and login job files under a temporary HOME instead. In the errors compared here,
 * message() is the outermost text and chain() adds the causes beneath it.
 */
#include "service_client/http_client.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "raw_peer.hpp"
#include "service/metadata.hpp"
#include "support/scoped_settings.hpp"
#include "support/temp_dir.hpp"

namespace kelmora::service_client {
namespace {

using Json = nlohmann::json;
using test::CannedPeer;
using test::RawPeer;

// Default options carry no access token, so requests made with them have no token header.
HttpClientOptions no_token() { return HttpClientOptions{}; }

TEST(HttpClientTest, BaseUrlsParseToTheirEndpointOrAreRefused) {
  struct Case {
    std::string url;
    std::string host_header;  // empty: refused with `error`
    std::string error;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4310///", "127.0.0.1:4310", ""},
      {"http://192.0.2.10", "192.0.2.10:80", ""},
      {"http://[::1]:4310", "[::1]:4310", ""},
      {"http://[::1]", "[::1]:80", ""},
      {"http://127.0.0.1:4310/some/prefix", "127.0.0.1:4310", ""},
      {"https://127.0.0.1:4310", "", "Only http:// server URLs are supported."},
      {"HTTP://127.0.0.1:4310", "", "Only http:// server URLs are supported."},
      {"http:/", "", "Only http:// server URLs are supported."},
      {"", "", "Only http:// server URLs are supported."},
      {"http:///x", "", "Server URL must include a host."},
      {"http://[::1", "", "Invalid IPv6 server URL host."},
      {"http://127.0.0.1:99999", "", "parse port `99999`"},
      {"http://127.0.0.1:", "", "parse port ``"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto endpoint = parse_base_url(c.url);
    if (c.host_header.empty()) {
      ASSERT_FALSE(endpoint);
      EXPECT_EQ(endpoint.error().message(), c.error);
    } else {
      ASSERT_TRUE(endpoint) << endpoint.error().to_string();
      EXPECT_EQ(endpoint->host_header(), c.host_header);
      EXPECT_EQ(endpoint->origin(), "http://" + c.host_header);
    }
  }
}

TEST(HttpClientTest, SendsExactlyTheRequestBytes) {
  // The reply has no Content-Length, so its body ends where the peer closes the connection.
  CannedPeer service("HTTP/1.1 200 OK\r\n\r\n{}");
  const std::string host = "127.0.0.1:" + std::to_string(service.peer.port());
  // Neither the extra slashes here nor the prefix in the second call reaches the request line,
  // which holds just the path passed as an argument.
  ASSERT_TRUE(http_request(service.peer.url() + "///", "GET", "/api/health", std::nullopt, no_token()));
  HttpClientOptions with_token;
  with_token.access_token = "s3cret";
  ASSERT_TRUE(http_request(service.peer.url() + "/prefix", "POST", "/api/simulators/X/action", Json{{"action", "home"}},
                           with_token));
  // The peer stores a request before it answers, so once both calls have returned both requests
  // are in the list.
  const auto requests = service.taken();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], "GET /api/health HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                             "\r\nAccept: application/json\r\nConnection: close\r\n\r\n");
  // The Content-Length of 17 is the size of the compact body {"action":"home"}, which also shows
  // that no whitespace is added to the JSON.
  EXPECT_EQ(requests[1], "POST /api/simulators/X/action HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                             "\r\nAccept: application/json\r\nContent-Type: application/json\r\nContent-Length: 17\r\n"
                             "x-kelmora-token: s3cret\r\nConnection: close\r\n\r\n{\"action\":\"home\"}");
}

TEST(HttpClientTest, RepliesBecomeTheirBodyOrTheirError) {
  struct Case {
    std::string reply;
    bool ok;
    std::string expected;  // the body, or the error's own message
  };
  // The coding name ignores case, the chunk extension ";x=y" is skipped and trailers are dropped.
  // A chunked body must reach its 0 chunk. Adding 2 to FFFFFFFFFFFFFFFF gives 1 in 64 bits and
  // adding it to fffffffffffffffe gives 0, so both would look small. The size with seventeen
  // digits does not fit at all and fails as a number. An error body is trimmed before it is
  // quoted, and a blank one leaves the status alone.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n4;x=y\r\nabcd\r\n0\r\n\r\n", true, "abcd"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nab\r\n3\r\ncde\r\n0\r\nX-T: 1\r\n\r\n", true,
       "abcde"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n", false,
       "Chunked response ended before a chunk size."},
      // Sizes whose "+ 2" would wrap around 2^64 and pass a naive bound.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFF\r\nab\r\n0\r\n\r\n", false,
       "Chunked response ended before a full chunk."},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffe\r\nab\r\n0\r\n\r\n", false,
       "Chunked response ended before a full chunk."},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\nab\r\n", false, "parse chunk size"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n", false, "parse chunk size"},
      {"HTTP/1.1 404 Not Found\r\n\r\n   ", false, "KelMora service returned HTTP 404"},
      {"HTTP/1.1 400 Bad Request\r\nContent-Length: 18\r\n\r\n {\"error\":\"nope\"}\n", false,
       "KelMora service returned HTTP 400: {\"error\":\"nope\"}"},
      {"HTTP/1.1 204 No Content\r\n\r\n", true, ""},
      {"HTTP/1.1", false, "KelMora service returned a malformed HTTP response."},
      {"HTTP/1.1\r\n\r\n", false, "HTTP response did not include a status code."},
      {"HTTP/1.1 2x0 OK\r\n\r\n", false, "parse HTTP status code"},
      {"HTTP/1.1 200 \xff\r\n\r\n", false, "parse HTTP headers as UTF-8"},
      {"\r\n\r\n", false, "KelMora service returned an empty HTTP response."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    CannedPeer service(c.reply);
    auto body = http_request(service.peer.url(), "GET", "/x", std::nullopt, no_token());
    // On a mismatch this prints what really came back, either the body or the whole error.
    ASSERT_EQ(body.ok(), c.ok) << (body ? *body : body.error().to_string());
    EXPECT_EQ(body ? *body : body.error().message(), c.expected);
  }
}

TEST(HttpClientTest, HeadersAreTrimmedAndLowerCased) {
  // The line without a colon is skipped and does not fail the reply, which is why one header is
  // expected.
  auto response = parse_http_response("HTTP/1.1 200 OK\r\nX-Thing  :  value \r\nno colon here\r\n\r\nbody");
  ASSERT_TRUE(response);
  ASSERT_EQ(response->headers.size(), 1u);
  EXPECT_EQ(response->headers[0], (std::pair<std::string, std::string>{"x-thing", "value"}));
  EXPECT_EQ(response->body, "body");
}

TEST(HttpClientTest, JsonAnswersAreParsed) {
  CannedPeer good("HTTP/1.1 200 OK\r\n\r\n{\"ok\":true}");
  auto value = http_request_json(good.peer.url(), "GET", "/", std::nullopt, no_token());
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, Json({{"ok", true}}));
  // An empty body is a success for http_request but is not valid JSON, so the same reply fails
  // here. The chain holds the client's message and one cause.
  CannedPeer empty("HTTP/1.1 204 No Content\r\n\r\n");
  auto none = http_request_json(empty.peer.url(), "GET", "/", std::nullopt, no_token());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "parse KelMora service JSON response");
  EXPECT_EQ(none.error().chain().size(), 2u);
}

TEST(HttpClientTest, ReadsHaveADeadlineAndRepliesACap) {
  // Draining keeps the connection open until the client gives up. If the handler returned at once,
  // the peer would close the socket and the client would see an ended reply instead of silence.
  RawPeer silent([](int fd) {
    RawPeer::read_request(fd);
    RawPeer::drain(fd);
  });
  HttpClientOptions options;
  options.read_timeout = std::chrono::milliseconds(200);
  auto late = http_request(silent.url(), "GET", "/", std::nullopt, options);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "Connection timed out (os error 110)");

  // The body alone is 5000 bytes, over the cap of 4096 set below, so the client must give up on
  // the reply and must not return a shortened body.
  RawPeer flood([](int fd) {
    RawPeer::read_request(fd);
    RawPeer::write_all(fd, "HTTP/1.1 200 OK\r\n\r\n" + std::string(5000, 'x'));
  });
  options.max_response_bytes = 4096;
  auto big = http_request(flood.url(), "GET", "/", std::nullopt, options);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "KelMora service reply exceeds 4096 bytes.");
}

TEST(HttpClientTest, AResetMidReadIsTheSystemError) {
  // Just 4 of the promised 100 bytes are sent. The reset call merely sets the linger option; the
  // reset itself goes out when the peer closes the socket after the handler returns.
  RawPeer cut([](int fd) {
    RawPeer::read_request(fd);
    RawPeer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
    RawPeer::reset(fd);
  });
  auto reply = http_request(cut.url(), "GET", "/", std::nullopt, no_token());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "Connection reset by peer (os error 104)");
}

TEST(HttpClientTest, AWriteToAGonePeerFailsWithoutSigpipe) {
  // The default disposition: a SIGPIPE would end this test process.
  struct sigaction previous {};
  // The earlier disposition is saved and put back before the first assertion, because a failed
  // ASSERT returns from the test at once and would leave the default in place.
  struct sigaction deflt {};
  deflt.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &deflt, &previous);
  // The peer takes the head, then resets while the body is still being written.
  RawPeer gone([](int fd) {
    // One read takes at most 512 bytes, so nearly all of the request is still unread when the peer
    // resets.
    char head[512];
    ::recv(fd, head, sizeof head, 0);
    RawPeer::reset(fd);
  });
  HttpClientOptions options;
  // A text of 8 MiB keeps the client sending for long enough to run into the reset.
  auto reply = http_request(gone.url(), "POST", "/", Json{{"text", std::string(8 << 20, 'a')}}, options);
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_FALSE(reply);
  const auto& message = reply.error().message();
  // Which error appears depends on when the client notices the reset: one send or read reports the
  // reset itself, and a later send reports a broken pipe.
  EXPECT_TRUE(message == "Broken pipe (os error 32)" || message == "Connection reset by peer (os error 104)") << message;
}

TEST(HttpClientTest, ARefusedConnectionNamesTheUrl) {
  int port = 0;
  {
    // The peer is destroyed at the end of this block, which leaves a port number that was valid a
    // moment ago but has no listener.
    RawPeer closed([](int) {});
    port = closed.port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto reply = service_action(url, "X", Json{{"action", "launch"}, {"bundleId", "a"}}, no_token());
  ASSERT_FALSE(reply);
  // The message quotes the URL as it was given, with its trailing slash; the system error follows
  // as the cause.
  EXPECT_EQ(reply.error().message(), "connect to KelMora service at " + url);
  ASSERT_EQ(reply.error().chain().size(), 2u);
  EXPECT_EQ(reply.error().chain()[1], "Connection refused (os error 111)");
}

TEST(HttpClientTest, OnlyTheRetriedActionsAreSentAgainAfterTransientFailures) {
  // Shared with the peer's thread, hence atomic. It is declared before the peer, like the mutex
  // and the list, so that all three are still alive until the peer's thread has been joined.
  std::atomic<int> resets_left{2};
  std::mutex mutex;
  std::vector<std::string> paths;
  RawPeer flaky([&](int fd) {
    auto request = RawPeer::read_request(fd);
    {
      std::lock_guard lock(mutex);
      paths.push_back(request.substr(0, request.find("\r\n")));
    }
    // The test uses the value before the decrement. Starting from 2, the first two connections are
    // reset and the third is answered, which makes the 3 connections expected below.
    if (resets_left-- > 0) return RawPeer::reset(fd);
    RawPeer::write_all(fd, "HTTP/1.1 200 OK\r\n\r\n{\"ok\":true}");
  });
  HttpClientOptions options;
  // A short pause keeps the two retries from slowing the test.
  options.retry_pause = std::chrono::milliseconds(10);
  auto launched = service_action(flaky.url(), "android:Pixel 8", Json{{"action", "launch"}, {"bundleId", "a"}}, options);
  ASSERT_TRUE(launched) << launched.error().to_string();
  EXPECT_EQ(flaky.connections(), 3);
  // The device id is encoded as one path component: the colon becomes %3A and the space %20.
  EXPECT_EQ(paths.front(), "POST /api/simulators/android%3APixel%208/action HTTP/1.1");

  // One reset is enough here. A second attempt would have been answered, so the failure and the
  // total of 3 + 1 = 4 connections show that "home" was sent once.
  resets_left = 1;
  auto home = service_action(flaky.url(), "X", Json{{"action", "home"}}, options);
  ASSERT_FALSE(home);
  EXPECT_EQ(flaky.connections(), 4);
}

TEST(HttpClientTest, RetryDecisionsLookAtTheOperationAndTheMessage) {
  struct Case {
    std::string operation, message;
    bool retried;
  };
  // Operation names are matched by case, though both "openUrl" and "open-url" are accepted. The
  // message is judged by its text, so an HTTP 500 that mentions an unexpected EOF is retried,
  // while a failure to connect is not.
  const Case cases[] = {
      {"launch", "Connection reset by peer (os error 104)", true},
      {"openUrl", "Connection timed out (os error 110)", true},
      {"open-url", "Broken pipe (os error 32)", true},
      {"boot", "KelMora service returned HTTP 500: unexpected EOF", true},
      {"launch", "connect to KelMora service at http://127.0.0.1:1", false},
      {"home", "Connection reset by peer (os error 104)", false},
      {"Launch", "Connection reset by peer (os error 104)", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(service_post_error_is_retryable(c.operation, c.message), c.retried) << c.operation << " " << c.message;
}

// The service metadata file in `home` naming `url` and `token`.
void write_record(const kelmora::testing::TempDir& home, const std::string& url, const std::string& token) {
  service::ServiceMetadata record;
  record.http_url = url;
  record.access_token = token;
  record.binary_path = "/bin/kelmora";
  record.project_root = home.path();
  // The record goes where the current settings point, so the caller must have its HOME in effect
  // first. A failed ASSERT leaves this helper but not the test that called it.
  ASSERT_TRUE(service::write_service_metadata(record).ok());
}

TEST(HttpClientTest, TheTokenComesFromTheSettingOrTheMetadataOfThatService) {
  kelmora::testing::TempDir home;
  kelmora::testing::ScopedSettings settings(env::Snapshot{{"HOME", home.path().string()}});
  EXPECT_EQ(client_options_for("http://127.0.0.1:4310").access_token, std::nullopt);
  write_record(home, "http://127.0.0.1:4310", "from-file");
  // The trailing slash does not matter: the record still belongs to this address.
  EXPECT_EQ(client_options_for("http://127.0.0.1:4310/").access_token, "from-file");
  // Another service never sees this one's token.
  EXPECT_EQ(client_options_for("http://127.0.0.1:4311").access_token, std::nullopt);
  // A token from the setting is trimmed and is not tied to an address, so it is used for port
  // 4311, which has no record.
  kelmora::testing::ScopedSettings with_setting(
      env::Snapshot{{"HOME", home.path().string()}, {"KELMORA_ACCESS_TOKEN", " from-setting "}});
  EXPECT_EQ(client_options_for("http://127.0.0.1:4311").access_token, "from-setting");
}

TEST(HttpClientTest, TheLoginJobsTokenGoesToTheLoginJobsAddressOnly) {
  kelmora::testing::TempDir home;
  kelmora::testing::ScopedSettings settings(env::Snapshot{{"HOME", home.path().string()}});
  // This is the directory where macOS keeps a user's login jobs; the test builds it under the
  // temporary HOME.
  const auto agents = home.path() / "Library" / "LaunchAgents";
  std::filesystem::create_directories(agents);
  std::ofstream(agents / "org.tesselweaver.kelmora.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>ProgramArguments</key><array><string>/bin/kelmora</string><string>service</string>"
         "<string>run</string><string>--port</string><string>4317</string></array>"
         "<key>EnvironmentVariables</key><dict><key>KELMORA_ACCESS_TOKEN</key><string>from-job</string>"
         "<key>KELMORA_PAIRING_CODE</key><string>123456</string></dict></dict></plist>\n";
  // The address is worked out from the job's "--port" argument, 4317, and the token from its
  // environment entries.
  EXPECT_EQ(client_options_for("http://127.0.0.1:4317/").access_token, "from-job");
  EXPECT_EQ(client_options_for("http://127.0.0.1:4310").access_token, std::nullopt);
  // The port matches but the host is not this machine, so the token is withheld, just as it is for
  // another port on this machine.
  EXPECT_EQ(client_options_for("http://192.0.2.1:4317").access_token, std::nullopt);
  // The metadata file of the same address comes first.
  write_record(home, "http://127.0.0.1:4317", "from-file");
  EXPECT_EQ(client_options_for("http://127.0.0.1:4317").access_token, "from-file");
}

TEST(HttpClientTest, PathComponentsAndPrintedJson) {
  EXPECT_EQ(url_path_component("iPhone 16 Pro"), "iPhone%2016%20Pro");
  EXPECT_EQ(url_path_component("android:Pixel_8"), "android%3APixel_8");
  // Letters, digits and "-", ".", "_", "~" pass unchanged. Other characters are encoded byte by
  // byte, so the two bytes of one UTF-8 letter become %C3%A9, and an encoded slash cannot start a
  // new path segment.
  EXPECT_EQ(url_path_component("a-b.c_d~e/\xc3\xa9"), "a-b.c_d~e%2F%C3%A9");
  ::testing::internal::CaptureStdout();
  // The keys are given out of order but printed sorted, because nlohmann::json keeps object keys
  // in order by default. The indent is two spaces, an empty array stays on its line and one
  // newline ends the output.
  println_json(Json{{"udid", "X"}, {"ok", true}, {"action", "home"}, {"steps", Json::array()}});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "{\n  \"action\": \"home\",\n  \"ok\": true,\n  \"steps\": [],\n  \"udid\": \"X\"\n}\n");
}

}  // namespace
}  // namespace kelmora::service_client
