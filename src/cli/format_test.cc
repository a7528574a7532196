// Tests of the record formats: the exact text of the escaped and hex forms, and that decoding
// gives back the bytes.
#include "cli/format.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace leveldb::cli {
namespace {

// The escaped form writes exactly the bytes it must as escapes: an encoder that lets an overlong
// form, a surrogate, a code point above U+10FFFF or a torn sequence through raw (which a strict
// reader rejects), or that escapes readable text, fails its row.
TEST(FormatTest, EscapedText) {
  struct Case {
    std::string name, raw, escaped;
  };
  const std::vector<Case> cases = {
      {"plain text stays", "Hello, world ~", "Hello, world ~"},
      {"the four named escapes", "\\\t\n\r", "\\\\\\t\\n\\r"},
      {"other control bytes and DEL", std::string("\0\x01\x1f\x7f", 4), "\\x00\\x01\\x1f\\x7f"},
      {"valid multibyte text stays", "\u00e9\u3000\U0001F600\u0085\U0010FFFF",
       "\u00e9\u3000\U0001F600\u0085\U0010FFFF"},
      {"overlong forms", "\xc0\x80\xc1\xbf\xe0\x9f\xbf\xf0\x8f\xbf\xbf",
       "\\xc0\\x80\\xc1\\xbf\\xe0\\x9f\\xbf\\xf0\\x8f\\xbf\\xbf"},
      {"surrogates", "\xed\xa0\x80\xed\xbf\xbf", "\\xed\\xa0\\x80\\xed\\xbf\\xbf"},
      {"the last code point before the surrogates stays", "\xed\x9f\xbf", "\xed\x9f\xbf"},
      {"above U+10FFFF", "\xf4\x90\x80\x80\xf5\x80\x80\x80",
       "\\xf4\\x90\\x80\\x80\\xf5\\x80\\x80\\x80"},
      {"lone continuation and 0xFE 0xFF", "\x80\xbf\xfe\xff", "\\x80\\xbf\\xfe\\xff"},
      {"torn sequence before a valid one", "\xe2\x82\xe2\x82\xac", "\\xe2\\x82\xe2\x82\xac"},
      {"torn sequence at the end", "a\xf0\x9f\x98", "a\\xf0\\x9f\\x98"},
      {"backslash before x stays literal", "\\x41", "\\\\x41"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(Format::kEscaped, c.raw), c.escaped);
    std::string back, problem;
    ASSERT_TRUE(Decode(Format::kEscaped, c.escaped, &back, &problem)) << problem;
    EXPECT_EQ(back, c.raw);
  }
  EXPECT_EQ(Encode(Format::kHex, std::string("\0\x0f\xab\xff", 4)), "000fabff");
  EXPECT_EQ(Encode(Format::kHex, ""), "");
}

// Reading accepts the forms the rules allow and refuses the others with a problem that names
// what is wrong: a decoder that takes "\q" as "q", reads one hex digit, or refuses upper case
// fails its row.
TEST(FormatTest, Decoding) {
  struct Case {
    Format f;
    std::string written;
    bool ok;
    std::string want;  // the bytes, or the problem
  };
  const std::vector<Case> cases = {
      {Format::kEscaped, "\\x4a\\x4A\\xFf", true, "JJ\xff"},
      {Format::kEscaped, "raw\ttab and \xff stand for themselves", true,
       "raw\ttab and \xff stand for themselves"},
      {Format::kEscaped, "", true, ""},
      {Format::kEscaped, "a\\q", false, "bad escape \"\\\\q\""},
      {Format::kEscaped, "a\\", false, "a lone \"\\\" at the end"},
      {Format::kEscaped, "\\x4", false, "\"\\x\" without two hex digits: \"\\\\x4\""},
      {Format::kEscaped, "\\xg0", false, "\"\\x\" without two hex digits: \"\\\\xg0\""},
      {Format::kEscaped, "\\X41", false, "bad escape \"\\\\X\""},
      {Format::kHex, "00fFAb", true, std::string("\0\xff\xab", 3)},
      {Format::kHex, "", true, ""},
      {Format::kHex, "abc", false, "odd number of hex digits (3)"},
      {Format::kHex, "0x41", false, "not a hex digit at 1: \"x\""},
      {Format::kHex, "4 ", false, "not a hex digit at 1: \" \""},
      {Format::kText, "\\q as it is", true, "\\q as it is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    std::string got, problem;
    const bool ok = Decode(c.f, c.written, &got, &problem);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(ok ? got : problem, c.want);
  }
}

// Any bytes survive encoding and decoding in each format; a codec that loses or alters a byte
// value or a multibyte neighbourhood fails.
TEST(FormatTest, RandomBytesRoundTrip) {
  std::mt19937 rng(7);
  for (Format f : {Format::kText, Format::kEscaped, Format::kHex}) {
    for (int i = 0; i < 2000; i++) {
      std::string raw(rng() % 24, '\0');
      // Bytes drawn mostly from the ranges where UTF-8 decisions are made.
      for (char& c : raw) {
        c = static_cast<char>(rng() % 3 == 0 ? rng() % 256 : 0x80 + rng() % 0x78);
      }
      std::string back, problem;
      ASSERT_TRUE(Decode(f, Encode(f, raw), &back, &problem)) << problem;
      ASSERT_EQ(back, raw);
      if (f == Format::kEscaped) {
        // An escaped field never holds a raw TAB or line end, so a line keeps its one TAB.
        ASSERT_EQ(Encode(f, raw).find_first_of("\t\n\r"), std::string::npos);
      }
    }
  }
}

}  // namespace
}  // namespace leveldb::cli
