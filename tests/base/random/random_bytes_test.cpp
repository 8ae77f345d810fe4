#include "random/random_bytes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <numeric>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "support/result_matchers.hpp"

namespace kelmora::random {
namespace {

using testing::HasError;
using testing::IsOk;

// A source that answers each read with the next scripted step: a byte count to produce
// (counting up from the bytes produced so far) or an errno to fail with.
struct Step {
  long count = 0;
  int error = 0;
};

struct ScriptedSource {
  explicit ScriptedSource(std::deque<Step> script = {}) : steps(std::move(script)) {}
  std::deque<Step> steps;
  std::vector<std::size_t> asked;  // the size of each read
  unsigned char next = 0;

  RandomRead reader() {
    return [this](unsigned char* buffer, std::size_t size) -> long {
      asked.push_back(size);
      if (steps.empty()) ADD_FAILURE() << "read past the script";
      Step step = steps.empty() ? Step{0, EIO} : steps.front();
      if (!steps.empty()) steps.pop_front();
      if (step.error) {
        errno = step.error;
        return -1;
      }
      long n = std::min<long>(step.count, static_cast<long>(size));
      for (long i = 0; i < n; ++i) buffer[i] = next++;
      return n;
    };
  }
};

TEST(FillFrom, RetriesInterruptionsAndShortReadsUntilFull) {
  ScriptedSource source({{0, EINTR}, {3}, {0, EINTR}, {4}, {100}});
  std::array<unsigned char, 10> out{};
  EXPECT_THAT(fill_from(source.reader(), out), IsOk());
  std::array<unsigned char, 10> expected;
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(out, expected);
  // Each read asks only for what is still missing.
  EXPECT_EQ(source.asked, (std::vector<std::size_t>{10, 10, 7, 7, 3}));
  EXPECT_TRUE(source.steps.empty());
}

TEST(FillFrom, SourceReturningNothingIsAnErrorNotASpin) {
  ScriptedSource source({{2}, {0}});
  std::array<unsigned char, 8> out{};
  EXPECT_THAT(fill_from(source.reader(), out),
              HasError("no secure random source available: the random source returned no data"));
  EXPECT_EQ(source.asked.size(), 2u);
}

TEST(FillFrom, FailingSourceReportsItsReason) {
  ScriptedSource source({{0, ENOSYS}});
  std::array<unsigned char, 4> out{};
  EXPECT_THAT(fill_from(source.reader(), out),
              HasError("no secure random source available: " + error::system_error(ENOSYS).to_string()));
}

TEST(FillFrom, EmptyBufferDoesNotRead) {
  ScriptedSource source;
  EXPECT_THAT(fill_from(source.reader(), std::span<unsigned char>{}), IsOk());
  EXPECT_TRUE(source.asked.empty());
}

TEST(FillFrom, KernelSourceFillsLargeBuffers) {
  // Larger than one getrandom(2) call returns at once (32 MiB less one byte).
  std::vector<unsigned char> a(40 << 20), b(64);
  ASSERT_THAT(random_bytes(a), IsOk());
  ASSERT_THAT(random_bytes(b), IsOk());
  // The tail was written too: 64 zero bytes in a row from the kernel would be a fault.
  EXPECT_NE(std::vector<unsigned char>(a.end() - 64, a.end()), std::vector<unsigned char>(64, 0));
  EXPECT_NE(b, std::vector<unsigned char>(a.begin(), a.begin() + 64));
}

}  // namespace
}  // namespace kelmora::random
