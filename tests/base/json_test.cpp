#include "velk/base/json.h"

#include <gtest/gtest.h>

#include <string>

namespace velk {
namespace {

TEST(Json, ParsesExactlyOneValue) {
  auto v = parse_json("  {\"a\": [1, 2.5, \"x\", null, true]}\n");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"][2], "x");

  for (std::string_view bad : {"", "   ", "{", "{\"a\":1} {}", "[1,]", "{'a':1}", "nan", "01",
                               "\"\xff\"", "\"\xc3\"", "[1] x", "{\"a\":1,}", "\"a\\u12\""}) {
    EXPECT_FALSE(parse_json(bad)) << bad;
    EXPECT_FALSE(parse_ordered_json(bad)) << bad;
  }
}

TEST(Json, RejectsNestingDeepEnoughToExhaustTheStack) {
  std::string deep(200000, '[');
  deep += std::string(200000, ']');
  EXPECT_FALSE(parse_json(deep));
  EXPECT_FALSE(parse_ordered_json(deep));

  // Brackets inside strings are text, not nesting.
  std::string in_string = "\"" + std::string(5000, '[') + "\\\"\"";
  EXPECT_TRUE(parse_json(in_string));
  std::string moderate = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(parse_json(moderate));
}

TEST(Json, OrderedKeepsKeyOrder) {
  auto v = parse_ordered_json(R"({"z":1,"a":2,"m":3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_json_text(*v), R"({"z":1,"a":2,"m":3})");
}

TEST(Json, DumpReplacesInvalidUtf8InsteadOfThrowing) {
  Json v = {{"k", std::string("ok\xff\xfe-end")}, {std::string("\xc3"), 1}};
  std::string text;
  ASSERT_NO_THROW(text = to_json_text(v));
  EXPECT_NE(text.find("ok\xEF\xBF\xBD"), std::string::npos) << text;
  EXPECT_NE(text.find("-end"), std::string::npos);
  // The result is itself valid JSON.
  EXPECT_TRUE(parse_json(text));

  OrderedJson o = {{"s", std::string("\x80")}};
  EXPECT_EQ(to_json_text(o), "{\"s\":\"\xEF\xBF\xBD\"}");
  EXPECT_EQ(to_json_text(Json("caf\xC3\xA9")), "\"caf\xC3\xA9\"");
}

}  // namespace
}  // namespace velk
