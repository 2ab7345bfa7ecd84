// The basic URL parser, the URL serializer and the origin of a URL.
#include "platform/url.h"

#include <limits>

#include "platform/url_internal.h"

namespace talvo::url {

using internal::EncodeSet;
using internal::kEof;

namespace {

constexpr char kRelativeWithoutBase[] = "relative URL without a base";
constexpr char kEmptyHost[] = "empty host";
constexpr char kInvalidPort[] = "invalid port number";
constexpr char kTooLong[] = "URLs more than 4 GB are not supported";

// The longest serialisation the program accepts.
constexpr std::size_t kMaxUrlLength = std::numeric_limits<std::uint32_t>::max();

bool is_special_scheme(std::string_view scheme) {
  return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" ||
         scheme == "ws" || scheme == "wss";
}

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// A Windows drive letter: an ASCII alpha followed by ":" or "|".
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}

// A normalized Windows drive letter: an ASCII alpha followed by ":".
bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}

// Whether a code point sequence starts with a Windows drive letter: the first two code points
// are one, and the sequence ends there or goes on with "/", "\", "?" or "#".
bool starts_with_windows_drive_letter(std::u32string_view s) {
  if (s.size() < 2 || !is_ascii_alpha(s[0]) || (s[1] != ':' && s[1] != '|')) return false;
  if (s.size() == 2) return true;
  char32_t third = s[2];
  return third == '/' || third == '\\' || third == '?' || third == '#';
}

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(static_cast<unsigned char>(a[i])) !=
        ascii_lower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// A single-dot URL path segment: "." or "%2e", ASCII case-insensitively.
bool is_single_dot_segment(std::string_view s) {
  return s == "." || equals_ascii_case_insensitive(s, "%2e");
}

// A double-dot URL path segment: "..", ".%2e", "%2e." or "%2e%2e", ASCII case-insensitively.
bool is_double_dot_segment(std::string_view s) {
  return s == ".." || equals_ascii_case_insensitive(s, ".%2e") ||
         equals_ascii_case_insensitive(s, "%2e.") || equals_ascii_case_insensitive(s, "%2e%2e");
}

// C0 control or space, the code points trimmed from both ends of the input.
bool is_c0_control_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }
bool is_ascii_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

// The number of code points in a UTF-8 string.
std::ptrdiff_t code_point_length(std::string_view s) {
  std::ptrdiff_t count = 0;
  for (char c : s) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

}  // namespace

// The basic URL parser, without state override or encoding override.
class Parser {
 public:
  enum class State {
    kSchemeStart,
    kScheme,
    kNoScheme,
    kSpecialRelativeOrAuthority,
    kPathOrAuthority,
    kRelative,
    kRelativeSlash,
    kSpecialAuthoritySlashes,
    kSpecialAuthorityIgnoreSlashes,
    kAuthority,
    kHost,
    kPort,
    kFile,
    kFileSlash,
    kFileHost,
    kPathStart,
    kPath,
    kOpaquePath,
    kQuery,
    kFragment,
  };

  Parser(std::u32string input, const Url* base) : input_(std::move(input)), base_(base) {}

  std::expected<Url, std::string> run(std::size_t max_length);

 private:
  char32_t c() const {
    return pointer_ >= 0 && pointer_ < static_cast<std::ptrdiff_t>(input_.size()) ? input_[pointer_]
                                                                                  : kEof;
  }
  // The code points after c.
  std::u32string_view remaining() const {
    std::size_t next = static_cast<std::size_t>(pointer_ + 1);
    return next <= input_.size() ? std::u32string_view(input_).substr(next) : std::u32string_view();
  }
  bool remaining_starts_with(char32_t ch) const {
    std::u32string_view rest = remaining();
    return !rest.empty() && rest.front() == ch;
  }
  // Asked for every code point, so the answer is kept rather than recomputed.
  bool is_special() const { return special_; }
  void set_scheme(std::string scheme) {
    url_.scheme_ = std::move(scheme);
    special_ = is_special_scheme(url_.scheme_);
  }
  // Whether c ends an authority, host or port: EOF, "/", "?", "#", or "\" in a special URL.
  bool at_authority_end() const {
    char32_t ch = c();
    return ch == kEof || ch == '/' || ch == '?' || ch == '#' || (is_special() && ch == '\\');
  }
  void append_to_buffer(char32_t ch) { internal::append_utf8(buffer_, ch); }

  // One step of the state machine; an error ends the parse.
  std::expected<void, std::string> step();

  std::expected<void, std::string> scheme_start_state();
  std::expected<void, std::string> scheme_state();
  std::expected<void, std::string> no_scheme_state();
  void special_relative_or_authority_state();
  void path_or_authority_state();
  void relative_state();
  void relative_slash_state();
  void special_authority_slashes_state();
  void special_authority_ignore_slashes_state();
  std::expected<void, std::string> authority_state();
  std::expected<void, std::string> host_state();
  std::expected<void, std::string> port_state();
  void file_state();
  void file_slash_state();
  std::expected<void, std::string> file_host_state();
  void path_start_state();
  void path_state();
  void opaque_path_state();
  void query_state();
  void fragment_state();

  void shorten_path();
  void copy_authority_from_base();
  void set_host(internal::Host host) {
    url_.host_ = std::move(host.serialized);
    url_.host_kind_ = host.kind;
  }

  std::u32string input_;
  const Url* base_;
  Url url_;
  State state_ = State::kSchemeStart;
  std::string buffer_;
  bool special_ = false;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  std::ptrdiff_t pointer_ = 0;
};

std::expected<Url, std::string> Parser::run(std::size_t max_length) {
  // Keep going until the pointer is past the EOF code point, which every state sees once.
  for (; pointer_ <= static_cast<std::ptrdiff_t>(input_.size()); ++pointer_) {
    auto result = step();
    if (!result) return std::unexpected(result.error());
  }
  url_.reserialize();
  if (url_.href_.size() > max_length) return std::unexpected(std::string(kTooLong));
  return std::move(url_);
}

std::expected<void, std::string> Parser::step() {
  switch (state_) {
    case State::kSchemeStart:
      return scheme_start_state();
    case State::kScheme:
      return scheme_state();
    case State::kNoScheme:
      return no_scheme_state();
    case State::kSpecialRelativeOrAuthority:
      special_relative_or_authority_state();
      break;
    case State::kPathOrAuthority:
      path_or_authority_state();
      break;
    case State::kRelative:
      relative_state();
      break;
    case State::kRelativeSlash:
      relative_slash_state();
      break;
    case State::kSpecialAuthoritySlashes:
      special_authority_slashes_state();
      break;
    case State::kSpecialAuthorityIgnoreSlashes:
      special_authority_ignore_slashes_state();
      break;
    case State::kAuthority:
      return authority_state();
    case State::kHost:
      return host_state();
    case State::kPort:
      return port_state();
    case State::kFile:
      file_state();
      break;
    case State::kFileSlash:
      file_slash_state();
      break;
    case State::kFileHost:
      return file_host_state();
    case State::kPathStart:
      path_start_state();
      break;
    case State::kPath:
      path_state();
      break;
    case State::kOpaquePath:
      opaque_path_state();
      break;
    case State::kQuery:
      query_state();
      break;
    case State::kFragment:
      fragment_state();
      break;
  }
  return {};
}

// Scheme start state.
std::expected<void, std::string> Parser::scheme_start_state() {
  // 1. If c is an ASCII alpha, append c, lowercased, to buffer, and set state to scheme state.
  if (is_ascii_alpha(c())) {
    append_to_buffer(ascii_lower(c()));
    state_ = State::kScheme;
  } else {
    // 2. Otherwise, set state to no scheme state and decrease pointer by 1.
    state_ = State::kNoScheme;
    --pointer_;
  }
  return {};
}

// Scheme state.
std::expected<void, std::string> Parser::scheme_state() {
  char32_t ch = c();
  // 1. If c is an ASCII alphanumeric, "+", "-" or ".", append c, lowercased, to buffer.
  if (is_ascii_alpha(ch) || is_ascii_digit(ch) || ch == '+' || ch == '-' || ch == '.') {
    append_to_buffer(ascii_lower(ch));
    return {};
  }
  // 2. Otherwise, if c is U+003A (:):
  if (ch == ':') {
    // 2.2. Set url's scheme to buffer.
    set_scheme(std::move(buffer_));
    // 2.4. Set buffer to the empty string.
    buffer_.clear();
    if (url_.scheme_ == "file") {
      // 2.5. If url's scheme is "file", set state to file state.
      state_ = State::kFile;
    } else if (is_special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
      // 2.6. Otherwise, if url is special, base is non-null, and base's scheme is url's scheme,
      //      set state to special relative or authority state.
      state_ = State::kSpecialRelativeOrAuthority;
    } else if (is_special()) {
      // 2.7. Otherwise, if url is special, set state to special authority slashes state.
      state_ = State::kSpecialAuthoritySlashes;
    } else if (remaining_starts_with('/')) {
      // 2.8. Otherwise, if remaining starts with an U+002F (/), set state to path or authority
      //      state and increase pointer by 1.
      state_ = State::kPathOrAuthority;
      ++pointer_;
    } else {
      // 2.9. Otherwise, set url's path to the empty string and set state to opaque path state.
      url_.opaque_path_ = std::string();
      state_ = State::kOpaquePath;
    }
    return {};
  }
  // 3. Otherwise, set buffer to the empty string, state to no scheme state, and start over
  //    (from the first code point in input).
  buffer_.clear();
  state_ = State::kNoScheme;
  pointer_ = -1;
  return {};
}

// No scheme state.
std::expected<void, std::string> Parser::no_scheme_state() {
  // 1. If base is null, or base has an opaque path and c is not U+0023 (#), return failure.
  if (base_ == nullptr || (base_->has_opaque_path() && c() != '#')) {
    return std::unexpected(std::string(kRelativeWithoutBase));
  }
  if (base_->has_opaque_path() && c() == '#') {
    // 2. Otherwise, if base has an opaque path and c is U+0023 (#), take base's scheme, path and
    //    query, set url's fragment to the empty string and state to fragment state.
    set_scheme(base_->scheme_);
    url_.opaque_path_ = base_->opaque_path_;
    url_.query_ = base_->query_;
    url_.fragment_ = std::string();
    state_ = State::kFragment;
  } else if (base_->scheme_ != "file") {
    // 3. Otherwise, if base's scheme is not "file", set state to relative state and decrease
    //    pointer by 1.
    state_ = State::kRelative;
    --pointer_;
  } else {
    // 4. Otherwise, set state to file state and decrease pointer by 1.
    state_ = State::kFile;
    --pointer_;
  }
  return {};
}

// Special relative or authority state.
void Parser::special_relative_or_authority_state() {
  if (c() == '/' && remaining_starts_with('/')) {
    // 1. If c is U+002F (/) and remaining starts with U+002F (/), set state to special authority
    //    ignore slashes state and increase pointer by 1.
    state_ = State::kSpecialAuthorityIgnoreSlashes;
    ++pointer_;
  } else {
    // 2. Otherwise, set state to relative state and decrease pointer by 1.
    state_ = State::kRelative;
    --pointer_;
  }
}

// Path or authority state.
void Parser::path_or_authority_state() {
  if (c() == '/') {
    // 1. If c is U+002F (/), then set state to authority state.
    state_ = State::kAuthority;
  } else {
    // 2. Otherwise, set state to path state, and decrease pointer by 1.
    state_ = State::kPath;
    --pointer_;
  }
}

// Relative state.
void Parser::relative_state() {
  // 1-2. Set url's scheme to base's scheme.
  set_scheme(base_->scheme_);
  char32_t ch = c();
  if (ch == '/') {
    // 3. If c is U+002F (/), then set state to relative slash state.
    state_ = State::kRelativeSlash;
  } else if (is_special() && ch == '\\') {
    // 4. Otherwise, if url is special and c is U+005C (\), set state to relative slash state.
    state_ = State::kRelativeSlash;
  } else {
    // 5.1. Set url's username, password, host, port, path and query to base's.
    copy_authority_from_base();
    url_.path_segments_ = base_->path_segments_;
    url_.query_ = base_->query_;
    if (ch == '?') {
      // 5.2. If c is U+003F (?), set url's query to the empty string and state to query state.
      url_.query_ = std::string();
      state_ = State::kQuery;
    } else if (ch == '#') {
      // 5.3. Otherwise, if c is U+0023 (#), set url's fragment to the empty string and state to
      //      fragment state.
      url_.fragment_ = std::string();
      state_ = State::kFragment;
    } else if (ch != kEof) {
      // 5.4. Otherwise, if c is not the EOF code point: set url's query to null, shorten url's
      //      path, set state to path state and decrease pointer by 1.
      url_.query_.reset();
      shorten_path();
      state_ = State::kPath;
      --pointer_;
    }
  }
}

// Relative slash state.
void Parser::relative_slash_state() {
  char32_t ch = c();
  if (is_special() && (ch == '/' || ch == '\\')) {
    // 1. If url is special and c is U+002F (/) or U+005C (\), set state to special authority
    //    ignore slashes state.
    state_ = State::kSpecialAuthorityIgnoreSlashes;
  } else if (ch == '/') {
    // 2. Otherwise, if c is U+002F (/), then set state to authority state.
    state_ = State::kAuthority;
  } else {
    // 3. Otherwise, take base's username, password, host and port, set state to path state,
    //    and then, decrease pointer by 1.
    copy_authority_from_base();
    state_ = State::kPath;
    --pointer_;
  }
}

// Special authority slashes state.
void Parser::special_authority_slashes_state() {
  if (c() == '/' && remaining_starts_with('/')) {
    // 1. If c is U+002F (/) and remaining starts with U+002F (/), set state to special authority
    //    ignore slashes state and increase pointer by 1.
    state_ = State::kSpecialAuthorityIgnoreSlashes;
    ++pointer_;
  } else {
    // 2. Otherwise, set state to special authority ignore slashes state and decrease pointer by 1.
    state_ = State::kSpecialAuthorityIgnoreSlashes;
    --pointer_;
  }
}

// Special authority ignore slashes state.
void Parser::special_authority_ignore_slashes_state() {
  // 1. If c is neither U+002F (/) nor U+005C (\), set state to authority state and decrease
  //    pointer by 1.
  if (c() != '/' && c() != '\\') {
    state_ = State::kAuthority;
    --pointer_;
  }
  // 2. Otherwise, validation error only.
}

// Authority state.
std::expected<void, std::string> Parser::authority_state() {
  char32_t ch = c();
  // 1. If c is U+0040 (@):
  if (ch == '@') {
    // 1.2. If atSignSeen is true, then prepend "%40" to buffer.
    if (at_sign_seen_) buffer_.insert(0, "%40");
    // 1.3. Set atSignSeen to true.
    at_sign_seen_ = true;
    // 1.4. For each codePoint in buffer: the first ":" switches to the password; every other
    //      code point is percent-encoded with the userinfo set and appended to the username or
    //      the password.
    for (char32_t code_point : internal::utf8_decode(buffer_)) {
      if (code_point == ':' && !password_token_seen_) {
        password_token_seen_ = true;
        continue;
      }
      std::string& target = password_token_seen_ ? url_.password_ : url_.username_;
      internal::utf8_percent_encode(target, code_point, EncodeSet::kUserinfo);
    }
    // 1.5. Set buffer to the empty string.
    buffer_.clear();
    return {};
  }
  // 2. Otherwise, if c is EOF, "/", "?", "#", or "\" in a special URL:
  if (at_authority_end()) {
    // 2.1. If atSignSeen is true and buffer is the empty string, return failure.
    if (at_sign_seen_ && buffer_.empty()) return std::unexpected(std::string(kEmptyHost));
    // 2.2. Decrease pointer by buffer's code point length + 1, set buffer to the empty string,
    //      and set state to host state.
    pointer_ -= code_point_length(buffer_) + 1;
    buffer_.clear();
    state_ = State::kHost;
    return {};
  }
  // 3. Otherwise, append c to buffer.
  append_to_buffer(ch);
  return {};
}

// Host state (also the hostname state, which differs only under a state override).
std::expected<void, std::string> Parser::host_state() {
  char32_t ch = c();
  if (ch == ':' && !inside_brackets_) {
    // 2. If c is U+003A (:) and insideBrackets is false:
    // 2.1. If buffer is the empty string, return failure.
    if (buffer_.empty()) return std::unexpected(std::string(kEmptyHost));
    // 2.3. Let host be the result of host parsing buffer with url is not special.
    auto host = internal::parse_host(buffer_, !is_special());
    // 2.4. If host is failure, then return failure.
    if (!host) return std::unexpected(host.error());
    // 2.5. Set url's host to host, buffer to the empty string, and state to port state.
    set_host(std::move(*host));
    buffer_.clear();
    state_ = State::kPort;
    return {};
  }
  if (at_authority_end()) {
    // 3. Otherwise, if c is EOF, "/", "?", "#", or "\" in a special URL: decrease pointer by 1,
    //    and then:
    --pointer_;
    // 3.1. If url is special and buffer is the empty string, return failure.
    if (is_special() && buffer_.empty()) return std::unexpected(std::string(kEmptyHost));
    // 3.3. Let host be the result of host parsing buffer with url is not special.
    auto host = internal::parse_host(buffer_, !is_special());
    // 3.4. If host is failure, then return failure.
    if (!host) return std::unexpected(host.error());
    // 3.5. Set url's host to host, buffer to the empty string, and state to path start state.
    set_host(std::move(*host));
    buffer_.clear();
    state_ = State::kPathStart;
    return {};
  }
  // 4. Otherwise: track brackets and append c to buffer.
  if (ch == '[') inside_brackets_ = true;
  if (ch == ']') inside_brackets_ = false;
  append_to_buffer(ch);
  return {};
}

// Port state.
std::expected<void, std::string> Parser::port_state() {
  char32_t ch = c();
  // 1. If c is an ASCII digit, append c to buffer.
  if (is_ascii_digit(ch)) {
    append_to_buffer(ch);
    return {};
  }
  // 2. Otherwise, if c is EOF, "/", "?", "#", or "\" in a special URL:
  if (at_authority_end()) {
    // 2.1. If buffer is not the empty string:
    if (!buffer_.empty()) {
      // 2.1.1. Let port be the mathematical integer value that is represented by buffer in
      //        radix-10 using ASCII digits for digits with values 0 through 9.
      std::uint32_t port = 0;
      for (char digit : buffer_) {
        port = port * 10 + static_cast<std::uint32_t>(digit - '0');
        // 2.1.2. If port is greater than 2^16 - 1, then return failure.
        if (port > 0xFFFF) return std::unexpected(std::string(kInvalidPort));
      }
      // 2.1.3. Set url's port to null, if port is url's scheme's default port; otherwise to port.
      if (default_port(url_.scheme_) == port) {
        url_.port_.reset();
      } else {
        url_.port_ = static_cast<std::uint16_t>(port);
      }
      // 2.1.4. Set buffer to the empty string.
      buffer_.clear();
    }
    // 2.3. Set state to path start state and decrease pointer by 1.
    state_ = State::kPathStart;
    --pointer_;
    return {};
  }
  // 3. Otherwise, return failure.
  return std::unexpected(std::string(kInvalidPort));
}

// File state.
void Parser::file_state() {
  // 1. Set url's scheme to "file".
  set_scheme("file");
  // 2. Set url's host to the empty string.
  url_.host_ = std::string();
  url_.host_kind_ = HostKind::kEmpty;
  char32_t ch = c();
  if (ch == '/' || ch == '\\') {
    // 3. If c is U+002F (/) or U+005C (\), set state to file slash state.
    state_ = State::kFileSlash;
  } else if (base_ != nullptr && base_->scheme_ == "file") {
    // 4. Otherwise, if base is non-null and base's scheme is "file":
    // 4.1. Set url's host to base's host, url's path to a clone of base's path, and url's query
    //      to base's query.
    url_.host_ = base_->host_;
    url_.host_kind_ = base_->host_kind_;
    url_.path_segments_ = base_->path_segments_;
    url_.query_ = base_->query_;
    if (ch == '?') {
      // 4.2. If c is U+003F (?), set url's query to the empty string and state to query state.
      url_.query_ = std::string();
      state_ = State::kQuery;
    } else if (ch == '#') {
      // 4.3. Otherwise, if c is U+0023 (#), set url's fragment to the empty string and state to
      //      fragment state.
      url_.fragment_ = std::string();
      state_ = State::kFragment;
    } else if (ch != kEof) {
      // 4.4. Otherwise, if c is not the EOF code point:
      // 4.4.1. Set url's query to null.
      url_.query_.reset();
      // 4.4.2. If the code point substring from pointer to the end of input does not start with
      //        a Windows drive letter, then shorten url's path.
      if (!starts_with_windows_drive_letter(std::u32string_view(input_).substr(pointer_))) {
        shorten_path();
      } else {
        // 4.4.3. Otherwise, set url's path to « ».
        url_.path_segments_.clear();
      }
      // 4.4.4. Set state to path state and decrease pointer by 1.
      state_ = State::kPath;
      --pointer_;
    }
  } else {
    // 5. Otherwise, set state to path state, and decrease pointer by 1.
    state_ = State::kPath;
    --pointer_;
  }
}

// File slash state.
void Parser::file_slash_state() {
  char32_t ch = c();
  if (ch == '/' || ch == '\\') {
    // 1. If c is U+002F (/) or U+005C (\), set state to file host state.
    state_ = State::kFileHost;
    return;
  }
  // 2. Otherwise:
  // 2.1. If base is non-null and base's scheme is "file":
  if (base_ != nullptr && base_->scheme_ == "file") {
    // 2.1.1. Set url's host to base's host.
    url_.host_ = base_->host_;
    url_.host_kind_ = base_->host_kind_;
    // 2.1.2. If the code point substring from pointer to the end of input does not start with a
    //        Windows drive letter and base's path[0] is a normalized Windows drive letter, then
    //        append base's path[0] to url's path.
    if (!starts_with_windows_drive_letter(std::u32string_view(input_).substr(pointer_)) &&
        !base_->path_segments_.empty() &&
        is_normalized_windows_drive_letter(base_->path_segments_.front())) {
      url_.path_segments_.push_back(base_->path_segments_.front());
    }
  }
  // 2.2. Set state to path state, and decrease pointer by 1.
  state_ = State::kPath;
  --pointer_;
}

// File host state.
std::expected<void, std::string> Parser::file_host_state() {
  char32_t ch = c();
  // 1. If c is EOF, "/", "\", "?" or "#", then decrease pointer by 1 and then:
  if (ch == kEof || ch == '/' || ch == '\\' || ch == '?' || ch == '#') {
    --pointer_;
    if (is_windows_drive_letter(buffer_)) {
      // 1.1. If buffer is a Windows drive letter, set state to path state. The buffer is kept:
      //      the path state takes it as the first segment.
      state_ = State::kPath;
    } else if (buffer_.empty()) {
      // 1.2. Otherwise, if buffer is the empty string: set url's host to the empty string and
      //      state to path start state.
      url_.host_ = std::string();
      url_.host_kind_ = HostKind::kEmpty;
      state_ = State::kPathStart;
    } else {
      // 1.3. Otherwise:
      // 1.3.1. Let host be the result of host parsing buffer with url is not special.
      auto host = internal::parse_host(buffer_, !is_special());
      // 1.3.2. If host is failure, then return failure.
      if (!host) return std::unexpected(host.error());
      // 1.3.3. If host is "localhost", then set host to the empty string.
      if (host->serialized == "localhost") {
        host->serialized.clear();
        host->kind = HostKind::kEmpty;
      }
      // 1.3.4. Set url's host to host.
      set_host(std::move(*host));
      // 1.3.6. Set buffer to the empty string and state to path start state.
      buffer_.clear();
      state_ = State::kPathStart;
    }
    return {};
  }
  // 2. Otherwise, append c to buffer.
  append_to_buffer(ch);
  return {};
}

// Path start state.
void Parser::path_start_state() {
  char32_t ch = c();
  if (is_special()) {
    // 1. If url is special: set state to path state; if c is neither "/" nor "\", decrease
    //    pointer by 1.
    state_ = State::kPath;
    if (ch != '/' && ch != '\\') --pointer_;
  } else if (ch == '?') {
    // 2. Otherwise, if c is U+003F (?), set url's query to the empty string and state to query
    //    state.
    url_.query_ = std::string();
    state_ = State::kQuery;
  } else if (ch == '#') {
    // 3. Otherwise, if c is U+0023 (#), set url's fragment to the empty string and state to
    //    fragment state.
    url_.fragment_ = std::string();
    state_ = State::kFragment;
  } else if (ch != kEof) {
    // 4. Otherwise, if c is not the EOF code point: set state to path state; if c is not "/",
    //    decrease pointer by 1.
    state_ = State::kPath;
    if (ch != '/') --pointer_;
  }
}

// Path state.
void Parser::path_state() {
  char32_t ch = c();
  bool slash = ch == '/' || (is_special() && ch == '\\');
  // 1. If c is EOF or "/", or url is special and c is "\", or c is "?" or "#":
  if (ch == kEof || slash || ch == '?' || ch == '#') {
    if (is_double_dot_segment(buffer_)) {
      // 1.2. If buffer is a double-dot URL path segment: shorten url's path, and unless c is a
      //      slash, append the empty string to url's path.
      shorten_path();
      if (!slash) url_.path_segments_.emplace_back();
    } else if (is_single_dot_segment(buffer_) && !slash) {
      // 1.3. Otherwise, if buffer is a single-dot URL path segment and c is not a slash, append
      //      the empty string to url's path.
      url_.path_segments_.emplace_back();
    } else if (!is_single_dot_segment(buffer_)) {
      // 1.4. Otherwise, if buffer is not a single-dot URL path segment:
      // 1.4.1. If url's scheme is "file", url's path is empty, and buffer is a Windows drive
      //        letter, then replace the second code point in buffer with U+003A (:).
      if (url_.scheme_ == "file" && url_.path_segments_.empty() &&
          is_windows_drive_letter(buffer_)) {
        buffer_[1] = ':';
      }
      // 1.4.2. Append buffer to url's path.
      url_.path_segments_.push_back(buffer_);
    }
    // 1.5. Set buffer to the empty string.
    buffer_.clear();
    if (ch == '?') {
      // 1.6. If c is U+003F (?), set url's query to the empty string and state to query state.
      url_.query_ = std::string();
      state_ = State::kQuery;
    } else if (ch == '#') {
      // 1.7. If c is U+0023 (#), set url's fragment to the empty string and state to fragment
      //      state.
      url_.fragment_ = std::string();
      state_ = State::kFragment;
    }
    return;
  }
  // 2. Otherwise: UTF-8 percent-encode c using the path percent-encode set and append the
  //    result to buffer.
  internal::utf8_percent_encode(buffer_, ch, EncodeSet::kPath);
}

// Opaque path state.
void Parser::opaque_path_state() {
  char32_t ch = c();
  if (ch == '?') {
    // 1. If c is U+003F (?), set url's query to the empty string and state to query state.
    url_.query_ = std::string();
    state_ = State::kQuery;
  } else if (ch == '#') {
    // 2. Otherwise, if c is U+0023 (#), set url's fragment to the empty string and state to
    //    fragment state.
    url_.fragment_ = std::string();
    state_ = State::kFragment;
  } else if (ch == ' ') {
    // 3. Otherwise, if c is U+0020 SPACE: a space just before the query or fragment is written
    //    "%20", so that the path does not end in a space; any other space stays.
    if (remaining_starts_with('?') || remaining_starts_with('#')) {
      *url_.opaque_path_ += "%20";
    } else {
      *url_.opaque_path_ += ' ';
    }
  } else if (ch != kEof) {
    // 4. Otherwise, if c is not the EOF code point: UTF-8 percent-encode c using the C0 control
    //    percent-encode set and append the result to url's path.
    internal::utf8_percent_encode(*url_.opaque_path_, ch, EncodeSet::kC0Control);
  }
}

// Query state (UTF-8 only, so the encoding step is the identity).
void Parser::query_state() {
  char32_t ch = c();
  // 2. If c is U+0023 (#) or the EOF code point:
  if (ch == '#' || ch == kEof) {
    // 2.1. Let queryPercentEncodeSet be the special-query percent-encode set if url is special;
    //      otherwise the query percent-encode set.
    EncodeSet set = is_special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery;
    // 2.2. Percent-encode after encoding buffer and append the result to url's query.
    for (char32_t code_point : internal::utf8_decode(buffer_)) {
      internal::utf8_percent_encode(*url_.query_, code_point, set);
    }
    // 2.3. Set buffer to the empty string.
    buffer_.clear();
    // 2.4. If c is U+0023 (#), set url's fragment to the empty string and state to fragment
    //      state.
    if (ch == '#') {
      url_.fragment_ = std::string();
      state_ = State::kFragment;
    }
    return;
  }
  // 3. Otherwise, if c is not the EOF code point: append c to buffer.
  append_to_buffer(ch);
}

// Fragment state.
void Parser::fragment_state() {
  // 1. If c is not the EOF code point: UTF-8 percent-encode c using the fragment percent-encode
  //    set and append the result to url's fragment.
  if (c() != kEof) internal::utf8_percent_encode(*url_.fragment_, c(), EncodeSet::kFragment);
}

// Shorten a URL's path.
void Parser::shorten_path() {
  // 1. Assert: url does not have an opaque path.
  // 2. Let path be url's path.
  std::vector<std::string>& path = url_.path_segments_;
  // 3. If url's scheme is "file", path's size is 1, and path[0] is a normalized Windows drive
  //    letter, then return.
  if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) {
    return;
  }
  // 4. Remove path's last item, if any.
  if (!path.empty()) path.pop_back();
}

void Parser::copy_authority_from_base() {
  url_.username_ = base_->username_;
  url_.password_ = base_->password_;
  url_.host_ = base_->host_;
  url_.host_kind_ = base_->host_kind_;
  url_.port_ = base_->port_;
}

// The URL serializer.
void Url::reserialize() {
  // 1. Let output be url's scheme and U+003A (:) concatenated.
  std::string output = scheme_ + ":";
  // 2. If url's host is non-null:
  if (host_) {
    // 2.1. Append "//" to output.
    output += "//";
    // 2.2. If url includes credentials, then append the username, the password after a ":" if
    //      it is not empty, and "@".
    if (!username_.empty() || !password_.empty()) {
      output += username_;
      if (!password_.empty()) {
        output += ':';
        output += password_;
      }
      output += "@";
    }
    // 2.3. Append url's host, serialized, to output.
    output += *host_;
    // 2.4. If url's port is non-null, append U+003A (:) followed by url's port, serialized.
    if (port_) {
      output += ':';
      output += std::to_string(*port_);
    }
  }
  // 3. If url's host is null, url does not have an opaque path, url's path's size is greater
  //    than 1, and url's path[0] is the empty string, then append "/." to output.
  if (!host_ && !opaque_path_ && path_segments_.size() > 1 && path_segments_[0].empty()) {
    output += "/.";
  }
  // 4. Append the result of URL path serializing url to output.
  output += path();
  // 5. If url's query is non-null, append U+003F (?), followed by url's query, to output.
  if (query_) {
    output += '?';
    output += *query_;
  }
  // 6. If url's fragment is non-null, append U+0023 (#), followed by url's fragment, to output.
  if (fragment_) {
    output += '#';
    output += *fragment_;
  }
  // 7. Return output.
  href_ = std::move(output);
}

// The URL path serializer.
std::string Url::path() const {
  // 1. If url has an opaque path, then return url's path.
  if (opaque_path_) return *opaque_path_;
  // 2-3. Otherwise, "/" followed by each segment.
  std::string output;
  for (const std::string& segment : path_segments_) {
    output += '/';
    output += segment;
  }
  return output;
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::optional<std::uint16_t> Url::port_or_default() const {
  if (port_) return port_;
  return default_port(scheme_);
}

// The origin of the URL, serialized.
std::string Url::origin() const {
  // "blob": the origin of the URL its path names, when that is an HTTP(S) URL.
  if (scheme_ == "blob") {
    auto path_url = parse(path());
    if (path_url && (path_url->scheme_ == "http" || path_url->scheme_ == "https")) {
      return path_url->origin();
    }
    return "null";
  }
  // "ftp", "http", "https", "ws", "wss": the tuple origin (scheme, host, port).
  if (scheme_ == "ftp" || scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" ||
      scheme_ == "wss") {
    std::string output = scheme_ + "://" + host_.value_or("");
    if (port_) {
      output += ':';
      output += std::to_string(*port_);
    }
    return output;
  }
  // "file" and everything else: an opaque origin.
  return "null";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

namespace internal {

std::expected<Url, std::string> parse_with_limit(std::string_view input, const Url* base,
                                                 std::size_t max_length) {
  // An input this long could not serialise below the limit without absurd amounts of tabs
  // and dot segments; refusing it early keeps the decoded copy from exhausting memory.
  if (input.size() > max_length) return std::unexpected(std::string(kTooLong));
  // 2. Remove any leading and trailing C0 control or space from input.
  while (!input.empty() && is_c0_control_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_control_or_space(input.back())) input.remove_suffix(1);
  // 3. Remove all ASCII tab or newline from input.
  std::string cleaned;
  cleaned.reserve(input.size());
  for (char c : input) {
    if (!is_ascii_tab_or_newline(c)) cleaned.push_back(c);
  }
  // 4-12. Run the state machine over the input's code points.
  return Parser(utf8_decode(cleaned), base).run(max_length);
}

}  // namespace internal

// The basic URL parser.
std::expected<Url, std::string> parse(std::string_view input, const Url* base) {
  return internal::parse_with_limit(input, base, kMaxUrlLength);
}

}  // namespace talvo::url
