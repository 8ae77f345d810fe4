#pragma once
// A failure with a chain of context messages, outermost first ("bind HTTP listener on …",
// then the operating system's reason). The command line prints it as "Error: …" with
// "Caused by:" lines.
#include <string>
#include <utility>
#include <vector>

namespace kelmora::error {

class [[nodiscard]] Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  //! Wraps this error in an outer context.
  Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  Error context(std::string outer) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(outer));
  }

  //! Outermost message first.
  const std::vector<std::string>& chain() const { return chain_; }
  const std::string& message() const { return chain_.front(); }

  //! "outer: inner: …" on one line.
  std::string to_string() const;

  //! The command line's report: "Error: outer", then "Caused by:" and the causes.
  std::string report() const;

 private:
  std::vector<std::string> chain_;
};

//! An `Error` from errno (or an explicit error code) with an optional context.
Error system_error(int code);
Error system_error(int code, std::string context);

}  // namespace kelmora::error
