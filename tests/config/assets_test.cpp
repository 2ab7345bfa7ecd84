/*
 * Checks how the embedded front-end files are found and served, and how an address becomes a
 * request path or a window origin. The lookup suites send a full address through
 * asset_request_path and hand the result to the table's lookup, so a failing row can come from
 * either step. The embedded table holds one page and every lookup there must end at it, while
 * test_table() leaves that page out so that the other fallbacks and the error text can be seen.
 */
#include "config/assets.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

#include "config/build_settings.h"
#include "platform/gobject_ptr.h"
#include "tests/config/placeholder_page.h"

namespace talvo::config {
namespace {

using testing::kPlaceholderPage;

// Reads in binary mode so that sizes and bytes compare exactly. A file that cannot be opened gives
// an empty string, not an error, so a wrong path shows up as a size of 0 in the caller's check.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The size, line count and character checks say what kind of change was made when the full
// comparison fails. With CRLF line endings, for example, the 22 lines would add 22 bytes and the
// size would be 427.
TEST(PlaceholderPage, SourceFileIsThe405BytePage) {
  std::string file = read_file(TALVO_SOURCE_DIR "/src/index.html");
  EXPECT_EQ(file.size(), 405u);
  EXPECT_EQ(std::ranges::count(file, '\n'), 22);
  EXPECT_EQ(file.find('\r'), std::string::npos);
  EXPECT_EQ(file.find('\t'), std::string::npos);
  EXPECT_EQ(file, kPlaceholderPage);
}

TEST(PlaceholderPage, EmbeddedTableHoldsExactlyThePage) {
  auto table = embedded_assets();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->size(), 1u);
  const std::string* page = table->find("/index.html");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(*page, kPlaceholderPage);
  // Compares addresses, not contents: both calls must hand back the same object.
  EXPECT_EQ(embedded_assets(), table) << "the table is built once";
}

// The placeholder is a front-end file, kept byte for byte: it names the shell's colour itself,
// and the window's colour must be the same, or the window changes colour when the page paints.
TEST(PlaceholderPage, ShowsTheShellsOwnColour) {
  // The pointer leads into the table, so it needs the table to outlive this expression.
  const std::string* page = embedded_assets()->find("/index.html");
  ASSERT_NE(page, nullptr);
  // The closing semicolon and newline make the match cover the whole value. Without them a shell
  // colour of #111 would also be found at the start of #111827.
  EXPECT_NE(page->find(std::string("background: ") + build::kShellBackground + ";\n"),
            std::string::npos)
      << build::kShellBackground;
}

TEST(PlaceholderPage, WindowIconIsRegisteredAsResource) {
  // Pulls the resource object into the link, which registers the program's resources.
  ASSERT_NE(embedded_assets(), nullptr);
  // The lookup returns a reference that the caller owns, hence the owning pointer. No error object
  // is asked for, so a missing resource shows only as null.
  GBytesPtr icon(
      g_resources_lookup_data("/talvo/icons/32x32.png", G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
  ASSERT_TRUE(icon);
  EXPECT_EQ(g_bytes_get_size(icon.get()), read_file(TALVO_SOURCE_DIR "/icons/32x32.png").size());
}

struct RequestPathCase {
  const char* shows;
  const char* uri;
  const char* path;
};

// GoogleTest finds this function through the namespace of its argument, so it must stay in the
// same namespace as the type. The tests are named by row number alone, and this text tells which
// row failed.
void PrintTo(const RequestPathCase& row, std::ostream* out) { *out << row.shows; }

class RequestPath : public ::testing::TestWithParam<RequestPathCase> {};

// The path ends at whichever of ? and # comes first: /a#f?q must give /a, where cutting at ? alone
// would leave /a#f. Percent escapes stay as they are here, because lookup decodes them.
TEST_P(RequestPath, CutsQueryFragmentAndOrigin) {
  EXPECT_EQ(asset_request_path(GetParam().uri), GetParam().path);
}

// The row descriptions contain spaces and punctuation, which GoogleTest does not accept in test
// names, so the names are built from the index.
INSTANTIATE_TEST_SUITE_P(
    Table, RequestPath,
    ::testing::Values(RequestPathCase{"bare origin", "bridge://localhost", ""},
                      RequestPathCase{"root", "bridge://localhost/", "/"},
                      RequestPathCase{"file", "bridge://localhost/index.html", "/index.html"},
                      RequestPathCase{"query and fragment", "bridge://localhost/a/b?x=1#top",
                                      "/a/b"},
                      RequestPathCase{"fragment before query", "bridge://localhost/a#f?q", "/a"},
                      RequestPathCase{"query on the bare origin", "bridge://localhost?x", ""},
                      RequestPathCase{"another origin", "https://talvo.pruvel.com/index.html", ""},
                      RequestPathCase{"percent escapes kept", "bridge://localhost/%69ndex.html",
                                      "/%69ndex.html"}),
    [](const auto& info) { return "Row" + std::to_string(info.index); });

// One row per lookup: the full address as the web view gives it, and the expected answer.
struct LookupCase {
  const char* shows;
  const char* uri;
  const char* key;  // nullptr: the lookup fails
  // The expected content type when key is set, otherwise the complete error text.
  const char* content_type_or_error;
};

void PrintTo(const LookupCase& row, std::ostream* out) { *out << row.shows; }

class EmbeddedLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(EmbeddedLookup, AnswersWithThePage) {
  const auto& row = GetParam();
  auto result = embedded_assets()->lookup(asset_request_path(row.uri));
  // The streamed text is evaluated only when the check fails, so error() is not called on a result
  // that holds a value.
  ASSERT_TRUE(result.has_value()) << row.shows << ": " << result.error();
  EXPECT_EQ(result->key, row.key) << row.shows;
  EXPECT_EQ(result->content_type, row.content_type_or_error) << row.shows;
  EXPECT_EQ(result->bytes, kPlaceholderPage) << row.shows;
}

// The content type follows the requested name, not the key that was found: /logo.svg is answered
// with the bytes of /index.html but typed image/svg+xml. An address of another origin is cut to an
// empty path and so gets the front page.
INSTANTIATE_TEST_SUITE_P(
    Table, EmbeddedLookup,
    ::testing::Values(
        LookupCase{"no path", "bridge://localhost", "/index.html", "text/html"},
        LookupCase{"root", "bridge://localhost/", "/index.html", "text/html"},
        LookupCase{"the file", "bridge://localhost/index.html", "/index.html", "text/html"},
        LookupCase{"name without extension", "bridge://localhost/index", "/index.html",
                   "text/html"},
        LookupCase{"one letter escaped", "bridge://localhost/%69ndex.html", "/index.html",
                   "text/html"},
        LookupCase{"every letter escaped", "bridge://localhost/%69%6E%64%65%78%2e%68%74%6d%6c",
                   "/index.html", "text/html"},
        LookupCase{"made-up path, query, fragment", "bridge://localhost/play/level?id=7#start",
                   "/index.html", "text/html"},
        LookupCase{"svg name keeps its type", "bridge://localhost/logo.svg", "/index.html",
                   "image/svg+xml"},
        LookupCase{"unknown extension", "bridge://localhost/data.bin", "/index.html", "text/html"},
        LookupCase{"another origin", "https://example.com/x", "/index.html", "text/html"}),
    [](const auto& info) { return "Row" + std::to_string(info.index); });

// A table without the front page, to reach the fallbacks and the failure.
std::shared_ptr<const AssetTable> test_table() {
  // Strings with NUL bytes need an explicit length, or they would end at the first NUL. The PNG
  // entry is 8 signature bytes, 4 length bytes and the 4 letters IHDR, 16 in all.
  return std::make_shared<const AssetTable>(AssetTable::Entries{
      {"/about.html", "<!DOCTYPE html><p>about</p>"},
      {"/docs/index.html", "<html><body>docs</body></html>"},
      {"/style.css", "body { color: red; }"},
      {"/readme", "just some words"},
      {"/notes.txt", "plain words"},
      {"/logo.png", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16)},
      {"/blob.xyz", std::string("\x01\x02\x03\x04", 4)},
      {"/drawing.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
      {"/broken.html", "<p>caf\xC3 au lait</p>"},
      {"/caf\xC3\xA9.html", "<p>caf\xC3\xA9</p>"},
  });
}

class TableLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(TableLookup, FollowsTheFallbacks) {
  const auto& row = GetParam();
  // This table is destroyed at the end of the statement, so the result read below must not refer
  // into it.
  auto result = test_table()->lookup(asset_request_path(row.uri));
  if (row.key == nullptr) {
    ASSERT_FALSE(result.has_value()) << row.shows << ": matched " << result->key;
    EXPECT_EQ(result.error(), row.content_type_or_error) << row.shows;
    // Rows that expect a failure end here, since the checks below need a value.
    return;
  }
  ASSERT_TRUE(result.has_value()) << row.shows << ": " << result.error();
  EXPECT_EQ(result->key, row.key) << row.shows;
  EXPECT_EQ(result->content_type, row.content_type_or_error) << row.shows;
}

// A name may match as it stands, with .html added or with /index.html added: /docs reaches
// /docs/index.html. With no front page to fall back on, anything else fails, and the error names
// the decoded path without its leading slash.
INSTANTIATE_TEST_SUITE_P(
    Table, TableLookup,
    ::testing::Values(
        LookupCase{"name + .html", "bridge://localhost/about", "/about.html", "text/html"},
        LookupCase{"folder + /index.html", "bridge://localhost/docs", "/docs/index.html",
                   "text/html"},
        LookupCase{"trailing slash on a folder", "bridge://localhost/docs/", "/docs/index.html",
                   "text/html"},
        LookupCase{"text bytes: extension decides", "bridge://localhost/style.css", "/style.css",
                   "text/css"},
        LookupCase{"text bytes, no extension", "bridge://localhost/readme", "/readme", "text/html"},
        LookupCase{"text bytes, .txt", "bridge://localhost/notes.txt", "/notes.txt", "text/plain"},
        LookupCase{"bytes decide over the extension", "bridge://localhost/logo.png", "/logo.png",
                   "image/png"},
        LookupCase{"unrecognised binary, unknown extension", "bridge://localhost/blob.xyz",
                   "/blob.xyz", "text/html"},
        LookupCase{"svg by name", "bridge://localhost/drawing.svg", "/drawing.svg",
                   "image/svg+xml"},
        LookupCase{"escaped letter", "bridge://localhost/%61bout", "/about.html", "text/html"},
        LookupCase{"escaped UTF-8 name", "bridge://localhost/caf%C3%A9", "/caf\xC3\xA9.html",
                   "text/html"},
        LookupCase{"missing name", "bridge://localhost/missing/page?x=1#y", nullptr,
                   "asset not found: missing/page"},
        LookupCase{"missing front page", "bridge://localhost/", nullptr,
                   "asset not found: index.html"},
        LookupCase{"invalid UTF-8 becomes U+FFFD", "bridge://localhost/%FF", nullptr,
                   "asset not found: \xEF\xBF\xBD"},
        LookupCase{"only one leading slash is dropped", "bridge://localhost//about", "/about.html",
                   "text/html"}),
    [](const auto& info) { return "Row" + std::to_string(info.index); });

// The byte C3 opens a two-byte sequence, but a space follows it. That one byte becomes the three
// bytes of U+FFFD and the space is kept, so the served page is two bytes longer than the stored
// one.
TEST(TableLookup, PagesWithInvalidUtf8AreServedAsText) {
  auto result = test_table()->lookup("/broken.html");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->bytes, "<p>caf\xEF\xBF\xBD au lait</p>");
}

// The table above types this file text/html for want of a known extension, yet its four bytes must
// come back unchanged.
TEST(TableLookup, OtherFilesAreServedAsStored) {
  auto result = test_table()->lookup("/blob.xyz");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->bytes, std::string("\x01\x02\x03\x04", 4));
}

struct OriginCase {
  const char* shows;
  const char* start_url;
  const char* origin;
};

void PrintTo(const OriginCase& row, std::ostream* out) { *out << row.shows; }

class WindowOrigin : public ::testing::TestWithParam<OriginCase> {};

TEST_P(WindowOrigin, FromTheStartAddress) {
  auto url = url::parse(GetParam().start_url);
  ASSERT_TRUE(url.has_value()) << url.error();
  EXPECT_EQ(window_origin(*url), GetParam().origin) << GetParam().shows;
}

// A port that is the scheme's default is dropped: https with :443 loses it, http with :3001 keeps
// it. The URL standard gives schemes such as bridge: an opaque origin, but here the shell's
// address must keep its scheme and host. Addresses without a host give the text null.
INSTANTIATE_TEST_SUITE_P(
    Table, WindowOrigin,
    ::testing::Values(
        OriginCase{"default start page", "https://talvo.pruvel.com/steam",
                   "https://talvo.pruvel.com"},
        OriginCase{"loopback on 3001", "http://127.0.0.1:3001/x", "http://127.0.0.1:3001"},
        OriginCase{"default port named", "https://talvo.pruvel.com:443/steam",
                   "https://talvo.pruvel.com"},
        OriginCase{"IPv6 host", "http://[::1]:8080/", "http://[::1]:8080"},
        OriginCase{"the shell's own origin", "bridge://localhost/", "bridge://localhost"},
        OriginCase{"data URL", "data:text/html,<p>hi</p>", "null"},
        OriginCase{"no host", "foo:bar", "null"}),
    [](const auto& info) { return "Row" + std::to_string(info.index); });

}  // namespace
}  // namespace talvo::config
