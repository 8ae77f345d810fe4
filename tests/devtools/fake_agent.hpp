#pragma once
// An in-app inspector agent for the emulated endpoint's tests: canned answers per method,
// given at once on the caller's thread, and a log of the calls it got.
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "devtools/inspector_query.hpp"
#include "text/json.hpp"

namespace kelmora::devtools::testing {

struct FakeAgent {
  std::map<std::string, error::Result<nlohmann::json, std::string>> answers;
  std::vector<std::pair<std::string, nlohmann::json>> calls;

  void answer(const std::string& method, nlohmann::json result) { answers.insert_or_assign(method, std::move(result)); }
  void fail(const std::string& method, std::string error) { answers.insert_or_assign(method, std::move(error)); }

  //! The link; it refers to this agent, which must outlive it.
  std::shared_ptr<const InspectorQuery> query() {
    return std::make_shared<const InspectorQuery>(
        [this](std::string method, nlohmann::json params, InspectorQueryDone done) {
          calls.emplace_back(method, params);
          auto found = answers.find(method);
          if (found == answers.end()) return done(std::string("no answer for ") + method);
          done(found->second);
        });
  }
};

//! Two roots: "Root" (2; children "Stack" 3 with "Label" 4 and its "Glyph" 5 below it, and
//! "Button" 6) and "Footer" 7.
inline nlohmann::json sample_hierarchy() {
  return kelmora::json::parse_nlohmann(R"({"roots":[
    {"type":"Root","inspectorId":"r1","frame":{"x":0,"y":0,"width":390,"height":844},"children":[
      {"type":"Stack","inspectorId":"s1","children":[{"type":"Label","text":"Hello","inspectorId":"l1","children":[{"type":"Glyph"}]}]},
      {"type":"Button","AXLabel":" Submit ","inspectorId":"b1","frameInScreen":{"x":10,"y":20,"width":100,"height":50}}]},
    {"className":"Footer","id":"f1"}]})");
}

}  // namespace kelmora::devtools::testing
