// Feeds arbitrary header, query, cookie, Host and Origin texts through request admission,
// the origin checks, CORS and the Host check. Input: one flag byte, then fields separated
// by '\n' in this order: x-kelmora-token, authorization, query, cookie, host, origin,
// access-control-request-private-network, KELMORA_ALLOWED_ORIGINS, advertise host.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/access.hpp"
#include "auth/service_host.hpp"
#include "env/settings.hpp"

namespace {

using namespace kelmora;

constexpr std::size_t field_count = 9;

// Keeps absent and empty fields apart: "a\n\nb" gives "a", an empty view and "b", while the slots
// after them stay nullopt. A newline at the very end opens no further field, and text after a
// ninth newline is dropped. The views point into the fuzzer's buffer, so they must not outlive the
// call.
std::array<std::optional<std::string_view>, field_count> split_fields(std::string_view text) {
  std::array<std::optional<std::string_view>, field_count> fields;
  for (std::size_t i = 0; i < field_count && !text.empty(); ++i) {
    auto end = text.find('\n');
    fields[i] = text.substr(0, end);
    // npos + 1 wraps to 0, so without this break nothing would be removed and the last field would
    // be repeated in the slots left.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return fields;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  env::seal_process_environment();
  env::reset_for_tests({});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  auto fields = split_fields(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));

  config::Config config;
  config.access_token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  config.host_name = "Build-Mac";
  config.port = (flags & 0x20) ? 80 : 4310;
  if (flags & 0x40) config.bind = *net::IpAddress::parse("::1");
  if (fields[8]) config.advertise_host = std::string(*fields[8]);

  // Settings outlast a single input, so the other branch unsets the list; a value left by an
  // earlier input would make a finding impossible to replay alone.
  if ((flags & 0x08) && fields[7])
    env::set("KELMORA_ALLOWED_ORIGINS", *fields[7]);
  else
    env::unset("KELMORA_ALLOWED_ORIGINS");

  // The empty name holds slot 2, the query, so that the indices here match those of the fields.
  static constexpr std::array<std::string_view, 6> names{
      "x-kelmora-token", "authorization", "", "cookie", "host", "origin"};
  http::Headers headers;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (!names[i].empty() && fields[i]) headers.add(names[i], *fields[i]);
  if (fields[6]) headers.add("access-control-request-private-network", *fields[6]);
  if (flags & 0x80) headers.add("host", "localhost:4310");  // a second Host value is never read

  static constexpr std::array<std::string_view, 4> methods{"GET", "HEAD", "POST", "OPTIONS"};
  // Bits 1 and 2 choose the method: flags 0x06 gives index 3, OPTIONS.
  std::string_view method = methods[(flags >> 1) & 0x03];
  std::optional<std::string_view> query;
  // Bit 0x10 presents a query even when field 2 is absent, which sets an empty query apart from
  // none.
  if (flags & 0x10) query = fields[2].value_or("");

  (void)auth::admit_api_request(config, method, headers, (flags & 0x01) != 0,
                                auth::presented_token(config, headers, query));
  (void)auth::host_names_service(config, headers);
  if (fields[5]) (void)auth::origin_is_allowed_for_request(config, headers, *fields[5]);
  http::Response response;
  auth::append_cors_headers(config, headers, response);
  return 0;
}
