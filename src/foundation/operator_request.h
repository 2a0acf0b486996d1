#pragma once
// The OS side of operator requests: the named event on which a program
// waits for its answer and which the answering side signals, the test
// whether a question may use the console, and the console dialogue.
//
// The event answering a process is "Global\QO-OperResult-<pid>". It is
// auto-reset: one signal releases one wait, and a signal given while no
// process holds the event is lost, so a waiter keeps it open from before it
// registers its question.

#include "platform/win_types.h"

// The operator event's name, formatted with a text and a number.
extern const char* const OPERATOR_EVENT_NAME_FORMAT;
// The text the job layer waits on, with its own process id.
extern const char* const OPERATOR_RESULT_TEXT;

// Console message types.
constexpr unsigned int OPER_MSG_REQUEST = 1;  // "Operator response required:"
constexpr unsigned int OPER_MSG_NOTE = 2;     // "Note:"
constexpr unsigned int OPER_MSG_WARNING = 3;  // "Warning:"
constexpr unsigned int OPER_MSG_ERROR = 4;    // "Error:"

// sys_oper_console flag: read the answer as a password.
constexpr int OPER_FLAG_PASSWORD = 2;

// Signals the operator event of `text` and `number`, creating it when
// absent. Returns 1; throws std::exception when the event cannot be opened
// or signalled.
int sys_SignalEvent(const char* text, unsigned int number);

// Creates or opens the operator event and returns its handle (the caller
// closes it), for a waiter that must hold the event from before it posts
// its question. Throws std::exception when the event cannot be made.
HANDLE sys_oper_holdevent(const char* text, unsigned int number);

// Creates or opens the operator event and waits up to `milliseconds`
// (INFINITE for ever): true when it was signalled, false on time-out.
// Throws std::exception when the event cannot be made or the wait fails.
bool sys_oper_wait(DWORD milliseconds, const char* text, unsigned int number);

// True when questions must not use the console: the setting "OperReqMode"
// is 1 (the last value read stays in force when the setting goes away), or
// the process has no console a person can answer at. Never fails.
bool sys_oper_noconsole();

// Shows a message of `type` (1 to 4 with their header, others without) on
// the console. With a buffer, reads the answer into it (as a password when
// `flags` has OPER_FLAG_PASSWORD, else in upper case) and returns 1 when
// one was typed, else 0. Without a buffer, waits for a key and returns 1.
// `argument` is not used.
int sys_oper_console(unsigned int type, char* buffer, int size, const char* message, const char* argument, int flags);

// Reads one line from the console into `buffer` (at most size - 1
// characters) after writing `prompt`. `modes` is a text of letters, case
// ignored: N no echo, P echo asterisks (a removed character shows as '#'),
// U answer in upper case; without N or P the terminal echoes the line. The
// answer's length, or -1 when not `enabled`, when `modes` holds another
// letter, or when there is no buffer to fill.
int sys_oper_readline(char* buffer, int size, bool enabled, const char* prompt, const char* modes);
