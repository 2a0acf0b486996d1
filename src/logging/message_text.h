#pragma once
// The form of a catalog text and how its values are put in. A text takes two
// values: the module code, then the message's one argument. With two or more
// plain "%s" both are put in place of the first two "%s" and nothing else is
// read; otherwise the text's first two directives take them as printf would.
// Texts are never handed to printf whole: each directive is checked and
// formatted on its own, so a text cannot read values that are not there.

#include <cstddef>
#include <cstdint>
#include <string>

namespace messages {

// What the message's argument is, as the text's directive asks.
enum class ArgKind : std::uint8_t { None, Text, Int32, UInt32, Int64, UInt64 };

const char* argKindName(ArgKind kind);

// The one argument of a message. An untyped argument is read as the text
// asks (a string pointer for "%s", else the pointer's value as a number); a
// typed one is shown as what it is, whatever the directive.
class MessageArgument {
 public:
  static MessageArgument untyped(const void* value);
  static MessageArgument text(const char* value);
  static MessageArgument number(std::uint64_t value);

  // For a "%s": the string ("(null)" for a null one) or the number in decimal.
  std::string asText() const;

  enum class Type : std::uint8_t { Untyped, Text, Number };
  Type type() const { return type_; }
  const void* pointer() const { return pointer_; }
  std::uint64_t value() const { return number_; }

 private:
  Type type_ = Type::Untyped;
  const void* pointer_ = nullptr;
  std::uint64_t number_ = 0;
};

// A text checked for the catalog: every '%' opens "%%" or a directive of the
// set [-+ #0]* width? .precision? (l|ll|I64)? [sdiuxX], with at most two
// values to take. `standard` is the text with standard directives (%I64d ->
// %lld; %ld -> %d, the catalog's long being 32 bits). `extraDirectives` is set
// for a text whose directives beyond the second "%s" take no value.
struct CheckedText {
  bool ok = false;
  std::string reason;  // why not, when !ok
  std::string standard;
  ArgKind kind = ArgKind::None;
  bool extraDirectives = false;
};
CheckedText checkMessageText(const std::string& text);

// True when the text holds at least two plain "%s" directives.
bool substitutesPlainly(const char* text);

// Where the first two plain "%s" of a text stand, as appendSubstituted finds
// them; npos for one the text lacks.
struct PlainSlots {
  std::size_t first = std::string::npos;
  std::size_t second = std::string::npos;
};
PlainSlots plainSlots(const char* text);

// Puts `first` and `second` in place of the first two plain "%s"; nothing
// else is read and there is no length limit.
std::string substituteText(const char* text, const MessageArgument& first, const MessageArgument& second);
// The same, appended to `out`.
void appendSubstituted(std::string& out, const char* text, const MessageArgument& first, const MessageArgument& second);

// Formats the text's directives in order with the values given (one or two);
// "%%" gives '%', a directive without a value or one that is not well formed
// stays as written. The result is cut to `limit` characters.
std::string formatText(const char* text, const MessageArgument* values, std::size_t count, std::size_t limit);

}  // namespace messages
