// The compact binary form against the vectors shared with the web UI.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "input/compact_event.hpp"

namespace veltrun {
namespace {

Json load_vectors() {
  std::ifstream in(std::string(VELTRUN_TEST_FIXTURES) + "/input/compact_events.json");
  // EXPECT rather than ASSERT, since ASSERT returns without a value and needs a void function.
  // With the file missing, the parse below then throws and the test still fails.
  EXPECT_TRUE(in) << "fixture missing";
  return Json::parse(in);
}

std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  // Takes two digits at a time: "02ff" gives 2 and 255. An odd last digit is dropped, and stoul
  // throws if a pair does not start with a hex digit.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// JSON equality as the fixture defines it: member order aside, numbers by value, -0 != 0.
bool same(const Json& a, const Json& b) {
  // Comparing as double makes 1 equal 1.0. Since 0.0 == -0.0 holds, the sign bit is compared as
  // well. NaN equals nothing here, so it has a test of its own below.
  if (a.is_number() && b.is_number()) {
    const auto x = a.get<double>(), y = b.get<double>();
    return x == y && std::signbit(x) == std::signbit(y);
  }
  if (a.is_object() && b.is_object()) {
    // With equal sizes, finding each key of a in b is enough; b cannot hold an extra one.
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      if (!b.contains(key) || !same(value, b.at(key))) return false;
    }
    return true;
  }
  return a == b;
}

std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

TEST(CompactEvent, SharedVectors) {
  const Json vectors = load_vectors();
  // Keeps an emptied or cut-down fixture from passing with hardly any case run.
  ASSERT_GE(vectors.at("cases").size(), 20u);
  for (const Json& c : vectors.at("cases")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    const std::string direction = c.at("direction");
    if (direction == "both" || direction == "encode") {
      const auto written = write_compact_event(c.at("event"));
      // Null bytes mark an event the writer must refuse; likewise a null event below marks bytes
      // the reader must refuse. The dereference in the failure message runs only when the
      // expectation fails, and then there is a value.
      if (c.at("bytes").is_null()) {
        EXPECT_FALSE(written) << to_hex(*written);
      } else {
        ASSERT_TRUE(written);
        EXPECT_EQ(to_hex(*written), c.at("bytes").get<std::string>());
      }
    }
    if (direction == "both" || direction == "decode") {
      const auto read = read_compact_event(from_hex(c.at("bytes")));
      if (c.at("event").is_null()) {
        EXPECT_FALSE(read) << read->dump();
      } else {
        ASSERT_TRUE(read);
        EXPECT_TRUE(same(*read, c.at("event"))) << read->dump() << " vs " << c.at("event").dump();
        // Members come out in the documented order.
        EXPECT_EQ(keys(*read), keys(c.at("event"))) << "member order";
      }
    }
  }
}

// What JSON cannot carry: NaN and infinities read back as such, and a non-number is written as 0.
TEST(CompactEvent, NonFiniteFloatsAndOddMembers) {
  // After the leading 1 come two little-endian 32-bit floats: 0x7fc00000 is NaN and 0xff800000 is
  // negative infinity.
  const std::vector<std::uint8_t> nan_move = {1, 0x00, 0x00, 0xc0, 0x7f, 0x00, 0x00, 0x80, 0xff};
  const auto read = read_compact_event(nan_move);
  ASSERT_TRUE(read);
  EXPECT_TRUE(std::isnan(read->at("nx").get<double>()));
  EXPECT_EQ(read->at("ny").get<double>(), -INFINITY);

  const auto written = write_compact_event(Json{{"eventType", "mousedown"}, {"nx", "0.5"}, {"button", "2"}});
  ASSERT_TRUE(written);
  // The texts "0.5" and "2" are not converted to numbers, and the absent ny also becomes 0, so
  // nine zero bytes follow the leading 02.
  EXPECT_EQ(to_hex(*written), "02000000000000000000");
  // An array is refused even though it contains a known event name.
  EXPECT_FALSE(write_compact_event(Json::array({"mousemove"})));
}

}  // namespace
}  // namespace veltrun
