#pragma once
// The scope every exported C function holds for its whole body. Native temporaries here are
// owned by RAII values and die with the call anyway, so the pool itself has nothing to drain;
// it marks the scope and keeps the functions' shape uniform (so an unused one is expected).
namespace kelmora::native {

class [[maybe_unused]] AutoreleasePool {
 public:
  AutoreleasePool() noexcept = default;
  ~AutoreleasePool() = default;
  AutoreleasePool(const AutoreleasePool&) = delete;
  AutoreleasePool& operator=(const AutoreleasePool&) = delete;
};

}  // namespace kelmora::native
