/*
 * Fills buffers from a random source, with the source passed in as a function so that the loop
 * does not depend on the kernel call.
 */
#include "random/random_bytes.hpp"

#include <sys/random.h>

#include <cerrno>

namespace kelmora::random {

namespace {
constexpr char kNoSource[] = "no secure random source available";
}

long kernel_read(unsigned char* buffer, std::size_t size) { return ::getrandom(buffer, size, 0); }

error::Status fill_from(const RandomRead& read, std::span<unsigned char> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // Cleared so that a source failing without setting `errno` is not retried because of an old
    // EINTR.
    errno = 0;
    long got = read(out.data() + filled, out.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return error::system_error(errno, kNoSource);
    }
    if (got == 0) return error::Error("the random source returned no data").context(kNoSource);
    // After a short read only the rest is asked for: 20 of 32 bytes leaves a request for 12.
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

error::Status random_bytes(std::span<unsigned char> out) { return fill_from(kernel_read, out); }

}  // namespace kelmora::random
