#include "app_state/device_value_texts.hpp"

#include <gtest/gtest.h>

#include <set>

namespace kelmora::app_state {
namespace {

using native::bridge::Simulator;

Simulator record(std::string udid, std::string state = "Shutdown") {
  Simulator s;
  s.udid = std::move(udid);
  s.name = "Phone " + s.udid;
  s.is_booted = state == "Booted";
  s.state = std::move(state);
  return s;
}

//! Writes "<udid>:<state>:<n>" with a running count, so a kept text tells itself from a new one.
struct Writer {
  std::vector<std::string> written;
  std::set<std::string> live;
  std::vector<std::string> texts(DeviceValueTexts& kept, const std::vector<Simulator>& list) {
    written.clear();
    auto write = [this](const Simulator& s) {
      written.push_back(s.udid);
      return s.udid + ":" + s.state + ":" + std::to_string(++count);
    };
    auto out = kept.texts(
        list, [&](const Simulator& s) { return live.count(s.udid) ? std::optional(write(s)) : std::nullopt; }, write);
    std::vector<std::string> values;
    for (const auto& text : out) values.push_back(*text);
    return values;
  }
  int count = 0;
};

TEST(DeviceValueTextsTest, OnlyNewChangedAndLiveRecordsAreWrittenAgain) {
  DeviceValueTexts kept;
  Writer writer;
  using Texts = std::vector<std::string>;
  using Udids = std::vector<std::string>;

  EXPECT_EQ(writer.texts(kept, {record("A"), record("B"), record("C")}), (Texts{"A:Shutdown:1", "B:Shutdown:2", "C:Shutdown:3"}));
  EXPECT_EQ(writer.written, (Udids{"A", "B", "C"}));

  // The same records, in another order: nothing is written, each text follows its record.
  EXPECT_EQ(writer.texts(kept, {record("C"), record("A"), record("B")}), (Texts{"C:Shutdown:3", "A:Shutdown:1", "B:Shutdown:2"}));
  EXPECT_TRUE(writer.written.empty());

  // A changed record is written again; the others keep their texts.
  EXPECT_EQ(writer.texts(kept, {record("A"), record("B", "Booted"), record("C")}), (Texts{"A:Shutdown:1", "B:Booted:4", "C:Shutdown:3"}));
  EXPECT_EQ(writer.written, (Udids{"B"}));

  // A live record is written on every call and not kept for later.
  writer.live = {"C"};
  EXPECT_EQ(writer.texts(kept, {record("A"), record("B", "Booted"), record("C")}), (Texts{"A:Shutdown:1", "B:Booted:4", "C:Shutdown:5"}));
  EXPECT_EQ(writer.texts(kept, {record("C")}), (Texts{"C:Shutdown:6"}));
  writer.live.clear();
  EXPECT_EQ(writer.texts(kept, {record("C")}), (Texts{"C:Shutdown:7"}));

  // Only the last list's records are kept: those it lacked are written when they come back.
  EXPECT_EQ(writer.texts(kept, {record("A"), record("C")}), (Texts{"A:Shutdown:8", "C:Shutdown:7"}));
  EXPECT_EQ(writer.written, (Udids{"A"}));

  // A repeated UDID gets its own text each time it is listed.
  EXPECT_EQ(writer.texts(kept, {record("C"), record("C")}), (Texts{"C:Shutdown:7", "C:Shutdown:9"}));
}

}  // namespace
}  // namespace kelmora::app_state
