// Reading the settings file: what each kind of file content gives.

#include <gtest/gtest.h>

#include "settings/settings.h"
#include "test_support.h"

namespace talvo::settings {
namespace {

using testing::TempDir;

// Feeds file contents to the reader and checks that the result is either the stored record or the
// complete default, never a mixture. A parameterized table covers the syntax and value rules, and
// plain tests cover absent files and edits between reads. The last test calls the normalizing step
// directly with records already in memory, which separates the rule on accepted sizes and modes
// from the parsing rules.
const SettingsFile kDefault{{1280, 800, "windowed"}};
const SettingsFile kBorderless{{1920, 1080, "borderless"}};
const SettingsFile kFullscreen{{2560, 1440, "fullscreen"}};

struct ReadCase {
  const char* shows;
  // Raw bytes of the file, not necessarily valid JSON or UTF-8. Numbers are judged by how they are
  // written: 1920.0 and 1.92e3 equal 1920 but are refused, since only a plain integer counts.
  // 4294969216 is 2^32 + 1920, so a reader that dropped the high bits would accept it by mistake.
  // The 100000 nested brackets would exhaust the stack of a parser that recursed once per level.
  std::string contents;
  // The default appears here for any fault, even one in a part the reader does not use, such as a
  // malformed value under an unknown key.
  SettingsFile expected;
};

// Each malformed row starts from an otherwise acceptable non-default record, so a reader that
// was lenient about the fault would give that record instead of the default.
const ReadCase kReadCases[] = {
    {"compact file", R"({"display":{"width":1920,"height":1080,"mode":"borderless"}})",
     kBorderless},
    {"whitespace around every token",
     "\r\n\t {\n  \"display\" :\t{ \"width\" : 1920 ,\r\n \"height\":1080, \"mode\" : "
     "\"borderless\" "
     "} }\n\n ",
     kBorderless},
    {"extra keys anywhere, any order",
     R"({"version": 7, "display": {"mode": "fullscreen", "height": 1440, "width": 2560,)"
     R"( "extra": [1, -2.5e3, {"a": [null, true, false, "x"]}, []]}, "after": {}})",
     kFullscreen},
    {"escaped key and mode",
     R"({"display":{"\u0077idth":2560,"height":1440,"mode":"full\u0073creen"}})", kFullscreen},
    {"deeply nested unknown value is skipped",
     R"({"deep":)" + std::string(100000, '[') + std::string(100000, ']') +
         R"(,"display":{"width":1920,"height":1080,"mode":"borderless"}})",
     kBorderless},
    {"surrogate pair in an unknown key",
     R"({"\ud83d\ude00":1,"display":{"width":1920,"height":1080,"mode":"borderless"}})",
     kBorderless},
    {"unlisted size 1366 x 768", R"({"display":{"width":1366,"height":768,"mode":"windowed"}})",
     kDefault},
    {"mode word with a capital W", R"({"display":{"width":1920,"height":1080,"mode":"Windowed"}})",
     kDefault},
    {"missing mode", R"({"display":{"width":1920,"height":1080}})", kDefault},
    {"missing display", R"({"width":1920,"height":1080,"mode":"borderless"})", kDefault},
    {"width with a decimal point",
     R"({"display":{"width":1920.0,"height":1080,"mode":"borderless"}})", kDefault},
    {"width with an exponent", R"({"display":{"width":1.92e3,"height":1080,"mode":"borderless"}})",
     kDefault},
    {"width as a string", R"({"display":{"width":"1920","height":1080,"mode":"borderless"}})",
     kDefault},
    {"negative height", R"({"display":{"width":1920,"height":-1080,"mode":"borderless"}})",
     kDefault},
    {"negative zero", R"({"display":{"width":1920,"height":-0,"mode":"borderless"}})", kDefault},
    {"width above 32 bits", R"({"display":{"width":4294969216,"height":1080,"mode":"borderless"}})",
     kDefault},
    {"leading zero", R"({"display":{"width":01920,"height":1080,"mode":"borderless"}})", kDefault},
    {"mode not a string", R"({"display":{"width":1920,"height":1080,"mode":["borderless"]}})",
     kDefault},
    {"duplicated width",
     R"({"display":{"width":1280,"width":1920,"height":1080,"mode":"borderless"}})", kDefault},
    {"duplicated display",
     R"({"display":{"width":1280,"height":800,"mode":"windowed"},)"
     R"("display":{"width":1920,"height":1080,"mode":"borderless"}})",
     kDefault},
    {"second value after the root",
     R"({"display":{"width":1920,"height":1080,"mode":"borderless"}} {})", kDefault},
    {"trailing comma", R"({"display":{"width":1920,"height":1080,"mode":"borderless",}})",
     kDefault},
    {"comment", "{/* c */\"display\":{\"width\":1920,\"height\":1080,\"mode\":\"borderless\"}}",
     kDefault},
    {"malformed unknown value",
     R"({"x":[1,],"display":{"width":1920,"height":1080,"mode":"borderless"}})", kDefault},
    {"unfinished document", R"({"display":{"width":1920,"height":1080,"mode":"borderless"})",
     kDefault},
    {"root is an array", R"([{"display":{"width":1920,"height":1080,"mode":"borderless"}}])",
     kDefault},
    {"empty file", "", kDefault},
    {"whitespace only", " \n\t\r\n", kDefault},
    {"byte-order mark",
     "\xEF\xBB\xBF{\"display\":{\"width\":1920,\"height\":1080,\"mode\":\"borderless\"}}",
     kDefault},
    {"invalid UTF-8 in an unknown string",
     "{\"x\":\"\xC3\x28\",\"display\":{\"width\":1920,\"height\":1080,\"mode\":\"borderless\"}}",
     kDefault},
    {"overlong UTF-8 encoding",
     "{\"x\":\"\xC0\xAF\",\"display\":{\"width\":1920,\"height\":1080,\"mode\":\"borderless\"}}",
     kDefault},
    {"raw control character in a string",
     "{\"x\":\"a\tb\",\"display\":{\"width\":1920,\"height\":1080,\"mode\":\"borderless\"}}",
     kDefault},
    {"lone surrogate escape",
     R"({"x":"\ud800","display":{"width":1920,"height":1080,"mode":"borderless"}})", kDefault},
};

// GoogleTest finds this by argument-dependent lookup and prints the row's description in reports;
// without it a failure would show the bytes of the struct.
void PrintTo(const ReadCase& row, std::ostream* out) { *out << row.shows; }

class ReadSettings : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadSettings, GivesTheStoredOrTheDefaultRecord) {
  TempDir dir;
  // The file goes where the environment below resolves to, so the read takes the whole route from
  // path lookup to normalizing.
  testing::write_file(testing::settings_file_in(dir), GetParam().contents);
  EXPECT_EQ(read_settings(testing::environment_in(dir), testing::kIdentifier), GetParam().expected);
  // Reading never rewrites the file.
  EXPECT_EQ(testing::read_file(testing::settings_file_in(dir)), GetParam().contents);
}

// GoogleTest allows only letters, digits and underscores in these names, and they must be unique.
// The descriptions contain spaces, so the row's index is used, giving `case0`, `case1` and so on.
INSTANTIATE_TEST_SUITE_P(FileContents, ReadSettings, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(ReadSettingsFile, AbsentOrUnreadableGivesTheDefault) {
  TempDir dir;
  Environment env = testing::environment_in(dir);
  EXPECT_EQ(read_settings(env, testing::kIdentifier), kDefault) << "no folder, no file";
  // Called with the file's own path, this makes a folder named like the settings file, so the path
  // exists but holds no text.
  std::filesystem::create_directories(testing::settings_file_in(dir));
  EXPECT_EQ(read_settings(env, testing::kIdentifier), kDefault) << "a folder in the file's place";
  // With no variables and no user database home there is no path at all; the reader turns that
  // error into the default as well.
  EXPECT_EQ(read_settings(testing::make_environment({}), testing::kIdentifier), kDefault)
      << "no configuration base";
}

TEST(ReadSettingsFile, SeesAHandEditEveryTime) {
  TempDir dir;
  Environment env = testing::environment_in(dir);
  testing::write_file(testing::settings_file_in(dir), testing::kBorderlessText);
  EXPECT_EQ(read_settings(env, testing::kIdentifier), kBorderless);
  // The same environment object is used for both reads, so a record cached after the first would
  // show up as a stale borderless one.
  testing::write_file(testing::settings_file_in(dir),
                      R"({"display":{"width":2560,"height":1440,"mode":"fullscreen"}})");
  EXPECT_EQ(read_settings(env, testing::kIdentifier), kFullscreen);
}

struct NormalizeCase {
  const char* shows;
  SettingsFile input;
  SettingsFile expected;
};

// An unaccepted field replaces the whole record: 1920 x 1080 with an empty mode gives 1280 x 800
// windowed, not 1920 x 1080 windowed.
TEST(NormalizeSettings, KeepsAcceptedRecordsAndReplacesTheRestWhole) {
  // Width and height must match as a pair. 1920 x 1440 takes its width from 1920 x 1080 and its
  // height from 2560 x 1440, so checking the two separately would let it through. The mode must
  // match in full length: the count 9 keeps the NUL after the 8 letters of `windowed`, which a C
  // string comparison would overlook.
  const NormalizeCase kNormalizeCases[] = {
      {"every listed size is kept", {{1280, 720, "windowed"}}, {{1280, 720, "windowed"}}},
      {"", {{1280, 800, "borderless"}}, {{1280, 800, "borderless"}}},
      {"", {{1600, 900, "fullscreen"}}, {{1600, 900, "fullscreen"}}},
      {"", {{1920, 1080, "windowed"}}, {{1920, 1080, "windowed"}}},
      {"", {{2560, 1440, "borderless"}}, {{2560, 1440, "borderless"}}},
      {"width and height swapped", {{720, 1280, "fullscreen"}}, {{1280, 800, "windowed"}}},
      {"a size from two listed pairs", {{1920, 1440, "fullscreen"}}, {{1280, 800, "windowed"}}},
      {"mode with a trailing space", {{1920, 1080, "borderless "}}, {{1280, 800, "windowed"}}},
      {"empty mode", {{1920, 1080, ""}}, {{1280, 800, "windowed"}}},
      {"mode with an embedded NUL",
       {{1920, 1080, std::string("windowed\0", 9)}},
       {{1280, 800, "windowed"}}},
  };
  for (const auto& row : kNormalizeCases) {
    // The mode is added to the message because several rows have an empty description.
    EXPECT_EQ(normalize_settings(row.input), row.expected)
        << row.shows << " " << row.input.display.mode;
  }
}

}  // namespace
}  // namespace talvo::settings
