#include "base/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "testing/stack.h"

namespace vesk::json {
namespace {

TEST(JsonWriteTest, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<tag> & more", R"("\u003ctag\u003e \u0026 more")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      // Each invalid byte becomes one replacement escape.
      {"a\xff\xfe"
       "b",
       R"("a\ufffd\ufffdb")"},
      {"\xc3", R"("\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not valid UTF-8
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
  std::string plain;
  AppendString(plain, "<&>", /*escape_html=*/false);
  EXPECT_EQ(plain, R"("<&>")");
}

TEST(JsonWriteTest, Numbers) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},
      {1, "1"},
      {-2, "-2"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {3.4800000000000004, "3.4800000000000004"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {1.2345e-10, "1.2345e-10"},
      {-1e300, "-1e+300"},
      {123456789.125, "123456789.125"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatNumber(c.in), c.want) << c.in;
  Json v = {{"i", 42}, {"u", 18446744073709551615ULL}, {"f", 2.0}, {"neg", -7}};
  EXPECT_EQ(Write(v), R"({"i":42,"u":18446744073709551615,"f":2,"neg":-7})");
}

TEST(JsonWriteTest, NonFiniteNumbersAreRefusedOnlyWhenAsked) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Json value;
    const char* refusal;
  } cases[] = {
      {Json::array({1, inf}), "json: unsupported value: +Inf"},
      {{{"a", {{"b", -inf}}}}, "json: unsupported value: -Inf"},
      {{{"n", std::nan("")}, {"i", inf}}, "json: unsupported value: NaN"},
  };
  for (const auto& c : cases) {
    auto strict = WriteFinite(c.value, {.indent = 2});
    ASSERT_FALSE(strict) << Write(c.value);
    EXPECT_EQ(strict.error().message(), c.refusal);
    // The everyday writer is unchanged: such a number is written as null.
    EXPECT_THAT(Write(c.value), ::testing::HasSubstr("null"));
  }
  Json fine = {{"x", 1.5}, {"y", Json::array({1e300, -0.0})}};
  ASSERT_TRUE(WriteFinite(fine, {.indent = 2}));
  EXPECT_EQ(*WriteFinite(fine, {.indent = 2}), WriteIndented(fine));
}

TEST(JsonWriteTest, OrderAndIndent) {
  Json rec = Json::object();
  rec["zeta"] = 1;
  rec["alpha"] = Json::array({1, "x", nullptr, true});
  rec["empty_list"] = Json::array();
  rec["empty_obj"] = Json::object();
  EXPECT_EQ(Write(rec), R"({"zeta":1,"alpha":[1,"x",null,true],"empty_list":[],"empty_obj":{}})");
  EXPECT_EQ(WriteIndented(rec),
            "{\n  \"zeta\": 1,\n  \"alpha\": [\n    1,\n    \"x\",\n    null,\n    true\n  ],\n"
            "  \"empty_list\": [],\n  \"empty_obj\": {}\n}");
  SortKeys(rec);
  EXPECT_EQ(Write(rec).substr(0, 10), R"({"alpha":[)");
  // Byte order, not case-insensitive order.
  Json m = SortedObject({{"b", 1}, {"B", 2}, {"a", 3}, {"\xc3\xa9", 4}});
  EXPECT_EQ(Write(m), "{\"B\":2,\"a\":3,\"b\":1,\"\xc3\xa9\":4}");
}

TEST(JsonParseTest, RepairsUtf8AndRejectsJunk) {
  auto v = Parse(
      "{\"s\":\"a\xff"
      "b\"}");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ((*v)["s"].get<std::string>(),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_FALSE(Parse("{\"a\":1} x"));
  EXPECT_FALSE(Parse(""));
  auto bad = Parse("{");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("invalid JSON: ", 0), 0u);
}

// `levels` arrays and objects nested alternately, the innermost holding a string with
// brackets in it: {"a":[{"a":[ ... "[{" ... ]}]}.
std::string Nested(int levels) {
  std::string open, close;
  for (int i = 0; i < levels; ++i) {
    open += i % 2 ? "[" : R"({"a":)";
    close.insert(0, i % 2 ? "]" : "}");
  }
  return open + R"("[{\"[")" + close;
}

TEST(JsonParseTest, NestingLimit) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {Nested(kMaxDepth), true},
      {Nested(kMaxDepth + 1), false},
      {std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']'), true},
      {std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'), false},
      // Unbalanced and far too deep: refused before the parser sees it.
      {std::string(1000000, '['), false},
      // Brackets inside strings, escaped quotes included, are not nesting.
      {"[\"" + std::string(5000, '[') + "\\\"" + std::string(5000, '{') + "\"]", true},
      // Closing brackets bring the depth back down.
      {[] {
         std::string siblings = "[";
         for (int i = 0; i < kMaxDepth; ++i) siblings += "[[]],";
         return siblings + "[]]";
       }(),
       true},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.text);
    EXPECT_EQ(bool(v), c.ok) << c.text.substr(0, 60);
  }
  auto deep = Parse(std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "invalid JSON: nesting deeper than 1000 levels");
}

// EscapedSize counts what AppendString writes, character by character: every byte alone
// (invalid ones included), and the multi-byte characters that are and are not escaped.
TEST(JsonWriteTest, EscapedSizeIsWhatTheWriterWrites) {
  std::vector<std::string> chars;
  for (int b = 0; b < 256; ++b) chars.emplace_back(1, static_cast<char>(b));
  for (const char* c : {"\u00e9", "\u2028", "\u2029", "\u20ac", "\U0001F600", "\xed\xa0\x80"}) {
    chars.emplace_back(c);
  }
  for (const auto& c : chars) {
    std::string written;
    AppendString(written, c);
    size_t total = 0;
    for (size_t i = 0, n = 0; i < c.size(); i += n) total += EscapedSize(c, i, &n);
    EXPECT_EQ(total, written.size() - 2) << ::testing::PrintToString(c);
  }
}

TEST(JsonParseTest, FirstValueOnly) {
  const std::string too_deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  struct Case {
    std::string text;
    std::optional<Json> want;  // nullopt: refused
  };
  const Case cases[] = {
      {R"({"a":1} {"b":2})", Json{{"a", 1}}},
      {"[1] trailing words", Json::array({1})},
      {Nested(kMaxDepth) + " " + too_deep, json::Parse(Nested(kMaxDepth)).value()},
      {too_deep + " {}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = ParseFirst(c.text);
    ASSERT_EQ(bool(v), c.want.has_value()) << c.text.substr(0, 60);
    if (v) EXPECT_EQ(*v, *c.want);
  }
  EXPECT_EQ(ParseFirst(too_deep).error().message(),
            "invalid JSON: nesting deeper than 1000 levels");
}

// Every recursive operation on a value at the nesting limit fits a thread stack of 4 MiB,
// half the least any thread of the agent gets, also in the sanitizer builds (measured at
// 1000 levels: a copy needs about 1.7 MB of stack in the ASan debug build, 130 KB in the
// optimised one; writing 620 KB and 150 KB).
TEST(JsonParseTest, ValuesAtTheLimitFitHalfAThreadStack) {
  const std::string text = Nested(kMaxDepth);
  testing::RunWithStack(4 << 20, [&] {
    auto v = Parse(text);
    ASSERT_TRUE(v) << v.error().message();
    Json copy = *v;
    SortKeys(copy, true);
    EXPECT_EQ(Write(copy), text);
    EXPECT_EQ(copy, *v);
    std::string indented = WriteIndented(copy);
    EXPECT_EQ(Parse(indented).value(), *v);
    Json moved = std::move(copy);
    EXPECT_EQ(moved.dump().size(), text.size());
  });
}

TEST(JsonFieldsTest, CaseInsensitiveStrictTypes) {
  auto v = Parse(R"({"Path":"a","path":"b","LIMIT":5,"big":1e3,"frac":1.5,"one":1.0,
                     "huge":123456789012345678901234,"n":null,"flag":true,"list":["x","y"]})");
  ASSERT_TRUE(v);
  Fields f(*v);
  std::string path;
  EXPECT_TRUE(f.String("path", path));
  EXPECT_EQ(path, "b");  // the exact name wins
  int64_t limit = 0;
  EXPECT_TRUE(f.Int("limit", limit));
  EXPECT_EQ(limit, 5);
  std::string missing = "keep";
  EXPECT_FALSE(f.String("n", missing));  // null counts as missing
  EXPECT_EQ(missing, "keep");
  bool flag = false;
  EXPECT_TRUE(f.Bool("FLAG", flag));
  std::vector<std::string> list;
  EXPECT_TRUE(f.StringList("list", list));
  EXPECT_EQ(list.size(), 2u);
  EXPECT_TRUE(f.ok());

  for (const char* name : {"big", "frac", "one", "huge", "path"}) {
    Fields g(*v);
    int64_t x = 0;
    EXPECT_FALSE(g.Int(name, x)) << name;
    EXPECT_FALSE(g.ok()) << name;
  }
  Fields h(*v);
  std::string s;
  EXPECT_FALSE(h.String("limit", s));
  EXPECT_EQ(h.error().message(), "json: cannot unmarshal number into field limit of type string");
}

}  // namespace
}  // namespace vesk::json
