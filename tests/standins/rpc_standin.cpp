/*
 * Turns the layout strings of the procedure tables into bytes and back, keeps the scripted
 * answers, and runs the sockets and the control-line loop around them. A service's connection
 * function takes a record from readCall, decodes it with readArgument, asks Script::take for an
 * answer, builds the reply with resultBytes and replyRecord, and hands it to sendReply, whose
 * result says whether to go on reading. Script does no locking itself, so callers hold its mutex
 * around take and command. Values travel as text in both directions, which lets control lines
 * script and list them in one form.
 */
#include "tests/standins/rpc_standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

#include "platform/coding.h"
#include "tests/support/hex_text.h"
#include "tests/support/socket_io.h"

namespace rpc_standin {

namespace {

using vault_test::hex;
using vault_test::readAll;
using vault_test::unhex;

// A layout's items: split at blanks outside parentheses.
std::vector<std::string> layoutItems(const std::string& layout) {
  std::vector<std::string> out;
  std::string item;
  int depth = 0;
  // The added blank ends the last item, so no separate flush is needed after the loop. Runs of
  // blanks yield no empty items.
  for (char c : layout + " ") {
    if (c == ' ' && depth == 0) {
      if (!item.empty()) out.push_back(item);
      item.clear();
      continue;
    }
    // Blanks inside parentheses stay in the item: "w n(w s) q" gives "w", "n(w s)" and "q".
    depth += c == '(' ? 1 : c == ')' ? -1 : 0;
    item += c;
  }
  return out;
}

// An item's type ("w", "n(w s)") once its gates have passed; empty when the
// version has no such item.
std::string itemType(const std::string& item, std::uint32_t version) {
  std::string rest = item;
  // Each pass strips one gate, and every gate must pass. For ">=5500:<5700:w", version 5600 passes
  // both and returns "w", 5700 fails the second gate and 5400 the first.
  while (rest[0] == '>' || rest[0] == '<') {
    const std::size_t colon = rest.find(':');
    if (colon == std::string::npos) break;
    const std::string gate = rest.substr(0, colon);
    rest = rest.substr(colon + 1);
    if (gate.compare(0, 2, ">=") == 0 && version < std::stoul(gate.substr(2))) return std::string();
    if (gate.compare(0, 1, "<") == 0 && version >= std::stoul(gate.substr(1))) return std::string();
  }
  return rest;
}

// The items of a list type's element: "n(w s)" -> {"w", "s"}.
std::vector<std::string> elementItems(const std::string& type) { return layoutItems(type.substr(2, type.size() - 3)); }

void putWord(std::string& out, std::uint32_t value) { coding::append_be32(out, value); }

// A list nested in a list's element ("l", "u") separates its elements and
// fields by \x1c and \x1d, so the outer list's separators stay free.
char elementSeparator(char type) { return type == 'l' || type == 'u' ? '\x1c' : '\x1e'; }
char fieldSeparator(char type) { return type == 'l' || type == 'u' ? '\x1d' : '\x1f'; }

// The variant of a "u(code:items|code:items)" list for `code`; false when none.
bool variantItems(const std::string& type, std::uint32_t code, std::vector<std::string>& items) {
  // Codes are compared as numbers. `items` is written only on a match, so a caller that goes on
  // after false must clear it itself, as putValue does.
  for (const std::string& variant : split(type.substr(2, type.size() - 3), '|')) {
    const std::size_t colon = variant.find(':');
    if (colon != std::string::npos && std::stoul(variant.substr(0, colon)) == code) {
      items = layoutItems(variant.substr(colon + 1));
      return true;
    }
  }
  return false;
}

// Writes one value, calling itself for the items of a list. Numeric text must be something the
// std::sto functions accept, since they throw otherwise.
void putValue(std::string& out, const std::string& type, const std::string& value, std::uint32_t version) {
  // An empty value counts as zero for numeric types, so a missing list field still takes up its
  // full width in the record.
  const std::string number = value.empty() ? "0" : value;
  switch (type[0]) {
    case 'w':
    case 'h':
      // Going through a signed 64-bit value lets "-1" and "4294967295" both produce the word
      // 0xFFFFFFFF.
      putWord(out, static_cast<std::uint32_t>(std::stoll(number)));
      break;
    case 'b':
      out += static_cast<char>(std::stoi(number));
      break;
    case 's':
    case 'k':
      putWord(out, static_cast<std::uint32_t>(value.size()));
      out += value;
      break;
    case 'q':
    case 'Q': {
      // 4294967298 is 1 * 2^32 + 2, so low is 2 and high is 1: "q" writes 2 then 1, "Q" writes 1
      // then 2.
      const auto v = static_cast<std::uint64_t>(std::stoll(number));
      const auto low = static_cast<std::uint32_t>(v), high = static_cast<std::uint32_t>(v >> 32);
      putWord(out, type[0] == 'q' ? low : high);
      putWord(out, type[0] == 'q' ? high : low);
      break;
    }
    case 't': {
      std::string bytes = unhex(value);
      // The field is exactly 20 bytes whatever was given: shorter input is filled with zero bytes,
      // longer input is cut.
      bytes.resize(20);
      out += bytes;
      break;
    }
    case 'n':
    case 'l':
    case 'u':
    case 'e': {
      // An empty value splits into no elements, so it writes a count of 0 rather than one empty
      // element.
      const std::vector<std::string> elements = split(value, elementSeparator(type[0]));
      if (type[0] != 'e') putWord(out, static_cast<std::uint32_t>(elements.size()));
      std::vector<std::string> items = elementItems(type);
      for (const std::string& element : elements) {
        const std::vector<std::string> fields = split(element, fieldSeparator(type[0]));
        std::size_t index = 0;
        if (type[0] == 'u') {  // the code first, then its variant's items
          const auto code = static_cast<std::uint32_t>(std::stoul(fields.empty() ? "0" : fields[0]));
          putWord(out, code);
          // A code without a variant is still written, followed by no fields. Without the clear,
          // the items of the previous element's variant would be used.
          if (!variantItems(type, code, items)) items.clear();
          index = 1;
        }
        for (const std::string& item : items) {
          const std::string inner = itemType(item, version);
          // An item left out by its gate uses up no field, so a list value holds only the fields
          // its version has.
          if (inner.empty()) continue;
          putValue(out, inner, index < fields.size() ? fields[index] : std::string(), version);
          ++index;
        }
      }
      break;
    }
    default:
      break;
  }
}

// Reads one value of `type`; false when the bytes do not hold it.
bool readValue(coding::ByteReader& in, const std::string& type, std::uint32_t version, std::string& value) {
  std::uint32_t w = 0;
  switch (type[0]) {
    case 'w':
      if (!in.try_be(&w)) return false;
      // Words are shown as signed, so 0xFFFFFFFF reads as "-1", which putValue turns back into the
      // same word.
      value = std::to_string(static_cast<std::int32_t>(w));
      return true;
    case 'h':
      if (!in.try_be(&w)) return false;
      // Only the low 16 bits are reported; what the upper half of the word holds does not make the
      // read fail.
      value = std::to_string(w & 0xFFFF);
      return true;
    case 'b': {
      std::uint8_t b;
      if (!in.try_be(&b)) return false;
      value = std::to_string(b);
      return true;
    }
    case 's':
    case 'k':
      // The length is checked against what is left before the bytes are taken, so an overlong text
      // fails the read.
      if (!in.try_be(&w) || in.remaining() < w) return false;
      value = in.bytes(w);
      return true;
    case 'q':
    case 'Q': {
      std::uint32_t low, high;
      // The && chains fix the order in which the two words are read; the type only decides which
      // of them is the high one.
      if (!(type[0] == 'q' ? in.try_be(&low) && in.try_be(&high) : in.try_be(&high) && in.try_be(&low))) return false;
      value = std::to_string(static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low));
      return true;
    }
    case 't':
      if (in.remaining() < 20) return false;
      value = hex(in.bytes(20));
      return true;
    case 'n':
    case 'l':
    case 'u': {
      // A count above the number of bytes left is refused at once, which bounds the loop below by
      // the size of the record.
      if (!in.try_be(&w) || w > in.remaining()) return false;
      const std::string fieldMark(1, fieldSeparator(type[0]));
      std::vector<std::string> items = elementItems(type);
      for (std::uint32_t i = 0; i < w; ++i) {
        // Text is appended to `value`, so it must arrive empty; both callers pass a fresh string.
        // With "n(w s)", the elements (1, "a") and (2, "b") become 1 \x1f a \x1e 2 \x1f b.
        if (i) value += elementSeparator(type[0]);
        bool first = true;
        if (type[0] == 'u') {  // the code picks the element's items
          std::uint32_t code = 0;
          if (!in.try_be(&code) || !variantItems(type, code, items)) return false;
          value += std::to_string(code);
          first = false;
        }
        for (const std::string& item : items) {
          const std::string inner = itemType(item, version);
          if (inner.empty()) continue;
          std::string field;
          if (!readValue(in, inner, version, field)) return false;
          value += (first ? "" : fieldMark) + field;
          first = false;
        }
      }
      return true;
    }
    default:
      return false;
  }
}

bool parseAnswer(const std::vector<std::string>& tokens, Answer& answer, std::string& error) {
  // The first two tokens are the word "answer" and the procedure number, which Script::command
  // handles.
  for (std::size_t i = 2; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    const std::size_t eq = t.find('=');
    // Without "=", the whole token becomes the key, which is how the bare flags "close" and
    // "silent" match.
    const std::string key = t.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : t.substr(eq + 1);
    // Base 0 accepts 0x-prefixed hex as well as decimal, but also reads a leading zero as octal:
    // "010" is 8.
    auto number = [&value] { return static_cast<std::uint32_t>(std::stoll(value, nullptr, 0)); };
    if (key == "v")
      answer.values.push_back(unhex(value));
    else if (key == "body")
      answer.rawBody = true, answer.body = unhex(value);
    else if (key == "xid")
      answer.xidOffset = std::stoll(value);
    else if (key == "type")
      answer.type = number();
    else if (key == "reply")
      answer.reply = number();
    else if (key == "accept")
      answer.accept = number();
    else if (key == "reject")
      answer.reject = number();
    else if (key == "auth")
      answer.auth = number();
    else if (key == "length")
      answer.lengthGiven = true, answer.length = number();
    else if (key == "cut")
      answer.cut = static_cast<long>(number());
    else if (key == "delay")
      answer.delayMs = static_cast<int>(number());
    else if (key == "drip")
      answer.dripMs = static_cast<int>(number());
    else if (key == "close")
      answer.close = true;
    else if (key == "silent")
      answer.silent = true;
    else {
      error = "unknown token " + t;
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Empty parts are kept, so fields hold their positions: "a||b" split at '|' gives "a", "" and "b",
// and a trailing separator adds an empty last part.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// Values are appended as they are read, so after a failure `values` still holds those decoded
// before it. The queue manager records them with the call.
bool readArgument(const std::string& layout, const std::string& bytes, std::uint32_t version,
                  std::vector<std::string>& values) {
  coding::ByteReader in(bytes);
  for (const std::string& item : layoutItems(layout)) {
    const std::string type = itemType(item, version);
    if (type.empty()) continue;
    std::string value;
    if (!readValue(in, type, version, value)) return false;
    values.push_back(value);
  }
  // Bytes left over after the last item also make the read fail.
  return in.at_end();
}

std::string resultBytes(const std::string& layout, const std::string& defaults, const std::vector<std::string>& values,
                        std::uint32_t version, const std::function<std::string(const std::string&)>& defaultValue) {
  std::string body;
  const std::vector<std::string> items = layoutItems(layout);
  const std::vector<std::string> given = words(defaults);
  std::size_t index = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string type = itemType(items[i], version);
    if (type.empty()) continue;
    // Given values are counted over the items the version has, defaults over all items of the
    // layout. For ">=5500:w w" with defaults "7 5" at version 5000, the single word written takes
    // values[0] if there is one, otherwise "5", not "7".
    const std::string value = index < values.size() ? values[index]
                              : i < given.size()    ? defaultValue(given[i])
                                                    : std::string();
    ++index;
    putValue(body, type, value, version);
  }
  return body;
}

std::string replyRecord(const Answer& answer, std::uint32_t xid, std::uint32_t accept, const std::string& result) {
  std::string body;
  putWord(body, static_cast<std::uint32_t>(xid + answer.xidOffset));
  putWord(body, answer.type);
  putWord(body, answer.reply);
  // A non-zero argument overrides the script. The queue manager passes 3 for a procedure without a
  // row; with a default answer the body is then eight words, 32 bytes, and the length word is 36.
  if (accept == 0) accept = answer.accept;
  if (answer.reply == 0) {
    putWord(body, 0);
    putWord(body, 0);
    putWord(body, accept);
    if (accept >= 1 && accept <= 5) {
      putWord(body, 0);
      putWord(body, 0);
    }
    // The result, or the raw body in its place, is sent only with accept status 0; with other
    // statuses it is dropped.
    if (accept == 0) body += answer.rawBody ? answer.body : result;
  } else if (answer.reply == 1) {
    putWord(body, answer.reject);
    if (answer.reject == 0) {
      putWord(body, 0);
      putWord(body, 0);
    } else if (answer.reject == 1) {
      putWord(body, answer.auth);
    }
  }
  std::string record;
  // The length word counts its own four bytes, as readCall expects of incoming records. A scripted
  // length changes only this word, not the number of bytes sent.
  putWord(record, answer.lengthGiven ? answer.length : static_cast<std::uint32_t>(body.size() + 4));
  return record + body;
}

bool Script::take(std::uint32_t procedure, Answer& answer) {
  auto& scripted = answers[procedure];
  if (scripted.empty()) {
    answer = Answer();
    return false;
  }
  std::size_t& at = next[procedure];
  // The index is held at the last answer: with two scripted, calls one to four get the first,
  // second, second and second.
  answer = scripted[std::min(at, scripted.size() - 1)];
  // The counter keeps growing past the end, so answers appended later may be skipped: after five
  // calls on one answer, adding two more makes the next call take the last. A reset starts over.
  ++at;
  return true;
}

// `tokens` must not be empty. A procedure that is not a number makes std::stoul throw; the queue
// manager's command function turns that into an error line.
bool Script::command(const std::vector<std::string>& tokens, std::string& reply) {
  if (tokens[0] == "answer" && tokens.size() >= 2) {
    Answer answer;
    std::string error;
    if (!parseAnswer(tokens, answer, error)) {
      reply = "error " + error;
    } else {
      // The answer is stored only once the whole line has parsed, so an unknown token leaves the
      // script unchanged.
      answers[static_cast<std::uint32_t>(std::stoul(tokens[1]))].push_back(answer);
      reply = "ok";
    }
    return true;
  }
  if (tokens[0] == "reset" && tokens.size() == 2) {
    const auto procedure = static_cast<std::uint32_t>(std::stoul(tokens[1]));
    answers.erase(procedure);
    // The position goes with the answers; otherwise newly scripted ones would not start from the
    // first.
    next.erase(procedure);
    reply = "ok";
    return true;
  }
  if (tokens[0] == "connections") {
    reply = std::to_string(connections);
    return true;
  }
  if (tokens[0] == "calls") {
    // The listing covers all calls recorded so far, and listing them does not clear them; "reset"
    // leaves them in place too.
    reply.clear();
    for (const Call& c : calls) {
      reply += "call " + std::to_string(c.connection) + " " + std::to_string(c.procedure) + " " +
               std::to_string(c.xid) + " " + hex(c.raw) + (c.decoded ? " 1" : " 0");
      for (const std::string& v : c.argument) reply += " v=" + hex(v);
      reply += "\n";
    }
    reply += "end";
    return true;
  }
  return false;
}

bool readCall(int fd, std::string& record) {
  char lengthBytes[4];
  if (!readAll(fd, lengthBytes, 4)) return false;
  const std::uint32_t length = coding::get_be32(lengthBytes);
  // The length includes its own word. 44 bytes reach just to where the queue manager starts
  // reading arguments, so its fixed offsets 4 (xid) and 24 (procedure) lie inside any accepted
  // record. The upper bound of 16 MiB limits the allocation below.
  if (length < 44 || length > (16u << 20)) return false;
  record.assign(lengthBytes, 4);
  record.resize(length);
  return readAll(fd, &record[4], length - 4);
}

bool sendReply(int fd, const Answer& answer, std::string reply) {
  // The wait comes before the silence check, so a silent answer is delayed as well. The queue
  // manager calls this after releasing the script's mutex, so a slow reply holds up neither
  // control lines nor other connections.
  if (answer.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(answer.delayMs));
  // Silence alone keeps the connection open for further calls; together with "close" it ends the
  // connection without a reply.
  if (answer.silent) return !answer.close;
  // A cut beyond the reply's size sends it whole, but the returns below still ask for the
  // connection to be closed.
  if (answer.cut >= 0) reply.resize(std::min<std::size_t>(reply.size(), static_cast<std::size_t>(answer.cut)));
  if (answer.dripMs > 0) {
    // A byte at a time until the client stops reading.
    for (char byte : reply) {
      // The pause comes before every byte, the first included: 36 bytes at drip=10 take at least
      // 360 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(answer.dripMs));
      // MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising
      // SIGPIPE, which would by default end the whole process.
      if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) return false;
    }
    return answer.cut < 0 && !answer.close;
  }
  // One write per reply, so the client sees it as the service sends it.
  if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) return false;
  return answer.cut < 0 && !answer.close;
}

int run(const char* name, const std::function<void(int)>& serve,
        const std::function<std::string(const std::string&)>& command) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is left at zero, so the system picks a free one; getsockname then puts the chosen
  // number into `address` for the line printed below.
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror(name);
    return 1;
  }
  // std::endl flushes, so a test reading through a pipe gets the port, and later each answer,
  // without waiting for a buffer to fill.
  std::cout << "port " << ntohs(address.sin_port) << std::endl;
  std::thread([listener, serve] {
    for (;;) {
      // Close-on-exec keeps connections out of the programs the queue manager starts; an inherited
      // copy would hold a connection open after serve has closed its own.
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) std::thread(serve, fd).detach();
    }
  }).detach();
  // Control lines are handled one after another on this thread, so a command that blocks, such as
  // the queue manager's "wait", delays the lines behind it but not the connections.
  for (std::string line; std::getline(std::cin, line);) std::cout << command(line) << std::endl;
  // Standard input closed: the test is over.
  std::_Exit(0);
}

}  // namespace rpc_standin
