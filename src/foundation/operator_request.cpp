/*
 * Signals and waits on named operator events, and holds the console dialogue that asks a person
 * for an answer. The signalling, holding and waiting functions build the event name the same way
 * and open it through one helper, so the sides meet on equal text and number. The dialogue runs
 * from sys_oper_console, which prints the message, to sys_oper_readline, which reads either key by
 * key or as a whole line. Event failures are thrown with the system error code, while refused
 * console input is reported through the return value.
 */
#include "foundation/operator_request.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <string>

#include "foundation/checked_cast.h"
#include "foundation/error.h"
#include "foundation/nt_security_info.h"
#include "foundation/settings.h"
#include "platform/console.h"
#include "platform/last_error.h"
#include "platform/sync_objects.h"

const char* const OPERATOR_EVENT_NAME_FORMAT = "Global\\QO-%s-%d";
const char* const OPERATOR_RESULT_TEXT = "OperResult";

namespace {

// Only the value 1 rules the console out by itself; with any other value the presence of a console
// decides.
const char kModeSetting[] = "OperReqMode";
constexpr unsigned int kModeNoConsole = 1;

// The last "OperReqMode" read: the default of the next read.
std::atomic<unsigned int> lastOperatorMode{0};

// Headers of the message types 1 to 4.
const char* const kMessageHeaders[] = {"Operator response required:", "Note:", "Warning:", "Error:"};

constexpr int kBackspace = 8;
constexpr int kDelete = 127;

// An event handle closed on every way out.
class EventHandle {
 public:
  explicit EventHandle(HANDLE handle) : handle_(handle) {}
  ~EventHandle() {
    if (handle_) CloseHandle(handle_);
  }
  EventHandle(const EventHandle&) = delete;
  EventHandle& operator=(const EventHandle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// For "OperResult" and 4242 this gives "Global\QO-OperResult-4242"; a null text counts as empty.
// The cast matches the %d of the format.
std::string eventName(const char* text, unsigned int number) {
  return VaultUtilities::formatMessage(OPERATOR_EVENT_NAME_FORMAT, text ? text : "", static_cast<int>(number));
}

// Creates or opens the operator event, open to the answering side.
HANDLE openOperatorEvent(const std::string& name) {
  // One sub-authority is used, so the three values after the count are the world RID and two
  // ignored zeros.
  VNTSecurityInfo security(SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID, 0, 0, EVENT_ALL_ACCESS);
  return CreateEventA(security.GetSecurityAttributes(), FALSE, FALSE, name.c_str());
}

// The error code is fetched first, before formatting or the closing of a handle during unwinding
// can replace it.
[[noreturn]] void throwEventError(const char* format, const std::string& name) {
  const int code = static_cast<int>(GetLastError());
  throw std::runtime_error(VaultUtilities::formatMessage(format, name.c_str(), code));
}

struct InputModes {
  bool noEcho = false;
  bool password = false;
  bool upperCase = false;
};

// A null text means no modes. Letters before a bad one have already been set when this returns
// false, so the caller must then discard `modes`.
bool parseModes(const char* text, InputModes& modes) {
  for (const char* p = text ? text : ""; *p; ++p) {
    switch (std::toupper(static_cast<unsigned char>(*p))) {
      case 'N':
        modes.noEcho = true;
        break;
      case 'P':
        modes.password = true;
        break;
      case 'U':
        modes.upperCase = true;
        break;
      default:
        return false;
    }
  }
  return true;
}

// Key by key without the terminal's echo; the answer holds at most `limit`
// characters.
std::string readKeys(platform::Console& console, std::size_t limit, bool password) {
  std::string answer;
  for (;;) {
    const int key = console.readKey();
    // A negative key ends the input just as Enter does, and what was typed so far is the answer.
    if (key < 0 || key == '\r' || key == '\n') break;
    if (key == kBackspace || key == kDelete) {
      if (answer.empty()) {
        console.beep();
      } else {
        answer.pop_back();
        // The earlier asterisks stay on screen, so typing "ab", Backspace, "c" shows "**#*" and
        // yields "ac".
        if (password) console.write("#");
      }
    } else if (key >= 32 && key <= 126) {
      // Keys beyond the limit are refused one by one, so the start of the answer is kept. With a
      // limit of 0 no key is accepted.
      if (answer.size() >= limit) {
        console.beep();
      } else {
        answer.push_back(static_cast<char>(key));
        if (password) console.write("*");
      }
    } else {
      console.beep();
    }
  }
  console.write("\r\n");
  return answer;
}

}  // namespace

int sys_SignalEvent(const char* text, unsigned int number) {
  const std::string name = eventName(text, number);
  // This handle is closed on return, so the signal lasts only if another holder keeps the event
  // open.
  EventHandle event(openOperatorEvent(name));
  if (!event.get()) throwEventError("Failed to open operator request event %s.(%d)", name);
  if (!SetEvent(event.get())) throwEventError("Failed to set operator responce event %s.(%d)", name);
  return 1;
}

HANDLE sys_oper_holdevent(const char* text, unsigned int number) {
  const std::string name = eventName(text, number);
  // A bare handle rather than an EventHandle, because it must stay open after the return.
  HANDLE event = openOperatorEvent(name);
  if (!event) throwEventError("Failed to create operator request event %s.(%d)", name);
  return event;
}

bool sys_oper_wait(DWORD milliseconds, const char* text, unsigned int number) {
  const std::string name = eventName(text, number);
  EventHandle event(openOperatorEvent(name));
  if (!event.get()) throwEventError("Failed to create operator request event %s.(%d)", name);
  const DWORD result = WaitForSingleObject(event.get(), milliseconds);
  // The event is auto-reset, so a successful wait has already used up the signal.
  if (result == WAIT_OBJECT_0) return true;
  if (result == WAIT_TIMEOUT) return false;
  throwEventError("Failed to wait for operator responce event %s.(%d)", name);
}

bool sys_oper_noconsole() {
  try {
    unsigned int mode = lastOperatorMode.load();
    // The last mode serves as both the starting value and the default: after a 1 was read, a
    // removed setting still gives 1.
    sys_getconfignum(kModeSetting, &mode, mode);
    lastOperatorMode.store(mode);
    if (mode == kModeNoConsole) return true;
  } catch (...) {
    // A settings store that cannot be read leaves the last mode in force.
    if (lastOperatorMode.load() == kModeNoConsole) return true;
  }
  return !platform::Console::present();
}

int sys_oper_console(unsigned int type, char* buffer, int size, const char* message, const char* /*argument*/,
                     int flags) {
  if (buffer && size > 0) *buffer = '\0';
  const char* text = message ? message : "";
  // Types count from 1 and the header table from 0, so type 3 picks entry 2, "Warning:". Type 0
  // and types above 4 print no header.
  if (type >= 1 && type <= sizeof(kMessageHeaders) / sizeof(kMessageHeaders[0])) {
    platform::Console console;
    console.write(std::string("\r\n* ") + kMessageHeaders[type - 1] + "\r\n");
  }
  if (buffer) {
    // A password is read with "p" alone, so its case is kept; other answers are folded to upper
    // case. Both a refusal (-1) and an empty answer (0) end up as 0.
    const int length = sys_oper_readline(buffer, size, true, text, (flags & OPER_FLAG_PASSWORD) ? "p" : "u");
    return length > 0 ? 1 : 0;
  }
  platform::Console console;
  console.startKeyInput();
  // The closing \r leaves the cursor at the start of the line, so the next output writes over the
  // hint.
  console.write(std::string(text) + "\r\n<Press any key to continue>\r");
  console.readKey();
  return 1;
}

int sys_oper_readline(char* buffer, int size, bool enabled, const char* prompt, const char* modes) {
  if (!buffer || size <= 0) return -1;
  *buffer = '\0';
  InputModes input;
  // The buffer has been emptied by now, so a refused request cannot leave an earlier answer in it.
  if (!enabled || !parseModes(modes, input)) return -1;

  // One byte is kept for the terminator: a buffer of 8 takes 7 characters, and buffer[7] is then
  // the last byte written.
  const std::size_t limit = static_cast<std::size_t>(size) - 1;
  platform::Console console;
  std::string answer;
  if (input.noEcho || input.password) {
    console.startKeyInput();
    console.write(std::string("\r") + (prompt ? prompt : ""));
    answer = readKeys(console, limit, input.password);
  } else {
    console.write(std::string("\r") + (prompt ? prompt : ""));
    console.readLine(answer);
    // A whole line can be longer than the buffer, so the excess is cut here; readKeys enforces the
    // limit while typing.
    if (answer.size() > limit) answer.resize(limit);
  }
  if (input.upperCase) {
    for (char& c : answer) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  std::memcpy(buffer, answer.data(), answer.size());
  buffer[answer.size()] = '\0';
  return CHECKED_CAST(int, answer.size());
}
