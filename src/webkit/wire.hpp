#pragma once
// The remote-inspector daemon's socket protocol: frames of a 4-byte big-endian body length and a
// property-list body, the requests this service sends, and the decoder of what the daemon sends.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <plist/plist.h>

#include "error/app_error.hpp"

namespace kelmora::webkit {

//! The largest body a frame may carry, in both directions (the limit itself is allowed).
inline constexpr std::uint32_t kMaxPacketLength = 67108864;

struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};
//! An owned property-list node.
using Plist = std::unique_ptr<void, PlistFree>;

using Bytes = std::vector<std::uint8_t>;

//! One decoded incoming message. `argument` is always a dictionary.
struct RpcMessage {
  std::string selector;
  Plist argument;
};

//! A request ready to send: its selector and its argument dictionary, entries in writing order.
struct RpcRequest {
  std::string selector;
  Plist argument;
};

//! Where frames are written: a whole connection or its write half. `write_some` returns the
//! number of bytes accepted (0 counts as a failure), or the system's error text.
class PacketWriter {
 public:
  virtual ~PacketWriter() = default;
  virtual error::Result<std::size_t, std::string> write_some(std::span<const std::uint8_t> bytes) = 0;
};

//! Where frames are read from: `read_some` returns the number of bytes read (0 at end of stream),
//! or the system's error text.
class PacketReader {
 public:
  virtual ~PacketReader() = default;
  virtual error::Result<std::size_t, std::string> read_some(std::span<std::uint8_t> buffer) = 0;
};

//! A new dictionary holding only "WIRConnectionIdentifierKey" = connection_id.
Plist rpc_args(std::string_view connection_id);

// The requests, each with its argument entries in writing order.
RpcRequest report_identifier_request(std::string_view connection_id);
RpcRequest get_connected_applications_request(std::string_view connection_id);
RpcRequest forward_get_listing_request(std::string_view connection_id, std::string_view application_id);
RpcRequest forward_indicate_webview_request(std::string_view connection_id, std::string_view application_id,
                                            std::uint64_t page_id, bool enabled);
RpcRequest forward_socket_setup_request(std::string_view connection_id, std::string_view application_id,
                                        std::uint64_t page_id, std::string_view sender_id);
RpcRequest forward_socket_data_request(std::string_view connection_id, std::string_view application_id,
                                       std::string_view sender_id, std::span<const std::uint8_t> data,
                                       std::uint64_t page_id);
RpcRequest forward_did_close_request(std::string_view connection_id, std::string_view application_id,
                                     std::string_view sender_id, std::uint64_t page_id);

//! The whole frame of one request: length prefix and binary property list
//! {"__selector", "__argument"}. Refuses bodies above kMaxPacketLength.
error::AppResult<Bytes> encode_rpc_frame(std::string_view selector, Plist argument);

//! Encodes one request and writes its frame, repeating partial writes.
error::AppResult<void> send_rpc(PacketWriter& writer, std::string_view selector, Plist argument);
error::AppResult<void> send_rpc(PacketWriter& writer, RpcRequest request);

error::AppResult<void> send_get_connected_applications(PacketWriter& writer, std::string_view connection_id);
error::AppResult<void> send_forward_get_listing(PacketWriter& writer, std::string_view connection_id,
                                                          std::string_view application_id);
error::AppResult<void> send_forward_indicate_webview(PacketWriter& writer, std::string_view connection_id,
                                                               std::string_view application_id, std::uint64_t page_id,
                                                               bool enabled);
error::AppResult<void> send_forward_socket_data(PacketWriter& writer, std::string_view connection_id,
                                                          std::string_view application_id, std::string_view sender_id,
                                                          std::span<const std::uint8_t> data, std::uint64_t page_id);
error::AppResult<void> send_forward_did_close(PacketWriter& writer, std::string_view connection_id,
                                                        std::string_view application_id, std::string_view sender_id,
                                                        std::uint64_t page_id);

//! The framed reader of one connection. It keeps every byte it was given until a whole frame is
//! there, so a caller that stops waiting (a time-out) loses nothing: the next wait goes on from the
//! bytes already taken. An announced length above kMaxPacketLength is refused before any body byte
//! is kept, and the reader stays failed: the stream's framing is lost.
class FrameDecoder {
 public:
  //! Takes bytes read from the connection.
  void feed(std::span<const std::uint8_t> bytes);
  //! The next whole body, nothing while the frame is incomplete, or the length error.
  std::optional<error::AppResult<Bytes>> next();
  //! The error for a stream that ended here: in the header or in a body (nothing between frames).
  std::optional<error::AppError> end_of_stream_error() const;
  //! Bytes kept that no returned frame has consumed yet.
  std::size_t buffered() const { return buffer_.size() - offset_; }

 private:
  Bytes buffer_;
  std::size_t offset_ = 0;
  std::optional<error::AppError> failed_;
};

//! Reads from `reader` into `decoder` until one whole frame is there, and returns its body.
error::AppResult<Bytes> read_packet(PacketReader& reader, FrameDecoder& decoder);

//! Decodes one body (binary or XML property list) into a message.
error::AppResult<RpcMessage> parse_rpc_message(std::span<const std::uint8_t> bytes);

//! The entry's text when it is a string that is not empty.
std::optional<std::string> string_value(plist_t dictionary, std::string_view key);
//! The entry's bytes when it is data, empty data included.
std::optional<Bytes> data_value(plist_t dictionary, std::string_view key);

//! A new connection identifier in the 8-4-4-4-12 lower-case hexadecimal layout of a version-4 UUID.
std::string new_remote_inspector_id();
//! The identifier for counter value `counter`, clock reading `nanoseconds` and process `pid`.
std::string remote_inspector_id_from(std::uint64_t counter, unsigned __int128 nanoseconds, std::uint32_t pid);

}  // namespace kelmora::webkit
