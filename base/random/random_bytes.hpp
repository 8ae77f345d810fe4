#pragma once
// Secure random bytes from the kernel (getrandom(2)), with the read loop written once.
#include <cstddef>
#include <functional>
#include <span>

#include "error/result.hpp"

namespace kelmora::random {

//! One read of a random source: bytes written, or -1 with errno set.
using RandomRead = std::function<long(unsigned char* buffer, std::size_t size)>;

//! The kernel's source: getrandom(2), blocking until it is seeded.
long kernel_read(unsigned char* buffer, std::size_t size);

//! Fills `out` from `read`, retrying on EINTR and short reads; a source that returns
//! nothing is reported as broken rather than spun on.
error::Status fill_from(const RandomRead& read, std::span<unsigned char> out);

//! Fills `out` from the kernel's source.
error::Status random_bytes(std::span<unsigned char> out);

}  // namespace kelmora::random
