#include "api/routes/webkit_targets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelmora::api::routes {
namespace {

TEST(RequestOriginTest, OriginThenHostWhenText) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    Fields headers;
    // An empty string and nullopt are different results: an empty Origin is still used and hides
    // the Host, while nullopt means that no header was usable.
    std::optional<std::string> origin;
  };
  const std::vector<Case> cases = {
      {{{"Origin", "https://h.test"}, {"Host", "other:1"}}, "https://h.test"},
      {{{"origin", "http://a\tb"}}, "http://a\tb"},  // tabs count as text; names in any case
      {{{"Origin", ""}, {"Host", "h:1"}}, ""},
      {{{"Origin", "null"}}, "null"},
      {{{"Origin", "https://caf\xc3\xa9.test"}, {"Host", "h:2"}}, "http://h:2"},
      {{{"Origin", "a\x7f"}, {"Host", "h:3"}}, "http://h:3"},
      {{{"Host", "h:4"}}, "http://h:4"},
      {{{"Host", ""}}, "http://"},
      {{{"Host", "h\x01"}}, std::nullopt},
      {{{"Origin", "\x80"}}, std::nullopt},
      {{}, std::nullopt},
      {{{"Origin", "https://first"}, {"Origin", "https://second"}}, "https://first"},
      {{{"Host", "first:1"}, {"Host", "second:2"}}, "http://first:1"},
  };
  for (const auto& c : cases) {
    http::Headers headers;
    std::string shown;
    for (const auto& [name, value] : c.headers) {
      // Fields are added rather than set, so the rows with a repeated name really hold both values
      // and can show that the first one wins.
      headers.add(name, value);
      shown += name + ": " + value + "; ";
    }
    EXPECT_EQ(request_origin(headers), c.origin) << shown;
  }
}

}  // namespace
}  // namespace kelmora::api::routes
