/*
 * Follows reference counts through raw calls, Ref handles and several threads, using an object
 * that counts its own destruction. A new object starts with one reference, which belongs to its
 * creator, and dropping the last one destroys it. A final test checks that shared bytes are
 * independent of their source.
 */
#include "native/runtime/ref_counted.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "native/runtime/shared_data.hpp"

namespace kelmora::native {
namespace {

class Counted final : public RefCounted {
 public:
  // The counter belongs to the test and must outlive the object, because the destructor writes to
  // it.
  explicit Counted(int* destroyed) : destroyed_(destroyed) {}
  ~Counted() override { ++*destroyed_; }

 private:
  int* destroyed_;
};

TEST(RefCounted, LastReleaseDestroysExactlyOnce) {
  int destroyed = 0;
  auto* object = new Counted(&destroyed);
  EXPECT_EQ(object->reference_count(), 1u);  // the creator's reference
  object->retain();
  object->release();
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(object->reference_count(), 1u);
  object->release();
  EXPECT_EQ(destroyed, 1);
}

TEST(RefCounted, RefCopiesRetainMovesTransferAndDetachHandsTheReferenceOver) {
  int destroyed = 0;
  Counted* raw = nullptr;
  {
    auto first = make_ref<Counted>(&destroyed);
    raw = first.get();
    Ref<Counted> copy = first;
    EXPECT_EQ(raw->reference_count(), 2u);
    // A move passes the reference on: the count stays at 2 and the source is left empty.
    Ref<Counted> moved = std::move(copy);
    EXPECT_FALSE(copy);
    EXPECT_EQ(raw->reference_count(), 2u);
    moved = Ref<Counted>();
    EXPECT_EQ(raw->reference_count(), 1u);

    Counted* handle = first.release_ownership();  // as a create function returns it to C
    EXPECT_FALSE(first);
    EXPECT_EQ(raw->reference_count(), 1u);
    auto back = Ref<Counted>::adopt(handle);  // as a destroy function takes it back
    // Ref::retain adds a reference of its own, while adopt above took over the one that `handle`
    // carried. Swapping them would leak or release too often.
    auto extra = Ref<Counted>::retain(handle);
    EXPECT_EQ(raw->reference_count(), 2u);
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);
}

TEST(RefCounted, ConcurrentRetainsAndReleasesDestroyOnceAtTheEnd) {
  int destroyed = 0;
  auto shared = make_ref<Counted>(&destroyed);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([object = shared]() mutable {
      // Each pass takes two references and drops two, so any lost update would leave the final
      // count away from 1.
      for (int i = 0; i < 10'000; ++i) {
        Ref<Counted> local = object;
        local->retain();
        local->release();
      }
      // Each thread drops its captured copy before it ends, so after the joins only `shared` is
      // left.
      object = Ref<Counted>();
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(shared->reference_count(), 1u);
  EXPECT_EQ(destroyed, 0);
  shared = Ref<Counted>();
  EXPECT_EQ(destroyed, 1);
}

TEST(SharedData, HoldsItsOwnCopyOfTheBytes) {
  std::vector<std::uint8_t> source{1, 2, 3};
  auto data = SharedData::copy(source);
  source[0] = 9;
  ASSERT_EQ(data->size(), 3u);
  EXPECT_EQ(data->bytes()[0], 1);
  EXPECT_TRUE(SharedData::create({})->empty());
}

}  // namespace
}  // namespace kelmora::native
