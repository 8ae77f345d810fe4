#pragma once
// The native layer's exception: thrown by native classes for broken expectations of the
// platform, caught only where the C interface says so (session creation). Name and reason may
// each be empty.
#include <exception>
#include <string>

namespace kelmora::native {

class NativeException : public std::exception {
 public:
  NativeException(std::string name, std::string reason);

  const std::string& name() const noexcept { return name_; }
  const std::string& reason() const noexcept { return reason_; }
  //! The reason, else the name, else the empty text.
  const char* what() const noexcept override;

 private:
  std::string name_;
  std::string reason_;
};

}  // namespace kelmora::native
