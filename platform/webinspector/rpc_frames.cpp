/*
 * Turns selector and argument pairs into length-prefixed property list frames and back. Outgoing
 * messages are built by frame_message in one step. Incoming bytes are appended with feed, then
 * next is called until it yields nothing, because one read may hold several frames or part of one;
 * each body then goes to parse_message. The entry helpers hand out copies, so their results
 * outlive the dictionary.
 */
#include "platform/webinspector/rpc_frames.hpp"

#include <cstdlib>
#include <cstring>

namespace kelmora::platform::webinspector {

PlistPtr new_dictionary() { return PlistPtr(plist_new_dict()); }

error::Result<std::vector<std::uint8_t>> frame_message(std::string_view selector, PlistPtr argument) {
  PlistPtr root(plist_new_dict());
  plist_dict_set_item(root.get(), "__selector", plist_new_string(std::string(selector).c_str()));
  // The dictionary takes ownership of the argument, hence release(): freeing root frees both.
  plist_dict_set_item(root.get(), "__argument", argument.release());
  char* body = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(root.get(), &body, &length);
  // The encoder allocates the body, so it goes back through the library's own free function, on
  // the error returns too.
  std::unique_ptr<char, decltype(&plist_to_bin_free)> owned(body, &plist_to_bin_free);
  if (body == nullptr) return error::Error("the property list of " + std::string(selector) + " does not encode");
  if (length > kMaxFrameBody) return error::Error("the frame of " + std::string(selector) + " is larger than 64 MiB");
  std::vector<std::uint8_t> frame(4 + std::size_t{length});
  // Most significant byte first, whatever the host's byte order: a body of 258 bytes gets the
  // prefix 00 00 01 02.
  frame[0] = static_cast<std::uint8_t>(length >> 24);
  frame[1] = static_cast<std::uint8_t>(length >> 16);
  frame[2] = static_cast<std::uint8_t>(length >> 8);
  frame[3] = static_cast<std::uint8_t>(length);
  std::memcpy(frame.data() + 4, body, length);
  return frame;
}

void FrameSplitter::feed(std::span<const std::uint8_t> bytes) {
  if (offset_ > 0 && offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<error::Result<std::vector<std::uint8_t>>> FrameSplitter::next() {
  // After a refused length the next frame's start cannot be found, so the failure is permanent.
  if (failed_) return error::Result<std::vector<std::uint8_t>>(error::Error("the frame stream is out of step"));
  const std::size_t available = buffer_.size() - offset_;
  if (available < 4) return std::nullopt;
  const std::uint8_t* head = buffer_.data() + offset_;
  const std::uint32_t length = std::uint32_t{head[0]} << 24 | std::uint32_t{head[1]} << 16 |
                               std::uint32_t{head[2]} << 8 | std::uint32_t{head[3]};
  if (length > kMaxFrameBody) {
    failed_ = true;
    return error::Result<std::vector<std::uint8_t>>(
        error::Error("a frame announces " + std::to_string(length) + " bytes, more than 64 MiB"));
  }
  // available is at least 4 here, so the subtraction cannot wrap. The prefix stays unconsumed and
  // is decoded again on the next call.
  if (available - 4 < length) return std::nullopt;
  std::vector<std::uint8_t> body(head + 4, head + 4 + length);
  offset_ += 4 + std::size_t{length};
  // Keep the buffer from growing with consumed bytes.
  if (offset_ > (1u << 20) && offset_ * 2 > buffer_.size()) {
    // Must follow the copy of the body, as erasing moves the bytes head points to. With 3 MiB
    // buffered and 2 MiB consumed, the last 1 MiB moves to the front; the half-consumed condition
    // keeps each move smaller than what was consumed.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
    offset_ = 0;
  }
  return body;
}

error::Result<RpcMessage> parse_message(std::span<const std::uint8_t> body) {
  plist_t root = nullptr;
  if (!body.empty()) plist_from_memory(reinterpret_cast<const char*>(body.data()), static_cast<std::uint32_t>(body.size()), &root);
  // Owned before the checks, so each early return frees the tree.
  PlistPtr owned(root);
  if (root == nullptr) return error::Error("the frame is not a property list");
  if (plist_get_node_type(root) != PLIST_DICT) return error::Error("the frame is not a dictionary");
  auto selector = text_entry(root, "__selector");
  if (!selector) return error::Error("the frame has no __selector");
  plist_t argument = plist_dict_get_item(root, "__argument");
  RpcMessage message{std::move(*selector), nullptr};
  // The argument still belongs to root, which is freed on return, so the message needs its own
  // copy.
  message.argument.reset(argument && plist_get_node_type(argument) == PLIST_DICT ? plist_copy(argument) : plist_new_dict());
  return message;
}

std::optional<std::string> text_entry(plist_t dictionary, const char* key) {
  plist_t node = plist_dict_get_item(dictionary, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* value = nullptr;
  // The library allocates the returned text for the caller, so it is copied and then freed.
  plist_get_string_val(node, &value);
  std::string out = value ? value : "";
  std::free(value);
  return out;
}

std::optional<std::uint64_t> integer_entry(plist_t dictionary, const char* key) {
  plist_t node = plist_dict_get_item(dictionary, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
  std::uint64_t value = 0;
  plist_get_uint_val(node, &value);
  return value;
}

std::optional<std::vector<std::uint8_t>> data_entry(plist_t dictionary, const char* key) {
  plist_t node = plist_dict_get_item(dictionary, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_DATA) return std::nullopt;
  char* value = nullptr;
  std::uint64_t length = 0;
  plist_get_data_val(node, &value, &length);
  std::vector<std::uint8_t> out(value, value + length);
  std::free(value);
  return out;
}

std::vector<std::string> dictionary_keys(plist_t dictionary) {
  std::vector<std::string> keys;
  plist_dict_iter iter = nullptr;
  plist_dict_new_iter(dictionary, &iter);
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(dictionary, iter, &key, &value);
    // A null key marks the end. Keys are allocated for the caller, while values stay the
    // dictionary's and must not be freed.
    if (key == nullptr) break;
    keys.emplace_back(key);
    std::free(key);
  }
  std::free(iter);
  return keys;
}

}  // namespace kelmora::platform::webinspector
