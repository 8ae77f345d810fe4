#pragma once
// Documents to and from text through nlohmann, compiled once. They live in the foundation so
// that the simulated platform and the native layer use them too.
#include "text/json.hpp"
