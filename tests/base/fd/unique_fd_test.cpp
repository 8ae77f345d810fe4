/*
 * Tests sole ownership of a file descriptor by watching real pipes: a pipe's read end reports the
 * end of the stream once its write end is closed. Each test gives write ends to owners, moves,
 * resets or releases them, and asks the pipe whether a close has happened.
 */
#include "fd/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <utility>

namespace kelmora::fd {
namespace {

// A pipe whose write end is handed to a UniqueFd: the read end sees the end of the stream
// exactly when the last write end is closed.
struct Pipe {
  int read_end = -1, write_end = -1;
  Pipe() {
    int ends[2];
    // Non-blocking mode matters to writer_closed(): with a writer still open, reading the empty
    // pipe would otherwise wait forever instead of returning -1.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
      read_end = ends[0];
      write_end = ends[1];
    }
  }
  // Closes the read end alone, because the write end belongs to the UniqueFd that was given it;
  // closing it here could hit a number already reused.
  ~Pipe() { ::close(read_end); }
  //! True once every write end is closed.
  bool writer_closed() const {
    char c;
    // 0 is the end of the stream; -1 means that the pipe is empty but still has a writer.
    return ::read(read_end, &c, 1) == 0;
  }
};

TEST(UniqueFdOwner, ClosesWhenItGoes) {
  Pipe pipe;
  ASSERT_GE(pipe.read_end, 0);
  {
    UniqueFd owner(pipe.write_end);
    EXPECT_TRUE(owner);
    EXPECT_EQ(owner.get(), pipe.write_end);
    EXPECT_FALSE(pipe.writer_closed());
  }
  EXPECT_TRUE(pipe.writer_closed());
}

TEST(UniqueFdOwner, EmptyByDefault) {
  UniqueFd none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.get(), -1);
  none.reset();
  EXPECT_EQ(none.release(), -1);
}

TEST(UniqueFdOwner, MoveHandsOverWithoutClosing) {
  Pipe pipe;
  UniqueFd first(pipe.write_end);
  UniqueFd second(std::move(first));
  EXPECT_FALSE(first);
  EXPECT_EQ(second.get(), pipe.write_end);
  EXPECT_FALSE(pipe.writer_closed());

  UniqueFd third;
  third = std::move(second);
  EXPECT_FALSE(second);
  EXPECT_FALSE(pipe.writer_closed());

  UniqueFd& alias = third;
  third = std::move(alias);  // assigning to itself keeps the descriptor
  EXPECT_EQ(third.get(), pipe.write_end);
  EXPECT_FALSE(pipe.writer_closed());
  // Assigning an empty owner closes the descriptor held until now.
  third = UniqueFd();
  EXPECT_TRUE(pipe.writer_closed());
}

TEST(UniqueFdOwner, MoveAssignmentClosesWhatTheTargetHeld) {
  Pipe old_pipe, new_pipe;
  UniqueFd target(old_pipe.write_end);
  target = UniqueFd(new_pipe.write_end);
  EXPECT_TRUE(old_pipe.writer_closed());
  EXPECT_FALSE(new_pipe.writer_closed());
}

TEST(UniqueFdOwner, ReleaseGivesUpAndResetReplaces) {
  Pipe first, second;
  UniqueFd owner(first.write_end);
  // After release() the owner no longer closes anything, so the test has to close the raw
  // descriptor itself.
  int raw = owner.release();
  EXPECT_EQ(raw, first.write_end);
  EXPECT_FALSE(owner);
  EXPECT_FALSE(first.writer_closed());
  ::close(raw);
  EXPECT_TRUE(first.writer_closed());

  Pipe third;
  owner.reset(second.write_end);
  // Replacing the held descriptor closes the second pipe's write end and leaves the new one open.
  owner.reset(third.write_end);
  EXPECT_TRUE(second.writer_closed());
  EXPECT_FALSE(third.writer_closed());
  owner.reset();
  EXPECT_TRUE(third.writer_closed());
  EXPECT_FALSE(owner);
}

}  // namespace
}  // namespace kelmora::fd
