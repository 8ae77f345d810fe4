/*
 * Builds and sends the requests of the remote-inspector protocol and turns the daemon's byte
 * stream back into messages. On the way out, a request builder fills an argument dictionary,
 * encode_rpc_frame wraps it with its selector behind a length prefix, and send_rpc writes the
 * frame to the end. On the way in, read_packet feeds a FrameDecoder until a body is complete;
 * parse_rpc_message then decodes that body, and string_value and data_value pick typed entries
 * from it. The decoder keeps unread bytes between calls, so one decoder has to stay with one
 * connection.
 */
#include "webkit/wire.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace kelmora::webkit {

namespace {

using error::AppError;

constexpr std::string_view kConnectionKey = "WIRConnectionIdentifierKey";
constexpr std::string_view kApplicationKey = "WIRApplicationIdentifierKey";
constexpr std::string_view kPageKey = "WIRPageIdentifierKey";
constexpr std::string_view kSenderKey = "WIRSenderKey";

// Shared by the whole process and atomic, so identifiers made on several threads at the same clock
// reading still start from different counter values.
std::atomic<std::uint64_t> WEBKIT_ID_COUNTER{1};

// The dictionary takes over `value`, so callers pass a fresh node and must not free it afterwards.
// The key goes through a std::string because a string_view need not end in a NUL byte.
void set(plist_t dictionary, std::string_view key, plist_t value) {
  plist_dict_set_item(dictionary, std::string(key).c_str(), value);
}

// The text is handed on as a C string, so anything after an embedded NUL byte is cut off.
void set_string(plist_t dictionary, std::string_view key, std::string_view value) {
  set(dictionary, key, plist_new_string(std::string(value).c_str()));
}

Plist application_args(std::string_view connection_id, std::string_view application_id) {
  Plist args = rpc_args(connection_id);
  set_string(args.get(), kApplicationKey, application_id);
  return args;
}

// Each byte is widened to 32 bits before the shift, which keeps a high top byte out of the sign
// bit of an int. The bytes 00 00 01 2C give 256 + 44 = 300. Four readable bytes are required at
// `p`.
std::uint32_t read_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// The string up to its first NUL byte. A peer's string may hold NUL bytes: the library's copying
// getter aborts on them, and a copied node keeps the stated length of a buffer cut at the NUL.
std::string string_of(plist_t node) {
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  return text ? std::string(text, ::strnlen(text, length)) : std::string();
}

}  // namespace

Plist rpc_args(std::string_view connection_id) {
  Plist args(plist_new_dict());
  set_string(args.get(), kConnectionKey, connection_id);
  return args;
}

RpcRequest report_identifier_request(std::string_view connection_id) {
  return {"_rpc_reportIdentifier:", rpc_args(connection_id)};
}

RpcRequest get_connected_applications_request(std::string_view connection_id) {
  return {"_rpc_getConnectedApplications:", rpc_args(connection_id)};
}

RpcRequest forward_get_listing_request(std::string_view connection_id, std::string_view application_id) {
  return {"_rpc_forwardGetListing:", application_args(connection_id, application_id)};
}

RpcRequest forward_indicate_webview_request(std::string_view connection_id, std::string_view application_id,
                                            std::uint64_t page_id, bool enabled) {
  // Starts from the shared connection and application entries, so the page and the flag are
  // appended after them and the writing order stays as the header promises.
  Plist args = application_args(connection_id, application_id);
  set(args.get(), kPageKey, plist_new_uint(page_id));
  set(args.get(), "WIRIndicateEnabledKey", plist_new_bool(enabled ? 1 : 0));
  return {"_rpc_forwardIndicateWebView:", std::move(args)};
}

RpcRequest forward_socket_setup_request(std::string_view connection_id, std::string_view application_id,
                                        std::uint64_t page_id, std::string_view sender_id) {
  Plist args = application_args(connection_id, application_id);
  set(args.get(), "WIRAutomaticallyPause", plist_new_bool(0));
  set(args.get(), kPageKey, plist_new_uint(page_id));
  set_string(args.get(), kSenderKey, sender_id);
  return {"_rpc_forwardSocketSetup:", std::move(args)};
}

RpcRequest forward_socket_data_request(std::string_view connection_id, std::string_view application_id,
                                       std::string_view sender_id, std::span<const std::uint8_t> data,
                                       std::uint64_t page_id) {
  // The payload bytes go into a data node as they are, with their length given explicitly, so NUL
  // bytes in them survive, unlike in the string entries.
  Plist args = application_args(connection_id, application_id);
  set(args.get(), kPageKey, plist_new_uint(page_id));
  set_string(args.get(), kSenderKey, sender_id);
  set(args.get(), "WIRSocketDataKey", plist_new_data(reinterpret_cast<const char*>(data.data()), data.size()));
  return {"_rpc_forwardSocketData:", std::move(args)};
}

RpcRequest forward_did_close_request(std::string_view connection_id, std::string_view application_id,
                                     std::string_view sender_id, std::uint64_t page_id) {
  Plist args = application_args(connection_id, application_id);
  set(args.get(), kPageKey, plist_new_uint(page_id));
  set_string(args.get(), kSenderKey, sender_id);
  return {"_rpc_forwardDidClose:", std::move(args)};
}

error::AppResult<Bytes> encode_rpc_frame(std::string_view selector, Plist argument) {
  Plist root(plist_new_dict());
  // The root takes over the argument through release(), so freeing the root frees the whole tree
  // once. Passing get() instead would free the argument twice.
  set_string(root.get(), "__selector", selector);
  set(root.get(), "__argument", argument.release());
  char* body = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(root.get(), &body, &length);
  // `body` starts as null, so a pointer that is still null here marks a failed encoding.
  if (!body) return AppError::internal("Unable to encode WebKit plist: the binary writer produced no output");
  // The buffer was allocated by the library and must go back through its own free function. Taking
  // ownership before the size check lets the early return release it too.
  std::unique_ptr<char, decltype(&plist_to_bin_free)> owned(body, &plist_to_bin_free);
  if (length > kMaxPacketLength) return AppError::internal("WebKit plist packet is too large.");
  Bytes frame(4 + std::size_t{length});
  // The prefix counts the body alone, not its own four bytes, most significant byte first: a body
  // of 300 bytes is announced as 00 00 01 2C and makes a frame of 304 bytes.
  frame[0] = static_cast<std::uint8_t>(length >> 24);
  frame[1] = static_cast<std::uint8_t>(length >> 16);
  frame[2] = static_cast<std::uint8_t>(length >> 8);
  frame[3] = static_cast<std::uint8_t>(length);
  std::memcpy(frame.data() + 4, body, length);
  return frame;
}

// Encoding is finished before the first write, so a request that cannot be encoded leaves the
// stream untouched. A write error may come after part of the frame has gone out, and the next
// frame would then no longer start at a frame boundary.
error::AppResult<void> send_rpc(PacketWriter& writer, std::string_view selector, Plist argument) {
  auto frame = encode_rpc_frame(selector, std::move(argument));
  if (!frame.ok()) return std::move(frame).error();
  std::span<const std::uint8_t> rest(*frame);
  while (!rest.empty()) {
    auto written = writer.write_some(rest);
    if (!written.ok()) return AppError::native(fmt::format("Unable to write WebKit packet: {}", written.error()));
    // Without this check a writer that accepts nothing would keep the loop running forever.
    if (*written == 0) return AppError::native("Unable to write WebKit packet: failed to write whole buffer");
    // A 10-byte frame of which 4 bytes were accepted goes on with the last 6. The min keeps the
    // offset within the span, since a larger one would be undefined behaviour.
    rest = rest.subspan(std::min(*written, rest.size()));
  }
  return {};
}

error::AppResult<void> send_rpc(PacketWriter& writer, RpcRequest request) {
  return send_rpc(writer, request.selector, std::move(request.argument));
}

error::AppResult<void> send_get_connected_applications(PacketWriter& writer, std::string_view connection_id) {
  return send_rpc(writer, get_connected_applications_request(connection_id));
}

error::AppResult<void> send_forward_get_listing(PacketWriter& writer, std::string_view connection_id,
                                                std::string_view application_id) {
  return send_rpc(writer, forward_get_listing_request(connection_id, application_id));
}

error::AppResult<void> send_forward_indicate_webview(PacketWriter& writer, std::string_view connection_id,
                                                     std::string_view application_id, std::uint64_t page_id,
                                                     bool enabled) {
  return send_rpc(writer, forward_indicate_webview_request(connection_id, application_id, page_id, enabled));
}

error::AppResult<void> send_forward_socket_data(PacketWriter& writer, std::string_view connection_id,
                                                std::string_view application_id, std::string_view sender_id,
                                                std::span<const std::uint8_t> data, std::uint64_t page_id) {
  return send_rpc(writer, forward_socket_data_request(connection_id, application_id, sender_id, data, page_id));
}

error::AppResult<void> send_forward_did_close(PacketWriter& writer, std::string_view connection_id,
                                              std::string_view application_id, std::string_view sender_id,
                                              std::uint64_t page_id) {
  return send_rpc(writer, forward_did_close_request(connection_id, application_id, sender_id, page_id));
}

void FrameDecoder::feed(std::span<const std::uint8_t> bytes) {
  if (failed_ || bytes.empty()) return;
  if (offset_ > 0 && offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

// Hands out at most one frame per call. One feed may carry several frames, so the caller asks
// again before it reads more.
std::optional<error::AppResult<Bytes>> FrameDecoder::next() {
  if (failed_) return error::AppResult<Bytes>(*failed_);
  // Too few bytes for a header consume nothing; the next call looks at the same position again.
  if (buffered() < 4) return std::nullopt;
  const std::uint32_t length = read_be32(buffer_.data() + offset_);
  // Checked before waiting for the body: otherwise an announced length of up to 4 GiB would let
  // the buffer grow until that much had arrived.
  if (length > kMaxPacketLength) {
    failed_ = AppError::bad_request(
        fmt::format("WebKit packet length {} exceeds maximum {}.", length, kMaxPacketLength));
    // The kept bytes have no known frame boundary any more and are dropped. The offset has to
    // return to 0 with them, or buffered() would subtract it from an empty size and wrap around.
    buffer_.clear();
    buffer_.shrink_to_fit();
    offset_ = 0;
    return error::AppResult<Bytes>(*failed_);
  }
  // At least 4 bytes are buffered here, so the subtraction cannot wrap. A length of 0 passes and
  // yields an empty body.
  if (buffered() - 4 < length) return std::nullopt;
  const auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(offset_ + 4);
  // The body is copied out first, because the clear or erase below invalidates `begin`.
  Bytes body(begin, begin + length);
  offset_ += 4 + std::size_t{length};
  if (offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  } else if (offset_ > buffer_.size() / 2) {
    // Consumed bytes are erased once they fill more than half of the buffer, so the remainder is
    // not moved for every small frame. With two 14-byte frames and 12 further bytes, the offset 14
    // is below half of 40 and stays; at 28 the last 12 bytes move to the front.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
    offset_ = 0;
  }
  return error::AppResult<Bytes>(std::move(body));
}

// Meant to be asked after next() has returned nothing: a complete frame still waiting would be
// reported as cut off in its body.
std::optional<error::AppError> FrameDecoder::end_of_stream_error() const {
  if (failed_) return failed_;
  if (buffered() < 4) {
    if (buffered() == 0) return std::nullopt;
    return AppError::native("Unable to read WebKit packet header: early eof");
  }
  return AppError::native("Unable to read WebKit packet body: early eof");
}

error::AppResult<Bytes> read_packet(PacketReader& reader, FrameDecoder& decoder) {
  std::array<std::uint8_t, 64 * 1024> chunk{};
  while (true) {
    // Asking the decoder first returns a frame left over from an earlier read without touching the
    // reader. A length error also ends the loop here.
    if (auto frame = decoder.next()) return std::move(*frame);
    // Noted before the read so that an error names the part of the frame the stream had reached.
    const bool in_header = decoder.buffered() < 4;
    auto got = reader.read_some(chunk);
    if (!got.ok())
      return AppError::native(fmt::format("Unable to read WebKit packet {}: {}", in_header ? "header" : "body",
                                          got.error()));
    if (*got == 0) {
      if (auto failure = decoder.end_of_stream_error()) return std::move(*failure);
      // An end between two frames is no error to the decoder, but this caller was promised a
      // packet, so it still gets one.
      return AppError::native("Unable to read WebKit packet header: early eof");
    }
    decoder.feed(std::span<const std::uint8_t>(chunk.data(), *got));
  }
}

error::AppResult<RpcMessage> parse_rpc_message(std::span<const std::uint8_t> bytes) {
  plist_t root = nullptr;
  // Empty and oversized input skips the parser and leaves the root null, which the check below
  // reports. The size limit also makes the narrowing to 32 bits lossless.
  if (!bytes.empty() && bytes.size() <= kMaxPacketLength)
    plist_from_memory(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()), &root);
  // Owned before the remaining checks, so each error return frees the tree.
  Plist owned(root);
  if (!root)
    return AppError::internal(fmt::format("Unable to parse WebKit plist: {}",
                                          bytes.empty() ? "the body is empty" : "not a binary or XML property list"));
  if (plist_get_node_type(root) != PLIST_DICT) return AppError::internal("WebKit packet was not a dictionary.");
  plist_t selector = plist_dict_get_item(root, "__selector");
  if (!selector || plist_get_node_type(selector) != PLIST_STRING)
    return AppError::internal("WebKit packet did not include __selector.");
  RpcMessage message;
  message.selector = string_of(selector);
  plist_t argument = plist_dict_get_item(root, "__argument");
  // The argument node belongs to the root, which is freed on return, so the message needs its own
  // copy. A missing argument or one of another type becomes an empty dictionary.
  message.argument = Plist(argument && plist_get_node_type(argument) == PLIST_DICT ? plist_copy(argument)
                                                                                    : plist_new_dict());
  return message;
}

// A missing key, another node type and empty text all give nothing, so callers cannot tell them
// apart. Text that starts with a NUL byte counts as empty too.
std::optional<std::string> string_value(plist_t dictionary, std::string_view key) {
  if (!dictionary || plist_get_node_type(dictionary) != PLIST_DICT) return std::nullopt;
  plist_t node = plist_dict_get_item(dictionary, std::string(key).c_str());
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  std::string value = string_of(node);
  if (value.empty()) return std::nullopt;
  return value;
}

std::optional<Bytes> data_value(plist_t dictionary, std::string_view key) {
  if (!dictionary || plist_get_node_type(dictionary) != PLIST_DICT) return std::nullopt;
  plist_t node = plist_dict_get_item(dictionary, std::string(key).c_str());
  if (!node || plist_get_node_type(node) != PLIST_DATA) return std::nullopt;
  std::uint64_t length = 0;
  const char* data = plist_get_data_ptr(node, &length);
  // A null pointer from the library is taken as empty data, not as a missing entry.
  if (!data) return Bytes{};
  return Bytes(data, data + length);
}

std::string remote_inspector_id_from(std::uint64_t counter, unsigned __int128 nanoseconds, std::uint32_t pid) {
  // The process number covers bits 48 to 79 and the counter the low 64. With counter 1 and the
  // other inputs 0, the result is 00000000-0000-4000-8000-000000000001; a pid of 1 would turn 8000
  // into 8001.
  const unsigned __int128 v = nanoseconds ^ (static_cast<unsigned __int128>(pid) << 48) ^ counter;
  std::array<std::uint8_t, 16> bytes{};
  // Most significant byte first: index 0 shifts by 120 bits, index 15 by 0.
  for (int i = 0; i < 16; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * (15 - i)));
  // The high half of byte 6 becomes the version 4 and the top two bits of byte 8 become 10, so AB
  // turns into 4B and FF into BF. The bits replaced here are lost from the mixed value.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (std::uint8_t b : bytes) {
    hex.push_back(digits[b >> 4]);
    hex.push_back(digits[b & 0x0F]);
  }
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

std::string new_remote_inspector_id() {
  const std::uint64_t counter = WEBKIT_ID_COUNTER.fetch_add(1, std::memory_order_seq_cst);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A clock set before the epoch counts as 0; a negative count would otherwise fill the upper half
  // of the 128-bit value with ones.
  const unsigned __int128 t = ns > 0 ? static_cast<unsigned __int128>(ns) : 0;
  return remote_inspector_id_from(counter, t, static_cast<std::uint32_t>(::getpid()));
}

}  // namespace kelmora::webkit
