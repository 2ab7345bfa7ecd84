/*
 * Compiles URL patterns and tests parsed URLs against them. UrlPattern::compile tokenizes the text
 * leniently, and ConstructorStringParser walks those tokens to cut the text into up to eight raw
 * component strings. Absent and trivially empty components then become "*", and compile_component
 * tokenizes each string again, strictly, into fixed texts separated by wildcards. Cutting has to
 * come first, because the same character can be a delimiter in the whole text and pattern syntax
 * inside a component. Matching hands each part of a URL to glob_matches, which also decides during
 * parsing whether a scheme pattern covers a special scheme.
 */
#include "platform/url_pattern.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include "platform/utf8.h"

namespace talvo::url {

namespace {

// A scheme pattern counts as special as soon as it matches one of these, so "http*" and "*" are
// special too. That decides whether an authority may follow without "//" and whether a skipped
// path is filled in as "/".
constexpr std::array<std::string_view, 6> kSpecialSchemes = {"ftp",   "file", "http",
                                                             "https", "ws",   "wss"};

// ---------------------------------------------------------------------------------------------
// Tokenizer

enum class TokenType {
  kOpen,
  kClose,
  kRegexp,
  kName,
  kChar,
  kEscapedChar,
  // "+" or "?". Whether a "?" starts the query instead is left to is_search_prefix, which looks at
  // the token before it.
  kOtherModifier,
  kAsterisk,
  kEnd,
  kInvalidChar,
};

// `value` leaves out the syntax around a token while `index` points at its first byte: ":id" at
// offset 4 has index 4 and value "id", and "(x)" has value "x".
struct Token {
  TokenType type;
  std::size_t index;  // byte offset of the token in the input
  std::string value;
};

// Lenient serves the whole constructor string, where a ":" without a name is an ordinary
// delimiter; strict serves a single component, where it is an error.
enum class TokenizePolicy { kStrict, kLenient };

// Is a valid name code point: identifier start or part as in ECMAScript, plus "$" and "_".
bool is_valid_name_code_point(char32_t c, bool first) {
  if (c == U'$' || c == U'_') return true;
  // The zero-width non-joiner and joiner may continue a name but not begin one.
  if (!first && (c == 0x200C || c == 0x200D)) return true;
  return u_hasBinaryProperty(static_cast<UChar32>(c), first ? UCHAR_ID_START : UCHAR_ID_CONTINUE);
}

// Tokenize: splits a pattern string into tokens. Under the lenient policy a tokenizing error
// becomes an invalid-char token; under the strict policy it is an error.
std::expected<std::vector<Token>, std::string> tokenize(std::string_view input,
                                                        TokenizePolicy policy) {
  std::vector<Token> tokens;
  std::size_t index = 0;
  // Records a token that starts at `index`, then moves `index` to `next`. This is the only place
  // the position advances, so every branch of the loop below must end in `add` or `error`, or the
  // loop would not terminate.
  auto add = [&](TokenType type, std::size_t next, std::size_t value_start, std::size_t value_end) {
    tokens.push_back(
        {type, index, std::string(input.substr(value_start, value_end - value_start))});
    index = next;
  };
  // Process a tokenizing error.
  auto error = [&](std::size_t next, std::string message) -> std::optional<std::string> {
    // A returned message means the caller must stop. An empty optional means the stretch was
    // recorded as an invalid-char token and scanning goes on after it.
    if (policy == TokenizePolicy::kStrict) return message;
    add(TokenType::kInvalidChar, next, index, next);
    return std::nullopt;
  };
  while (index < input.size()) {
    std::size_t next = index;
    // Malformed UTF-8 comes back as its single byte value with `next` moved by one, so the scan
    // makes progress on any input.
    char32_t c = utf8::next_code_point(input, next);
    if (c == U'*') {
      add(TokenType::kAsterisk, next, index, next);
    } else if (c == U'+' || c == U'?') {
      add(TokenType::kOtherModifier, next, index, next);
    } else if (c == U'\\') {
      if (next >= input.size()) {
        if (auto e = error(next, "URL pattern ends in an escape")) return std::unexpected(*e);
        continue;
      }
      // The value starts after the backslash, so "\*" yields the value "*" with a type that keeps
      // it from being read as a wildcard.
      std::size_t escaped = next;
      utf8::next_code_point(input, next);
      add(TokenType::kEscapedChar, next, escaped, next);
    } else if (c == U'{') {
      add(TokenType::kOpen, next, index, next);
    } else if (c == U'}') {
      add(TokenType::kClose, next, index, next);
    } else if (c == U':') {
      std::size_t name_start = next;
      std::size_t name_end = next;
      // Takes the longest run of name characters. In ":8080" the digit cannot start a name, so the
      // run is empty and the colon becomes an error or an invalid-char token; in ":p" it becomes a
      // name token and no longer acts as a colon.
      while (name_end < input.size()) {
        std::size_t after = name_end;
        char32_t n = utf8::next_code_point(input, after);
        if (!is_valid_name_code_point(n, name_end == name_start)) break;
        name_end = after;
      }
      if (name_end == name_start) {
        if (auto e = error(next, "URL pattern has a \":\" without a group name")) {
          return std::unexpected(*e);
        }
        continue;
      }
      add(TokenType::kName, name_end, name_start, name_end);
    } else if (c == U'(') {
      // Only the extent of a regular-expression group is needed here: such groups are refused
      // when a component is compiled, but the constructor string must be split around them.
      std::size_t at = next;
      // Counts nested parentheses, so "(a(b)c)" is one token with the value "a(b)c". A backslash
      // hides the character after it, so "\)" does not close the group.
      int depth = 1;
      while (at < input.size() && depth > 0) {
        char ch = input[at++];
        if (ch == '\\' && at < input.size()) {
          ++at;
        } else if (ch == '(') {
          ++depth;
        } else if (ch == ')') {
          --depth;
        }
      }
      if (depth > 0) {
        // Leniently, only the "(" becomes an invalid-char token; scanning resumes right behind it
        // and not at the end of the input.
        if (auto e = error(next, "URL pattern has an unclosed group")) return std::unexpected(*e);
        continue;
      }
      add(TokenType::kRegexp, at, next, at - 1);
    } else {
      add(TokenType::kChar, next, index, next);
    }
  }
  // The end token lies at input.size(), so a component cut off by it reaches the end of the text.
  // It also means the list is never empty and every other token has a successor, which later
  // look-aheads rely on.
  tokens.push_back({TokenType::kEnd, index, ""});
  return tokens;
}

// ---------------------------------------------------------------------------------------------
// Component compilation

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  // Touches A to Z only, so bytes of multi-byte characters pass through unchanged, whatever the
  // locale.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The percent-encode sets of the URL Standard, as far as fixed pattern text can reach them: the
// component delimiters never occur here unescaped. Queries are canonicalised as in a special URL,
// so they take the special-query set.
enum class EncodeSet { kFragment, kQuery, kPath, kUserinfo };

bool in_encode_set(unsigned char c, EncodeSet set) {
  // Controls, space, DEL and all non-ASCII bytes are encoded in every set. "%" is in none of them,
  // so a sequence already written as "%20" stays as it is and is not encoded twice.
  if (c <= 0x20 || c >= 0x7F) return true;
  std::string_view extra;
  switch (set) {
    case EncodeSet::kFragment:
      extra = "\"<>`";
      break;
    case EncodeSet::kQuery:
      extra = "\"#<>'";
      break;
    case EncodeSet::kPath:
      extra = "\"#<>?^`{}";
      break;
    case EncodeSet::kUserinfo:
      extra = "\"#<>?`{}/:;=@[\\]^|";
      break;
  }
  return extra.find(static_cast<char>(c)) != std::string_view::npos;
}

std::string percent_encode(std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // Works byte by byte, so a two-byte character such as C3 A9 becomes "%C3%A9". The unsigned
    // conversion keeps bytes above 0x7F from turning negative and spoiling the shift and the table
    // index.
    auto c = static_cast<unsigned char>(ch);
    if (in_encode_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

// The component's encoding callback applied to one run of fixed text.
std::expected<std::string, std::string> encode_fixed(PatternComponent component,
                                                     std::string_view text) {
  switch (component) {
    case PatternComponent::kProtocol: {
      for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '+' || c == '-' || c == '.';
        if (!ok) return std::unexpected(std::string("invalid scheme in URL pattern"));
      }
      return ascii_lowercase(text);
    }
    case PatternComponent::kUsername:
    case PatternComponent::kPassword:
      return percent_encode(text, EncodeSet::kUserinfo);
    case PatternComponent::kHostname:
      // Whole fixed hosts are checked by the host parser once the component is complete.
      return ascii_lowercase(text);
    case PatternComponent::kPort: {
      // A "*" leaves an empty run on each side, and a default port is stored as empty text;
      // from_chars would report both as errors.
      if (text.empty()) return std::string();
      std::uint32_t value = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      // Refuses trailing characters ("80a"), values too large for 32 bits and values above 65535.
      // Writing the number back drops leading zeros, so "0080" becomes "80".
      if (ec != std::errc() || end != text.data() + text.size() || value > 65535) {
        return std::unexpected(std::string("invalid port in URL pattern"));
      }
      return std::to_string(value);
    }
    case PatternComponent::kPathname:
      return percent_encode(text, EncodeSet::kPath);
    case PatternComponent::kSearch:
      return percent_encode(text, EncodeSet::kQuery);
    case PatternComponent::kHash:
      return percent_encode(text, EncodeSet::kFragment);
  }
  // Every enumerator returns inside the switch, so only a value outside the enumeration gets here.
  return std::string(text);
}

// There is one more literal than there are wildcards: "*" gives {"", ""} and the empty pattern
// gives {""}. Code that calls front() and back() depends on `literals` not being empty.
struct CompiledParts {
  std::vector<std::string> literals;
  bool has_wildcard = false;
};

// Parse a pattern string, reduced to fixed text and full wildcards: every other part of the
// grammar is refused with an error that names it.
std::expected<CompiledParts, std::string> compile_component(PatternComponent component,
                                                            std::string_view pattern) {
  // The component string still holds its backslashes, so a literal colon must be written "\:"
  // here. A bare one is a tokenizing error, or a named group when a name follows it.
  auto tokens = tokenize(pattern, TokenizePolicy::kStrict);
  if (!tokens) return std::unexpected(tokens.error());
  CompiledParts parts;
  std::string pending;
  // Closes the current run of fixed text, even an empty one, so that the literal count stays one
  // above the wildcard count. The run is encoded as a whole, which lets the port check see the
  // complete number.
  auto flush = [&]() -> std::expected<void, std::string> {
    auto encoded = encode_fixed(component, pending);
    if (!encoded) return std::unexpected(encoded.error());
    parts.literals.push_back(std::move(*encoded));
    pending.clear();
    return {};
  };
  for (std::size_t i = 0; i < tokens->size(); ++i) {
    const Token& token = (*tokens)[i];
    switch (token.type) {
      case TokenType::kChar:
      case TokenType::kEscapedChar:
        pending += token.value;
        break;
      case TokenType::kAsterisk:
        // Reading one token ahead stays in range because an asterisk is never the last token; the
        // end token is.
        if ((*tokens)[i + 1].type == TokenType::kOtherModifier) {
          return std::unexpected(std::string("modifiers are not supported in URL patterns"));
        }
        if (auto flushed = flush(); !flushed) return std::unexpected(flushed.error());
        parts.has_wildcard = true;
        break;
      case TokenType::kName:
        return std::unexpected(std::string("named groups are not supported in URL patterns"));
      case TokenType::kRegexp:
        return std::unexpected(
            std::string("regular expression groups are not supported in URL patterns"));
      case TokenType::kOpen:
      case TokenType::kClose:
        return std::unexpected(std::string("groups are not supported in URL patterns"));
      case TokenType::kOtherModifier:
        return std::unexpected(std::string("modifiers are not supported in URL patterns"));
      case TokenType::kInvalidChar:
        return std::unexpected(std::string("invalid character in URL pattern"));
      case TokenType::kEnd:
        if (auto flushed = flush(); !flushed) return std::unexpected(flushed.error());
        break;
    }
  }
  // A host given entirely as fixed text goes through the URL parser's host parser, so that the
  // pattern compares with what parsed URLs carry ("127.1" becomes "127.0.0.1").
  if (component == PatternComponent::kHostname && !parts.has_wildcard &&
      !parts.literals.front().empty()) {
    auto probe = parse("http://" + parts.literals.front() + "/");
    if (!probe || !probe->host()) {
      return std::unexpected(std::string("invalid host in URL pattern"));
    }
    parts.literals.front() = *probe->host();
  }
  return parts;
}

// Matches a value against fixed texts separated by "*" wildcards.
bool glob_matches(const std::vector<std::string>& literals, bool has_wildcard,
                  std::string_view value) {
  // Without a wildcard there is exactly one literal, and it has to equal the whole value.
  if (!has_wildcard) return value == literals.front();
  const std::string& head = literals.front();
  const std::string& tail = literals.back();
  // Keeps head and tail from sharing characters: "ab*ba" must not match "aba", which starts with
  // "ab" and ends with "ba" but has 3 characters where 4 are needed.
  if (value.size() < head.size() + tail.size()) return false;
  if (!value.starts_with(head) || !value.ends_with(tail)) return false;
  // The fixed texts between wildcards, each at its leftmost place: leftmost choices leave the
  // most room for the ones after, so this finds a match whenever there is one.
  std::size_t at = head.size();
  std::size_t limit = value.size() - tail.size();
  for (std::size_t i = 1; i + 1 < literals.size(); ++i) {
    // Cutting the view at `limit` keeps a middle text out of the tail. For "a*b*b" and the value
    // "ab", the one "b" belongs to the tail, so the search covers only "a" and fails; with "abb"
    // it finds the "b" at 1. An empty literal from "**" is found at once and consumes nothing.
    std::size_t found = value.substr(0, limit).find(literals[i], at);
    if (found == std::string_view::npos) return false;
    at = found + literals[i].size();
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Constructor string parser

enum class ParserState {
  // The order from kProtocol to kHash follows the order of components in a URL, and change_state
  // compares states with <= and >= to see which ones were skipped. Reordering the enumerators
  // would break that.
  kInit,
  kProtocol,
  kAuthority,
  kUsername,
  kPassword,
  kHostname,
  kPort,
  kPathname,
  kSearch,
  kHash,
  kDone,
};

// The components the constructor string gave, each absent or present.
using ParsedInit = std::array<std::optional<std::string>, kPatternComponentCount>;

std::optional<PatternComponent> component_of(ParserState state) {
  switch (state) {
    case ParserState::kProtocol:
      return PatternComponent::kProtocol;
    case ParserState::kUsername:
      return PatternComponent::kUsername;
    case ParserState::kPassword:
      return PatternComponent::kPassword;
    case ParserState::kHostname:
      return PatternComponent::kHostname;
    case ParserState::kPort:
      return PatternComponent::kPort;
    case ParserState::kPathname:
      return PatternComponent::kPathname;
    case ParserState::kSearch:
      return PatternComponent::kSearch;
    case ParserState::kHash:
      return PatternComponent::kHash;
    // kInit, kAuthority and kDone only steer the parser and hold no text of their own.
    default:
      return std::nullopt;
  }
}

// Splits a tokenized constructor string into raw component strings. `index_` is the current token
// and `component_start_` the first token of the component being read. A state change or rewind
// sets `increment_` to 0, so the token now at `index_` is examined under the new state. The fields
// are not reset afterwards, so one object serves one run, and the text behind `input_` must
// outlive it.
class ConstructorStringParser {
 public:
  ConstructorStringParser(std::string_view input, std::vector<Token> tokens)
      : input_(input), tokens_(std::move(tokens)) {}

  // Parse a constructor string (steps follow the Standard's numbering loosely: one loop over
  // the token list, driven by the state machine).
  std::expected<ParsedInit, std::string> run() {
    // 2. Walk the token list.
    while (index_ < tokens_.size()) {
      increment_ = 1;
      // 2.2. The end token closes the current state.
      if (tokens_[index_].type == TokenType::kEnd) {
        // No scheme delimiter was found in the whole text, so it is reread from the start as a
        // hash, a search or a path. The protocol stays absent, which UrlPattern::compile then
        // refuses.
        if (state_ == ParserState::kInit) {
          rewind();
          if (is_hash_prefix()) {
            change_state(ParserState::kHash, 1);
          } else if (is_search_prefix()) {
            change_state(ParserState::kSearch, 1);
          } else {
            change_state(ParserState::kPathname, 0);
          }
          index_ += increment_;
          continue;
        }
        if (state_ == ParserState::kAuthority) {
          rewind();
          state_ = ParserState::kHostname;
          index_ += increment_;
          continue;
        }
        // Leaving the last state is what stores its component; stopping without this call would
        // lose it.
        change_state(ParserState::kDone, 0);
        break;
      }
      // 2.3. Inside a group everything belongs to the current component.
      if (group_depth_ > 0) {
        // Delimiters between braces do not split the text. The braces stay in the component
        // string, so compile_component later refuses them.
        if (is_type(index_, TokenType::kClose)) --group_depth_;
        index_ += increment_;
        continue;
      }
      // 2.4.
      if (is_type(index_, TokenType::kOpen)) {
        ++group_depth_;
        index_ += increment_;
        continue;
      }
      // 2.5. The state machine.
      switch (state_) {
        case ParserState::kInit:
          // The first colon shows that a scheme is present. The parser goes back to the first
          // token so that kProtocol starts with the full scheme text.
          if (is_char(index_, ":")) {
            rewind();
            state_ = ParserState::kProtocol;
          }
          break;
        case ParserState::kProtocol:
          if (is_char(index_, ":")) {
            // Has to run before change_state, while `component_start_` still marks the scheme.
            // Unsupported syntax in the scheme already fails here.
            auto special = protocol_matches_special_scheme();
            if (!special) return std::unexpected(special.error());
            protocol_is_special_ = *special;
            ParserState next = ParserState::kPathname;
            std::size_t skip = 1;
            if (is_char(index_ + 1, "/") && is_char(index_ + 2, "/")) {
              next = ParserState::kAuthority;
              skip = 3;
            } else if (protocol_is_special_) {
              next = ParserState::kAuthority;
            }
            change_state(next, skip);
          }
          break;
        case ParserState::kAuthority:
          // This state only looks ahead: whether the text starts with a user name or a host is
          // unknown until an "@" or the end of the authority turns up. Either way the parser
          // rewinds and reads the same tokens again.
          if (is_char(index_, "@")) {
            rewind();
            state_ = ParserState::kUsername;
          } else if (is_char(index_, "/") || is_search_prefix() || is_hash_prefix()) {
            rewind();
            state_ = ParserState::kHostname;
          }
          break;
        case ParserState::kUsername:
          if (is_char(index_, ":")) {
            change_state(ParserState::kPassword, 1);
          } else if (is_char(index_, "@")) {
            change_state(ParserState::kHostname, 1);
          }
          break;
        case ParserState::kPassword:
          if (is_char(index_, "@")) change_state(ParserState::kHostname, 1);
          break;
        case ParserState::kHostname:
          // Colons between brackets belong to an IPv6 address, so only a colon at depth 0 starts
          // the port.
          if (is_char(index_, "[")) {
            ++ipv6_depth_;
          } else if (is_char(index_, "]")) {
            --ipv6_depth_;
          } else if (is_char(index_, ":") && ipv6_depth_ == 0) {
            change_state(ParserState::kPort, 1);
          } else if (is_char(index_, "/")) {
            // The "/" is part of the path, so nothing is skipped; ":", "?" and "#" merely separate
            // components and are skipped by one token.
            change_state(ParserState::kPathname, 0);
          } else if (is_search_prefix()) {
            change_state(ParserState::kSearch, 1);
          } else if (is_hash_prefix()) {
            change_state(ParserState::kHash, 1);
          }
          break;
        case ParserState::kPort:
          if (is_char(index_, "/")) {
            change_state(ParserState::kPathname, 0);
          } else if (is_search_prefix()) {
            change_state(ParserState::kSearch, 1);
          } else if (is_hash_prefix()) {
            change_state(ParserState::kHash, 1);
          }
          break;
        case ParserState::kPathname:
          if (is_search_prefix()) {
            change_state(ParserState::kSearch, 1);
          } else if (is_hash_prefix()) {
            change_state(ParserState::kHash, 1);
          }
          break;
        case ParserState::kSearch:
          // A further "?" is ordinary query text here; only "#" ends the query.
          if (is_hash_prefix()) change_state(ParserState::kHash, 1);
          break;
        case ParserState::kHash:
        case ParserState::kDone:
          break;
      }
      // 2.6.
      index_ += increment_;
    }
    return result_;
  }

 private:
  bool has(PatternComponent c) const { return result_[static_cast<std::size_t>(c)].has_value(); }
  void set(PatternComponent c, std::string value) {
    result_[static_cast<std::size_t>(c)] = std::move(value);
  }

  // Get a safe token: past the end, the end token.
  const Token& safe_token(std::size_t index) const {
    // Lets look-aheads such as index_ + 2 run past the list; they get the end token, whose empty
    // value equals no delimiter.
    return index < tokens_.size() ? tokens_[index] : tokens_.back();
  }
  bool is_type(std::size_t index, TokenType type) const { return safe_token(index).type == type; }
  // Is a non-special pattern char.
  bool is_char(std::size_t index, std::string_view value) const {
    // The type matters as well as the value: "(/)" also has the value "/" but must not end a host.
    // Escaped characters do count, so "u\:p@h" splits into user "u" and password "p", whereas ":p"
    // would be read as a group name.
    const Token& token = safe_token(index);
    if (token.value != value) return false;
    return token.type == TokenType::kChar || token.type == TokenType::kEscapedChar ||
           token.type == TokenType::kInvalidChar;
  }
  bool is_hash_prefix() const { return is_char(index_, "#"); }
  // Is a search prefix: a "?" that does not modify the token before it.
  bool is_search_prefix() const {
    if (is_char(index_, "?")) return true;
    if (tokens_[index_].value != "?") return false;
    if (index_ == 0) return true;
    TokenType previous = tokens_[index_ - 1].type;
    return previous != TokenType::kName && previous != TokenType::kRegexp &&
           previous != TokenType::kClose && previous != TokenType::kAsterisk;
  }

  void rewind() {
    index_ = component_start_;
    increment_ = 0;
  }

  // Make a component string: the input from the component's first token up to the current one.
  std::string component_string() const {
    // Cuts the original text by byte offsets instead of joining token values, so escapes and group
    // syntax survive for compile_component. The current token, normally the delimiter, is left
    // out.
    std::size_t start = safe_token(component_start_).index;
    std::size_t end = tokens_[index_].index;
    return std::string(input_.substr(start, end - start));
  }

  // Compute protocol matches a special scheme flag.
  std::expected<bool, std::string> protocol_matches_special_scheme() const {
    // The scheme pattern is matched against each special scheme as if that were the value, so
    // wildcards work: "ws*" covers "ws" and "wss".
    auto compiled = compile_component(PatternComponent::kProtocol, component_string());
    if (!compiled) return std::unexpected(compiled.error());
    for (std::string_view scheme : kSpecialSchemes) {
      if (glob_matches(compiled->literals, compiled->has_wildcard, scheme)) return true;
    }
    return false;
  }

  // Change state.
  void change_state(ParserState next, std::size_t skip) {
    // Must come before `state_` and `index_` change, since both tell which text belongs to the
    // component being left.
    if (auto component = component_of(state_)) set(*component, component_string());
    // Components that were jumped over get a fixed value: "data:,x" goes from scheme to path, so
    // its host becomes "" and matches only an empty or absent host. Ending the text fills in
    // nothing, so components after the last one given stay absent and later become "*".
    if (state_ != ParserState::kInit && next != ParserState::kDone) {
      auto before = [&](ParserState limit) { return state_ <= limit; };
      if (before(ParserState::kPassword) && next >= ParserState::kPort &&
          !has(PatternComponent::kHostname)) {
        set(PatternComponent::kHostname, "");
      }
      if (before(ParserState::kPort) && next >= ParserState::kSearch &&
          !has(PatternComponent::kPathname)) {
        set(PatternComponent::kPathname, protocol_is_special_ ? "/" : "");
      }
      if (before(ParserState::kPathname) && next == ParserState::kHash &&
          !has(PatternComponent::kSearch)) {
        set(PatternComponent::kSearch, "");
      }
    }
    // The new component begins after the skipped delimiter. With `increment_` at 0 the main loop
    // does not step over its first token, which may itself be a delimiter, as in an empty host.
    state_ = next;
    index_ += skip;
    component_start_ = index_;
    increment_ = 0;
  }

  std::string_view input_;
  std::vector<Token> tokens_;
  ParsedInit result_;
  // This and `component_start_` count tokens, not bytes; component_string translates them through
  // Token::index.
  std::size_t index_ = 0;
  std::size_t increment_ = 1;
  std::size_t component_start_ = 0;
  ParserState state_ = ParserState::kInit;
  int group_depth_ = 0;
  int ipv6_depth_ = 0;
  bool protocol_is_special_ = false;
};

// Generate a pattern string: the fixed texts joined by "*", with pattern syntax escaped, so that
// what a component reports reads back as the same pattern.
std::string generate_pattern_string(const CompiledParts& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.literals.size(); ++i) {
    if (i > 0) out += '*';
    for (char c : parts.literals[i]) {
      // Escapes the characters tokenize treats as syntax, so the literal "a:b" is reported as
      // "a\:b" and a literal star cannot be confused with a wildcard.
      if (std::string_view("+*?:{}()\\").find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
  }
  return out;
}

// UrlPattern::compile fills and compiles exactly the components listed here. One left out would
// keep an empty literal list, on which glob_matches must not call front().
constexpr std::array<PatternComponent, kPatternComponentCount> kAllComponents = {
    PatternComponent::kProtocol, PatternComponent::kUsername, PatternComponent::kPassword,
    PatternComponent::kHostname, PatternComponent::kPort,     PatternComponent::kPathname,
    PatternComponent::kSearch,   PatternComponent::kHash,
};

}  // namespace

bool UrlPattern::Compiled::matches(std::string_view value) const {
  return glob_matches(literals, has_wildcard, value);
}

std::expected<UrlPattern, std::string> UrlPattern::compile(std::string_view text) {
  // Lenient tokenizing turns every error into a token, so errors in the text surface later, when
  // its components are compiled.
  auto tokens = tokenize(text, TokenizePolicy::kLenient);
  if (!tokens) return std::unexpected(tokens.error());
  auto parsed = ConstructorStringParser(text, std::move(*tokens)).run();
  if (!parsed) return std::unexpected(parsed.error());
  ParsedInit& init = *parsed;
  auto at = [&](PatternComponent c) -> std::optional<std::string>& {
    return init[static_cast<std::size_t>(c)];
  };
  // Without a base URL a pattern must name its scheme.
  if (!at(PatternComponent::kProtocol)) {
    return std::unexpected(std::string("URL pattern has no scheme"));
  }
  const std::string any = "*";
  // The permission tables read a bare or "/" path, and an empty query or fragment, as "any".
  for (PatternComponent c : {PatternComponent::kSearch, PatternComponent::kHash}) {
    if (!at(c) || at(c)->empty()) at(c) = any;
  }
  auto& pathname = at(PatternComponent::kPathname);
  if (!pathname || pathname->empty() || *pathname == "/") pathname = any;
  // Components the text leaves out match anything, the port included.
  for (PatternComponent c : kAllComponents) {
    // Later lines dereference every component without a check, so this fill has to come before
    // them.
    if (!at(c)) at(c) = any;
  }
  // A default port is the empty port, which is how parsed URLs carry it.
  if (auto port = default_port(ascii_lowercase(*at(PatternComponent::kProtocol)));
      port && *at(PatternComponent::kPort) == std::to_string(*port)) {
    at(PatternComponent::kPort) = "";
  }

  UrlPattern pattern;
  pattern.text_ = std::string(text);
  for (PatternComponent c : kAllComponents) {
    auto compiled = compile_component(c, *at(c));
    if (!compiled) return std::unexpected(compiled.error());
    Compiled& slot = pattern.components_[static_cast<std::size_t>(c)];
    // Built before the literals are moved out on the next line. It works on encoded text, so a
    // space in a path is reported as "%20".
    slot.pattern = generate_pattern_string(*compiled);
    slot.literals = std::move(compiled->literals);
    slot.has_wildcard = compiled->has_wildcard;
  }
  return pattern;
}

const std::string& UrlPattern::component(PatternComponent which) const {
  return components_[static_cast<std::size_t>(which)].pattern;
}

bool UrlPattern::matches(const Url& url) const {
  auto matches_component = [&](PatternComponent c, std::string_view value) {
    return components_[static_cast<std::size_t>(c)].matches(value);
  };
  // An absent port is compared as empty text, which equals a stored default port and also matches
  // "*". Absent hosts, queries and fragments are treated the same way below, so an absent query
  // and an empty one are not told apart.
  std::string port = url.port() ? std::to_string(*url.port()) : std::string();
  return matches_component(PatternComponent::kProtocol, url.scheme()) &&
         matches_component(PatternComponent::kHostname, url.host().value_or("")) &&
         matches_component(PatternComponent::kPort, port) &&
         matches_component(PatternComponent::kUsername, url.username()) &&
         matches_component(PatternComponent::kPassword, url.password()) &&
         matches_component(PatternComponent::kPathname, url.path()) &&
         matches_component(PatternComponent::kSearch, url.query().value_or("")) &&
         matches_component(PatternComponent::kHash, url.fragment().value_or(""));
}

bool UrlPattern::matches(std::string_view url_text) const {
  auto url = parse(url_text);
  // A failed parse ends the expression before `url` is dereferenced. The text is parsed on each
  // call, so a caller testing many patterns against one URL does less work with the Url overload.
  return url && matches(*url);
}

}  // namespace talvo::url
