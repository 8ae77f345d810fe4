/*
 * Collects one raw HTTP answer from an open connection and decides when it has ended. A shared
 * state object, kept alive by the callback of the pending read, passes along a chain of
 * asynchronous reads that append to one buffer. The end of the stream counts as success too, so a
 * caller can receive a truncated or empty answer and has to parse it with that in mind.
 */
#include "devtools/io/loopback_http.hpp"

#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "devtools/http_response.hpp"
#include "text/utf8.hpp"

namespace kelmora::devtools {

namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";

struct Reading {
  transport::TcpConnection connection;
  std::chrono::milliseconds timeout;
  std::size_t chunk;
  std::size_t limit;
  RawAnswerDone done;
  std::string buffer;
  std::size_t scanned = 0;                  //!< bytes known to hold no blank line
  std::optional<std::size_t> body_start;    //!< once the head is complete
  std::optional<std::uint64_t> length;      //!< its Content-Length

  //! Whether the head is complete and the body has reached its announced length.
  bool complete() {
    if (!body_start) {
      const auto blank = buffer.find(kBlankLine, scanned);
      if (blank == std::string::npos) {
        // The last three bytes are searched again, because a blank line can be split between two
        // pieces: with 100 bytes buffered the next search starts at 97.
        scanned = buffer.size() < kBlankLine.size() ? 0 : buffer.size() - kBlankLine.size() + 1;
        return false;
      }
      body_start = blank + kBlankLine.size();
      length = content_length(text::utf8_lossy(std::string_view(buffer).substr(0, blank)));
    }
    // Without a Content-Length this stays false, and reading goes on to the end of the stream, a
    // failure or the limit. With the body starting at 80 and a length of 20, 100 bytes complete
    // the answer; surplus bytes stay in the buffer.
    return length && buffer.size() - *body_start >= *length;
  }
};

void read_step(std::shared_ptr<Reading> reading) {
  auto& connection = reading->connection;
  connection.read_some(reading->timeout, reading->chunk,
                       [reading](error::Result<std::string, transport::TcpFailure> read) {
                         using Kind = RawAnswerFailure::Kind;
                         if (!read.ok()) {
                           const auto kind = read.error().kind == transport::TcpFailure::Kind::TimedOut ? Kind::TimedOut
                                                                                                         : Kind::Failed;
                           return reading->done(RawAnswerFailure{kind, read.error().message});
                         }
                         if (read->empty()) return reading->done(std::move(reading->buffer));
                         reading->buffer += *read;
                         // Tested before completeness, so an answer that is whole but over the
                         // limit still fails; exactly `limit` bytes pass.
                         if (reading->buffer.size() > reading->limit)
                           return reading->done(RawAnswerFailure{Kind::TooLarge, {}});
                         if (reading->complete()) return reading->done(std::move(reading->buffer));
                         read_step(std::move(reading));
                       });
}

}  // namespace

std::string loopback_address_text(std::string_view host, std::uint16_t port) { return fmt::format("{}:{}", host, port); }

std::string loopback_connect_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

void read_raw_http_answer(transport::TcpConnection connection, std::chrono::milliseconds timeout, std::size_t chunk,
                          std::size_t limit, RawAnswerDone done) {
  read_step(std::make_shared<Reading>(Reading{std::move(connection), timeout, chunk, limit, std::move(done), {}}));
}

}  // namespace kelmora::devtools
