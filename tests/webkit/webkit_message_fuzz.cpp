// Feeds arbitrary bytes through the framed reader in pieces and decodes every whole body, and
// decodes the whole input as one body. Input: one byte of piece size, then the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "webkit/wire.hpp"

using namespace kelmora;

namespace {

void use(const webkit::RpcMessage& message) {
  plist_t args = message.argument.get();
  (void)webkit::string_value(args, "WIRApplicationIdentifierKey");
  (void)webkit::data_value(args, "WIRMessageDataKey");
  if (plist_t listing = plist_dict_get_item(args, "WIRListingKey"))
    (void)webkit::string_value(listing, "WIRTitleKey");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::size_t{data[0]} + 1;
  std::span<const std::uint8_t> stream(data + 1, size - 1);

  if (auto whole = webkit::parse_rpc_message(stream); whole.ok()) use(*whole);

  webkit::FrameDecoder decoder;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    decoder.feed(stream.subspan(at, std::min(piece, stream.size() - at)));
    while (auto body = decoder.next()) {
      if (!body->ok()) return 0;
      if (auto message = webkit::parse_rpc_message(**body); message.ok()) use(*message);
    }
  }
  (void)decoder.end_of_stream_error();
  return 0;
}
