#pragma once
// Random (version 4) UUIDs.
#include <string>

#include "error/result.hpp"

namespace kelmora::random {

//! A new random version 4 UUID in upper case, "XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX".
error::Result<std::string> random_uuid();

}  // namespace kelmora::random
