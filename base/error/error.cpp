/*
 * Renders an error's context chain as one line or as an indented report, and turns operating
 * system error codes into errors.
 */
#include "error/error.hpp"

#include <cstring>
#include <fmt/format.h>

namespace kelmora::error {

std::string Error::to_string() const {
  std::string out;
  for (const auto& part : chain_) {
    if (!out.empty()) out += ": ";
    out += part;
  }
  return out;
}

namespace {
// Continuation lines of a multi-line message line up with its first line.
void append_indented(std::string& out, const std::string& text, std::size_t indent) {
  for (char c : text) {
    out += c;
    if (c == '\n') out.append(indent, ' ');
  }
}
}  // namespace

std::string Error::report() const {
  std::string out = "Error: ";
  // 7 is the width of "Error: ".
  append_indented(out, chain_.front(), 7);
  out += '\n';
  if (chain_.size() > 1) {
    out += "\nCaused by:\n";
    // A single cause is printed without a number; several are numbered from 0.
    if (chain_.size() == 2) {
      out += "    ";
      append_indented(out, chain_[1], 4);
      out += '\n';
    } else {
      for (std::size_t i = 1; i < chain_.size(); ++i) {
        // Five columns plus ": " make the 7 used as indent below.
        out += fmt::format("{:>5}: ", i - 1);
        append_indented(out, chain_[i], 7);
        out += '\n';
      }
    }
  }
  return out;
}

// Code 2 reads "No such file or directory (os error 2)" on Linux.
Error system_error(int code) { return Error(std::strerror(code) + fmt::format(" (os error {})", code)); }

Error system_error(int code, std::string context) { return system_error(code).context(std::move(context)); }

}  // namespace kelmora::error
