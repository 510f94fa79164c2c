/*
 * Checks the base helpers for errors, JSON and text against exact results. The JSON part covers
 * both directions: the writer's escaping and layout, then the parser's refusals and the typed
 * member reads that work on its output.
 */
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json.h"
#include "base/strings.h"

using namespace tolvane;

TEST(Error, WrapKeepsInnerTextAndKind) {
  Error inner = NewDeviceStateError("Сканер занят");
  Error outer = Wrap("init", Wrap("scan", inner));
  EXPECT_EQ(outer.Text(), "init: scan: Сканер занят");
  EXPECT_TRUE(IsDeviceStateError(outer));
  EXPECT_FALSE(IsDeviceStateError(Wrap("x", Error("plain"))));
  // The inner error is passed twice: first as the source of the kind, then as a format argument
  // that supplies its text.
  Error f = Error::Wrapf(inner, "eSCL: {} (попытка {})", inner, 2);
  EXPECT_EQ(f.Text(), "eSCL: Сканер занят (попытка 2)");
  EXPECT_TRUE(IsDeviceStateError(f));
}

TEST(JSON, WriterEscapesHTMLCharactersAndIndents) {
  ojson j = ojson::object();
  j["name"] = "a<b>&c";
  j["list"] = ojson::array();
  j["n"] = 5;
  EXPECT_EQ(DumpIndented(j), "{\n  \"name\": \"a\\u003cb\\u003e\\u0026c\",\n  \"list\": [],\n  \"n\": 5\n}");
  ojson bad = ojson::object();
  bad["s"] = std::string("\xff\xfe");  // invalid UTF-8 must not throw
  EXPECT_NO_THROW(DumpCompact(bad));
}

TEST(JSON, ParserRefusesDeepNestingAndGarbage) {
  json out;
  // The parser must answer false here; recursing once per bracket could exhaust the stack before
  // the missing ends are noticed.
  EXPECT_FALSE(ParseJSON(std::string(100000, '['), out));
  EXPECT_FALSE(ParseJSON("{\"a\":", out));
  EXPECT_FALSE(ParseJSON("\xff\xfe", out));
  EXPECT_TRUE(ParseJSON("{\"a\":[1,2]}", out));
  EXPECT_EQ(out["a"][1], 2);
}

TEST(JSON, StrictMembers) {
  json j;
  // The value of "big" is 2^64 - 1, which is above the int64_t maximum of 2^63 - 1.
  ASSERT_TRUE(ParseJSON(R"({"s":"x","i":3,"f":1.5,"b":true,"n":null,"big":18446744073709551615})", j));
  std::string s = "keep";
  int64_t i = 0;
  bool b = false;
  ReadMember(j, "s", s);
  ReadMember(j, "i", i);
  ReadMember(j, "b", b);
  EXPECT_EQ(s, "x");
  EXPECT_EQ(i, 3);
  EXPECT_TRUE(b);
  std::string keep = "k";
  // Null and absent members both leave the target alone, so a caller can preload it with a
  // default.
  ReadMember(j, "n", keep);
  ReadMember(j, "absent", keep);
  EXPECT_EQ(keep, "k");
  // A mismatch throws instead of converting: 1.5 is not cut to 1, and "big" does not wrap to -1.
  EXPECT_THROW(ReadMember(j, "f", i), JSONTypeError);
  EXPECT_THROW(ReadMember(j, "big", i), JSONTypeError);
  EXPECT_THROW(ReadMember(j, "i", s), JSONTypeError);
  EXPECT_THROW(ReadMember(j, "s", b), JSONTypeError);
}

TEST(Strings, TrimSpaceHandlesUnicodeSpaces) {
  EXPECT_EQ(TrimSpace("  \t a b \n"), "a b");
  // The text is wrapped in U+00A0 in front and U+3000 behind, both multi-byte spaces.
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xE3\x80\x80"), "x");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("Каб"), "Каб");
}

TEST(Strings, UTF8SequenceLength) {
  // Zero marks bytes that do not start a valid sequence: a lone continuation byte, overlong forms,
  // a surrogate, a value above U+10FFFF (F4 90 80 80 would be U+110000) and sequences cut short.
  struct Case {
    const char* text;
    size_t want;
  } cases[] = {
      {"a", 1},           {"\xD0\x96", 2},       {"\xE2\x80\xA8", 3},  {"\xF0\x9F\x98\x80", 4},
      {"\x80", 0},        {"\xC0\xAF", 0},       {"\xE0\x80\xAF", 0},  {"\xED\xA0\x80", 0},  // surrogate
      {"\xF4\x90\x80\x80", 0}, {"\xD0", 0},      {"\xE2\x80", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(tolvane::UTF8SequenceLength(c.text, 0), c.want) << c.text;
}

TEST(Strings, PercentEncodeKeepsLettersDigitsAndTheGivenBytes) {
  EXPECT_EQ(tolvane::PercentEncode("Скан 1.pdf", "-_.~"), "%D0%A1%D0%BA%D0%B0%D0%BD%201.pdf");
  // Only the listed bytes are exempt, so "/" stays while ";" becomes %3B.
  EXPECT_EQ(tolvane::PercentEncode("a/b;c", "/"), "a/b%3Bc");
  EXPECT_EQ(tolvane::PercentEncode("", "-"), "");
}
