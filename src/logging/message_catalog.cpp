#include "logging/message_catalog.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "logging/log_show.h"
#include "logging/message_table.h"

using messages::MessageArgument;

namespace {

// Longest texts taken from the tables, and longest printf result.
constexpr std::size_t kShowTextChars = 259;
constexpr std::size_t kId2StrTextChars = 127;
constexpr std::size_t kFormattedChars = 2047;
// What a failed string-resource load reports.
constexpr int kResourceNameNotFound = 1814;

using HostTexts = std::map<std::uint32_t, std::string>;
std::shared_ptr<const HostTexts> hostTexts;  // through std::atomic_load/store only
// Whether hostTexts may be set: spares every line the lock inside atomic_load while a process has none.
std::atomic<bool> mayHaveHostTexts{false};

std::atomic<int> cancelRequested{0};
std::atomic<int> consoleInterrupted{0};

bool hostText(int id, std::string& text) {
  if (!mayHaveHostTexts.load(std::memory_order_acquire)) return false;
  std::shared_ptr<const HostTexts> host = std::atomic_load(&hostTexts);
  if (!host || id < 0) return false;
  auto it = host->find(static_cast<std::uint32_t>(id));
  if (it == host->end()) return false;
  text = it->second;
  return true;
}

// The host's text, else the library's, else the fallback error text, in `text`.
void lookUp(std::string& text, int id, std::size_t maxChars) {
  if (!hostText(id, text)) {
    if (const messages::TextEntry* entry = messages::findLibraryText(id)) {
      text = entry->standard;
    } else {
      char buffer[160];
      std::snprintf(buffer, sizeof buffer,
                    "%%s-E-0003 Unable to load string resource with ID = #%ld due to the system error = #%d",
                    static_cast<long>(id), kResourceNameNotFound);
      text = buffer;
    }
  }
  if (text.size() > maxChars) text.resize(maxChars);
}

std::string lookUp(int id, std::size_t maxChars) {
  std::string text;
  lookUp(text, id, maxChars);
  return text;
}

bool isCallerLetter(char c) { return c == 'E' || c == 'F' || c == 'I' || c == 'W'; }

// The text's letter is its fourth character when it begins with "%s-". A
// caller's E, F, I or W replaces it; any other letter of the caller is
// replaced by the text's (0 when the text has none).
void settleSeverity(std::string& text, char* severity) {
  if (!severity) return;
  const bool prefixed = text.compare(0, 3, "%s-") == 0;
  const char mine = prefixed && text.size() > 3 ? text[3] : '\0';
  const char c = *severity;
  if (isCallerLetter(c)) {
    if (!prefixed) {
      *severity = '\0';
    } else if (text.size() > 3) {
      text[3] = c;
    }
  } else {
    *severity = mine;
  }
}

void appendFilled(std::string& out, const std::string& text, int module, const MessageArgument& argument) {
  const MessageArgument values[] = {MessageArgument::text(msg_mod2str(module)), argument};
  if (messages::substitutesPlainly(text.c_str())) {
    messages::appendSubstituted(out, text.c_str(), values[0], values[1]);
  } else {
    out += messages::formatText(text.c_str(), values, 2, kFormattedChars);
  }
}

std::string fill(const std::string& text, int module, const MessageArgument& argument) {
  std::string out;
  out.reserve(text.size() + 96);  // one allocation for a line of the usual length
  appendFilled(out, text, module, argument);
  return out;
}

// A library text of the usual form, "%s-L-NNNN ... %s ...", put together
// from its pieces: where its second plain "%s" stands is found once for all
// texts, so a line needs neither a copy of the text nor a scan of it.
struct Prepared {
  std::uint16_t length = 0;
  std::uint16_t argumentAt = 0;  // the second plain "%s"
  bool ready = false;            // false: the general path
};

const Prepared& prepared(const messages::TextEntry& entry) {
  // Never destroyed: lines logged from static destructors still use it.
  static const std::vector<Prepared>* all = [] {
    auto texts = messages::libraryTexts();
    auto* table = new std::vector<Prepared>(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const char* text = texts.begin()[i].standard;
      const std::size_t length = std::strlen(text);
      const messages::PlainSlots slots = messages::plainSlots(text);
      // The letter at 3 is replaced in place, so it must not be part of a directive.
      if (slots.first != 0 || std::strncmp(text, "%s-", 3) != 0 || length <= 3 || text[3] == '%' ||
          slots.second == std::string::npos || length > kShowTextChars) {
        continue;
      }
      (*table)[i] = {static_cast<std::uint16_t>(length), static_cast<std::uint16_t>(slots.second), true};
    }
    return table;
  }();
  return (*all)[static_cast<std::size_t>(&entry - messages::libraryTexts().begin())];
}

std::string vformat(const char* format, va_list args) {
  char buffer[kFormattedChars + 1];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  return buffer;
}

}  // namespace

namespace {
// Lines logged by other thread-local destructors may come after this one has run.
thread_local bool t_scratchGone = false;
struct Scratch {
  std::string text;
  ~Scratch() { t_scratchGone = true; }
};
}  // namespace

std::size_t msg_putShowText(char* out, std::size_t room, int module, int id, const MessageArgument& argument,
                            char* severity) {
  constexpr std::size_t kNot = std::string::npos;
  if (module == 0 || mayHaveHostTexts.load(std::memory_order_acquire)) return kNot;
  const messages::TextEntry* entry = messages::findLibraryText(id);
  if (!entry) return kNot;
  const Prepared& p = prepared(*entry);
  if (!p.ready) return kNot;
  // The argument as appendSubstituted shows it.
  char digits[24];
  const char* value;
  std::size_t valueLength;
  if (argument.type() == MessageArgument::Type::Number) {
    char* first = digits + sizeof digits;
    std::uint64_t n = argument.value();
    do {
      *--first = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n);
    value = first;
    valueLength = static_cast<std::size_t>(digits + sizeof digits - first);
  } else {
    value = argument.pointer() ? static_cast<const char*>(argument.pointer()) : "(null)";
    valueLength = std::strlen(value);
  }
  const char* text = entry->standard;
  const char* code = msg_mod2str(module);
  const std::size_t codeLength = std::strlen(code);
  const std::size_t before = p.argumentAt - 4u;  // after "%s-L"
  const std::size_t after = p.length - p.argumentAt - 2u;
  const std::size_t length = codeLength + 2 + before + valueLength + after;
  if (length > room) return kNot;
  char letter = text[3];
  if (severity) {
    if (isCallerLetter(*severity)) {
      letter = *severity;
    } else {
      *severity = letter;
    }
  }
  char* at = out;
  std::memcpy(at, code, codeLength);
  at += codeLength;
  at[0] = text[2];
  at[1] = letter;
  at += 2;
  std::memcpy(at, text + 4, before);
  at += before;
  std::memcpy(at, value, valueLength);
  at += valueLength;
  std::memcpy(at, text + p.argumentAt + 2, after);
  return length;
}

void msg_appendShowText(std::string& out, int module, int id, const MessageArgument& argument, char* severity) {
  char line[512];
  const std::size_t length = msg_putShowText(line, sizeof line, module, id, argument, severity);
  if (length != std::string::npos) {
    out.append(line, length);
    return;
  }
  // Nothing below logs, so the thread's scratch text is never in use twice;
  // once the thread's exit has freed it, a line gets a text of its own.
  std::string own;
  std::string* scratch = &own;
  if (!t_scratchGone) {
    thread_local Scratch kept;
    scratch = &kept.text;
  }
  std::string& text = *scratch;
  lookUp(text, id, kShowTextChars);
  settleSeverity(text, severity);
  if (module != 0) {
    appendFilled(out, text, module, argument);
    return;
  }
  // No code, letter or number: the text after its first blank takes the argument alone.
  const std::size_t blank = text.find(' ');
  out += messages::formatText(blank == std::string::npos ? text.c_str() : text.c_str() + blank + 1, &argument, 1,
                              kFormattedChars);
}

std::string msg_showText(int module, int id, const MessageArgument& argument, char* severity) {
  std::string out;
  msg_appendShowText(out, module, id, argument, severity);
  return out;
}

int msg_show(logopt* options, int module, int id, const MessageArgument& argument, char* severity) {
  (void)options;
  try {
    const std::string line = msg_showText(module, id, argument, severity);
    log_writeLine(line, severity ? *severity : '\0');
  } catch (...) {
    // Logging never raises to its caller.
  }
  return 1;
}

int msg_show(logopt* options, int module, int id, const void* argument, char* severity) {
  return msg_show(options, module, id, MessageArgument::untyped(argument), severity);
}

int msg_id2str(std::string& text, int module, int id, const MessageArgument& argument, char* severity) {
  try {
    std::string format = lookUp(id, kId2StrTextChars);
    settleSeverity(format, severity);
    text = fill(format, module, argument);
  } catch (...) {
    text.clear();
  }
  return static_cast<int>(text.size());
}

int msg_id2str(std::string& text, int module, int id, const void* argument, char* severity) {
  return msg_id2str(text, module, id, MessageArgument::untyped(argument), severity);
}

const char* msg_mod2str(int module) {
  const char* code = messages::findModuleCode(module);
  return code ? code : "????";
}

int msg_print(int module, char severity, const char* format, ...) {
  try {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    if (module != 0) {
      char prefix[16];
      std::snprintf(prefix, sizeof prefix, "%s-%c-", msg_mod2str(module), severity);
      text.insert(0, prefix);
      if (text.size() > kFormattedChars) text.resize(kFormattedChars);
    }
    log_writeRaw(text, severity);
  } catch (...) {
  }
  return 1;
}

int msg_cleartext(const char* format, ...) {
  try {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    log_writeRaw(text, '\0');
  } catch (...) {
  }
  return 1;
}

int msg_status(int mode, int, int) {
  if (mode == 0) return cancelRequested.load() ? 0 : 1;
  return cancelRequested.load() || consoleInterrupted.load() ? 0 : 1;
}

void msg_cancel() { cancelRequested.store(1); }

void msg_setConsoleInterrupt() {
  consoleInterrupted.store(1);
  msg_cancel();
}

HMODULE getModuleInstance() {
  static const HMODULE handle = [] {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&getModuleInstance), &info) == 0 || !info.dli_fname) {
      return HMODULE(nullptr);
    }
    // The library is loaded while this runs, so the handle stays valid after
    // the reference taken here is given back.
    void* self = ::dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (self) ::dlclose(self);
    return static_cast<HMODULE>(self);
  }();
  return handle;
}

void msg_setHostTexts(const std::map<std::uint32_t, std::string>& texts) {
  auto checked = std::make_shared<HostTexts>();
  for (const auto& [id, text] : texts) {
    messages::CheckedText c = messages::checkMessageText(text);
    if (!c.ok) throw std::invalid_argument("message text " + std::to_string(id) + ": " + c.reason);
    checked->emplace(id, c.standard);
  }
  mayHaveHostTexts.store(true, std::memory_order_release);
  std::atomic_store(&hostTexts, std::shared_ptr<const HostTexts>(std::move(checked)));
}

void msg_clearHostTexts() { std::atomic_store(&hostTexts, std::shared_ptr<const HostTexts>()); }
