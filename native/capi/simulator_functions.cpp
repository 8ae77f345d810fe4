// The exported simulator listing.
#include "native/capi/conversions.hpp"
#include "native/runtime/autorelease_pool.hpp"
#include "native/simctl/simctl.hpp"
#include "zrp_native.h"

namespace capi = kelmora::native::capi;

extern "C" char* zrp_native_list_simulators(char** error) {
  kelmora::native::AutoreleasePool pool;
  auto list = kelmora::native::simctl::ZRPSimctl().listSimulatorsWithError();
  if (!list.ok()) {
    capi::ZRPSetErrorMessage(error, list.error());
    return nullptr;
  }
  nlohmann::ordered_json envelope = {{"simulators", nlohmann::ordered_json::array()}};
  for (auto& record : *list) envelope["simulators"].push_back(std::move(record));
  return capi::ZRPJSONStringFromObject(envelope, error);
}
