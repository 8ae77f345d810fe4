#pragma once
#include <string>

#include "app_state/app_state.hpp"
#include "http/message.hpp"
#include "json/schema.hpp"

namespace kelmora::api::routes {

struct PairBrowserPayload {
  std::string code;
};

inline const json::Struct<PairBrowserPayload>& json_schema(json::Tag<PairBrowserPayload>) {
  static const auto schema = json::Struct<PairBrowserPayload>("PairBrowserPayload").required("code", &PairBrowserPayload::code);
  return schema;
}

//! POST /api/pair: exchanges the pairing code for the access token.
void pair_browser(const AppState& state, http::Request request, http::Responder respond);

}  // namespace kelmora::api::routes
