// JSON as text on its way to the page: whatever a label, title, path or payload holds, the text is
// valid UTF-8 and valid JSON, every control character is escaped, and numbers read back as the
// same values. The page evaluates this text, so a fault here is a fault in every answer.
#include "platform/invoke.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform/utf8.h"

namespace talvo {
namespace {

using nlohmann::json;

// U+FFFD, which stands for each byte sequence that is not UTF-8.
#define REPLACED "\xEF\xBF\xBD"

struct DumpCase {
  const char* shows;
  json value;
  std::string text;
};

const DumpCase kDumpCases[] = {
    // Bytes that are not UTF-8: each maximal bad sequence becomes one U+FFFD, the rest stays.
    {"a byte that starts nothing",
     json("a\xFF"
          "b"),
     "\"a" REPLACED "b\""},
    {"a lead byte without its continuation", json("\xC3z"), "\"" REPLACED "z\""},
    {"a sequence cut short at the end", json("z\xE2\x82"), "\"z" REPLACED "\""},
    {"an encoded surrogate", json("\xED\xA0\x80"), "\"" REPLACED REPLACED REPLACED "\""},
    {"an overlong slash", json("\xC0\xAF"), "\"" REPLACED REPLACED "\""},
    {"bad bytes in a key", json{{"\xFF", 1}}, "{\"" REPLACED "\":1}"},
    {"bad bytes deep in an array", json::array({json::array({"\x80"})}), "[[\"" REPLACED "\"]]"},
    {"valid text of every length", json("\xC3\xA9\xE6\xAD\xA3\xF0\x9F\x8E\xAE"),
     "\"\xC3\xA9\xE6\xAD\xA3\xF0\x9F\x8E\xAE\""},
    // Control characters are escaped; quote and backslash too; the rest is left as it is.
    {"control characters", json(std::string("\x01\x1F\n\t\r\b\f", 7)),
     R"("\u0001\u001f\n\t\r\b\f")"},
    {"a zero byte inside a string", json(std::string("a\0b", 3)), R"("a\u0000b")"},
    {"quote and backslash", json("\"\\"), R"("\"\\")"},
    {"DEL, slash and line separator stay", json("\x7F/\xE2\x80\xA8"), "\"\x7F/\xE2\x80\xA8\""},
    // Numbers: the largest integers whole, doubles in their shortest form, and a value JSON has no
    // word for as null.
    {"largest unsigned 64-bit", json(std::numeric_limits<std::uint64_t>::max()),
     "18446744073709551615"},
    {"smallest signed 64-bit", json(std::numeric_limits<std::int64_t>::min()),
     "-9223372036854775808"},
    {"largest double", json(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
    {"smallest double", json(std::numeric_limits<double>::denorm_min()), "5e-324"},
    {"a decimal fraction", json(0.1), "0.1"},
    {"a whole double", json(3.0), "3.0"},
    {"negative zero", json(-0.0), "-0.0"},
    {"not a number", json(std::nan("")), "null"},
    {"infinity", json(std::numeric_limits<double>::infinity()), "null"},
    // Shape: no spaces, keys in order.
    {"an object", json{{"b", 1}, {"a", {true, nullptr}}}, R"({"a":[true,null],"b":1})"},
};

TEST(DumpJson, GivesValidJsonForEveryValue) {
  for (const DumpCase& row : kDumpCases) {
    const std::string text = dump_json(row.value);
    EXPECT_EQ(text, row.text) << row.shows;
    EXPECT_TRUE(utf8::is_valid(text)) << row.shows;
    EXPECT_TRUE(json::accept(text)) << row.shows;
  }
}

TEST(DumpJson, AnOrderedObjectKeepsItsOrderAndIsRepairedTheSameWay) {
  nlohmann::ordered_json value;
  value["z"] = 1;
  value["a"] = "\xFE";
  EXPECT_EQ(dump_json(value), "{\"z\":1,\"a\":\"" REPLACED "\"}");
}

TEST(DumpJson, NumbersReadBackAsTheSameValues) {
  for (double each :
       {0.1, 1.0 / 3, 1e21, 1e-7, 123456789.125, -2.5e-300, std::numeric_limits<double>::max()}) {
    EXPECT_EQ(json::parse(dump_json(json(each))).get<double>(), each) << each;
  }
}

}  // namespace
}  // namespace talvo
