#pragma once
// The message catalog: a message module number, a message id and one
// argument become a line "CODE-L-NNNN text" (DIVA-E-0008 a : b). Texts are
// looked up among the host program's texts first, then the library's own;
// an id that neither has gives a fallback error text. The plain-function
// msg_ family never raises.

#include <cstdint>
#include <map>
#include <string>

#include "logging/message_text.h"
#include "platform/win_types.h"

struct logopt;

// Formats the line and writes it to the calling thread's log. `options` is
// accepted and ignored. `argument` is a string or an integer value, as the
// text's directive asks. `severity`, when given, settles the letter (see
// message_catalog.cpp). Returns 1.
int msg_show(logopt* options, int module, int id, const void* argument, char* severity);
int msg_show(logopt* options, int module, int id, const messages::MessageArgument& argument, char* severity);

// The line msg_show writes, without its time prefix; throws where msg_show
// writes nothing.
std::string msg_showText(int module, int id, const messages::MessageArgument& argument, char* severity);
// The same text appended to `out`, without allocating once the thread's
// scratch space and `out` have grown to a line's size.
void msg_appendShowText(std::string& out, int module, int id, const messages::MessageArgument& argument,
                        char* severity);

// The same text put into `out` when it is one of the library's texts of the
// usual form ("%s-L-NNNN ... %s ...") and fits `room` characters: its
// length. std::string::npos, with `severity` untouched, for any other, which
// takes msg_appendShowText.
std::size_t msg_putShowText(char* out, std::size_t room, int module, int id, const messages::MessageArgument& argument,
                            char* severity);

// The formatted line into `text`, written nowhere; returns its length.
int msg_id2str(std::string& text, int module, int id, const void* argument, char* severity);
int msg_id2str(std::string& text, int module, int id, const messages::MessageArgument& argument, char* severity);

// The module's four-character code ("????" for a number the table lacks).
// The text is constant: callers may keep the pointer.
const char* msg_mod2str(int module);

// "CODE-L-" (none for module 0) and the formatted text, to the thread's log
// without time prefix; at most 2,047 characters. Returns 1.
int msg_print(int module, char severity, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The formatted text alone, the same way.
int msg_cleartext(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Mode 0: 1 while no cancel was requested, else 0. Other modes: 0 after a
// console interrupt or a cancel request, else 1.
int msg_status(int mode, int b, int c);
// Requests cancel for the rest of the process's life.
void msg_cancel();
// Records a console interrupt (first Ctrl+C or Ctrl+Break) and requests cancel.
void msg_setConsoleInterrupt();

// The shared library's own module handle.
HMODULE getModuleInstance();

// Installs the host program's texts, looked up before the library's own.
// Every text is checked as the catalog's texts are (std::invalid_argument
// naming the id when one is malformed; nothing is installed then) and its
// Windows directives are given their standard forms.
void msg_setHostTexts(const std::map<std::uint32_t, std::string>& texts);
void msg_clearHostTexts();
