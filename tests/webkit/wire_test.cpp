/*
 * Checks the packet format spoken with the WebKit inspector: a four-byte big-endian length
 * followed by a property list holding a selector and an argument. Requests are encoded into
 * frames, pass through FrameDecoder, whole or in pieces, and are parsed back into messages, with
 * an in-memory writer and reader in place of a socket. One table of requests serves both the
 * round-trip test and the exchange with a Python script. In that exchange the frames and the
 * expected values must be on disk before the script checks them, and the script must write its own
 * frames before they are decoded here.
 */
#include "webkit/wire.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "plist_keys.hpp"
#include "support/result_matchers.hpp"
#include "support/temp_dir.hpp"
#include "text/json.hpp"

namespace kelmora::webkit {
namespace {

using error::AppError;
using Json = nlohmann::json;
using ::testing::ElementsAreArray;
using kelmora::testing::HasError;
using kelmora::testing::IsOk;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Collects written bytes; accepts at most `chunk` bytes per write, or fails after `fail_after` writes.
class RecordingWriter : public PacketWriter {
 public:
  explicit RecordingWriter(std::size_t chunk = SIZE_MAX) : chunk_(chunk) {}
  error::Result<std::size_t, std::string> write_some(std::span<const std::uint8_t> bytes) override {
    // The count is compared before it goes up, so a fail_after of 0 fails the very first write and
    // a value of 2 lets two writes through. The default is out of reach in practice.
    if (writes_++ == fail_after) return std::string("Broken pipe (os error 32)");
    // A chunk of 0 accepts nothing and still reports success, which is how a writer that makes no
    // progress is played.
    const std::size_t n = std::min(chunk_, bytes.size());
    written.insert(written.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  Bytes written;
  std::size_t fail_after = SIZE_MAX;

 private:
  std::size_t chunk_;
  std::size_t writes_ = 0;
};

// Hands out a fixed byte stream in pieces of at most `chunk` bytes, then end of stream.
class ChunkedReader : public PacketReader {
 public:
  ChunkedReader(Bytes stream, std::size_t chunk) : stream_(std::move(stream)), chunk_(chunk) {}
  error::Result<std::size_t, std::string> read_some(std::span<std::uint8_t> buffer) override {
    // The smallest of the chunk, the room in the buffer and the bytes left. Once the stream is
    // used up this is 0, which the packet reader takes as the end of the stream.
    const std::size_t n = std::min({chunk_, buffer.size(), stream_.size() - at_});
    std::copy_n(stream_.begin() + static_cast<std::ptrdiff_t>(at_), n, buffer.begin());
    at_ += n;
    return n;
  }

 private:
  Bytes stream_;
  std::size_t chunk_;
  std::size_t at_ = 0;
};

// The encoder takes ownership of the argument, so it gets a copy and the request can still be
// compared or encoded again. A failed encode is recorded as a test failure and gives an empty
// frame.
Bytes frame_of(const RpcRequest& request) {
  auto frame = encode_rpc_frame(request.selector, Plist(plist_copy(request.argument.get())));
  EXPECT_THAT(frame, IsOk());
  return frame.ok() ? *frame : Bytes{};
}

// The length is passed apart from the body so that a header can announce more or less than what
// follows. The highest byte goes first: 0x04000001 becomes 04 00 00 01.
Bytes raw_frame(std::uint32_t length, const Bytes& body) {
  Bytes out{static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Used for failure messages, so a body that does not parse gives a fixed text instead of a crash.
// The XML buffer belongs to the caller, so it is copied into the string before it is freed.
std::string xml_of(const Bytes& body) {
  plist_t root = nullptr;
  plist_from_memory(reinterpret_cast<const char*>(body.data()), static_cast<std::uint32_t>(body.size()), &root);
  if (!root) return "(not a property list)";
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(root, &xml, &length);
  std::string text(xml, length);
  std::free(xml);
  plist_free(root);
  return text;
}

// The base64 text in the socket-data entry of request_table is written out by hand from this
// value, so the two must be changed together.
const Bytes kInspectorJson = bytes_of(R"({"id":1,"method":"Runtime.evaluate"})");

struct RequestCase {
  std::string name;
  RpcRequest request;
  // Each entry: key, [kind, value] as the interop script reads them.
  Json entries;
};

// The entries list the keys in the order expected on the wire. Json::array is spelled out because
// a plain brace list of pairs that start with a string would become a JSON object, which sorts its
// keys and would lose that order. Each call builds a new table, so one test cannot change the
// requests of another.
std::vector<RequestCase> request_table() {
  const std::string c = "conn-1", a = "PID:4242", s = "sender-9";
  std::vector<RequestCase> cases;
  cases.push_back({"report_identifier", report_identifier_request(c),
                   Json::array({{"WIRConnectionIdentifierKey", {"str", c}}})});
  cases.push_back({"get_connected_applications", get_connected_applications_request(c),
                   Json::array({{"WIRConnectionIdentifierKey", {"str", c}}})});
  cases.push_back({"forward_get_listing", forward_get_listing_request(c, a),
                   Json::array({{"WIRConnectionIdentifierKey", {"str", c}}, {"WIRApplicationIdentifierKey", {"str", a}}})});
  cases.push_back({"forward_indicate_webview", forward_indicate_webview_request(c, a, 3, true),
                   Json::array({{"WIRConnectionIdentifierKey", {"str", c}},
                                {"WIRApplicationIdentifierKey", {"str", a}},
                                {"WIRPageIdentifierKey", {"int", 3}},
                                {"WIRIndicateEnabledKey", {"bool", true}}})});
  cases.push_back({"forward_socket_setup", forward_socket_setup_request(c, a, 7, s),
                   Json::array({{"WIRConnectionIdentifierKey", {"str", c}},
                                {"WIRApplicationIdentifierKey", {"str", a}},
                                {"WIRAutomaticallyPause", {"bool", false}},
                                {"WIRPageIdentifierKey", {"int", 7}},
                                {"WIRSenderKey", {"str", s}}})});
  cases.push_back({"forward_socket_data", forward_socket_data_request(c, a, s, kInspectorJson, 7),
                   Json::array({{"WIRConnectionIdentifierKey", {"str", c}},
                                {"WIRApplicationIdentifierKey", {"str", a}},
                                {"WIRPageIdentifierKey", {"int", 7}},
                                {"WIRSenderKey", {"str", s}},
                                // base64 of kInspectorJson
                                {"WIRSocketDataKey", {"data", "eyJpZCI6MSwibWV0aG9kIjoiUnVudGltZS5ldmFsdWF0ZSJ9"}}})});
  cases.push_back({"forward_did_close", forward_did_close_request(c, a, s, 7),
                   Json::array({{"WIRConnectionIdentifierKey", {"str", c}},
                                {"WIRApplicationIdentifierKey", {"str", a}},
                                {"WIRPageIdentifierKey", {"int", 7}},
                                {"WIRSenderKey", {"str", s}}})});
  return cases;
}

TEST(WebKitWire, EveryRequestRoundTripsWithItsKeysInOrder) {
  const std::set<std::string> selectors{"_rpc_reportIdentifier:", "_rpc_getConnectedApplications:",
                                        "_rpc_forwardGetListing:", "_rpc_forwardIndicateWebView:",
                                        "_rpc_forwardSocketSetup:", "_rpc_forwardSocketData:",
                                        "_rpc_forwardDidClose:"};
  // Collects the selectors met in the loop. Comparing the whole set at the end fails both when the
  // table lacks a known request and when it gains one that is not listed above.
  std::set<std::string> seen;
  for (auto& c : request_table()) {
    SCOPED_TRACE(c.name);
    Bytes frame = frame_of(c.request);
    // Four length bytes and the eight-byte "bplist00" mark make 12, so the slices below stay
    // within the frame.
    ASSERT_GE(frame.size(), 12u);
    Bytes body(frame.begin() + 4, frame.end());
    EXPECT_EQ(std::string(body.begin(), body.begin() + 8), "bplist00");
    FrameDecoder decoder;
    decoder.feed(frame);
    auto got = decoder.next();
    ASSERT_TRUE(got.has_value());
    ASSERT_THAT(*got, IsOk());
    EXPECT_EQ(**got, body);

    // The body is also parsed directly with libplist, because the parsed message no longer shows
    // the top-level keys or their order.
    plist_t root = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(body.data()), static_cast<std::uint32_t>(body.size()), &root);
    ASSERT_NE(root, nullptr);
    // Takes over the root so that it is freed even when a later assertion leaves the test early.
    Plist owner(root);
    EXPECT_THAT(keys_of(root), ElementsAreArray({"__selector", "__argument"}));

    auto message = parse_rpc_message(body);
    ASSERT_THAT(message, IsOk());
    EXPECT_EQ(message->selector, c.request.selector);
    seen.insert(message->selector);
    std::vector<std::string> want_keys;
    for (auto& e : c.entries) want_keys.push_back(e[0]);
    // ElementsAreArray compares position by position, so a key in the wrong place fails just like
    // a missing one.
    EXPECT_THAT(keys_of(message->argument.get()), ElementsAreArray(want_keys)) << xml_of(body);
    EXPECT_EQ(string_value(message->argument.get(), "WIRConnectionIdentifierKey"), "conn-1");
  }
  EXPECT_EQ(seen, selectors);
}

TEST(WebKitWire, SendRepeatsPartialWritesAndReportsFailures) {
  // Three bytes per write force the sender to loop and go on from the right offset each time. A
  // skipped or repeated piece would make the result differ from the frame encoded in one go.
  RecordingWriter slow(3);
  ASSERT_THAT(send_forward_socket_data(slow, "conn-1", "PID:1", "sender", kInspectorJson, 2), IsOk());
  EXPECT_EQ(slow.written, frame_of(forward_socket_data_request("conn-1", "PID:1", "sender", kInspectorJson, 2)));

  RecordingWriter broken;
  broken.fail_after = 0;
  EXPECT_THAT(send_get_connected_applications(broken, "c"),
              HasError(AppError::Kind::Native, "Unable to write WebKit packet: Broken pipe (os error 32)"));

  // A write that takes zero bytes has to end in an error; retrying it would loop forever.
  RecordingWriter zero(0);
  EXPECT_THAT(send_forward_get_listing(zero, "c", "a"),
              HasError(AppError::Kind::Native, ::testing::StartsWith("Unable to write WebKit packet: ")));
}

TEST(WebKitWire, DecodingIsLenientAboutArgumentsButNotAboutTheSelector) {
  auto decode_xml = [](const std::string& inner) {
    return parse_rpc_message(bytes_of(R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0">)" + inner +
                                      "</plist>"));
  };
  // A missing argument comes back as an empty dictionary, not as null, so callers can look up keys
  // without checking for it first.
  auto no_argument = decode_xml("<dict><key>__selector</key><string>_rpc_reportSetup:</string></dict>");
  ASSERT_THAT(no_argument, IsOk());
  EXPECT_EQ(no_argument->selector, "_rpc_reportSetup:");
  EXPECT_EQ(plist_get_node_type(no_argument->argument.get()), PLIST_DICT);
  EXPECT_EQ(plist_dict_get_size(no_argument->argument.get()), 0u);

  // An empty selector is still a string and is accepted. An argument that is not a dictionary is
  // dropped and replaced by an empty one.
  auto string_argument = decode_xml(
      "<dict><key>__selector</key><string></string><key>__argument</key><string>x</string></dict>");
  ASSERT_THAT(string_argument, IsOk());
  EXPECT_EQ(string_argument->selector, "");
  EXPECT_EQ(plist_dict_get_size(string_argument->argument.get()), 0u);

  EXPECT_THAT(decode_xml("<array><string>_rpc_reportSetup:</string></array>"),
              HasError(AppError::Kind::Internal, "WebKit packet was not a dictionary."));
  // A selector of the wrong type is reported in the same way as one that is absent.
  EXPECT_THAT(decode_xml("<dict><key>__selector</key><integer>7</integer></dict>"),
              HasError(AppError::Kind::Internal, "WebKit packet did not include __selector."));
  EXPECT_THAT(parse_rpc_message(Bytes{}), HasError(AppError::Kind::Internal,
                                                   ::testing::StartsWith("Unable to parse WebKit plist: ")));
  EXPECT_THAT(parse_rpc_message(bytes_of("bplist00 but nothing after")),
              HasError(AppError::Kind::Internal, ::testing::StartsWith("Unable to parse WebKit plist: ")));

  auto values = decode_xml(
      "<dict><key>__selector</key><string>s</string><key>__argument</key><dict>"
      "<key>Empty</key><string></string><key>Name</key><string>Safari</string>"
      "<key>NoData</key><data></data><key>Data</key><data>AAE=</data><key>Number</key><integer>1</integer>"
      "</dict></dict>");
  ASSERT_THAT(values, IsOk());
  plist_t args = values->argument.get();
  // An empty string reads as absent, just like a missing key or a value of another type. Empty
  // data differs: it comes back as present with zero bytes.
  EXPECT_EQ(string_value(args, "Empty"), std::nullopt);
  EXPECT_EQ(string_value(args, "Name"), "Safari");
  EXPECT_EQ(string_value(args, "Number"), std::nullopt);
  EXPECT_EQ(string_value(args, "Missing"), std::nullopt);
  EXPECT_EQ(data_value(args, "NoData"), Bytes{});
  // The base64 text AAE= stands for the two bytes 0 and 1, so a zero byte inside the data must
  // survive.
  EXPECT_EQ(data_value(args, "Data"), (Bytes{0, 1}));
  EXPECT_EQ(data_value(args, "Name"), std::nullopt);
}

TEST(WebKitWire, FramesSurviveAnySplitAndTimeOutsKeepBufferedBytes) {
  Bytes stream = frame_of(report_identifier_request("conn-1"));
  Bytes second = frame_of(forward_socket_data_request("conn-1", "PID:1", "s", kInspectorJson, 1));
  // A frame of four zero bytes: length 0 and no body. The framer must hand it out as a valid empty
  // body, and only the message parser refuses it.
  Bytes empty = raw_frame(0, {});
  stream.insert(stream.end(), second.begin(), second.end());
  stream.insert(stream.end(), empty.begin(), empty.end());

  // Pieces of one and two bytes split the four-byte length itself, five bytes reach from the
  // length into the body, and a large piece can complete several frames in one feed.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{4096}}) {
    SCOPED_TRACE(chunk);
    // Byte-wise feeding with a check after every piece stands for reads cut short by time-outs.
    FrameDecoder decoder;
    std::vector<Bytes> bodies;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      decoder.feed(std::span(stream).subspan(at, std::min(chunk, stream.size() - at)));
      // One feed may finish more than one frame, so next() is called until it has nothing whole
      // left.
      while (auto body = decoder.next()) {
        ASSERT_THAT(*body, IsOk());
        bodies.push_back(**body);
      }
    }
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(decoder.buffered(), 0u);
    EXPECT_EQ(parse_rpc_message(bodies[0])->selector, "_rpc_reportIdentifier:");
    auto data = parse_rpc_message(bodies[1]);
    ASSERT_THAT(data, IsOk());
    EXPECT_EQ(data_value(data->argument.get(), "WIRSocketDataKey"), kInspectorJson);
    EXPECT_TRUE(bodies[2].empty());
    EXPECT_THAT(parse_rpc_message(bodies[2]), HasError(AppError::Kind::Internal,
                                                       ::testing::StartsWith("Unable to parse WebKit plist: ")));

    ChunkedReader reader(stream, chunk);
    // The same decoder must serve all reads of one stream, because a read can bring in the start
    // of the next frame. The fourth read meets the end exactly between two frames, and that too is
    // reported as a missing header.
    FrameDecoder kept;
    for (int i = 0; i < 3; ++i) ASSERT_THAT(read_packet(reader, kept), IsOk());
    EXPECT_THAT(read_packet(reader, kept), HasError(AppError::Kind::Native, ::testing::HasSubstr("header")));
  }
}

TEST(WebKitWire, StreamEndsInsideAFrame) {
  Bytes frame = frame_of(report_identifier_request("conn-1"));
  ChunkedReader header_cut(Bytes(frame.begin(), frame.begin() + 2), 1);
  FrameDecoder a;
  EXPECT_THAT(read_packet(header_cut, a),
              HasError(AppError::Kind::Native, "Unable to read WebKit packet header: early eof"));
  // All but the last byte: the length is complete, so the error has to name the body and not the
  // header.
  ChunkedReader body_cut(Bytes(frame.begin(), frame.end() - 1), 7);
  FrameDecoder b;
  EXPECT_THAT(read_packet(body_cut, b),
              HasError(AppError::Kind::Native, "Unable to read WebKit packet body: early eof"));
}

TEST(WebKitWire, BodiesAreLimitedTo64MiBBothWays) {
  // Read side: exactly the limit passes; one more byte is refused from the header alone.
  {
    FrameDecoder decoder;
    Bytes header = raw_frame(kMaxPacketLength, {});
    decoder.feed(header);
    // One byte short of the announced length, so the decoder must still hold the body back. The
    // different last byte then shows that the end of the body is the byte fed last.
    decoder.feed(Bytes(kMaxPacketLength - 1, 0x41));
    EXPECT_FALSE(decoder.next().has_value());
    decoder.feed(Bytes{0x42});
    auto body = decoder.next();
    ASSERT_TRUE(body.has_value());
    ASSERT_THAT(*body, IsOk());
    EXPECT_EQ((*body)->size(), kMaxPacketLength);
    EXPECT_EQ((*body)->back(), 0x42);
  }
  {
    FrameDecoder decoder;
    decoder.feed(raw_frame(kMaxPacketLength + 1, bytes_of("body bytes that must not be kept")));
    auto refused = decoder.next();
    ASSERT_TRUE(refused.has_value());
    EXPECT_THAT(*refused,
                HasError(AppError::Kind::BadRequest, "WebKit packet length 67108865 exceeds maximum 67108864."));
    EXPECT_EQ(decoder.buffered(), 0u);
    decoder.feed(frame_of(report_identifier_request("c")));
    EXPECT_EQ(decoder.buffered(), 0u);  // the stream's framing is lost; nothing more is taken
  }
  // Send side: find the socket-data size whose body is exactly the limit, then add one byte.
  const auto body_size = [](std::size_t n) {
    // Builds the same root dictionary as a sent packet, with the same two keys, so the measured
    // size matches what the sender will encode. Setting an item hands its node to the dictionary,
    // hence the release() on the argument.
    Plist root(plist_new_dict());
    plist_dict_set_item(root.get(), "__selector", plist_new_string("_rpc_forwardSocketData:"));
    plist_dict_set_item(root.get(), "__argument",
                        forward_socket_data_request("c", "a", "s", Bytes(n, 0x20), 1).argument.release());
    char* body = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(root.get(), &body, &length);
    plist_to_bin_free(body);
    return std::size_t{length};
  };
  // The bytes around the data, measured at 1 MiB, give a first guess for the data size at the
  // limit.
  const std::size_t overhead = body_size(1 << 20) - (1 << 20);
  std::size_t n = kMaxPacketLength - overhead;
  // Length fields widen between 1 MiB and 64 MiB; take the extra bytes off the data.
  for (std::size_t size = body_size(n); size > kMaxPacketLength; size = body_size(n)) n -= size - kMaxPacketLength;
  ASSERT_EQ(body_size(n), kMaxPacketLength);

  RecordingWriter at_limit;
  ASSERT_THAT(send_forward_socket_data(at_limit, "c", "a", "s", Bytes(n, 0x20), 1), IsOk());
  // The limit covers the body alone, so the written frame is 67108864 + 4 = 67108868 bytes long.
  EXPECT_EQ(at_limit.written.size(), 4 + std::size_t{kMaxPacketLength});
  FrameDecoder decoder;
  decoder.feed(at_limit.written);
  auto read_back = decoder.next();
  ASSERT_TRUE(read_back.has_value());
  ASSERT_THAT(*read_back, IsOk());

  RecordingWriter over;
  EXPECT_THAT(send_forward_socket_data(over, "c", "a", "s", Bytes(n + 1, 0x20), 1),
              HasError(AppError::Kind::Internal, "WebKit plist packet is too large."));
  // The size is checked before the first write. A header already sent without its body would leave
  // the peer waiting inside a broken frame.
  EXPECT_TRUE(over.written.empty());
}

TEST(WebKitWire, ConnectionIdentifiers) {
  // The layout of a random (version 4) UUID: the third group starts with the version digit 4, and
  // the fourth with 8, 9, a or b because its top two bits are fixed.
  const RE2 layout("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // Same clock reading and process: the counter bits still tell them apart.
  const std::string first = remote_inspector_id_from(1, 0, 0);
  EXPECT_EQ(first, "00000000-0000-4000-8000-000000000001");
  EXPECT_NE(remote_inspector_id_from(1, 123456789, 77), remote_inspector_id_from(2, 123456789, 77));
  // The pid's low 16 bits land in bits 48-63, its high ones in bits 64-79.
  EXPECT_EQ(remote_inspector_id_from(0, 0, 0xABCD1234), "00000000-0000-4bcd-9234-000000000000");
  std::set<std::string> ids;
  // Identifiers made in quick succession within one process, where the clock may not have moved on
  // between two calls, must still differ.
  for (int i = 0; i < 100; ++i) {
    std::string id = new_remote_inspector_id();
    EXPECT_TRUE(RE2::FullMatch(id, layout)) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 100u);
}

TEST(WebKitWire, PlistlibReadsOurRequestsAndWeReadItsFrames) {
  testing::TempDir dir;
  Json expected = Json::array();
  for (auto& c : request_table()) {
    std::string file = c.name + ".frame";
    Bytes frame = frame_of(c.request);
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the script opens it. It holds the whole frame with its length bytes.
    std::ofstream(dir.path() / file, std::ios::binary).write(reinterpret_cast<const char*>(frame.data()),
                                                            static_cast<std::streamsize>(frame.size()));
    // Here the brace list of pairs is meant to become a JSON object with the three members file,
    // selector and entries.
    expected.push_back({{"file", file}, {"selector", c.request.selector}, {"entries", c.entries}});
  }
  dir.write("expected.json", kelmora::json::dump(expected));

  // Runs the script in the given mode and returns its exit status with its output, error text
  // included. The pipe is read to its end before pclose, so a script that prints a lot cannot
  // block on a full pipe. If the shell cannot be started the status is -1, which fails the
  // assertions like any other non-zero status.
  const auto run = [&](const std::string& mode) {
    std::string command = std::string("python3 ") + KELMORA_PLIST_INTEROP_SCRIPT + " " + mode + " '" +
                          dir.path().string() + "' 2>&1";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::pair{-1, output};
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    return std::pair{::pclose(pipe), output};
  };
  auto [check_status, check_output] = run("check");
  if (check_status != 0) {
    for (auto& c : request_table()) {
      Bytes frame = frame_of(c.request);
      ADD_FAILURE() << c.name << " as plistutil shows it:\n"
                    << [&] {
                         std::string cmd = "plistutil -i '" + (dir.path() / (c.name + ".body")).string() + "' -f xml";
                         // plistutil reads a bare property list, so the four length bytes are left
                         // out of this file.
                         std::ofstream(dir.path() / (c.name + ".body"), std::ios::binary)
                             .write(reinterpret_cast<const char*>(frame.data()) + 4,
                                    static_cast<std::streamsize>(frame.size() - 4));
                         std::string out;
                         FILE* p = ::popen(cmd.c_str(), "r");
                         char b[4096];
                         while (std::size_t n = std::fread(b, 1, sizeof b, p)) out.append(b, n);
                         ::pclose(p);
                         return out;
                       }();
    }
  }
  ASSERT_EQ(check_status, 0) << check_output;

  auto [write_status, write_output] = run("write");
  ASSERT_EQ(write_status, 0) << write_output;
  const auto read_file = [&](const std::string& name) {
    std::ifstream in(dir.path() / name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  };
  // Expects the file to hold exactly one frame with nothing after it. Without a good body it
  // parses empty bytes, so the caller gets a parse error to check and an empty result is not
  // dereferenced.
  const auto decode_one = [&](const std::string& name) {
    FrameDecoder decoder;
    decoder.feed(read_file(name));
    auto body = decoder.next();
    EXPECT_TRUE(body.has_value()) << name;
    EXPECT_EQ(decoder.buffered(), 0u) << name;
    return parse_rpc_message(body && body->ok() ? **body : Bytes{});
  };

  // The same listing as a binary and as an XML property list; both must decode to the same values.
  for (const char* name : {"listing.bin.frame", "listing.xml.frame"}) {
    SCOPED_TRACE(name);
    auto listing = decode_one(name);
    ASSERT_THAT(listing, IsOk());
    EXPECT_EQ(listing->selector, "_rpc_applicationSentListing:");
    EXPECT_EQ(string_value(listing->argument.get(), "WIRApplicationIdentifierKey"), "PID:4242");
    // The looked-up nodes belong to the argument tree, so they are valid only while the listing
    // message lives.
    plist_t pages = plist_dict_get_item(listing->argument.get(), "WIRListingKey");
    ASSERT_NE(pages, nullptr);
    plist_t page = plist_dict_get_item(pages, "1");
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(string_value(page, "WIRTitleKey"), "Home");
    // Starts at 0, so a lookup that leaves the number untouched cannot pass the comparison with 1.
    std::uint64_t number = 0;
    plist_get_uint_val(plist_dict_get_item(page, "WIRPageIdentifierKey"), &number);
    EXPECT_EQ(number, 1u);
  }
  auto data = decode_one("data.bin.frame");
  ASSERT_THAT(data, IsOk());
  EXPECT_EQ(string_value(data->argument.get(), "WIRDestinationKey"), "sender-1");
  EXPECT_EQ(data_value(data->argument.get(), "WIRMessageDataKey"), bytes_of(R"({"id":1,"result":{}})"));
  auto empty_selector = decode_one("empty-selector.bin.frame");
  ASSERT_THAT(empty_selector, IsOk());
  EXPECT_EQ(empty_selector->selector, "");
  EXPECT_EQ(plist_dict_get_size(empty_selector->argument.get()), 0u);
  auto nul_selector = decode_one("nul-selector.bin.frame");
  ASSERT_THAT(nul_selector, IsOk());
  EXPECT_EQ(nul_selector->selector, "_rpc_reportSetup:");  // text ends at the NUL
  EXPECT_EQ(string_value(nul_selector->argument.get(), "WIRDestinationKey"), "sender");
  EXPECT_THAT(decode_one("array.bin.frame"), HasError(AppError::Kind::Internal, "WebKit packet was not a dictionary."));
  EXPECT_THAT(decode_one("int-selector.bin.frame"),
              HasError(AppError::Kind::Internal, "WebKit packet did not include __selector."));

  // Two frames back to back, read three bytes at a time. The first read ends at a frame boundary
  // that need not be a multiple of three, and the shared decoder carries any extra bytes into the
  // second.
  ChunkedReader two(read_file("two.stream"), 3);
  FrameDecoder decoder;
  auto first = read_packet(two, decoder);
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(parse_rpc_message(*first)->selector, "_rpc_applicationSentData:");
  auto second = read_packet(two, decoder);
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(parse_rpc_message(*second)->selector, "_rpc_applicationSentListing:");
}

}  // namespace
}  // namespace kelmora::webkit
