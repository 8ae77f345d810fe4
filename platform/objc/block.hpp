#pragma once
// Blocks: callables carried as objects, the way callbacks are handed to framework methods
// (completion handlers, screen and adapter callbacks). A block is an instance of the class
// "NSBlock" that answers `invoke` with the block's arguments.
#include <functional>

#include "platform/objc/object.hpp"
#include "platform/objc/value.hpp"

namespace kelmora::platform::objc {

using BlockFunction = std::function<void(const Args& args)>;

//! A new block object around `function`.
ObjectRef make_block(BlockFunction function);
//! Whether `value` holds a block made by `make_block`.
bool is_block(const Value& value);
//! Calls the block in `value` with `args`; false (and nothing called) when it is not a block.
bool call_block(const Value& value, const Args& args = {});

}  // namespace kelmora::platform::objc
