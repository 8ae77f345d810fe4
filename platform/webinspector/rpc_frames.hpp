#pragma once
// The daemon's side of the inspector socket's framing: each frame is a 4-byte big-endian body
// length and a property list {"__selector": text, "__argument": dictionary}. The daemon writes
// binary lists and reads binary or XML ones; bodies above 64 MiB are refused both ways.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <plist/plist.h>

#include "error/result.hpp"

namespace kelmora::platform::webinspector {

inline constexpr std::uint32_t kMaxFrameBody = 64u << 20;

struct PlistDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

//! A new empty dictionary.
PlistPtr new_dictionary();

//! One message as received.
struct RpcMessage {
  std::string selector;
  PlistPtr argument;  //!< always a dictionary (empty when the message had none)
};

//! The frame of one message; fails when the body would exceed kMaxFrameBody.
error::Result<std::vector<std::uint8_t>> frame_message(std::string_view selector, PlistPtr argument);

//! Splits a byte stream into frame bodies. A length above kMaxFrameBody fails the stream.
class FrameSplitter {
 public:
  void feed(std::span<const std::uint8_t> bytes);
  //! The next whole body; none while incomplete; an error once the framing is lost.
  std::optional<error::Result<std::vector<std::uint8_t>>> next();

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t offset_ = 0;
  bool failed_ = false;
};

//! Decodes one body.
error::Result<RpcMessage> parse_message(std::span<const std::uint8_t> body);

//! The entry's text, when it is a string.
std::optional<std::string> text_entry(plist_t dictionary, const char* key);
//! The entry's value, when it is an unsigned integer.
std::optional<std::uint64_t> integer_entry(plist_t dictionary, const char* key);
//! The entry's bytes, when it is data.
std::optional<std::vector<std::uint8_t>> data_entry(plist_t dictionary, const char* key);
//! The dictionary's keys in their order.
std::vector<std::string> dictionary_keys(plist_t dictionary);

}  // namespace kelmora::platform::webinspector
