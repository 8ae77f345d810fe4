#pragma once
// Why JSON text could not be read into a value: the text is not JSON (syntax) or the JSON does
// not fit the payload (data). Messages end with " at line L column C".
#include <string>

namespace kelmora::json {

struct ReadError {
  enum class Kind { Syntax, Data };

  Kind kind = Kind::Syntax;
  //! Data errors: the named steps from the outermost value inwards, joined by "." (array
  //! elements by index, "?" for a step without a name); empty at the top level.
  std::string path;
  std::string message;

  //! "<path>: <message>", or the message alone when the path is empty.
  std::string to_string() const { return path.empty() ? message : path + ": " + message; }

  bool operator==(const ReadError&) const = default;
};

}  // namespace kelmora::json
