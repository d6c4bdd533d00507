// The page's rights argument: what it grants, and a clear error for anything else.
#include "session/session_rights.hpp"

#include <gtest/gtest.h>

namespace veltrun {
namespace {

TEST(SessionRights, ReadsWhatThePageGrants) {
  struct Case {
    const char* json;
    SessionRights rights;
  };
  const Case cases[] = {
      {R"({})", {}},
      {R"({"view":true,"control":true,"clipboard":true,"files":true})", {true, true, true, true}},
      {R"({"view":true})", {true, false, false, false}},
      {R"({"view":true,"control":false,"files":true})", {true, false, false, true}},
  };
  for (const auto& c : cases) {
    auto read = read_session_rights(Json::parse(c.json));
    ASSERT_TRUE(read) << c.json << ": " << read.error();
    EXPECT_EQ(*read, c.rights) << c.json;
  }
}

TEST(SessionRights, RefusesWhatItDoesNotKnow) {
  const std::pair<const char*, const char*> cases[] = {
      {R"([])", "rights must be an object"},
      {R"("all")", "rights must be an object"},
      {R"({"view":1})", "rights.view must be true or false"},
      {R"({"control":"yes"})", "rights.control must be true or false"},
      {R"({"view":true,"admin":true})", "unknown right admin"},
  };
  for (const auto& [json, error] : cases) {
    auto read = read_session_rights(Json::parse(json));
    ASSERT_FALSE(read) << json;
    EXPECT_EQ(read.error(), error);
  }
}

}  // namespace
}  // namespace veltrun
