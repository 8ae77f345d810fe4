#pragma once
// Intrusive, thread-safe reference counting for native objects: handles crossing the C interface
// and the owners that keep lent bytes alive. A new object holds one reference, which belongs to
// whoever created it; the last release deletes it.
#include <atomic>
#include <cstddef>
#include <utility>

namespace kelmora::native {

class RefCounted {
 public:
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;

  void retain() const noexcept;
  //! Drops one reference; the last one deletes the object.
  void release() const noexcept;
  //! For diagnostics and tests: the value may be stale as soon as it is read.
  std::size_t reference_count() const noexcept;

 protected:
  RefCounted() noexcept = default;
  virtual ~RefCounted();

 private:
  mutable std::atomic<std::size_t> count_{1};
};

//! Holds one reference to a `RefCounted` object (or none).
template <class T>
class Ref {
 public:
  Ref() noexcept = default;
  //! Takes over a reference the caller already holds (a new object, or one handed over by C).
  static Ref adopt(T* object) noexcept { return Ref(object); }
  //! Adds a reference of its own.
  static Ref retain(T* object) noexcept {
    if (object) object->retain();
    return Ref(object);
  }

  Ref(const Ref& other) noexcept : object_(other.object_) {
    if (object_) object_->retain();
  }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  template <class U>
  Ref(Ref<U>&& other) noexcept : object_(other.release_ownership()) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ref() {
    if (object_) object_->release();
  }

  T* get() const noexcept { return object_; }
  T* operator->() const noexcept { return object_; }
  T& operator*() const noexcept { return *object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

  //! Gives the reference away (to a C caller, who returns it through a destroy function).
  [[nodiscard]] T* release_ownership() noexcept { return std::exchange(object_, nullptr); }

 private:
  explicit Ref(T* object) noexcept : object_(object) {}
  T* object_ = nullptr;
};

template <class T, class... Args>
Ref<T> make_ref(Args&&... args) {
  return Ref<T>::adopt(new T(std::forward<Args>(args)...));
}

}  // namespace kelmora::native
