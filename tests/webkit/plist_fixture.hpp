#pragma once
// Argument dictionaries for tests, written as the XML form of their entries. The XML reader keeps
// a negative integer apart from a large unsigned one, as the binary reader does for the daemon's
// frames, so both kinds can be written here.
#include <gtest/gtest.h>

#include <string>

#include "webkit/wire.hpp"

namespace kelmora::webkit::fixture {

inline Plist dict(const std::string& entries) {
  const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>" + entries +
                          "</dict></plist>";
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &root);
  EXPECT_NE(root, nullptr) << xml;
  return Plist(root);
}

inline std::string key(const std::string& name, const std::string& value) { return "<key>" + name + "</key>" + value; }
inline std::string str(const std::string& text) { return "<string>" + text + "</string>"; }
inline std::string integer(const std::string& digits) { return "<integer>" + digits + "</integer>"; }
inline std::string sub(const std::string& entries) { return "<dict>" + entries + "</dict>"; }
inline const std::string kTrue = "<true/>";
inline const std::string kFalse = "<false/>";

}  // namespace kelmora::webkit::fixture
