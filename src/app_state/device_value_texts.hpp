#pragma once
// The compact texts of the simulator list's device values, kept by the record each was written
// from, so that a read of an unchanged inventory writes none of them again. Only the records of
// the last list it was given are kept; a value with a live display is written afresh each time.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "native/simulator.hpp"

namespace kelmora::app_state {

class DeviceValueTexts {
 public:
  using Text = std::shared_ptr<const std::string>;
  //! The text of a record with a live display, or none when it has none.
  using WriteLive = std::function<std::optional<std::string>(const native::bridge::Simulator&)>;
  //! The text of a record without a live display: it depends on the record alone.
  using Write = std::function<std::string(const native::bridge::Simulator&)>;

  //! One text per record of `list`, in its order: the one `live` writes when it writes one;
  //! otherwise the kept text, or one written by `write` for a record new or changed since the
  //! last call.
  std::vector<Text> texts(const std::vector<native::bridge::Simulator>& list, const WriteLive& live, const Write& write);

 private:
  struct Kept {
    native::bridge::Simulator record;
    Text text;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Kept> kept_;  //!< by UDID
};

}  // namespace kelmora::app_state
