#include "installer/sql_scrubber.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include "installer/sql_lexer.h"
#include "platform/file_system.h"

namespace Sql {
namespace {

constexpr const char* kPrivate = "<private string not displayed>";
// What a shown statement holds in place of each string constant.
constexpr const char* kHiddenConstant = "'********'";
// What a server's text holds in place of each value, and of a row's values.
constexpr const char* kHiddenValue = "********";
constexpr const char* kHiddenRow = "(values not shown)";
constexpr const char* kHiddenMessage = "<server message not displayed>";
// Bytes: a shorter value is hidden only where it stands as a word of its
// own, and not at all when it holds no letter or digit (", " or "%"), since
// it would take the message's own words and punctuation with it.
constexpr std::size_t kShortValue = 4;
// The bytes of a name the server keeps: it cuts a longer one to them.
constexpr std::size_t kNameBytes = 63;

// "PASSWORD" followed (after blanks, maybe "=") by a quoted literal or name,
// E'...', U&'...', U&"..." or $$...$$.
bool holdsPasswordLiteral(const std::string& lowerText) {
  for (std::size_t at = lowerText.find("password"); at != std::string::npos; at = lowerText.find("password", at + 1)) {
    std::size_t next = at + 8;
    const auto skipBlanks = [&] {
      while (next < lowerText.size() && std::isspace(static_cast<unsigned char>(lowerText[next]))) ++next;
    };
    skipBlanks();
    if (next < lowerText.size() && lowerText[next] == '=') {  // a column set to a literal
      ++next;
      skipBlanks();
    }
    if (next < lowerText.size() && lowerText[next] == 'e') {
      ++next;
    } else if (lowerText.compare(next, 2, "u&") == 0) {
      next += 2;
    }
    if (next >= lowerText.size()) break;
    if (lowerText[next] == '\'' || lowerText[next] == '"') return true;
    // $$...$$ or $tag$...$tag$, not a parameter $1.
    if (lowerText[next] == '$' &&
        (next + 1 >= lowerText.size() || !std::isdigit(static_cast<unsigned char>(lowerText[next + 1])))) {
      return true;
    }
  }
  return false;
}

// The wordings that follow a key's values ("Key (a)=(...) already exists."):
// those that end the text, and those followed by the table's name.
constexpr const char* kAfterKeyValues[] = {") already exists.", ") is duplicated."};
constexpr const char* kBeforeTableName[] = {") is not present in table ", ") is still referenced from table "};

// The number of at most `most` digits of `base` at `at`, moving `at` past them.
unsigned long digitsAt(const std::string& text, std::size_t& at, int base, std::size_t most) {
  unsigned long value = 0;
  for (std::size_t read = 0; read < most && at < text.size(); ++read, ++at) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    const int digit = std::isdigit(c) ? c - '0' : std::isxdigit(c) ? std::tolower(c) - 'a' + 10 : base;
    if (digit >= base) break;
    value = value * base + digit;
  }
  return value;
}

// The value of a quoted part as the server reads it, from `raw`, the text
// between its quotes: a doubled quote stands for one; with `backslashes`
// (E'...') a backslash escape for its character, with `unicode` (U&'...')
// \XXXX and \+XXXXXX for theirs.
std::string valueOf(const std::string& raw, char quote, bool backslashes, bool unicode) {
  std::string value;
  for (std::size_t at = 0; at < raw.size();) {
    const char c = raw[at++];
    if (c == quote && at < raw.size() && raw[at] == quote) {
      value += c;
      ++at;
    } else if (c != '\\' || at >= raw.size() || !(backslashes || unicode)) {
      value += c;
    } else if (unicode) {
      const bool plus = raw[at] == '+';
      const std::size_t from = at + (plus ? 1 : 0);
      std::size_t end = from;
      const unsigned long code = digitsAt(raw, end, 16, plus ? 6 : 4);
      if (end - from == (plus ? 6u : 4u)) {
        platform::append_utf8(value, static_cast<std::uint32_t>(code));
        at = end;
      } else {
        value += c;  // "\\" stands for one; any other the server refuses
        if (raw[at] == '\\') ++at;
      }
    } else {
      static const std::string kNamed = "bfnrt";
      static const std::string kCodes = "\b\f\n\r\t";
      const char escaped = raw[at];
      const std::size_t named = kNamed.find(escaped);
      std::size_t end = at + 1;
      const std::size_t digits = escaped == 'x' ? 2 : escaped == 'u' ? 4 : escaped == 'U' ? 8 : 0;
      if (named != std::string::npos) {
        value += kCodes[named];
        at = end;
      } else if (escaped >= '0' && escaped <= '7') {
        value += static_cast<char>(digitsAt(raw, at, 8, 3));
      } else if (digits > 0) {
        const unsigned long code = digitsAt(raw, end, 16, digits);
        const std::size_t read = end - at - 1;
        if (escaped == 'x' && read > 0) {
          value += static_cast<char>(code);
        } else if (read == digits) {
          platform::append_utf8(value, static_cast<std::uint32_t>(code));
        } else {
          value += escaped;  // an escape the server refuses
          end = at + 1;
        }
        at = end;
      } else {
        value += escaped;
        at = end;
      }
    }
  }
  return value;
}

// Adds the values of the constant or quoted name `text` holds at `span`:
// a dollar quote's body; each quoted part as written and as read, and the
// parts joined as read (the server may quote either).
void addValues(const std::string& text, std::pair<std::size_t, std::size_t> span, bool backslashStrings,
               std::vector<std::string>& values) {
  const std::size_t from = span.first;
  const std::size_t to = span.second;
  if (text[from] == '$') {
    const std::size_t tag = text.find('$', from + 1) + 1 - from;
    const bool closed = to - from >= 2 * tag && text.compare(to - tag, tag, text, from, tag) == 0;
    values.push_back(text.substr(from + tag, (closed ? to - tag : to) - from - tag));
    return;
  }
  const char prefix = static_cast<char>(std::tolower(static_cast<unsigned char>(text[from])));
  const std::size_t quote = prefix == 'u' ? from + 2 : (text[from] == '\'' || text[from] == '"') ? from : from + 1;
  const bool backslashes = prefix == 'e' || (backslashStrings && (prefix == '\'' || prefix == 'n'));
  std::string joined;
  for (std::size_t at = quote;;) {
    std::size_t end = pastQuoted(text, at, backslashes && text[at] == '\'');
    const bool closed = end != std::string::npos && end <= to;
    if (!closed) end = to + 1;  // left open: to the text's end
    const std::string raw = text.substr(at + 1, end - 2 - at);
    values.push_back(raw);
    joined += valueOf(raw, text[at], backslashes, prefix == 'u');
    if (!closed) break;
    at = continuation(text, end);
    if (at == std::string::npos || at >= to) break;
  }
  values.push_back(joined);
}

bool inWord(const std::string& text, std::size_t at) {
  const unsigned char c = static_cast<unsigned char>(text[at]);
  return std::isalnum(c) || c == '_' || c >= 0x80;
}

// Whether `value` is worth hiding: a short one that holds no letter or digit is not.
bool worthHiding(const std::string& value) {
  if (value.size() >= kShortValue) return true;
  for (std::size_t at = 0; at < value.size(); ++at) {
    if (inWord(value, at) && value[at] != '_') return true;
  }
  return false;
}

// `value` with each `quote` doubled, as a quoted name or literal shows it.
std::string doubled(const std::string& value, char quote) {
  std::string text;
  for (char c : value) {
    text += c;
    if (c == quote) text += c;
  }
  return text;
}

// Where the bare tokens of a private statement lie that may be a secret
// written without quotes: each number, each word that is no keyword, and
// the word after PASSWORD (and "=") where it may be a name (a reserved
// word such as NULL, FROM or DEFAULT may not).
std::vector<std::pair<std::size_t, std::size_t>> bareSecrets(const std::string& text, const Lexed& lexed) {
  std::vector<std::pair<std::size_t, std::size_t>> secrets = lexed.numbers;
  std::size_t afterPassword = std::string::npos;  // where a token after PASSWORD would start
  for (const auto& word : lexed.words) {
    const std::string lower = boost::algorithm::to_lower_copy(text.substr(word.first, word.second - word.first));
    if (!isKeyword(lower) || (word.first == afterPassword && isUnreservedKeyword(lower))) secrets.push_back(word);
    if (lower != "password") continue;
    afterPassword = text.find_first_not_of(" \t\r\n\f", word.second);
    if (afterPassword != std::string::npos && text[afterPassword] == '=') {
      afterPassword = text.find_first_not_of(" \t\r\n\f", afterPassword + 1);
    }
  }
  return secrets;
}

// A lexer's refusal of a text left open ("unterminated /* comment at or near
// ...") quotes the whole rest of the text, whatever it holds.
std::string withoutUnterminatedText(const std::string& text) {
  static const std::string kUnterminated = "unterminated ";
  static const std::string kAtOrNear = " at or near ";
  const std::size_t near = text.find(kAtOrNear);
  if (text.compare(0, kUnterminated.size(), kUnterminated) != 0 || near == std::string::npos) return text;
  return text.substr(0, near + kAtOrNear.size()) + "\"" + kHiddenValue + "\"";
}

}  // namespace

std::string withoutRowValues(const std::string& text) {
  static const std::string kFailingRow = "failing row contains";
  const std::string lower = boost::algorithm::to_lower_copy(text);
  const std::size_t row = lower.find(kFailingRow);
  const std::size_t key = lower.find("key (");
  const std::size_t values = key == std::string::npos ? key : lower.find(")=(", key);
  if (row != std::string::npos && (values == std::string::npos || row < key)) {
    return text.substr(0, row + kFailingRow.size()) + " " + kHiddenRow + ".";
  }
  if (values == std::string::npos) return text;
  const std::string kept = text.substr(0, values + 2) + kHiddenRow;
  for (const char* after : kAfterKeyValues) {
    const std::size_t size = std::strlen(after);
    if (text.size() >= values + 2 + size && text.compare(text.size() - size, size, after) == 0) {
      return kept + (after + 1);
    }
  }
  for (const char* before : kBeforeTableName) {
    const std::size_t at = text.rfind(before);
    if (at != std::string::npos && at >= values + 3) return kept + text.substr(at + 1);
  }
  return kept;
}

Scrubber::Scrubber(const std::string& text, const std::vector<std::optional<std::string>>* parameters,
                   bool readsAsLexed)
    : privateText(isPrivate(text)), hidesAll(false) {
  hidesAll = !readsAsLexed && std::any_of(text.begin(), text.end(), [](char c) { return (c & 0x80) != 0; });
  std::vector<std::string> found;
  // Read both ways: with standard_conforming_strings off a backslash may end
  // a literal elsewhere, and which way the server read it is not known here.
  for (const bool backslashStrings : {false, true}) {
    const Lexed lexed = lex(text, backslashStrings);
    for (const auto& constant : lexed.constants) addValues(text, constant, backslashStrings, found);
    if (!privateText) continue;
    for (const auto& name : lexed.names) addValues(text, name, false, found);
    for (const auto& token : bareSecrets(text, lexed)) {
      quotedNames.push_back(boost::algorithm::to_lower_copy(text.substr(token.first, token.second - token.first)));
    }
  }
  if (parameters) {
    for (const auto& parameter : *parameters) {
      if (parameter) found.push_back(*parameter);
    }
  }
  for (std::string& value : found) {
    boost::algorithm::to_lower(value);
    std::vector<std::string> forms{value, doubled(value, '"'), doubled(value, '\'')};
    if (value.size() > kNameBytes) {  // cut as a name is, on a character's boundary
      std::size_t cut = kNameBytes;
      while (cut > 0 && (value[cut] & 0xC0) == 0x80) --cut;
      forms.push_back(value.substr(0, cut));
    }
    for (std::string& form : forms) {
      if (worthHiding(form)) values.push_back(std::move(form));
    }
  }
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  std::sort(quotedNames.begin(), quotedNames.end());
  quotedNames.erase(std::unique(quotedNames.begin(), quotedNames.end()), quotedNames.end());
}

std::string Scrubber::operator()(const std::string& serverText) const {
  if (hidesAll) return kHiddenMessage;
  const std::string text = withoutRowValues(withoutUnterminatedText(serverText));
  const std::string lower = boost::algorithm::to_lower_copy(text);
  // Marked on the text as the server wrote it, so that no value is looked
  // for in what hides another, whatever their order.
  std::vector<bool> hidden(text.size(), false);
  for (const std::string& value : values) {
    for (std::size_t at = lower.find(value); at != std::string::npos; at = lower.find(value, at + 1)) {
      const std::size_t end = at + value.size();
      if (value.size() < kShortValue &&
          ((at > 0 && inWord(lower, at - 1)) || (end < lower.size() && inWord(lower, end)))) {
        continue;
      }
      std::fill(hidden.begin() + at, hidden.begin() + end, true);
    }
  }
  for (const std::string& name : quotedNames) {
    const std::string quoted = "\"" + name + "\"";
    for (std::size_t at = lower.find(quoted); at != std::string::npos; at = lower.find(quoted, at + 1)) {
      std::fill(hidden.begin() + at + 1, hidden.begin() + at + 1 + name.size(), true);
    }
  }
  std::string kept;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (!hidden[at]) {
      kept += text[at];
    } else if (at == 0 || !hidden[at - 1]) {
      kept += kHiddenValue;
    }
  }
  return kept;
}

std::string scrubbed(const Scrubber* scrub, const std::string& text) {
  return scrub ? (*scrub)(text) : withoutRowValues(withoutUnterminatedText(text));
}

bool isPrivate(const std::string& statement) { return boost::algorithm::icontains(statement, "password"); }

std::string shownStatement(const std::string& statement, const TextEncoding& encoding) {
  const std::string lower = boost::algorithm::to_lower_copy(statement);
  if (lower.find("sp_password") != std::string::npos || holdsPasswordLiteral(lower)) return kPrivate;
  const Lexed lexed = lex(statement, false, encoding);
  // Its literals lie elsewhere with standard_conforming_strings off, and
  // which way the server reads it is not known here.
  const Lexed escaped = lex(statement, true, encoding);
  if (lexed.constants != escaped.constants || lexed.names != escaped.names) return kPrivate;
  // Where each hidden token starts and ends, and what stands in its place.
  std::vector<std::tuple<std::size_t, std::size_t, const char*>> hidden;
  for (const auto& constant : lexed.constants) hidden.emplace_back(constant.first, constant.second, kHiddenConstant);
  if (isPrivate(statement)) {
    for (const auto& name : lexed.names) hidden.emplace_back(name.first, name.second, "\"********\"");
    for (const auto& token : bareSecrets(statement, lexed))
      hidden.emplace_back(token.first, token.second, kHiddenValue);
  }
  // All that follows an opening never closed is one token to the server.
  const auto atOpening = [&](const auto& token) { return std::get<0>(token) == lexed.leftOpen; };
  if (lexed.leftOpen != std::string::npos && std::none_of(hidden.begin(), hidden.end(), atOpening)) {
    hidden.emplace_back(lexed.leftOpen, statement.size(), kHiddenValue);
  }
  std::sort(hidden.begin(), hidden.end());
  std::string shown;
  std::size_t from = 0;
  for (const auto& token : hidden) {
    shown.append(statement, from, std::get<0>(token) - from);
    shown += std::get<2>(token);
    from = std::get<1>(token);
  }
  return shown.append(statement, from, std::string::npos);
}

}  // namespace Sql
