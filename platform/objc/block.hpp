#pragma once
// Blocks: callables carried as objects, the way callbacks are handed to framework methods
// (completion handlers, screen and adapter callbacks). A block is an instance of the class
// "NSBlock" that answers `invoke` with the block's arguments; a value block also returns a
// value (a callback that answers its caller, as a translator's token delegate does).
#include <functional>
#include <optional>

#include "platform/objc/object.hpp"
#include "platform/objc/value.hpp"

namespace kelmora::platform::objc {

using BlockFunction = std::function<void(const Args& args)>;
using ValueBlockFunction = std::function<Value(const Args& args)>;

//! A new block object around `function`.
ObjectRef make_block(BlockFunction function);
//! Whether `value` holds a block made by `make_block`.
bool is_block(const Value& value);
//! A new block object around `function`, whose `invoke` returns what the function returns.
ObjectRef make_value_block(ValueBlockFunction function);
//! Calls the block in `value` with `args`; false (and nothing called) when it is not a block.
//! A value block's result is dropped.
bool call_block(const Value& value, const Args& args = {});
//! Calls the block in `value` and returns its result (none for a block that returns nothing);
//! no value when `value` holds no block.
std::optional<Value> call_value_block(const Value& value, const Args& args = {});

}  // namespace kelmora::platform::objc
