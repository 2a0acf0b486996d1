#pragma once
// What the stand-in RPC services (tests/standins/management_service/,
// tests/standins/queue_manager/) share: a coder of their own for the
// procedures' records, typed from each protocol's description (never the
// client's filters), the scripted answers and recorded calls, and the
// program's loopback listener and control lines.
//
// Layout notation: items separated by blanks, each an optional version
// gate and a type.
//   gates   ">=N:" the item is there from protocol version N on,
//           "<N:"  only below N; gates may be chained (">=5500:<5700:w").
//   types   w  32-bit word (value: decimal, negative allowed)
//           h  16-bit value widened to a word (decimal)
//           b  one byte (decimal)
//           s  length word and the bytes, unpadded (value: the text)
//           k  count word and the bytes of a byte block (value: the bytes)
//           q  64-bit value as low word then high word (decimal)
//           Q  64-bit value as high word then low word (decimal)
//           t  20-byte time record (value: 40 hex digits)
//           n(items)  a list: count word, then each element's items
//              (value: the elements joined by the record separator \x1e,
//              each element's values by the unit separator \x1f; gates
//              apply inside too). A list of strings is n(s).
//           l(items)  a list inside a list's element: as n, its elements
//              and fields separated by \x1c and \x1d instead
//           u(c:items|c:items)  a list of variants: count word, then per
//              element a code word and the items of that code's variant
//              (value: as l, the code the element's first field); an
//              unknown code does not read
//           e(items)  a list's elements alone, its count given as a word
//              of its own elsewhere (written only, never read)
//
// Control lines, one each on standard input, answered "ok", "error <text>"
// or a listing (the services add their own):
//   answer <procedure> <token>...   appends an answer; the last one repeats
//   reset <procedure>               forgets the procedure's answers
//   calls                           "call <connection> <procedure> <xid>
//                                   <raw hex> <decoded 0|1> [v=<hex>]..."
//                                   lines, then "end"
//   connections                     the number of connections accepted
// Answer tokens: v=<hex> a result value (in layout order); body=<hex> raw
// result bytes in place of the values; xid=<+-n> an offset to the call's
// xid; type, reply, accept, reject, auth=<n> header words; length=<n> the
// length word sent; cut=<n> send only the first n bytes, then close;
// close: close after the reply (or instead of it); delay=<ms> wait first;
// drip=<ms> send the reply a byte at a time, <ms> apart; silent: no reply.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace rpc_standin {

// One procedure of a stand-in's table: how the call's argument is read,
// how the result is laid out, the values answered when a test sets none,
// and what the service does besides (its own word, or null).
struct ProcedureRow {
  std::uint32_t procedure;
  const char* argument;
  const char* result;
  const char* defaults;
  const char* special = nullptr;
};

template <std::size_t N>
const ProcedureRow* rowOf(const ProcedureRow (&rows)[N], std::uint32_t procedure) {
  for (const ProcedureRow& row : rows)
    if (row.procedure == procedure) return &row;
  return nullptr;
}

std::vector<std::string> words(const std::string& text);
// Splits at every separator; an empty text has no parts.
std::vector<std::string> split(const std::string& text, char separator);

// Reads the argument as its layout says; false when the bytes do not fit it.
bool readArgument(const std::string& layout, const std::string& bytes, std::uint32_t version,
                  std::vector<std::string>& values);

// The result bytes of `layout`: the given values in order, then for each
// item left its default token (blank-separated in `defaults`) passed
// through `defaultValue`.
std::string resultBytes(const std::string& layout, const std::string& defaults, const std::vector<std::string>& values,
                        std::uint32_t version, const std::function<std::string(const std::string&)>& defaultValue);

struct Answer {
  std::vector<std::string> values;
  bool rawBody = false;
  std::string body;
  std::int64_t xidOffset = 0;
  std::uint32_t type = 1, reply = 0, accept = 0, reject = 0, auth = 0;
  bool lengthGiven = false;
  std::uint32_t length = 0;
  long cut = -1;
  bool close = false;
  bool silent = false;
  int delayMs = 0;
  int dripMs = 0;
};

struct Call {
  int connection;
  std::uint32_t procedure, xid;
  std::string raw;
  bool decoded;
  std::vector<std::string> argument;
};

// The reply record to a call: `result` is sent when the answer accepts
// (accept status 0), `accept` in place of the answer's own when non-zero.
std::string replyRecord(const Answer& answer, std::uint32_t xid, std::uint32_t accept, const std::string& result);

// Scripted answers and recorded calls; every member under `mutex`.
struct Script {
  std::mutex mutex;
  std::map<std::uint32_t, std::vector<Answer>> answers;
  std::map<std::uint32_t, std::size_t> next;
  std::vector<Call> calls;
  int connections = 0;

  // The procedure's next scripted answer; false (and a default answer) when
  // none is scripted.
  bool take(std::uint32_t procedure, Answer& answer);
  // Handles the shared control lines; false when `tokens` is none of them.
  bool command(const std::vector<std::string>& tokens, std::string& reply);
};

// Reads one call record (length word first, at least a call header);
// false when the connection ends or the length is out of bounds.
bool readCall(int fd, std::string& record);
// Sends the reply in one write, the delay, cut and silence of the answer
// applied; false when the connection is to be closed afterwards.
bool sendReply(int fd, const Answer& answer, std::string reply);

// Listens on a free loopback port, prints "port <n>", serves each
// connection with `serve` on a thread of its own and answers control lines
// with `command` until standard input closes; then ends the process.
int run(const char* name, const std::function<void(int)>& serve,
        const std::function<std::string(const std::string&)>& command);

}  // namespace rpc_standin
