// The stand-in for a vault's management service: serves the protocol on a
// loopback port as the procedure rows say, and takes its orders on standard
// input, one line each, answering "ok", "error <text>" or a listing:
//
//   versions <protocol> <major> <minor> <build>
//   answer <procedure> <token>...   appends an answer; the last one repeats
//   reset <procedure>               forgets the procedure's answers
//   password <hex>                  the password the "password" check expects
//   calls                           "call <connection> <procedure> <xid>
//                                   <raw hex> <decoded 0|1> [v=<hex>]..."
//                                   lines, then "end"
//
// Answer tokens: v=<hex> a result value (in layout order); body=<hex> raw
// result bytes in place of the values; xid=<+-n> an offset to the call's
// xid; type, reply, accept, reject, auth=<n> header words; length=<n> the
// length word sent; cut=<n> send only the first n bytes, then close;
// close: close after the reply; delay=<ms> wait first; silent: no reply.
// State lasts for the life of the process, across connections. It ends when
// standard input closes. Loopback only.

#include <arpa/inet.h>
#include <gssapi/gssapi.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/coding.h"
#include "foundation/operator_request.h"
#include "foundation/string_encryption.h"
#include "tests/standins/management_service/procedure_rows.h"
#include "tests/support/hex_text.h"

namespace {

using namespace management_standin;
using vault_test::hex;
using vault_test::unhex;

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
};

struct Call {
  int connection;
  std::uint32_t procedure, xid;
  std::string raw;
  bool decoded;
  std::vector<std::string> argument;
};

std::mutex g_mutex;
std::uint32_t g_versions[4] = {5724, 6, 0, 0};  // protocol, major, minor, build
std::map<std::uint32_t, std::vector<Answer>> g_answers;
std::map<std::uint32_t, std::size_t> g_next;
std::vector<Call> g_calls;
std::string g_password;
int g_connections = 0;

const ProcedureRow* rowOf(std::uint32_t procedure) {
  for (const ProcedureRow& row : kProcedureRows)
    if (row.procedure == procedure) return &row;
  return nullptr;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// A layout's items: split at blanks outside parentheses.
std::vector<std::string> layoutItems(const std::string& layout) {
  std::vector<std::string> out;
  std::string item;
  int depth = 0;
  for (char c : layout + " ") {
    if (c == ' ' && depth == 0) {
      if (!item.empty()) out.push_back(item);
      item.clear();
      continue;
    }
    depth += c == '(' ? 1 : c == ')' ? -1 : 0;
    item += c;
  }
  return out;
}

// An item's type ("w", "n(w s)") once its gates have passed; empty when the
// version has no such item.
std::string itemType(const std::string& item, std::uint32_t version) {
  std::string rest = item;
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

void putWord(std::string& out, std::uint32_t value) { coding::append_be32(out, value); }

// A list nested in a list's element ("l", "u") separates its elements and
// fields by \x1c and \x1d, so the outer list's separators stay free.
char elementSeparator(char type) { return type == 'l' || type == 'u' ? '\x1c' : '\x1e'; }
char fieldSeparator(char type) { return type == 'l' || type == 'u' ? '\x1d' : '\x1f'; }

// The variant of a "u(code:items|code:items)" list for `code`; false when none.
bool variantItems(const std::string& type, std::uint32_t code, std::vector<std::string>& items) {
  for (const std::string& variant : split(type.substr(2, type.size() - 3), '|')) {
    const std::size_t colon = variant.find(':');
    if (colon != std::string::npos && std::stoul(variant.substr(0, colon)) == code) {
      items = layoutItems(variant.substr(colon + 1));
      return true;
    }
  }
  return false;
}

void putValue(std::string& out, const std::string& type, const std::string& value, std::uint32_t version) {
  const std::string number = value.empty() ? "0" : value;
  switch (type[0]) {
    case 'w':
    case 'h':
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
      const auto v = static_cast<std::uint64_t>(std::stoll(number));
      const auto low = static_cast<std::uint32_t>(v), high = static_cast<std::uint32_t>(v >> 32);
      putWord(out, type[0] == 'q' ? low : high);
      putWord(out, type[0] == 'q' ? high : low);
      break;
    }
    case 't': {
      std::string bytes = unhex(value);
      bytes.resize(20);
      out += bytes;
      break;
    }
    case 'n':
    case 'l':
    case 'u':
    case 'e': {
      const std::vector<std::string> elements = split(value, elementSeparator(type[0]));
      if (type[0] != 'e') putWord(out, static_cast<std::uint32_t>(elements.size()));
      std::vector<std::string> items = elementItems(type);
      for (const std::string& element : elements) {
        const std::vector<std::string> fields = split(element, fieldSeparator(type[0]));
        std::size_t index = 0;
        if (type[0] == 'u') {  // the code first, then its variant's items
          const auto code = static_cast<std::uint32_t>(std::stoul(fields.empty() ? "0" : fields[0]));
          putWord(out, code);
          if (!variantItems(type, code, items)) items.clear();
          index = 1;
        }
        for (const std::string& item : items) {
          const std::string inner = itemType(item, version);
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
      value = std::to_string(static_cast<std::int32_t>(w));
      return true;
    case 'h':
      if (!in.try_be(&w)) return false;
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
      if (!in.try_be(&w) || in.remaining() < w) return false;
      value = in.bytes(w);
      return true;
    case 'q':
    case 'Q': {
      std::uint32_t low, high;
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
      if (!in.try_be(&w) || w > in.remaining()) return false;
      const std::string fieldMark(1, fieldSeparator(type[0]));
      std::vector<std::string> items = elementItems(type);
      for (std::uint32_t i = 0; i < w; ++i) {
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

// Reads the argument as its layout says; false when the bytes do not fit it.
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
  return in.at_end();
}

std::string defaultValue(const std::string& token) {
  if (token == "~") return std::string();
  const char* names[] = {"$protocol", "$major", "$minor", "$build"};
  for (int i = 0; i < 4; ++i)
    if (token == names[i]) return std::to_string(g_versions[i]);
  if (token == "$packed") {
    const std::uint32_t major = g_versions[1], minor = g_versions[2], build = g_versions[3];
    return std::to_string(major >= 3 ? (major << 16) | (minor << 8) | build : (major << 16) | minor);
  }
  return token;
}

// The enciphered password of an authorisation is the one the test expects.
bool passwordMatches(const Call& call) {
  if (!call.decoded || call.argument.size() < 3) return false;
  try {
    return DecryptString(call.argument[2], call.argument[1], 33, true) == g_password;
  } catch (const std::exception&) {
    return false;
  }
}

// One round of the connection's NTLM acceptor: status, token length, token.
std::vector<std::string> acceptNtlm(gss_ctx_id_t& context, const Call& call) {
  static gss_OID_desc ntlm = {10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};
  const std::vector<std::string> refused = {"-1", "0", ""};
  if (!call.decoded || call.argument.size() < 2) return refused;
  OM_uint32 minor = 0;
  gss_OID_set_desc mechanisms = {1, &ntlm};
  gss_cred_id_t credentials = GSS_C_NO_CREDENTIAL;
  if (GSS_ERROR(gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechanisms, GSS_C_ACCEPT, &credentials,
                                 nullptr, nullptr)))
    return refused;
  gss_buffer_desc in = {call.argument[1].size(), const_cast<char*>(call.argument[1].data())};
  gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
  const OM_uint32 major = gss_accept_sec_context(&minor, &context, credentials, &in, GSS_C_NO_CHANNEL_BINDINGS, nullptr,
                                                 nullptr, &out, nullptr, nullptr, nullptr);
  gss_release_cred(&minor, &credentials);
  std::string token(static_cast<const char*>(out.value ? out.value : ""), out.length);
  gss_release_buffer(&minor, &out);
  if (GSS_ERROR(major)) {
    if (context != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
    return refused;
  }
  const bool complete = !(major & GSS_S_CONTINUE_NEEDED);
  return {complete ? "1" : "0", std::to_string(token.size()), token};
}

// The reply bytes for a call (g_mutex held).
std::string replyFor(const Answer& answer, const ProcedureRow* row, std::uint32_t xid, bool haveAnswer) {
  std::string body;
  putWord(body, static_cast<std::uint32_t>(xid + answer.xidOffset));
  putWord(body, answer.type);
  putWord(body, answer.reply);
  std::uint32_t accept = answer.accept;
  if (!row && !answer.rawBody && (!haveAnswer || accept == 0)) accept = 3;
  if (answer.reply == 0) {
    putWord(body, 0);
    putWord(body, 0);
    putWord(body, accept);
    if (accept >= 1 && accept <= 5) {
      putWord(body, 0);
      putWord(body, 0);
    }
    if (accept == 0) {
      if (answer.rawBody) {
        body += answer.body;
      } else {
        const std::vector<std::string> layout = layoutItems(row->result);
        const std::vector<std::string> defaults = words(row->defaults);
        std::size_t index = 0;
        for (std::size_t i = 0; i < layout.size(); ++i) {
          const std::string type = itemType(layout[i], g_versions[0]);
          if (type.empty()) continue;
          const std::string value = index < answer.values.size() ? answer.values[index]
                                    : i < defaults.size()        ? defaultValue(defaults[i])
                                                                 : std::string();
          ++index;
          putValue(body, type, value, g_versions[0]);
        }
      }
    }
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
  putWord(record, answer.lengthGiven ? answer.length : static_cast<std::uint32_t>(body.size() + 4));
  return record + body;
}

bool readAll(int fd, char* into, std::size_t count) {
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::recv(fd, into + got, count - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

void serve(int fd) {
  int connection;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    connection = ++g_connections;
  }
  gss_ctx_id_t ntlmContext = GSS_C_NO_CONTEXT;
  for (;;) {
    char lengthBytes[4];
    if (!readAll(fd, lengthBytes, 4)) break;
    const std::uint32_t length = coding::get_be32(lengthBytes);
    if (length < 44 || length > (16u << 20)) break;
    std::string record(lengthBytes, 4);
    record.resize(length);
    if (!readAll(fd, &record[4], length - 4)) break;
    const std::uint32_t xid = coding::get_be32(&record[4]);
    const std::uint32_t procedure = coding::get_be32(&record[24]);

    Answer answer;
    std::string reply;
    std::int64_t signalProcess = -1;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      const ProcedureRow* row = rowOf(procedure);
      Call call{connection, procedure, xid, record, false, {}};
      if (row) call.decoded = readArgument(row->argument, record.substr(44), g_versions[0], call.argument);
      g_calls.push_back(call);
      auto& answers = g_answers[procedure];
      const bool haveAnswer = !answers.empty();
      if (haveAnswer) {
        std::size_t& next = g_next[procedure];
        answer = answers[std::min(next, answers.size() - 1)];
        ++next;
      }
      const std::string check = row && row->check ? row->check : "";
      if (check == "password" && !passwordMatches(call)) answer.values = {"-1"};
      if (check == "ntlm") {
        std::vector<std::string> values = acceptNtlm(ntlmContext, call);
        for (std::size_t i = 0; i < answer.values.size() && i < values.size(); ++i) values[i] = answer.values[i];
        answer.values = values;
      }
      if (check == "signal" && call.decoded) signalProcess = std::stoll(call.argument[0]);
      reply = replyFor(answer, row, xid, haveAnswer);
    }
    if (answer.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(answer.delayMs));
    if (answer.silent) continue;
    if (answer.cut >= 0) reply.resize(std::min<std::size_t>(reply.size(), static_cast<std::size_t>(answer.cut)));
    // One write per reply, so the client sees it as the service sends it.
    if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) break;
    if (signalProcess >= 0) {
      try {
        sys_SignalEvent(OPERATOR_RESULT_TEXT, static_cast<unsigned int>(signalProcess));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "management_service: %s\n", e.what());
      }
    }
    if (answer.cut >= 0 || answer.close) break;
  }
  OM_uint32 minor = 0;
  if (ntlmContext != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &ntlmContext, GSS_C_NO_BUFFER);
  ::close(fd);
}

bool parseAnswer(const std::vector<std::string>& tokens, Answer& answer, std::string& error) {
  for (std::size_t i = 2; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    const std::size_t eq = t.find('=');
    const std::string key = t.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : t.substr(eq + 1);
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

std::string command(const std::string& line) {
  const std::vector<std::string> tokens = words(line);
  if (tokens.empty()) return "error empty";
  std::lock_guard<std::mutex> lock(g_mutex);
  try {
    if (tokens[0] == "versions" && tokens.size() == 5) {
      for (int i = 0; i < 4; ++i) g_versions[i] = static_cast<std::uint32_t>(std::stoul(tokens[i + 1]));
      return "ok";
    }
    if (tokens[0] == "answer" && tokens.size() >= 2) {
      Answer answer;
      std::string error;
      if (!parseAnswer(tokens, answer, error)) return "error " + error;
      g_answers[static_cast<std::uint32_t>(std::stoul(tokens[1]))].push_back(answer);
      return "ok";
    }
    if (tokens[0] == "password" && tokens.size() <= 2) {
      g_password = tokens.size() == 2 ? unhex(tokens[1]) : std::string();
      return "ok";
    }
    if (tokens[0] == "reset" && tokens.size() == 2) {
      const auto procedure = static_cast<std::uint32_t>(std::stoul(tokens[1]));
      g_answers.erase(procedure);
      g_next.erase(procedure);
      return "ok";
    }
    if (tokens[0] == "calls") {
      std::string out;
      for (const Call& c : g_calls) {
        out += "call " + std::to_string(c.connection) + " " + std::to_string(c.procedure) + " " +
               std::to_string(c.xid) + " " + hex(c.raw) + (c.decoded ? " 1" : " 0");
        for (const std::string& v : c.argument) out += " v=" + hex(v);
        out += "\n";
      }
      return out + "end";
    }
  } catch (const std::exception& e) {
    return std::string("error ") + e.what();
  }
  return "error unknown command";
}

}  // namespace

int main() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("management_service");
    return 1;
  }
  std::cout << "port " << ntohs(address.sin_port) << std::endl;
  std::thread([listener] {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) std::thread(serve, fd).detach();
    }
  }).detach();
  for (std::string line; std::getline(std::cin, line);) std::cout << command(line) << std::endl;
  // Standard input closed: the test is over.
  std::_Exit(0);
}
