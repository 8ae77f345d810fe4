/*
 * Runs the DevTools socket loop against a scripted browser end and a fake agent, and checks what
 * it reads, sends and logs, and in which order. The scripted socket completes reads and sends
 * inside the call itself, so with an agent that answers at once handle_socket has played the whole
 * script by the time it returns. Reads and sends share one log, which is how the tests see that an
 * answer went out before the next read. A loop that ends aborts its socket and calls its end
 * callback; one that runs out of script stays parked in a stored read callback, which the test
 * must clear.
 */
#include "devtools/io/socket_loop.hpp"

#include <deque>

#include <gtest/gtest.h>

#include "fake_agent.hpp"
#include "logging/logging.hpp"
#include "support/scoped_settings.hpp"
#include "text/json.hpp"

namespace kelmora::devtools {
namespace {

using Json = nlohmann::json;
using Message = http::WebSocket::Message;
using Read = error::Result<std::optional<Message>, std::string>;

//! A browser end that answers reads from a script and records, in one log, each read asked for
//! and each message sent. A read past the script stays waiting, as on a quiet connection.
class ScriptedSocket : public http::WebSocket {
 public:
  explicit ScriptedSocket(std::vector<Read> script) : script_(script.begin(), script.end()) {}

  void read_message(ReadDone done) override {
    log.push_back("read");
    if (script_.empty()) {
      waiting = std::move(done);
      return;
    }
    // The entry leaves the script before the callback runs, because the callback can ask for the
    // next read before it returns and would otherwise get the same entry again.
    Read next = std::move(script_.front());
    script_.pop_front();
    done(std::move(next));
  }
  void send_message(Message message, SendDone done) override {
    // Logged before the failure check, so a failed send shows up in the log as well.
    log.push_back(message.data);
    // The limit is the number of sends that succeed: with 1, the first sees a count of 0 and
    // passes, the second sees 1 and fails.
    if (fail_sends_after && sent_++ >= *fail_sends_after) return done(std::string("broken pipe"));
    done({});
  }
  void abort() override { aborted = true; }

  // The loop is expected to use just the message calls and abort; a call to one of these others
  // fails the test.
  void send_text(std::string, std::function<void(bool)>) override { ADD_FAILURE() << "send_text"; }
  void start_reading(std::function<void(Frame)>, std::function<void(std::string)>) override {
    ADD_FAILURE() << "start_reading";
  }
  void close() override { ADD_FAILURE() << "close"; }
  void close(std::uint16_t, std::string) override { ADD_FAILURE() << "close"; }

  std::vector<std::string> log;
  ReadDone waiting;
  bool aborted = false;
  std::optional<std::size_t> fail_sends_after;

 private:
  std::deque<Read> script_;
  std::size_t sent_ = 0;
};

Read text(std::string data) { return std::optional<Message>(Message{Message::Kind::Text, std::move(data)}); }
Read binary(std::string data) { return std::optional<Message>(Message{Message::Kind::Binary, std::move(data)}); }
Read control(Message::Kind kind) { return std::optional<Message>(Message{kind, "p"}); }
// A close is a successful read with no message in it, unlike a read error, which holds a string.
Read closed() { return std::optional<Message>(); }

const ChromeDevToolsTargetRuntime kLoopRuntime{"kmi-77", "Profile", "app://com.example.profile", 77};
const std::string kVersion =
    R"({"id":7,"result":{"jsVersion":"0","product":"KelMora","protocolVersion":"1.3","revision":"kelmora","userAgent":"KelMora Chrome DevTools Adapter"}})";

class SocketLoop : public ::testing::Test {
 protected:
  SocketLoop() {
    // The fixture is built anew for each test, but the static makes logging start once per
    // process. Members are built before this body, so settings_ already exists when it starts.
    static const bool logging_ready = (logging::init(), true);
    (void)logging_ready;
    agent.answer("View.getHierarchy", testing::sample_hierarchy());
  }

  //! Runs the loop over `script`; what it logged at its end, or none while it still runs.
  std::optional<std::string> run(std::vector<Read> script) {
    // Table tests call this repeatedly, so the previous loop's parked read is released before its
    // socket is replaced.
    TearDown();
    socket = std::make_shared<ScriptedSocket>(std::move(script));
    bool ended = false;
    ::testing::internal::CaptureStdout();
    handle_socket(socket, kLoopRuntime, agent.query(), [&] { ended = true; });
    const std::string logged = ::testing::internal::GetCapturedStdout();
    // The socket must be aborted exactly when the loop has ended: not while it waits, and not left
    // open afterwards.
    EXPECT_EQ(socket->aborted, ended);
    if (!ended) return std::nullopt;
    return logged;
  }
  //! A loop still waiting holds the socket through its read; let both go.
  void TearDown() override {
    // The stored callback keeps the loop alive and the loop keeps the socket alive, a cycle that
    // would never free itself.
    if (socket) socket->waiting = {};
  }
  //! What the loop sent, without the reads.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& entry : socket->log)
      if (entry != "read") out.push_back(entry);
    return out;
  }

  kelmora::testing::ScopedSettings settings_{env::Snapshot{{"KELMORA_LOG", "kelmora::devtools=debug"}}};
  testing::FakeAgent agent;
  std::shared_ptr<ScriptedSocket> socket;
};

// Events go before their request's answer (a front end reads their data when the answer
// comes), and the next message is read only once both went out.
TEST_F(SocketLoop, SendsEachRequestsEventsThenItsAnswerBeforeReadingOn) {
  // Six reads and five sends make the eleven log entries: one answer for the first request, an
  // event and an answer for each of the other two. Ping and pong cost a read and send nothing, and
  // a binary message is served like a text one.
  auto logged = run({text(R"({"id":7,"method":"Browser.getVersion"})"), control(Message::Kind::Ping),
                     text(R"({"id":8,"method":"Runtime.enable","extra":1})"), control(Message::Kind::Pong),
                     binary(R"({"id":9,"method":"DOM.requestChildNodes","params":{"nodeId":3}})"), closed()});
  ASSERT_TRUE(logged);
  EXPECT_EQ(*logged, "");  // a close is no error
  ASSERT_EQ(socket->log.size(), 11u);
  EXPECT_EQ(socket->log[0], "read");
  EXPECT_EQ(socket->log[1], kVersion);
  EXPECT_EQ(socket->log[2], "read");  // the ping
  EXPECT_EQ(socket->log[3], "read");
  EXPECT_EQ(kelmora::json::parse_nlohmann(socket->log[4])["method"], "Runtime.executionContextCreated");
  EXPECT_EQ(socket->log[5], R"({"id":8,"result":{}})");
  EXPECT_EQ(socket->log[6], "read");
  EXPECT_EQ(socket->log[7], "read");  // the pong
  const Json event = kelmora::json::parse_nlohmann(socket->log[8]);
  EXPECT_EQ(event["method"], "DOM.setChildNodes");
  EXPECT_EQ(event["params"]["parentId"], 3);
  EXPECT_EQ(socket->log[9], R"({"id":9,"result":{}})");
  EXPECT_EQ(socket->log[10], "read");
}

TEST_F(SocketLoop, RequestShapes) {
  // The agent's error text comes back as the message of the last case.
  agent.fail("View.getHierarchy", "x");
  // The id is echoed whatever its JSON type, and is null when missing. An unusable method or a
  // request that is no object still gets an empty result, so the front end is not left waiting.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"method":"Browser.getVersion"})", R"({"id":null,"result":{"jsVersion":"0")"},
      {R"({"id":"a","method":5})", R"({"id":"a","result":{}})"},
      {R"(5)", R"({"id":null,"result":{}})"},
      {R"({"id":{"n":[1]},"method":"DOM.querySelector","params":7})", R"({"id":{"n":[1]},"result":{"nodeId":0}})"},
      {R"({"id":3,"method":"DOM.getDocument"})", R"({"error":{"code":-32000,"message":"x"},"id":3})"},
  };
  for (const auto& [request, answer] : cases) {
    SCOPED_TRACE(request);
    EXPECT_FALSE(run({text(request)}));  // still waiting for the next request
    ASSERT_EQ(sent().size(), 1u);
    // Compares just the beginning, since the version answer is cut short in the table.
    EXPECT_TRUE(sent()[0].starts_with(answer)) << sent()[0];
    EXPECT_TRUE(socket->waiting);
  }
}

TEST_F(SocketLoop, EndsAndLogsOnceWhenAMessageCannotBeServed) {
  // The offsets count bytes: {"id":1} fills 0 to 7, so the unfinished three-byte sequence after it
  // begins at 8. In the first case the "{}" that follows must stay unanswered.
  const std::pair<std::vector<Read>, std::string> cases[] = {
      {{text("not json"), text("{}")}, "Chrome DevTools socket closed: Malformed DevTools JSON: "},
      {{binary("\xFF\xFE")},
       "Chrome DevTools socket closed: Invalid UTF-8 DevTools frame: invalid utf-8 sequence of 1 bytes from index 0"},
      {{binary("{\"id\":1}\xE2\x82")},
       "Chrome DevTools socket closed: Invalid UTF-8 DevTools frame: incomplete utf-8 byte sequence from index 8"},
      {{Read(std::string("connection reset"))},
       "Chrome DevTools socket closed: WebSocket client error: connection reset"},
  };
  for (const auto& [script, message] : cases) {
    auto logged = run(script);
    ASSERT_TRUE(logged) << message;
    EXPECT_NE(logged->find(message), std::string::npos) << *logged;
    // Searches again from just past the first "closed:", so a second log line would be found.
    EXPECT_EQ(logged->find("closed:", logged->find("closed:") + 1), std::string::npos) << "logged twice";
    EXPECT_TRUE(sent().empty()) << message;
  }
  // The end of the stream is an end like the close.
  EXPECT_EQ(run({text(R"({"id":1})"), closed()}), std::optional<std::string>(""));
}

TEST_F(SocketLoop, AFailedSendEndsTheLoopAndDropsTheRest) {
  // Runtime.enable sends an event and then its answer, so a limit of 0 breaks the event and 1
  // breaks the answer.
  const std::pair<std::size_t, std::string> cases[] = {
      {0, "Unable to send DevTools event: broken pipe"},
      {1, "Unable to send DevTools response: broken pipe"},
  };
  for (const auto& [after, message] : cases) {
    // Built by hand instead of through run(), because the limit has to be set before the loop
    // starts.
    socket =
        std::make_shared<ScriptedSocket>(std::vector<Read>{text(R"({"id":1,"method":"Runtime.enable"})"), text("{}")});
    socket->fail_sends_after = after;
    bool ended = false;
    ::testing::internal::CaptureStdout();
    handle_socket(socket, kLoopRuntime, agent.query(), [&] { ended = true; });
    const std::string logged = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ended);
    EXPECT_NE(logged.find(message), std::string::npos) << logged;
    // That is 2 entries when the event fails and 3 when the answer does; another read for "{}"
    // would add one.
    EXPECT_EQ(socket->log.size(), after + 2);  // one read, the sends up to the failed one
  }
}

// A request that waits for the agent holds back the next read until its answer went out.
TEST_F(SocketLoop, WaitsForTheAgentBeforeReadingOn) {
  // Keeps the agent's callbacks unanswered, so the test chooses when the first request can finish.
  std::vector<InspectorQueryDone> pending;
  auto slow = std::make_shared<const InspectorQuery>(
      [&](std::string, Json, InspectorQueryDone done) { pending.push_back(std::move(done)); });
  auto browser = std::make_shared<ScriptedSocket>(std::vector<Read>{text(R"({"id":1,"method":"DOM.getDocument"})"),
                                                                    text(R"({"id":2,"method":"Browser.getVersion"})")});
  handle_socket(browser, kLoopRuntime, slow);
  // The second request is already in the script, so a loop that read ahead would show a second
  // read here.
  EXPECT_EQ(browser->log, std::vector<std::string>{"read"});
  ASSERT_EQ(pending.size(), 1u);
  // Answering resumes the loop inside this call: it sends the first answer, reads and answers the
  // second request, which needs no agent, and parks in a third read, giving five entries.
  pending[0](Json{{"roots", Json::array()}});
  ASSERT_EQ(browser->log.size(), 5u);
  EXPECT_EQ(kelmora::json::parse_nlohmann(browser->log[1])["result"]["root"]["childNodeCount"], 0);
  EXPECT_EQ(browser->log[2], "read");
  EXPECT_EQ(kelmora::json::parse_nlohmann(browser->log[3])["id"], 2);
  EXPECT_EQ(browser->log[4], "read");
  EXPECT_TRUE(browser->waiting);
  // TearDown clears the fixture's socket, not this local one, so its cycle is broken here.
  browser->waiting = {};
}

}  // namespace
}  // namespace kelmora::devtools
