/*
 * Checks message texts and puts values into them. parseDirective is the shared reader of
 * printf-like directives: checkMessageText uses it to accept a text and build its standard form,
 * and formatText uses it to print each directive on its own through render and printOne. Texts
 * with two plain "%s" can take a shorter way, where eachPlainS finds the two places and
 * appendSubstituted copies the values in without parsing the rest. The functions share no state,
 * so they need no order of calls.
 */
#include "logging/message_text.h"

#include <cstdio>
#include <cstring>

namespace messages {

namespace {

// Widths and precisions stop at 999. This bounds how much padding a text can ask for, and "%1000d"
// is refused as malformed.
constexpr std::size_t kMaxDigits = 3;

// What parseDirective found. `length` counts characters of the source text and `spec` is what
// snprintf gets, so they can differ: "%I64d" has length 5 and the four-character spec "%lld".
struct Directive {
  std::size_t length = 0;  // characters of the text it spans
  std::string spec;        // standard form
  char conversion = 0;
  ArgKind kind = ArgKind::None;
  // Set for exactly "%s". A "%-5s" is also of kind Text but is not plain, so it does not count
  // towards the two substituted places.
  bool plainS = false;
};

// strchr also finds the terminating null, so '\0' is excluded first. Otherwise the flag loop would
// run past the end of the text.
bool isFlag(char c) { return c != '\0' && std::strchr("-+ #0", c) != nullptr; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Digits of a width or precision; false when there are too many.
bool takeDigits(const char* text, std::size_t& pos, std::string& spec) {
  std::size_t count = 0;
  while (isDigit(text[pos])) {
    if (++count > kMaxDigits) return false;
    spec += text[pos++];
  }
  return true;
}

ArgKind kindOf(char conversion, bool wide) {
  bool isSigned = conversion == 'd' || conversion == 'i';
  if (wide) return isSigned ? ArgKind::Int64 : ArgKind::UInt64;
  return isSigned ? ArgKind::Int32 : ArgKind::UInt32;
}

// Reads the directive that starts at text[0] == '%' (not "%%").
bool parseDirective(const char* text, Directive& d) {
  // Reads flags, width, precision, length and conversion in that order. A '*' fits none of these
  // steps and fails at the conversion check, so no directive takes its width from a value.
  std::size_t pos = 1;
  d.spec = "%";
  while (isFlag(text[pos])) d.spec += text[pos++];
  if (!takeDigits(text, pos, d.spec)) return false;
  if (text[pos] == '.') {
    d.spec += text[pos++];
    if (!takeDigits(text, pos, d.spec)) return false;
  }
  // Length: the catalog's long is 32 bits; I64 and ll are 64.
  bool wide = false;
  bool anyLength = true;
  if (std::strncmp(text + pos, "I64", 3) == 0) {
    pos += 3;
    wide = true;
  } else if (std::strncmp(text + pos, "ll", 2) == 0) {
    pos += 2;
    wide = true;
  } else if (text[pos] == 'l') {
    // The 'l' is consumed but not copied to the spec, which turns "%ld" into "%d" to match the
    // 32-bit value that render passes.
    pos += 1;
  } else {
    anyLength = false;
  }
  char c = text[pos];
  // The null check is needed here too, for a text that ends inside a directive, such as "%5".
  if (c == '\0' || std::strchr("sdiuxX", c) == nullptr) return false;
  if (c == 's' && anyLength) return false;  // no wide strings
  if (wide) d.spec += "ll";
  d.spec += c;
  d.conversion = c;
  d.kind = c == 's' ? ArgKind::Text : kindOf(c, wide);
  d.length = pos + 1;
  d.plainS = d.length == 2 && c == 's';
  return true;
}

// The type of `value` must match the conversion and length in `spec`, because snprintf reads it as
// a variadic argument. render ensures this with a cast for each kind.
template <typename T>
std::string printOne(const std::string& spec, T value) {
  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, spec.c_str(), value);
  if (n < 0) return std::string();
  // snprintf returns the full length even when it truncates. "%100d" yields n = 100, so the second
  // pass prints into 101 characters, null included, and the resize drops the null.
  if (static_cast<std::size_t>(n) < sizeof buffer) return std::string(buffer, static_cast<std::size_t>(n));
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(&out[0], out.size(), spec.c_str(), value);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string render(const Directive& d, const MessageArgument& value) {
  if (d.kind == ArgKind::Text) return printOne(d.spec, value.asText().c_str());
  // A text given for a number is shown as it is.
  if (value.type() == MessageArgument::Type::Text) return value.asText();
  // An untyped argument carries its number in the pointer itself, so the pointer's value is used
  // and nothing is dereferenced.
  std::uint64_t n = value.type() == MessageArgument::Type::Untyped
                        ? static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(value.pointer()))
                        : value.value();
  switch (d.kind) {
    case ArgKind::Int32:
      // Narrowing to 32 bits first drops the high half: 0x100001234 prints as 0x1234, which is
      // 4660.
      return printOne(d.spec, static_cast<int>(static_cast<std::uint32_t>(n)));
    case ArgKind::UInt32:
      return printOne(d.spec, static_cast<unsigned>(static_cast<std::uint32_t>(n)));
    case ArgKind::Int64:
      return printOne(d.spec, static_cast<long long>(n));
    default:
      return printOne(d.spec, static_cast<unsigned long long>(n));
  }
}

// Calls onPlainS(position) for each plain "%s" outside "%%" pairs.
template <typename F>
void eachPlainS(const char* text, F onPlainS) {
  // From one '%' to the next: this runs on every line of a log.
  for (const char* at = std::strchr(text, '%'); at; at = std::strchr(at, '%')) {
    if (at[1] == 's' && !onPlainS(static_cast<std::size_t>(at - text))) return;
    // Stepping over both characters of "%%" keeps the 's' of "%%s" from being taken for a
    // directive. Other cases advance by one, so a '%' at the very end stops at the terminating
    // null.
    at += at[1] == '%' || at[1] == 's' ? 2 : 1;
  }
}

}  // namespace

const char* argKindName(ArgKind kind) {
  switch (kind) {
    case ArgKind::None: return "None";
    case ArgKind::Text: return "Text";
    case ArgKind::Int32: return "Int32";
    case ArgKind::UInt32: return "UInt32";
    case ArgKind::Int64: return "Int64";
    case ArgKind::UInt64: return "UInt64";
  }
  return "?";
}

// Only the pointer is kept, so the string or object behind it must outlive the argument. The same
// holds for text().
MessageArgument MessageArgument::untyped(const void* value) {
  MessageArgument a;
  a.pointer_ = value;
  return a;
}

MessageArgument MessageArgument::text(const char* value) {
  MessageArgument a;
  a.type_ = Type::Text;
  a.pointer_ = value;
  return a;
}

MessageArgument MessageArgument::number(std::uint64_t value) {
  MessageArgument a;
  a.type_ = Type::Number;
  a.number_ = value;
  return a;
}

std::string MessageArgument::asText() const {
  if (type_ == Type::Number) return std::to_string(number_);
  return pointer_ ? static_cast<const char*>(pointer_) : "(null)";
}

CheckedText checkMessageText(const std::string& text) {
  CheckedText result;
  std::size_t plainCount = 0;
  std::size_t count = 0;
  ArgKind firstKind = ArgKind::None;
  ArgKind secondKind = ArgKind::None;
  // c_str() ends in a null, so looking one character past a final '%' is defined; that '%' is then
  // refused as malformed.
  const char* s = text.c_str();
  for (std::size_t pos = 0; pos < text.size();) {
    unsigned char c = static_cast<unsigned char>(s[pos]);
    if (c < 0x20 || c > 0x7E) {
      result.reason = "character " + std::to_string(c) + " is not printable ASCII";
      return result;
    }
    if (c != '%') {
      result.standard += s[pos++];
      continue;
    }
    if (s[pos + 1] == '%') {
      result.standard += "%%";
      pos += 2;
      continue;
    }
    Directive d;
    if (!parseDirective(s + pos, d)) {
      result.reason = "malformed directive at \"" + text.substr(pos, 8) + "\"";
      return result;
    }
    ++count;
    if (count == 1) firstKind = d.kind;
    if (count == 2) secondKind = d.kind;
    if (d.plainS) ++plainCount;
    result.standard += d.spec;
    pos += d.length;
  }
  // Two plain "%s" decide the kind whatever else the text holds. With fewer, the first directive
  // must take the module code and the second sets the kind: "%s-E-0001 %d" gives Int32, and a text
  // with one directive gives None.
  if (plainCount >= 2) {
    result.kind = ArgKind::Text;
    result.extraDirectives = count > 2;
  } else {
    if (count >= 1 && firstKind != ArgKind::Text) {
      result.reason = "the first directive must take the module code (%s)";
      return result;
    }
    if (count > 2) {
      result.reason = "more directives than the two values (module code, argument)";
      return result;
    }
    result.kind = secondKind;
  }
  result.ok = true;
  return result;
}

bool substitutesPlainly(const char* text) { return plainSlots(text).second != std::string::npos; }

PlainSlots plainSlots(const char* text) {
  PlainSlots slots;
  // Positions arrive in ascending order. Returning false once the second is set ends the scan.
  eachPlainS(text, [&](std::size_t pos) {
    (slots.first == std::string::npos ? slots.first : slots.second) = pos;
    return slots.second == std::string::npos;
  });
  return slots;
}

void appendSubstituted(std::string& out, const char* text, const MessageArgument& first, const MessageArgument& second) {
  std::size_t from = 0;
  int index = 0;
  eachPlainS(text, [&](std::size_t pos) {
    out.append(text + from, pos - from);
    const MessageArgument& value = index == 0 ? first : second;
    // Strings are appended straight from their pointer, which spares the temporary that asText
    // would build.
    if (value.type() == MessageArgument::Type::Number) {
      out += value.asText();
    } else {
      out += value.pointer() ? static_cast<const char*>(value.pointer()) : "(null)";
    }
    from = pos + 2;
    return ++index < 2;
  });
  // Whatever follows the second place is copied unchanged, including "%%" and further directives.
  out += text + from;
}

std::string substituteText(const char* text, const MessageArgument& first, const MessageArgument& second) {
  std::string out;
  out.reserve(std::strlen(text) + 96);  // one allocation for a line of the usual length
  appendSubstituted(out, text, first, second);
  return out;
}

std::string formatText(const char* text, const MessageArgument* values, std::size_t count, std::size_t limit) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t pos = 0; text[pos] != '\0' && out.size() < limit;) {
    if (text[pos] != '%') {
      out += text[pos++];
      continue;
    }
    if (text[pos + 1] == '%') {
      out += '%';
      pos += 2;
      continue;
    }
    Directive d;
    if (!parseDirective(text + pos, d)) {
      // Only the '%' of a malformed directive is copied here; the characters after it go through
      // the loop as ordinary text.
      out += text[pos++];
      continue;
    }
    if (next < count) {
      out += render(d, values[next++]);
    } else {
      out.append(text + pos, d.length);
    }
    pos += d.length;
  }
  // The loop tests the limit between steps, so one long value can overshoot it and is cut here.
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace messages
