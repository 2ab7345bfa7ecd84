// Reading invoke requests off the "ipc" scheme and off script messages.
#include "bridge/request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvo::bridge {
namespace {

// Feeds request heads, bodies and script messages to the readers and checks what comes back: a
// finished InvokeRequest, or the answer or error text that takes its place. Scheme tests start
// from the headers built here, which pass the head checks, and alter what a row is about before
// run() takes them through the head and body steps. Other tests call the head step, the body step
// or clip_text directly. Script messages arrive as one JSON text, with the page URL handed over
// separately.
Headers good_headers() {
  return {{"content-type", "application/json"},
          {"bridge-invoke-key", "key"},
          {"origin", "http://127.0.0.1:3001"},
          {"bridge-callback", "1"},
          {"bridge-error", "2"}};
}

struct Outcome {
  unsigned status = 0;
  std::string text;  // plain-text body of an immediate answer
  const InvokeRequest* invoke = nullptr;
};

// The result is a response if either step refuses: a bad head returns before `body` is used, and a
// good head can still fail on its body, as malformed JSON does. The defaults describe a valid
// call, so a test passes only the arguments it is about.
std::variant<SchemeResponse, InvokeRequest> run(std::string_view method, const Headers& headers,
                                                std::string_view body = "{}",
                                                bool webview_known = true,
                                                std::string_view path = "/cmd") {
  // As the handler goes: the head before any byte of the body, then the body.
  auto head = parse_scheme_head(SchemeHead{method, path, headers, webview_known});
  // The head step returns a different variant type from this function, so the response has to be
  // taken out and wrapped again rather than returned as it stands.
  if (auto* response = std::get_if<SchemeResponse>(&head)) return std::move(*response);
  return request_with_body(std::move(std::get<ParsedHead>(head)), Bytes(body.begin(), body.end()));
}

std::string body_text(const SchemeResponse& response) {
  return std::string(response.body.begin(), response.body.end());
}

// Every way a scheme request can be answered before it reaches the dispatcher, in the order in
// which the handler works: the first failing step gives the answer.
TEST(SchemeRequest, FailuresInOrder) {
  // `changes` is applied to a fresh good_headers(), so a row names just the headers that differ
  // from a valid request.
  struct Case {
    const char* shows;
    std::string method;
    std::vector<std::pair<std::string, std::optional<std::string>>> changes;  // nullopt: remove
    bool webview_known;
    std::string body;
    unsigned status;
    std::string text;
  };
  // Rows that break two things pin the order of the checks: PUT with an unknown view gives 405 and
  // not 500, and the type "a b/c" without a key gives "unknown content type" and not the missing
  // key. Rows that break one thing pin its exact text. The last two show that a type which parses
  // can still be refused, and that the text repeats the header with its letter case kept.
  const std::vector<Case> cases = {
      {"a GET is refused", "GET", {}, true, "{}", 405, "only POST and OPTIONS are allowed"},
      {"the method is checked before the view",
       "PUT",
       {},
       false,
       "{}",
       405,
       "only POST and OPTIONS are allowed"},
      {"a view that was never attached",
       "POST",
       {},
       false,
       "{}",
       500,
       "failed to acquire webview reference"},
      {"a media type without subtype",
       "POST",
       {{"content-type", "application"}},
       true,
       "{}",
       500,
       "unknown content type"},
      {"an unparseable media type beats a missing key",
       "POST",
       {{"content-type", "a b/c"}, {"bridge-invoke-key", std::nullopt}},
       true,
       "{}",
       500,
       "unknown content type"},
      {"missing invoke key",
       "POST",
       {{"bridge-invoke-key", std::nullopt}},
       true,
       "{}",
       500,
       "missing Bridge-Invoke-Key header"},
      {"invoke key not text",
       "POST",
       {{"bridge-invoke-key", "k\x01y"}},
       true,
       "{}",
       500,
       "Bridge invoke key header value must be a string"},
      {"missing Origin",
       "POST",
       {{"origin", std::nullopt}},
       true,
       "{}",
       500,
       "missing Origin header"},
      {"Origin not text",
       "POST",
       {{"origin", "http://a\xc3\xa9"}},
       true,
       "{}",
       500,
       "Origin header value must be a string"},
      {"Origin not a URL",
       "POST",
       {{"origin", "null"}},
       true,
       "{}",
       500,
       "Origin header is not a valid URL"},
      {"missing callback",
       "POST",
       {{"bridge-callback", std::nullopt}},
       true,
       "{}",
       500,
       "missing Bridge-Callback header"},
      {"callback not text",
       "POST",
       {{"bridge-callback", "1\x7f"}},
       true,
       "{}",
       500,
       "Bridge callback header value must be a string"},
      {"callback not a number",
       "POST",
       {{"bridge-callback", "abc"}},
       true,
       "{}",
       500,
       "Bridge callback header value must be a numeric string"},
      {"missing error id",
       "POST",
       {{"bridge-error", std::nullopt}},
       true,
       "{}",
       500,
       "missing Bridge-Error header"},
      {"error id not text",
       "POST",
       {{"bridge-error", "\n"}},
       true,
       "{}",
       500,
       "Bridge error header value must be a string"},
      {"error id not a number",
       "POST",
       {{"bridge-error", "1.5"}},
       true,
       "{}",
       500,
       "Bridge error header value must be a numeric string"},
      {"a charset parameter on JSON",
       "POST",
       {{"content-type", "application/json; charset=utf-8"}},
       true,
       "{}",
       500,
       "content type application/json; charset=utf-8 is not implemented"},
      {"a type nobody reads, named as received",
       "POST",
       {{"content-type", "Text/Plain"}},
       true,
       "x",
       500,
       "content type Text/Plain is not implemented"},
  };
  for (const Case& c : cases) {
    Headers headers = good_headers();
    for (const auto& [name, value] : c.changes) {
      if (value) {
        headers[name] = *value;
      } else {
        headers.erase(name);
      }
    }
    auto result = run(c.method, headers, c.body, c.webview_known);
    const auto* response = std::get_if<SchemeResponse>(&result);
    // ASSERT ends the whole test here, leaving later rows unchecked, because the lines below
    // dereference the pointer.
    ASSERT_NE(response, nullptr) << c.shows;
    EXPECT_EQ(response->status, c.status) << c.shows;
    // These refusals are plain text with an error status. A command's own error is different: it
    // travels as JSON with status 200, as AnswersCarryTheResponseKindAndType checks.
    EXPECT_EQ(response->content_type, "text/plain") << c.shows;
    EXPECT_EQ(body_text(*response), c.text) << c.shows;
  }
}

// The body stops after the colon, so the head passes and the failure comes from the body step.
// Just a fragment of the message is compared, since the rest is the JSON reader's wording.
TEST(SchemeRequest, JsonParseFailureGivesTheReadersMessage) {
  auto result = run("POST", good_headers(), "{\"a\":");
  const auto* response = std::get_if<SchemeResponse>(&result);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->status, 500u);
  EXPECT_NE(body_text(*response).find("parse error"), std::string::npos) << body_text(*response);
}

// The head is judged without the body: every immediate answer of the table above comes from it,
// and a head that passes says how its body is to be read.
TEST(SchemeHead, DecidesWithoutTheBody) {
  // `kind` chooses the branch of the loop: with a kind the head must pass, without one it must be
  // refused. `text` matters for refusals alone, and an empty one there means the answer is checked
  // by its start and end.
  struct Case {
    const char* shows;
    std::optional<std::string> content_type;  // nullopt: header absent
    std::optional<BodyKind> kind;             // nullopt: answered at once
    std::string text;                         // the answer's text
  };
  const std::vector<Case> cases = {
      {"JSON", "application/json", BodyKind::kJson, ""},
      {"bytes", "application/octet-stream", BodyKind::kBytes, ""},
      {"no type means bytes", std::nullopt, BodyKind::kBytes, ""},
      {"a form is refused before its body is read", "multipart/form-data; boundary=x", std::nullopt,
       "content type multipart/form-data; boundary=x is not implemented"},
      {"a long type is quoted in part", "text/" + std::string(5000, 'x'), std::nullopt, ""},
  };
  for (const Case& c : cases) {
    Headers headers = good_headers();
    if (c.content_type) {
      headers["content-type"] = *c.content_type;
    } else {
      headers.erase("content-type");
    }
    // Calling the head step directly, not through run(), means there is no body that could
    // influence the result.
    auto result = parse_scheme_head(SchemeHead{"POST", "/cmd", headers, true});
    if (c.kind) {
      const auto* head = std::get_if<ParsedHead>(&result);
      ASSERT_NE(head, nullptr) << c.shows;
      EXPECT_EQ(head->body_kind, *c.kind) << c.shows;
      // The request inside the parsed head is already filled from the headers at this point; the
      // body step adds to it.
      EXPECT_EQ(head->request.invoke_key, "key") << c.shows;
      continue;
    }
    const auto* response = std::get_if<SchemeResponse>(&result);
    ASSERT_NE(response, nullptr) << c.shows;
    EXPECT_EQ(response->status, 500u) << c.shows;
    const std::string text = body_text(*response);
    EXPECT_LE(text.size(), kMaxErrorTextSize) << c.shows;
    if (!c.text.empty()) {
      EXPECT_EQ(text, c.text) << c.shows;
    } else {
      // The long type has 5005 characters. The answer must still begin with the type, stay within
      // kMaxErrorTextSize and end in dots that show the cut.
      EXPECT_TRUE(text.starts_with("content type text/xxx")) << text;
      EXPECT_TRUE(text.ends_with("...")) << text;
    }
  }
}

TEST(SchemeBody, LimitAndExcerpts) {
  struct Case {
    const char* shows;
    BodyKind kind;
    Bytes body;
    std::optional<std::string> error_starts;  // nullopt: read
  };
  // The opening quote is never closed, so the reader runs through a million characters before it
  // fails, and a message quoting all it had read would be just as long.
  const std::string big_string = "\"" + std::string(1 << 20, 'x');  // an unterminated string
  // The limit is inclusive: kMaxBodySize bytes are read and one more is refused, for either kind.
  // The oversized JSON body is all spaces, which would be a parse error by itself, so getting the
  // size message shows that the size is checked before parsing.
  const std::vector<Case> cases = {
      {"bytes at the limit", BodyKind::kBytes, Bytes(kMaxBodySize, 7), std::nullopt},
      {"bytes above the limit", BodyKind::kBytes, Bytes(kMaxBodySize + 1, 7),
       "request body exceeds 64 MiB"},
      {"JSON above the limit", BodyKind::kJson, Bytes(kMaxBodySize + 1, ' '),
       "request body exceeds 64 MiB"},
      {"a malformed megabyte", BodyKind::kJson, Bytes(big_string.begin(), big_string.end()),
       "[json.exception.parse_error"},
      {"an invalid literal", BodyKind::kJson, Bytes(1 << 20, 'n'), "[json.exception.parse_error"},
  };
  for (const Case& c : cases) {
    auto body = parse_scheme_body(c.kind, c.body);
    if (!c.error_starts) {
      // The streamed values are evaluated only when the assertion fails, so error() is not called
      // on a successful result.
      ASSERT_TRUE(body) << c.shows << ": " << body.error();
      EXPECT_EQ(std::get<Bytes>(*body).size(), c.body.size()) << c.shows;
      continue;
    }
    ASSERT_FALSE(body) << c.shows;
    EXPECT_TRUE(body.error().starts_with(*c.error_starts)) << c.shows << ": " << body.error();
    EXPECT_LE(body.error().size(), kMaxErrorTextSize) << c.shows;
  }
}

// Page JSON nests at most kMaxJsonDepth levels: deeper text is refused before it is parsed, on
// both transports, and brackets inside strings do not count.
TEST(PageJson, DepthLimit) {
  auto nested = [](std::size_t depth, char open = '[', char close = ']') {
    return std::string(depth, open) + std::string(depth, close);
  };
  struct Case {
    const char* shows;
    std::string text;
    std::size_t depth;
    bool read;
  };
  const std::vector<Case> cases = {
      {"a scalar", "1", 0, true},
      {"at the limit", nested(kMaxJsonDepth), kMaxJsonDepth, true},
      {"one past the limit", nested(kMaxJsonDepth + 1), kMaxJsonDepth + 1, false},
      {"objects count", "{\"a\":" + nested(kMaxJsonDepth) + "}", kMaxJsonDepth + 1, false},
      {"siblings do not add up", "[" + nested(200) + "," + nested(200) + "]", 201, true},
      {"brackets in strings", "[\"" + std::string(1000, '[') + "\\\"[\"]", 1, true},
      {"a hundred thousand levels", nested(100'000), kMaxJsonDepth + 1, false},
      {"unclosed", std::string(100'000, '{'), kMaxJsonDepth + 1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_nesting_depth(c.text, kMaxJsonDepth), c.depth) << c.shows;
    auto value = parse_page_json(c.text);
    EXPECT_EQ(value.has_value(), c.read) << c.shows;
    if (!c.read && c.depth > kMaxJsonDepth) {
      EXPECT_EQ(value.error(), kJsonTooDeepText) << c.shows;
    }
    auto body = parse_scheme_body(BodyKind::kJson, Bytes(c.text.begin(), c.text.end()));
    EXPECT_EQ(body.has_value(), c.read) << c.shows;
    auto message = parse_script_message(R"({"cmd":"a","callback":1,"error":2,"payload":)" + c.text +
                                            R"(,"__BRIDGE_INVOKE_KEY__":"k"})",
                                        *url::parse("http://127.0.0.1:3001/"));
    // The record holds the payload one level down.
    EXPECT_EQ(message.has_value(), c.read && c.depth < kMaxJsonDepth) << c.shows;
  }
  auto refused = run("POST", good_headers(), nested(100'000));
  ASSERT_TRUE(std::holds_alternative<SchemeResponse>(refused));
  EXPECT_EQ(std::get<SchemeResponse>(refused).status, 500u);
  EXPECT_EQ(body_text(std::get<SchemeResponse>(refused)), kJsonTooDeepText);
}

// A page's value in an error text: short values whole, long or deep ones cut.
TEST(JsonExcerpt, QuotesAShortPrefix) {
  nlohmann::json deep = 1;
  for (int i = 0; i < 100'000; ++i) {
    // Moved in, never copied: a copy walks the value recursively.
    nlohmann::json outer = nlohmann::json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  struct Case {
    const char* shows;
    nlohmann::json value;
    std::size_t limit;
    std::string excerpt;
  };
  const std::vector<Case> cases = {
      {"a short string whole", "abc", 10, "\"abc\""},
      {"a short object whole", nlohmann::json{{"a", {1, 2}}}, 20, R"({"a":[1,2]})"},
      {"a long string cut", std::string(1 << 20, 'x'), 10, "\"xxxxxx..."},
      {"a long key cut", nlohmann::json{{std::string(1 << 20, 'k'), 1}}, 8, "{\"kkk..."},
      {"a long array cut", nlohmann::json(std::vector<int>(1 << 20, 7)), 10, "[7,7,7,..."},
      {"never half a character", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 8, "\"\xc3\xa9\xc3\xa9..."},
  };
  for (const Case& c : cases) EXPECT_EQ(json_excerpt(c.value, c.limit), c.excerpt) << c.shows;
  EXPECT_EQ(json_excerpt(deep, 10), "[[[[[[[...");
  EXPECT_EQ(
      json_type_mismatch(std::string(1 << 20, 'y'), "u32"),
      "invalid type: string \"" + std::string(kJsonExcerptSize - 4, 'y') + "..., expected u32");
}

// Names the shell keeps (event names, labels, menu ids, texts and accelerators) are at most
// kMaxNameTextSize bytes.
TEST(NameArguments, AreCappedAt4KiB) {
  struct Case {
    std::size_t size;
    std::string error;  // empty: read
  };
  const std::vector<Case> cases = {
      {0, ""},
      {kMaxNameTextSize, ""},
      {kMaxNameTextSize + 1,
       "invalid args `event` for command `emit`: a text of 4097 bytes is longer than the limit of "
       "4096 bytes"},
  };
  for (const Case& c : cases) {
    auto name = arg_name("emit", "event", nlohmann::json{{"event", std::string(c.size, 'n')}});
    EXPECT_EQ(name ? "" : name.error(), c.error) << c.size;
    if (name) {
      EXPECT_EQ(name->size(), c.size);
    }
  }
}

// The limit counts bytes and includes the three dots. Text that fits is returned unchanged.
TEST(ClipText, CutsAtACharacterBoundary) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string clipped;
  };
  // "eleven char" has 11 bytes, so with a limit of 10 it keeps 7 and gains the dots. In the
  // accented row 5 bytes would fit, but the fifth is the first half of a character, so 4 are kept.
  // A limit of 2 still gives three dots, longer than the limit. That row's literal is split before
  // "cdef" because those letters are hex digits and would be read as part of the \xa9 escape.
  const std::vector<Case> cases = {
      {"short", 10, "short"},
      {"exactly10!", 10, "exactly10!"},
      {"eleven char", 10, "eleven ..."},
      {"ab\xc3\xa9\xc3\xa9"
       "cdef",
       8, "ab\xc3\xa9..."},  // never half of "\xc3\xa9"
      {"abcdef", 2, "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(clip_text(c.text, c.limit), c.clipped) << c.text;
}

// The value "dropped" differs from the "ok" and "error" that scheme_response() sends, and there is
// neither a body nor a content type to read.
TEST(SchemeResponse, DroppedRequestsGetNoBridgeAnswer) {
  SchemeResponse response = dropped_response();
  EXPECT_EQ(response.status, 403u);
  EXPECT_TRUE(response.body.empty());
  EXPECT_TRUE(response.content_type.empty());
  ASSERT_EQ(response.headers.size(), 1u);
  EXPECT_EQ(response.headers[0].first, "Bridge-Response");
  EXPECT_EQ(response.headers[0].second, "dropped");
}

// The view is unknown and there are no headers at all, so a 200 shows that OPTIONS is answered
// before the checks which would refuse a POST in the same state.
TEST(SchemeRequest, PreflightIsAnsweredWithoutAnyHeaders) {
  auto result = run("OPTIONS", {}, "", false);
  const auto* response = std::get_if<SchemeResponse>(&result);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->status, 200u);
  EXPECT_TRUE(response->body.empty());
  ASSERT_EQ(response->headers.size(), 1u);
  EXPECT_EQ(response->headers[0].first, "Access-Control-Allow-Headers");
  EXPECT_EQ(response->headers[0].second, "*");
}

TEST(SchemeRequest, BodyByContentType) {
  struct Case {
    const char* shows;
    std::optional<std::string> content_type;  // nullopt: header absent
    std::string body;
    std::optional<nlohmann::json> json;  // nullopt: raw bytes expected
  };
  // A Content-Type with a control character is treated as missing and the body is kept as bytes,
  // whereas an invoke key of that sort is refused. Under octet-stream the text "{}" stays two
  // bytes and is not parsed. In the expected values, nlohmann::json{1} is the array [1] and not
  // the number 1, because braces build a list.
  const std::vector<Case> cases = {
      {"empty JSON body is the empty object", "application/json", "", nlohmann::json::object()},
      {"JSON body", "application/json", "{\"width\":1920}", nlohmann::json{{"width", 1920}}},
      {"type compared without letter case", "Application/JSON", "[1]", nlohmann::json{1}},
      {"no Content-Type means raw bytes", std::nullopt, "\x01\x02", std::nullopt},
      {"octet-stream means raw bytes", "application/octet-stream", "{}", std::nullopt},
      {"a header that is not text counts as absent", "application/json\x01", "ab", std::nullopt},
  };
  for (const Case& c : cases) {
    Headers headers = good_headers();
    if (c.content_type) {
      headers["content-type"] = *c.content_type;
    } else {
      headers.erase("content-type");
    }
    auto result = run("POST", headers, c.body);
    const auto* invoke = std::get_if<InvokeRequest>(&result);
    ASSERT_NE(invoke, nullptr) << c.shows;
    if (c.json) {
      // The alternative is checked first because std::get throws on the wrong one, which would
      // hide the row's description.
      ASSERT_TRUE(std::holds_alternative<nlohmann::json>(invoke->body)) << c.shows;
      EXPECT_EQ(std::get<nlohmann::json>(invoke->body), *c.json) << c.shows;
    } else {
      ASSERT_TRUE(std::holds_alternative<Bytes>(invoke->body)) << c.shows;
      EXPECT_EQ(std::get<Bytes>(invoke->body), Bytes(c.body.begin(), c.body.end())) << c.shows;
    }
  }
}

TEST(SchemeRequest, CallbackHeaderNumbers) {
  struct Case {
    std::string value;
    std::optional<std::uint32_t> id;
  };
  // One leading plus and leading zeros are accepted; a minus, a second plus, spaces and an empty
  // value are not. 4294967295 is the largest 32-bit value, and 4294967296 must be refused rather
  // than wrap to 0. The last row does not fit in 64 bits either.
  const std::vector<Case> cases = {
      {"+42", 42},
      {"0", 0},
      {"4294967295", 4294967295u},
      {"007", 7},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"4294967296", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    Headers headers = good_headers();
    headers["bridge-callback"] = c.value;
    auto result = run("POST", headers);
    if (c.id) {
      const auto* invoke = std::get_if<InvokeRequest>(&result);
      ASSERT_NE(invoke, nullptr) << "'" << c.value << "'";
      EXPECT_EQ(invoke->callback, *c.id) << "'" << c.value << "'";
    } else {
      const auto* response = std::get_if<SchemeResponse>(&result);
      ASSERT_NE(response, nullptr) << "'" << c.value << "'";
      EXPECT_EQ(body_text(*response), "Bridge callback header value must be a numeric string")
          << "'" << c.value << "'";
    }
  }
}

TEST(SchemeRequest, RequestFields) {
  Headers headers = good_headers();
  headers["x-extra"] = "yes";
  // The command is the path without its leading slash, percent-decoded: %3A becomes a colon and
  // %7C a bar. %FF is not valid UTF-8 on its own, so it becomes the replacement character U+FFFD,
  // whose bytes are EF BF BD.
  auto result = run("POST", headers, "{}", true, "/plugin%3Awindow%7Cinner_size%FF");
  const auto* invoke = std::get_if<InvokeRequest>(&result);
  ASSERT_NE(invoke, nullptr);
  EXPECT_EQ(invoke->command, "plugin:window|inner_size\xEF\xBF\xBD");
  EXPECT_EQ(invoke->callback, 1u);
  EXPECT_EQ(invoke->error, 2u);
  EXPECT_EQ(invoke->invoke_key, "key");
  // The page URL is built from the Origin header, and parsing gives it the root path.
  EXPECT_EQ(invoke->page_url.href(), "http://127.0.0.1:3001/");
  EXPECT_EQ(invoke->headers.at("x-extra"), "yes");
}

TEST(SchemeResponse, AnswersCarryTheResponseKindAndType) {
  struct Case {
    InvokeAnswer answer;
    std::string bridge_response;
    std::string content_type;
    std::string body;
  };
  // The status is 200 even for an error, so the Bridge-Response header is what tells the two
  // apart. The error value is serialized as JSON, which is why the expected body keeps its quotes.
  const std::vector<Case> cases = {
      {InvokeAnswer::ok(nlohmann::json{{"a", 1}}), "ok", "application/json", "{\"a\":1}"},
      {InvokeAnswer::ok_bytes({'x', 'y'}), "ok", "application/octet-stream", "xy"},
      {InvokeAnswer::error("nope"), "error", "application/json", "\"nope\""},
  };
  for (const Case& c : cases) {
    SchemeResponse response = scheme_response(c.answer);
    EXPECT_EQ(response.status, 200u);
    ASSERT_EQ(response.headers.size(), 1u);
    EXPECT_EQ(response.headers[0].first, "Bridge-Response");
    EXPECT_EQ(response.headers[0].second, c.bridge_response);
    EXPECT_EQ(response.content_type, c.content_type);
    EXPECT_EQ(body_text(response), c.body);
  }
}

TEST(MediaType, Grammar) {
  struct Case {
    std::string text;
    bool parses;
    bool has_parameters;
  };
  // Surrounding spaces and a lone trailing semicolon are tolerated, and the semicolon does not
  // count as a parameter. The one inside the quoted "x;y" belongs to the value. A parameter
  // without a value or with an unclosed quote makes the whole type invalid.
  const std::vector<Case> cases = {
      {"application/json", true, false},
      {" application/json ", true, false},
      {"application/json;", true, false},
      {"a/b; q=\"x;y\"", true, true},
      {"a/b;charset=utf-8", true, true},
      {"", false, false},
      {"a/", false, false},
      {"/b", false, false},
      {"a/b c", false, false},
      {"a/b; q", false, false},
      {"a/b; q=\"open", false, false},
  };
  for (const Case& c : cases) {
    auto media = parse_media_type(c.text);
    EXPECT_EQ(media.has_value(), c.parses) << c.text;
    if (media) {
      EXPECT_EQ(media->has_parameters, c.has_parameters) << c.text;
    }
  }
}

TEST(ScriptMessage, Records) {
  auto page = url::parse("https://talvo.pruvel.com/steam");
  ASSERT_TRUE(page);
  struct Case {
    const char* shows;
    std::string text;
    std::optional<std::string> error_contains;  // nullopt: parses
  };
  // Rows are matched by a fragment of the error. Keep the complete record at index 7, because the
  // end of this test reads it again by that position.
  const std::vector<Case> cases = {
      {"not JSON", "hello", "parse error"},
      {"not an object", "[1]", "invalid type: sequence"},
      {"missing cmd", R"({"callback":1,"error":2,"payload":{},"__BRIDGE_INVOKE_KEY__":"k"})",
       "missing field `cmd`"},
      {"callback of the wrong type",
       R"({"cmd":"a","callback":"1","error":2,"payload":{},"__BRIDGE_INVOKE_KEY__":"k"})",
       "invalid type: string \"1\", expected u32"},
      {"negative error id",
       R"({"cmd":"a","callback":1,"error":-2,"payload":{},"__BRIDGE_INVOKE_KEY__":"k"})",
       "expected u32"},
      {"missing key", R"({"cmd":"a","callback":1,"error":2,"payload":{}})",
       "missing field `__BRIDGE_INVOKE_KEY__`"},
      {"a header that is not text",
       R"({"cmd":"a","callback":1,"error":2,"payload":{},"options":{"headers":{"A":1}},"__BRIDGE_INVOKE_KEY__":"k"})",
       "expected a string"},
      {"a complete record",
       R"({"cmd":"a","callback":1,"error":2,"payload":{"x":1},"options":{"headers":{"Bridge-Channel-Id":"5"},"customProtocolIpcBlocked":true},"__BRIDGE_INVOKE_KEY__":"k"})",
       std::nullopt},
      {"options may be absent",
       R"({"cmd":"a","callback":1,"error":2,"payload":null,"__BRIDGE_INVOKE_KEY__":"k"})",
       std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = parse_script_message(c.text, *page);
    if (c.error_contains) {
      ASSERT_FALSE(parsed) << c.shows;
      EXPECT_NE(parsed.error().find(*c.error_contains), std::string::npos)
          << c.shows << ": " << parsed.error();
    } else {
      ASSERT_TRUE(parsed) << c.shows << ": " << parsed.error();
      EXPECT_EQ(parsed->request.command, "a");
      EXPECT_EQ(parsed->request.invoke_key, "k");
      // The record has no URL field; the request takes the page that was passed in beside the
      // text.
      EXPECT_EQ(parsed->request.page_url.href(), page->href());
    }
  }
  // A long value in a record is quoted in part only.
  auto long_value = parse_script_message(
      R"({"cmd":"a","callback":")" + std::string(1 << 20, 'x') + R"("})", *page);
  // This record also lacks its error id, payload and key, yet the wrong type of `callback` is what
  // gets reported.
  ASSERT_FALSE(long_value);
  EXPECT_TRUE(long_value.error().starts_with("invalid type: string")) << long_value.error();
  EXPECT_LE(long_value.error().size(), kMaxErrorTextSize) << long_value.error().size();
  // A million open brackets also make a million levels of nesting, which must end in an ordinary
  // error.
  auto long_text = parse_script_message(std::string(1 << 20, '['), *page);
  ASSERT_FALSE(long_text);
  EXPECT_LE(long_text.error().size(), kMaxErrorTextSize);
  auto too_long = parse_script_message(std::string(kMaxBodySize + 1, ' '), *page);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "script message exceeds 64 MiB");

  auto full = parse_script_message(cases[7].text, *page);
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->custom_protocol_ipc_blocked);
  // The record spells the name Bridge-Channel-Id, but it is stored in lower case.
  EXPECT_EQ(full->request.headers.at("bridge-channel-id"), "5");
  // The outer parentheses are needed because the preprocessor would take the comma inside the
  // braces as a separator between macro arguments.
  EXPECT_EQ(std::get<nlohmann::json>(full->request.body), (nlohmann::json{{"x", 1}}));
}

}  // namespace
}  // namespace talvo::bridge
