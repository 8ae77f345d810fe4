#pragma once
// Runs one `ZRPSimctl` operation for an exported function that answers yes or no.
#include "native/capi/conversions.hpp"
#include "native/runtime/autorelease_pool.hpp"
#include "native/simctl/simctl.hpp"

namespace kelmora::native::capi {

//! Runs `action` on a fresh `ZRPSimctl`; a failure leaves its text in `error`.
template <class Action>
bool ZRPPerformSimctlAction(char** error, Action action) {
  kelmora::native::AutoreleasePool pool;
  auto outcome = action(kelmora::native::simctl::ZRPSimctl());
  if (outcome.ok()) return true;
  ZRPSetErrorMessage(error, outcome.error());
  return false;
}

}  // namespace kelmora::native::capi
