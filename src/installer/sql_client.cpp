#include "installer/sql_client.h"

#include <libpq-fe.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include "foundation/printable_text.h"
#include "installer/database_instance.h"
#include "installer/db_config_dynamic.h"
#include "installer/loggable.h"

namespace Sql {

// What an answer is awaited for, as a log line or a time-out names it.
struct PendingAnswer {
  const std::string& statement;
  std::string place;  // where it stands in its text; "" for a text sent whole
  int timeoutSeconds;
  std::size_t left;  // the statements of a text sent whole not answered yet
  // Whether the server may have committed it by now without a further word
  // from us: once given up on, its outcome is unknown.
  bool mayHaveCommitted;
};

// What the server's texts about a run (its messages, details and notices)
// may quote of what the run sent: the values of the text's string
// constants and of its parameters, and in a text that names a password its
// quoted names too. Each is hidden wherever it appears, in any letter case,
// before a server's text is kept or logged, and a stored row's values are
// dropped.
struct Scrubber {
  Scrubber(const std::string& text, const std::vector<std::optional<std::string>>* parameters, bool readsAsLexed);
  // `serverText` with each value hidden and a row's values dropped.
  std::string operator()(const std::string& serverText) const;

  bool privateText;
  // Whether the session may read the text otherwise than it is lexed here
  // (an encoding whose characters may hold a quote's byte): nothing the
  // server says about it is kept.
  bool hidesAll;
  std::vector<std::string> values;  // in lower case
};

namespace {

constexpr const char* kMasterCatalog = "master";
constexpr const char* kMasterDatabase = "postgres";
constexpr int kServerClass = 20;     // the connection or the server failed
constexpr int kStatementClass = 16;  // what the statement asked for failed
// The SQLSTATE of a statement the server did not answer in time ("Timeout
// expired", as ODBC drivers report it).
constexpr const char* kClientTimeout = "HYT00";
// "current transaction is aborted, commands ignored until end of transaction block"
constexpr const char* kInFailedTransaction = "25P02";
// "transaction resolution unknown": the connection ended while a COMMIT's answer was awaited.
constexpr const char* kUnknownOutcome = "08007";
// "feature not supported", and why a COPY from the client is ended.
constexpr const char* kNotSupported = "0A000";
constexpr const char* kNoCopyIn = "COPY from the client is not supported";
// Seconds the server's postmaster may take over a cancel request.
constexpr int kCancelBound = 5;
// The most of a statement's text a time-out error shows: a batch may be long.
constexpr std::size_t kShownStatement = 200;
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
// The engine's log would keep a failing statement whole, and the values its
// messages quote: a session of ours logs none of that where its role may say so.
constexpr const char* kQuietSettings[][2] = {
    {"log_min_error_statement", "panic"}, {"log_min_messages", "fatal"},     {"log_statement", "none"},
    {"log_min_duration_statement", "-1"}, {"log_min_duration_sample", "-1"}, {"log_transaction_sample_rate", "0"},
};
// Client encodings whose characters may hold a byte that reads as a quote
// or a backslash: a text in one is split by the server alone.
constexpr const char* kEncodingsWithAsciiTrailBytes[] = {"BIG5", "GB18030",        "GBK", "JOHAB",
                                                         "SJIS", "SHIFT_JIS_2004", "UHC"};

using Clock = std::chrono::steady_clock;

std::atomic<long long> g_boundSecond{1000};  // milliseconds

// `seconds` of the client's own from now; one past any wait is no bound.
Clock::time_point after(long long seconds) {
  constexpr long long kLongest = 100LL * 365 * 24 * 3600 * 1000;  // milliseconds
  const long long second = g_boundSecond.load();
  if (seconds > kLongest / std::max(second, 1LL)) return Clock::time_point::max();
  return Clock::now() + std::chrono::milliseconds(seconds * second);
}

// Waits for `events` on the connection's socket until `until`: false when
// `until` came first. A failed poll counts as ready, for libpq to report.
bool socketReady(PGconn* conn, short events, Clock::time_point until) {
  pollfd ready = {PQsocket(conn), events, 0};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    const int rc = ::poll(&ready, 1, static_cast<int>(std::min<decltype(left)>(left, INT_MAX)));
    if (rc > 0 || (rc < 0 && errno != EINTR)) return true;
  }
}

// A wait for an answer: the time-outs it may take, then the grace.
struct AnswerBound {
  Clock::time_point graceFrom = Clock::time_point::max();
  Clock::time_point until = Clock::time_point::max();
  bool told = false;  // whether its passing into the grace was logged
};

AnswerBound boundFor(const PendingAnswer& pending) {
  AnswerBound bound;
  if (pending.timeoutSeconds <= 0) return bound;
  const long long seconds = static_cast<long long>(pending.left) * pending.timeoutSeconds;
  bound.graceFrom = after(seconds);
  bound.until = after(seconds + kAnswerGrace);
  return bound;
}

std::string timeOutOf(const PendingAnswer& pending) {
  const std::string each =
      pending.left > 1 ? " for each of the " + std::to_string(pending.left) + " statements left" : "";
  return "the statement's time-out of " + std::to_string(pending.timeoutSeconds) + " seconds" + each;
}

// The statement quoted, its secrets masked before it is cut, and its place.
std::string named(const PendingAnswer& pending) {
  std::string shown = VaultUtilities::printableText(shownStatement(pending.statement));
  if (shown.size() > kShownStatement) shown = shown.substr(0, kShownStatement) + "...";
  return "'" + shown + "'" + pending.place;
}

// A failure the client reports itself.
ErrorRecord ownRecord(int errorClass, const char* sqlState, const std::string& server, const std::string& message) {
  ErrorRecord record;
  record.errorClass = errorClass;
  record.number = sqlState;
  record.state = 0;
  record.server = server;
  record.message = message;
  return record;
}

// Waits for `events` on the connection's socket within `bound`: false once
// its grace is over. The wait's passing into the grace is logged, once.
bool awaitServer(PGconn* conn, short events, AnswerBound& bound, const PendingAnswer& pending) {
  for (;;) {
    if (!bound.told && Clock::now() >= bound.graceFrom) {
      bound.told = true;
      try {
        Corvell::logger().printLog("The server has not answered within " + timeOutOf(pending) + "; it is given " +
                                   std::to_string(kAnswerGrace) + " seconds more: " + named(pending));
      } catch (...) {
        // A log that cannot be written does not end the wait.
      }
    }
    if (socketReady(conn, events, bound.told ? bound.until : bound.graceFrom)) return true;
    if (bound.told) return false;
  }
}

// Asks the server to cancel what `conn` runs. The request goes to the
// server's postmaster, which the account may stop as well, and PQcancel
// waits for its answer without a bound: it is made by a child of ours
// (PQcancel is safe in one), which is killed past kCancelBound.
void cancelWithin(PGconn* conn) {
  PGcancel* cancel = PQgetCancel(conn);
  if (!cancel) return;
  const pid_t child = ::fork();
  if (child == 0) {
    char reason[256];
    PQcancel(cancel, reason, sizeof reason);
    ::_exit(0);
  }
  PQfreeCancel(cancel);
  if (child < 0) return;
  const Clock::time_point until = after(kCancelBound);
  while (::waitpid(child, nullptr, WNOHANG) == 0) {
    if (Clock::now() >= until) {
      ::kill(child, SIGKILL);
      while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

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

bool equalNoCase(const std::string& a, const char* b) { return ::strcasecmp(a.c_str(), b) == 0; }

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string field(const PGresult* result, int code) {
  const char* value = result ? PQresultErrorField(result, code) : nullptr;
  return value ? value : "";
}

// The function an error was raised in: the innermost line of its context,
// "PL/pgSQL function name(args) line 3 at RAISE" or "SQL function \"name\" ...".
std::string procedureOf(const std::string& context) {
  const std::string line = context.substr(0, context.find('\n'));
  const auto function = line.find("function ");
  if (function == std::string::npos) return "";
  std::string name = line.substr(function + 9);
  if (!name.empty() && name[0] == '"') return name.substr(1, name.find('"', 1) - 1);
  return name.substr(0, name.find_first_of("( "));
}

// An error the client library reports without the server: its message
// lines, the first the error, the others nested.
Error clientError(const std::string& text, const std::string& server, const char* sqlState,
                  const std::string& where = "") {
  std::vector<ErrorRecord> records;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = trimmed(text.substr(start, end - start));
    if (!line.empty()) records.push_back(ownRecord(kServerClass, sqlState, server, line));
    start = end + 1;
  }
  if (records.empty()) return clientError("the connection to the server failed", server, sqlState, where);
  return Error(records, where);
}

std::string withoutRowValues(const std::string& text);

// A server's text about a run as `scrub` keeps it; a row's values are
// dropped from it whatever the run.
std::string scrubbed(const Scrubber* scrub, const std::string& text) {
  return scrub ? (*scrub)(text) : withoutRowValues(text);
}

// The failure `result` reports, its texts scrubbed. For a private text only
// the SQLSTATE and the primary message are kept (no DETAIL, which quotes
// values: "Key (password)=(...) already exists."), and that without the
// text it may quote ("syntax error at or near ..."). A constraint's DETAIL
// quotes a row: one in which no row is found in a shape known here (in
// another language) is dropped.
Error resultError(const PGresult* result, PGconn* conn, const std::string& server, const std::string& where,
                  const Scrubber* scrub) {
  const std::string sqlState = field(result, PG_DIAG_SQLSTATE);
  if (sqlState.empty()) {
    const bool lost = !conn || PQstatus(conn) != CONNECTION_OK;
    return clientError(result ? PQresultErrorMessage(result) : PQerrorMessage(conn), server, lost ? "08006" : "08000",
                       where);
  }
  std::string severity = field(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity.empty()) severity = field(result, PG_DIAG_SEVERITY);
  ErrorRecord record;
  record.errorClass = errorClassOf(sqlState, severity);
  record.number = sqlState;
  record.server = server;
  record.procedure = scrubbed(scrub, procedureOf(field(result, PG_DIAG_CONTEXT)));
  // Scrubbed before it is cut: a cut may split a value.
  record.message = scrubbed(scrub, field(result, PG_DIAG_MESSAGE_PRIMARY));
  const bool privateText = scrub && scrub->privateText;
  if (privateText) record.message = record.message.substr(0, record.message.find(" at or near "));
  if (sqlState == "40P01") record.message += " (this session was chosen as the deadlock victim)";
  std::vector<ErrorRecord> records{record};
  const std::string detail = field(result, PG_DIAG_MESSAGE_DETAIL);
  const bool unknownRow = sqlState.compare(0, 2, "23") == 0 && withoutRowValues(detail) == detail;
  if (!detail.empty() && !privateText && !unknownRow) {
    record.message = scrubbed(scrub, detail);
    records.push_back(record);
  }
  return Error(records, where);
}

// Server notices (RAISE NOTICE, warnings) belong in the installation log,
// scrubbed as the failures of the run they came in are.
void logNotice(void* connection, const PGresult* notice) {
  try {
    const Scrubber* scrub = static_cast<const Connection*>(connection)->scrubber();
    Corvell::logger().printLog(VaultUtilities::printableText(scrubbed(scrub, field(notice, PG_DIAG_MESSAGE_PRIMARY))));
  } catch (...) {
    // Called from the client library: nothing may pass through it.
  }
}

// `result` when it reports no failure; raises its failure, naming `where`.
PGresult* checked(PGresult* result, PGconn* conn, const std::string& server, const std::string& where = "",
                  const Scrubber* scrub = nullptr) {
  const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
  Error error = resultError(result, conn, server, where, scrub);
  PQclear(result);
  throw error;
}

// The server's lexer's classes of characters (scan.l of PostgreSQL 15):
// a byte past ASCII is a letter to it, and \v is no space.
bool isLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool continuesName(unsigned char c) { return isLetter(c) || isDigit(c) || c == '$'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Statements that end, open or mark the transaction themselves, or move
// data through the connection: a text holding one is sent whole, as the
// server runs it, since its statements cannot share one transaction of ours.
constexpr const char* kWholeTextStatements[] = {"abort",   "begin",   "commit",   "copy",      "end",
                                                "prepare", "release", "rollback", "savepoint", "start"};

// The server reads a whole text before it runs any of it; statements sent
// one by one are each read after the ones before them ran. A text that may
// change how the server reads text (its strings, its bytes) is therefore
// sent whole: one that names such a setting or set_config anywhere, or sets
// one without naming it (SET NAMES, RESET ALL).
constexpr const char* kReadingSettings[] = {"standard_conforming_strings", "backslash_quote", "client_encoding",
                                            "set_config"};

// The end of the quoted text whose opening quote is at `at` (one past its
// closing quote), or npos where it never ends. A doubled quote stands for
// one; with `backslashes` (E'...') a backslash takes the character after it.
std::size_t pastQuoted(const std::string& text, std::size_t at, bool backslashes) {
  const char quote = text[at];
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (backslashes && text[i] == '\\') {
      ++i;
    } else if (text[i] == quote) {
      if (i + 1 >= text.size() || text[i + 1] != quote) return i + 1;
      ++i;
    }
  }
  return std::string::npos;
}

// The quote that goes on with a string constant ending at `at`: one after
// blanks and `--` comments (each ended by a line end) that hold a line end,
// as the server's lexer continues a literal; npos where none does. A
// /* comment */ or a \v between ends the literal.
std::size_t continuation(const std::string& text, std::size_t at) {
  bool lineEnd = false;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '\n' || c == '\r') {
      lineEnd = true;
      ++at;
    } else if (c == ' ' || c == '\t' || c == '\f') {
      ++at;
    } else if (c == '-' && at + 1 < text.size() && text[at + 1] == '-') {
      at = text.find_first_of("\r\n", at);
      if (at == std::string::npos) return at;
    } else {
      break;
    }
  }
  return lineEnd && at < text.size() && text[at] == '\'' ? at : std::string::npos;
}

// The end of the string constant whose opening quote is at `at`, with the
// parts that continue it (each read in the same mode: E'a'<LF>'\'' is one
// literal), or npos where it never ends.
std::size_t pastStringConstant(const std::string& text, std::size_t at, bool backslashes) {
  for (;;) {
    const std::size_t end = pastQuoted(text, at, backslashes);
    if (end == std::string::npos) return end;
    at = continuation(text, end);
    if (at == std::string::npos) return end;
  }
}

// The end of the comment "/* ... */" at `at`, whose like nest, or npos.
std::size_t pastComment(const std::string& text, std::size_t at) {
  int depth = 0;
  for (std::size_t i = at; i + 1 < text.size();) {
    if (text[i] == '/' && text[i + 1] == '*') {
      ++depth;
      i += 2;
    } else if (text[i] == '*' && text[i + 1] == '/') {
      if (--depth == 0) return i + 2;
      i += 2;
    } else {
      ++i;
    }
  }
  return std::string::npos;
}

// `text` read as the server's lexer reads it, token by token.
struct Lexed {
  std::vector<std::string> statements;  // each that holds a token, from its first token to its last
  std::vector<std::string> firstWords;  // each one's first token in lower case, "" where it is no word
  std::size_t separators = 0;           // the semicolons between statements
  // Where each string constant lies, from its prefix to its last part's closing quote.
  std::vector<std::pair<std::size_t, std::size_t>> constants;
  std::vector<std::pair<std::size_t, std::size_t>> names;  // and each quoted name
  bool setsNames = false;  // whether a word "names" is among its tokens (SET NAMES)
  // Whether the server may read it otherwise under other settings: a
  // backslash in a string constant (standard strings, backslash quotes), a
  // U&'' constant (refused without standard strings), a byte past ASCII
  // (the client encoding). Dollar quotes and quoted names read alike.
  bool readBySettings = false;
  bool parameters = false;  // whether it holds a parameter ($1)
  // Whether the semicolons are all that splits it: none inside parentheses
  // (a rule's actions) or a BEGIN ATOMIC body, no token the server refuses
  // (a number run into a name) and nothing left open at the end.
  bool certain = true;
};

// With `backslashStrings` a plain '...' reads backslashes as E'...' does, as
// the server reads it with standard_conforming_strings off.
Lexed lex(const std::string& text, bool backslashStrings = false) {
  Lexed lexed;
  const std::size_t size = text.size();
  std::size_t first = std::string::npos;  // the statement's first token
  std::size_t last = 0;                   // the end of its last token
  int depth = 0;
  const auto endStatement = [&] {
    if (first != std::string::npos) lexed.statements.push_back(text.substr(first, last - first));
    first = std::string::npos;
  };
  for (std::size_t at = 0; at < size;) {
    const char c = text[at];
    const char next = at + 1 < size ? text[at + 1] : '\0';
    if (isSpace(c)) {
      ++at;
      continue;
    }
    if (c == '-' && next == '-') {  // to a line end, CR or LF
      const std::size_t end = text.find_first_of("\r\n", at);
      at = end == std::string::npos ? size : end;
      continue;
    }
    if (c == '/' && next == '*') {
      const std::size_t end = pastComment(text, at);
      lexed.certain = lexed.certain && end != std::string::npos;
      at = end == std::string::npos ? size : end;
      continue;
    }
    if (c == ';') {
      lexed.certain = lexed.certain && depth == 0;
      ++lexed.separators;
      endStatement();
      ++at;
      continue;
    }
    std::string word;
    std::size_t end = at + 1;
    std::size_t quoted = std::string::npos;  // where a quoted token's opening quote is
    bool backslashes = false;
    bool constant = true;  // a string constant, not a quoted name
    if (c == '\'' || c == '"') {
      quoted = at;
      constant = c == '\'';
      backslashes = backslashStrings && constant;
    } else if ((c == 'e' || c == 'E') && next == '\'') {
      quoted = at + 1;
      backslashes = true;
    } else if (std::string_view("bBxXnN").find(c) != std::string_view::npos && next == '\'') {
      quoted = at + 1;
      backslashes = backslashStrings && (c == 'n' || c == 'N');
    } else if ((c == 'u' || c == 'U') && next == '&' && at + 2 < size &&
               (text[at + 2] == '\'' || text[at + 2] == '"')) {
      quoted = at + 2;
      constant = text[quoted] == '\'';
    } else if (isLetter(c)) {
      while (end < size && continuesName(text[end])) ++end;
      word = text.substr(at, end - at);
      boost::algorithm::to_lower(word);
      lexed.certain = lexed.certain && word != "atomic";
      lexed.setsNames = lexed.setsNames || word == "names";
    } else if (isDigit(c) || (c == '.' && isDigit(next))) {
      while (end < size && isDigit(text[end])) ++end;
      if (end < size && text[end] == '.' && (end + 1 >= size || text[end + 1] != '.')) {
        ++end;
        while (end < size && isDigit(text[end])) ++end;
      }
      if (end < size && (text[end] == 'e' || text[end] == 'E')) {
        std::size_t digits = end + 1;
        if (digits < size && (text[digits] == '+' || text[digits] == '-')) ++digits;
        if (digits < size && isDigit(text[digits])) {
          end = digits;
          while (end < size && isDigit(text[end])) ++end;
        }
      }
      // A name or a dollar run into a number: the server refuses it.
      lexed.certain = lexed.certain && !(end < size && continuesName(text[end]));
    } else if (c == '$' && isDigit(next)) {  // a parameter
      lexed.parameters = true;
      while (end < size && isDigit(text[end])) ++end;
      lexed.certain = lexed.certain && !(end < size && continuesName(text[end]));
    } else if (c == '$') {  // $tag$ ... $tag$, or a lone "$"
      std::size_t tagEnd = at + 1;
      if (tagEnd < size && isLetter(text[tagEnd])) {
        while (tagEnd < size && (isLetter(text[tagEnd]) || isDigit(text[tagEnd]))) ++tagEnd;
      }
      if (tagEnd < size && text[tagEnd] == '$') {
        const std::string tag = text.substr(at, tagEnd + 1 - at);
        const std::size_t close = text.find(tag, tagEnd + 1);
        lexed.certain = lexed.certain && close != std::string::npos;
        end = close == std::string::npos ? size : close + tag.size();
        lexed.constants.emplace_back(at, end);
      }
    } else if (c == '(' || c == '[') {
      ++depth;
    } else if (c == ')' || c == ']') {
      lexed.certain = lexed.certain && depth > 0;
      --depth;
    } else if (c == '\0') {  // where the server's copy of the text ends
      lexed.certain = false;
    }
    if (quoted != std::string::npos) {
      end = constant ? pastStringConstant(text, quoted, backslashes) : pastQuoted(text, quoted, false);
      lexed.certain = lexed.certain && end != std::string::npos;
      if (end == std::string::npos) end = size;
      if (constant) {
        lexed.readBySettings = lexed.readBySettings || c == 'u' || c == 'U' ||
                               std::find(text.begin() + at, text.begin() + end, '\\') != text.begin() + end;
      }
      (constant ? lexed.constants : lexed.names).emplace_back(at, end);
    }
    if (first == std::string::npos) {
      first = at;
      lexed.firstWords.push_back(word);
    }
    last = end;
    at = end;
  }
  endStatement();
  lexed.certain = lexed.certain && depth == 0;
  lexed.readBySettings = lexed.readBySettings || std::any_of(text.begin(), text.end(), [](char c) {
                           return static_cast<unsigned char>(c) >= 0x80;
                         });
  return lexed;
}

bool isOneOf(const std::string& word, const std::vector<std::string>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Whether `text` may change how the server reads the statements after it.
bool changesReading(const std::string& text, const Lexed& lexed) {
  const std::string lower = boost::algorithm::to_lower_copy(text);
  for (const char* setting : kReadingSettings) {
    if (lower.find(setting) != std::string::npos) return true;
  }
  return lexed.setsNames || isOneOf("reset", lexed.firstWords);
}

// Whether `statement` holds `word` as a word of its own, in any case.
bool holdsWord(const std::string& statement, const char* word) {
  const std::string lower = boost::algorithm::to_lower_copy(statement);
  const std::size_t length = std::strlen(word);
  for (std::size_t at = lower.find(word); at != std::string::npos; at = lower.find(word, at + 1)) {
    const bool starts = at == 0 || !continuesName(static_cast<unsigned char>(lower[at - 1]));
    const bool ends = at + length >= lower.size() || !continuesName(static_cast<unsigned char>(lower[at + length]));
    if (starts && ends) return true;
  }
  return false;
}

// ---- What a server's texts may not show ----

// Whether the characters of a client encoding (none known: any) may hold a
// byte that reads as a quote or a backslash.
bool mayHideQuotes(const char* encoding) {
  if (!encoding) return true;
  for (const char* unsafe : kEncodingsWithAsciiTrailBytes) {
    if (::strcasecmp(encoding, unsafe) == 0) return true;
  }
  return false;
}

// The wordings that follow a key's values ("Key (a)=(...) already exists."):
// those that end the text, and those followed by the table's name.
constexpr const char* kAfterKeyValues[] = {") already exists.", ") is duplicated."};
constexpr const char* kBeforeTableName[] = {") is not present in table ", ") is still referenced from table "};

// `text` without the values of a stored row that the server quotes, in its
// own words: "Failing row contains (...)." and "Key (columns)=(...) ...".
// Values may hold any character, so all that follows them goes, but for
// the server's own wording after a key's values.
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

void appendUtf8(std::string& text, unsigned long code) {
  if (code < 0x80) {
    text += static_cast<char>(code);
  } else if (code < 0x800) {
    text += static_cast<char>(0xC0 | (code >> 6));
    text += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    text += static_cast<char>(0xE0 | (code >> 12));
    text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    text += static_cast<char>(0xF0 | ((code >> 18) & 0x07));
    text += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (code & 0x3F));
  }
}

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
        appendUtf8(value, code);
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
          appendUtf8(value, code);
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

// What a text sent whole may do to the transaction, where that can be told.
struct TransactionEffect {
  // Whether the server may commit some of it without a further word from
  // the client: at a COMMIT or END of its own, or at its end what ran
  // outside any transaction block. A text whose last transaction statement
  // opens a transaction that it never ends, or rolls back, commits nothing.
  bool mayCommit = true;
  bool mayLeaveOpen = true;  // whether a transaction may be open at its end
};

TransactionEffect effectOf(const Lexed& lexed, bool inTransaction) {
  if (!lexed.certain) return TransactionEffect{};
  bool mayBeOpen = inTransaction;
  bool mayBeClosed = !inTransaction;
  bool commits = false;
  bool pending = false;  // whether what ran outside a block is committed at the end
  for (std::size_t i = 0; i < lexed.firstWords.size(); ++i) {
    const std::string& word = lexed.firstWords[i];
    const std::string& statement = lexed.statements[i];
    // AND CHAIN opens a transaction again; ROLLBACK TO keeps it open;
    // PREPARE is a transaction's or a statement's.
    if (word == "begin" || word == "start") {  // it takes in what ran before it
      mayBeOpen = true;
      mayBeClosed = false;
      pending = false;
    } else if (word == "commit" || word == "end" ||
               ((word == "rollback" || word == "abort") && !holdsWord(statement, "to"))) {
      commits = commits || word == "commit" || word == "end";
      mayBeOpen = holdsWord(statement, "chain");
      mayBeClosed = true;
      pending = false;
    } else if (word == "prepare") {
      commits = true;
      mayBeOpen = mayBeClosed = true;
    } else if (word != "rollback" && word != "abort") {
      pending = pending || mayBeClosed;
    }
  }
  return TransactionEffect{commits || pending, mayBeOpen};
}

// Whether the statements of `lexed` are those the server answers for
// `text` and may share one transaction of ours.
bool splitsCertainly(const std::string& text, const Lexed& lexed) {
  if (!lexed.certain || changesReading(text, lexed)) return false;
  for (const char* whole : kWholeTextStatements) {
    if (isOneOf(whole, lexed.firstWords)) return false;
  }
  return true;
}

bool answeredWell(const PGresult* result) {
  const ExecStatusType status = PQresultStatus(result);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

}  // namespace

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
}

std::string Scrubber::operator()(const std::string& serverText) const {
  if (hidesAll) return kHiddenMessage;
  const std::string text = withoutRowValues(serverText);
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

std::size_t statementsIn(const std::string& text) { return lex(text).separators + 1; }

std::optional<std::vector<std::string>> statementsOf(const std::string& text) {
  Lexed lexed = lex(text);
  if (!splitsCertainly(text, lexed)) return std::nullopt;
  return std::move(lexed.statements);
}

Error::Error(const std::vector<ErrorRecord>& records, const std::string& where, bool outcomeUnknown)
    : std::runtime_error(where.empty() ? records.front().message : records.front().message + ": " + where),
      records_(records),
      outcomeUnknown_(outcomeUnknown) {}

std::vector<ErrorRecord> Error::nested() const {
  return std::vector<ErrorRecord>(records_.begin() + 1, records_.end());
}

bool Error::timedOut() const { return record().state == 0 && record().number == kClientTimeout; }

std::chrono::milliseconds setBoundSecond(std::chrono::milliseconds length) {
  return std::chrono::milliseconds(g_boundSecond.exchange(length.count()));
}

bool isPrivate(const std::string& statement) { return boost::algorithm::icontains(statement, "password"); }

std::string shownStatement(const std::string& statement) {
  const std::string lower = boost::algorithm::to_lower_copy(statement);
  if (lower.find("sp_password") != std::string::npos || holdsPasswordLiteral(lower)) return kPrivate;
  const Lexed lexed = lex(statement);
  // Its literals lie elsewhere with standard_conforming_strings off, and
  // which way the server reads it is not known here.
  const Lexed escaped = lex(statement, true);
  if (lexed.constants != escaped.constants || lexed.names != escaped.names) return kPrivate;
  // Where each hidden token starts and ends, and what stands in its place.
  std::vector<std::tuple<std::size_t, std::size_t, const char*>> hidden;
  for (const auto& constant : lexed.constants) hidden.emplace_back(constant.first, constant.second, kHiddenConstant);
  if (isPrivate(statement)) {
    for (const auto& name : lexed.names) hidden.emplace_back(name.first, name.second, "\"********\"");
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

int errorClassOf(const std::string& sqlState, const std::string& severity) {
  if (severity == "FATAL") return 20;
  if (severity == "PANIC") return 22;
  static const struct {
    const char* prefix;
    int errorClass;
  } kClasses[] = {{"53", 17}, {"58", 18}, {"57P", 19}, {"08", 20}, {"XX", 21}};
  for (const auto& entry : kClasses) {
    if (sqlState.compare(0, std::char_traits<char>::length(entry.prefix), entry.prefix) == 0) return entry.errorClass;
  }
  return 16;
}

std::string connectionStringValue(const std::string& value) {
  if (value.find_first_of(";'\"=") == std::string::npos && trimmed(value) == value) return value;
  std::string quoted = "\"";
  for (char c : value) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  return quoted + "\"";
}

std::vector<std::pair<std::string, std::string>> parseConnectionString(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t equals = text.find('=', at);
    const std::size_t semicolon = text.find(';', at);
    if (equals == std::string::npos || (semicolon != std::string::npos && semicolon < equals)) {
      if (semicolon == std::string::npos) break;
      at = semicolon + 1;  // a part without "=" says nothing
      continue;
    }
    std::string key = trimmed(text.substr(at, equals - at));
    boost::algorithm::to_lower(key);
    std::size_t v = equals + 1;
    while (v < text.size() && text[v] == ' ') ++v;
    std::string value;
    if (v < text.size() && (text[v] == '"' || text[v] == '\'')) {
      // Quoted: a doubled quote stands for one.
      const char quote = text[v++];
      while (v < text.size()) {
        if (text[v] == quote) {
          if (v + 1 < text.size() && text[v + 1] == quote) {
            value += quote;
            v += 2;
            continue;
          }
          ++v;
          break;
        }
        value += text[v++];
      }
      const std::size_t end = text.find(';', v);
      at = end == std::string::npos ? text.size() : end + 1;
    } else {
      const std::size_t end = text.find(';', v);
      value = trimmed(text.substr(v, end == std::string::npos ? std::string::npos : end - v));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    if (!key.empty()) pairs.emplace_back(key, value);
  }
  return pairs;
}

namespace {

// The quiet-log query. Every name is qualified: the database's owner may set
// the search_path of its database, and make functions of the names the
// query calls in a schema of its own, which an exact match of their
// arguments would prefer to pg_catalog's.
std::string quietLogQuery() {
  std::string values;
  for (const auto& setting : kQuietSettings) {
    values += std::string(values.empty() ? "" : ", ") + "('" + setting[0] + "', '" + setting[1] + "')";
  }
  return "SELECT pg_catalog.count(pg_catalog.set_config(name, setting, false)) FROM (VALUES " + values +
         ") AS quiet(name, setting) WHERE pg_catalog.has_parameter_privilege(name, 'SET')";
}

void wipe(std::string& secret) {
  if (!secret.empty()) ::explicit_bzero(&secret[0], secret.size());
  secret.clear();
}

}  // namespace

std::vector<std::string> quietLogSettings() {
  std::vector<std::string> names;
  for (const auto& setting : kQuietSettings) names.push_back(setting[0]);
  return names;
}

std::string databaseOwner(const std::string& dataSource, const std::string& database, int connectTimeoutSeconds) {
  Connection master("Data Source=" + connectionStringValue(dataSource) + ";Integrated Security=SSPI;Initial Catalog=" +
                    kMasterCatalog + ";Connect Timeout=" + std::to_string(connectTimeoutSeconds) + ";");
  master.pinnedPath_ = true;
  master.open();
  PGresult* found = master.openingQuery(
      "SELECT pg_catalog.pg_get_userbyid(datdba) FROM pg_catalog.pg_database WHERE datname OPERATOR(pg_catalog.=) $1",
      {database});
  const std::string owner = PQntuples(found) == 1 ? PQgetvalue(found, 0, 0) : "";
  PQclear(found);
  // As the server refuses a connect to a database that is not there.
  if (owner.empty()) {
    throw Error({ownRecord(kServerClass, "3D000", dataSource,
                           "database \"" + VaultUtilities::printableText(database) + "\" does not exist")});
  }
  return owner;
}

Connection::Connection(const std::string& connectionString) : text_(connectionString) {
  for (const auto& pair : parseConnectionString(connectionString)) {
    const std::string& key = pair.first;
    const std::string& value = pair.second;
    if (key == "data source" || key == "server" || key == "address" || key == "network address") {
      dataSource_ = value;
    } else if (key == "initial catalog" || key == "database") {
      catalog_ = value;
    } else if (key == "integrated security" || key == "trusted_connection") {
      integrated_ = equalNoCase(value, "sspi") || equalNoCase(value, "true") || equalNoCase(value, "yes");
    } else if (key == "user id" || key == "uid") {
      user_ = value;
    } else if (key == "password" || key == "pwd") {
      password_ = value;
    } else if (key == "connect timeout" || key == "connection timeout") {
      connectTimeout_ = std::atoi(value.c_str());
    }
  }
}

Connection::~Connection() {
  close();
  wipe(password_);
}

void Connection::open() {
  close();
  const std::string instance = Corvell::instanceOfDataSource(dataSource_);
  const std::optional<Corvell::DatabaseInstanceRecord> record =
      instance.empty() ? std::nullopt : Corvell::findDatabaseInstance(instance);
  if (!record) {
    throw clientError("A network-related error occurred while establishing a connection to '" + dataSource_ +
                          "': the server was not found or was not accessible (no such database instance here)",
                      dataSource_, "08001");
  }
  const bool master = catalog_.empty() || equalNoCase(catalog_, kMasterCatalog);
  const std::string database = master ? kMasterDatabase : catalog_;
  // The owner logs in itself: a superuser's session that took the owner's
  // role would run the owner's code with a superuser's rights wherever that
  // code resets the role, and its own queries would read the database's
  // settings, which are the owner's.
  const bool asOwner = !master && (integrated_ || user_.empty());
  const std::string user = asOwner                        ? databaseOwner(dataSource_, database, connectTimeout_)
                           : integrated_ || user_.empty() ? record->administrativeRole
                                                          : user_;
  std::string password = asOwner ? Corvell::vaultDatabasePassword(user) : integrated_ ? "" : password_;
  const std::string port = std::to_string(record->port);
  const std::string connectTimeout = std::to_string(connectTimeout_ > 0 ? connectTimeout_ : 0);
  std::string options = "-c statement_timeout=" + std::to_string(Command::kDefaultTimeout * 1000);
  if (pinnedPath_) options += " -c search_path=pg_catalog,pg_temp";
  // Each value a keyword of its own: nothing in a name is read as a setting.
  std::vector<const char*> keywords = {"host", "port", "dbname", "connect_timeout", "application_name", "options"};
  std::vector<const char*> values = {record->socketDirectory.c_str(), port.c_str(), database.c_str(),
                                     connectTimeout.c_str(),          "Corvell",    options.c_str()};
  if (!user.empty()) {
    keywords.push_back("user");
    values.push_back(user.c_str());
  }
  if (!password.empty()) {
    keywords.push_back("password");
    values.push_back(password.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  conn_ = PQconnectdbParams(keywords.data(), values.data(), 0);
  wipe(password);
  if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
    const std::string reason = conn_ ? PQerrorMessage(conn_) : "out of memory";
    close();
    throw clientError(reason, dataSource_, "08001");
  }
  sessionTimeout_ = Command::kDefaultTimeout;
  PQsetNoticeReceiver(conn_, logNotice, this);
  PGresult* quiet = openingQuery(quietLogQuery(), {});
  const bool all = std::atoi(PQgetvalue(quiet, 0, 0)) == static_cast<int>(std::size(kQuietSettings));
  PQclear(quiet);
  if (!all) {
    Corvell::logger().printLog("The server's log may keep this session's failing statements whole: role '" +
                               VaultUtilities::printableText(user) + "' may not turn its statement logging off");
  }
}

PGresult* Connection::openingQuery(const std::string& query, const std::vector<std::optional<std::string>>& values) {
  const PendingAnswer pending{query, "", Command::kDefaultTimeout, 1, false};
  AnswerBound bound = boundFor(pending);
  std::vector<const char*> parameters;
  for (const auto& value : values) parameters.push_back(value ? value->c_str() : nullptr);
  using Held = std::unique_ptr<PGresult, decltype(&PQclear)>;
  Held result(nullptr, PQclear);
  // Without blocking, so that a server that reads nothing cannot hold the send either.
  bool linked =
      PQsetnonblocking(conn_, 1) == 0 && PQsendQueryParams(conn_, query.c_str(), static_cast<int>(parameters.size()),
                                                           nullptr, parameters.data(), nullptr, nullptr, 0) == 1;
  bool answered = true;  // false once the bound passed
  int left = linked ? PQflush(conn_) : -1;
  linked = left >= 0;
  while (linked && left > 0) {
    answered = awaitServer(conn_, POLLIN | POLLOUT, bound, pending);
    linked = answered && PQconsumeInput(conn_) == 1 && (left = PQflush(conn_)) >= 0;
  }
  // Every result until the last, so that a link lost after the answer is seen.
  while (linked) {
    while (linked && PQisBusy(conn_)) {
      answered = awaitServer(conn_, POLLIN, bound, pending);
      linked = answered && PQconsumeInput(conn_) == 1;
    }
    if (!linked) break;
    Held next(PQgetResult(conn_), PQclear);
    if (!next) break;
    if (!result) result = std::move(next);
  }
  linked = linked && PQstatus(conn_) == CONNECTION_OK;
  if (linked) {
    PQsetnonblocking(conn_, 0);
    try {
      return checked(result.release(), conn_, dataSource_);
    } catch (...) {
      close();  // a session left half opened would run a text
      throw;
    }
  }
  // A server that answers nothing for so long would hold each run as long
  // again: given up on as a statement is, though nothing of a text went out.
  if (!answered) giveUp(pending);
  // Whatever the server did changed only this session, which ends here.
  std::string reason = trimmed(PQerrorMessage(conn_));
  if (reason.empty()) reason = "the connection ended";
  close();
  throw clientError("The connection to the server failed while the session was opened: " + reason, dataSource_,
                    "08001");
}

void Connection::close() {
  if (conn_) PQfinish(conn_);
  conn_ = nullptr;
  sessionTimeout_ = -1;
}

bool Connection::isOpen() const { return conn_ && PQstatus(conn_) == CONNECTION_OK; }

bool Connection::inTransaction() const {
  if (!conn_) return false;
  const PGTransactionStatusType status = PQtransactionStatus(conn_);
  return status == PQTRANS_INTRANS || status == PQTRANS_INERROR || status == PQTRANS_ACTIVE;
}

void Connection::useTimeout(int seconds) {
  if (seconds == sessionTimeout_) return;
  const std::vector<std::optional<std::string>> values = {std::to_string(seconds * 1000)};
  PQclear(checked(run("SELECT pg_catalog.set_config('statement_timeout', $1, false)", &values, seconds), conn_,
                  dataSource_));
  sessionTimeout_ = seconds;
}

PGresult* Connection::run(const std::string& text, const std::vector<std::optional<std::string>>* parameters,
                          int timeoutSeconds) {
  failedAt_.clear();
  scrubber_ = std::make_shared<const Scrubber>(
      text, parameters, !mayHideQuotes(conn_ ? PQparameterStatus(conn_, "client_encoding") : nullptr));
  if (!parameters && conn_) {
    // Sent one by one, each statement is read once those before it ran: only
    // a text that reads alike whatever they set goes so. One that holds a
    // parameter goes whole, which the server refuses in its own words.
    const Lexed lexed = lex(text);
    if (splitsCertainly(text, lexed) && lexed.statements.size() > 1 && !lexed.readBySettings && !lexed.parameters &&
        splitsAsTheServer()) {
      return runEach(text, lexed.statements, timeoutSeconds);
    }
  }
  return runWhole(text, parameters, timeoutSeconds);
}

bool Connection::splitsAsTheServer() const {
  const char* strings = PQparameterStatus(conn_, "standard_conforming_strings");
  const char* encoding = PQparameterStatus(conn_, "client_encoding");
  if (!strings || std::strcmp(strings, "on") != 0 || mayHideQuotes(encoding)) return false;
  const PGTransactionStatusType status = PQtransactionStatus(conn_);
  return status == PQTRANS_IDLE || status == PQTRANS_INTRANS;
}

PGresult* Connection::runWhole(const std::string& text, const std::vector<std::optional<std::string>>* parameters,
                               int timeoutSeconds) {
  // The server bounds each statement of a batch on its own, but holds their
  // answers until the last has run (or a notice goes out): the bound left
  // is one time-out for each statement not answered yet, and the grace,
  // from the first byte sent, then from each answer received.
  const Lexed lexed = lex(text);
  const std::size_t statements = parameters ? 1 : lexed.separators + 1;
  const TransactionEffect effect = effectOf(lexed, PQtransactionStatus(conn_) != PQTRANS_IDLE);
  bool sentAll = false;  // a text the server has not had whole it cannot run
  std::size_t answered = 0;
  const auto pending = [&] {
    return PendingAnswer{text, "", timeoutSeconds,
                         std::max<std::size_t>(statements - std::min(answered, statements), 1),
                         sentAll && effect.mayCommit};
  };
  AnswerBound bound = boundFor(pending());
  // Sent without blocking, so that a server that reads nothing cannot hold the send either.
  if (PQsetnonblocking(conn_, 1) != 0) return nullptr;
  int sent;
  if (parameters) {
    std::vector<const char*> values;
    for (const auto& parameter : *parameters) values.push_back(parameter ? parameter->c_str() : nullptr);
    sent = PQsendQueryParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                             nullptr, 0);
  } else {
    sent = PQsendQuery(conn_, text.c_str());  // may hold several statements
  }
  if (!sent) {
    PQsetnonblocking(conn_, 0);
    return nullptr;  // PQerrorMessage says why
  }
  // What is queued goes out; false where the connection failed, which is
  // not waited on then: PQgetResult says why at once.
  const auto sendQueued = [&] {
    int left = 0;
    while ((left = PQflush(conn_)) > 0) {
      if (!awaitServer(conn_, POLLIN | POLLOUT, bound, pending())) giveUp(pending());
      if (!PQconsumeInput(conn_)) return false;
    }
    return left == 0;
  };
  bool failed = !sendQueued();
  sentAll = !failed;
  // As PQexec: the last result, which after a failure is the failure.
  using Held = std::unique_ptr<PGresult, decltype(&PQclear)>;
  Held failure(nullptr, PQclear);  // the last result when it reports a failure
  Held well(nullptr, PQclear);     // the last that reports none
  std::size_t wellAnswered = 0;
  bool copyEnded = false;  // a COPY from the client, which nothing here can feed
  for (;;) {
    while (!failed && PQisBusy(conn_)) {
      if (!awaitServer(conn_, POLLIN, bound, pending())) giveUp(pending());
      failed = !PQconsumeInput(conn_);
    }
    Held result(PQgetResult(conn_), PQclear);
    if (!result) break;
    const ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_COPY_IN) {  // ended as failed, which fails the text as the server runs it
      copyEnded = true;
      int queued = 0;
      while (!failed && (queued = PQputCopyEnd(conn_, kNoCopyIn)) == 0) {
        if (!awaitServer(conn_, POLLOUT, bound, pending())) giveUp(pending());
      }
      failed = failed || queued < 0 || !sendQueued();
      continue;
    }
    if (status == PGRES_COPY_OUT) {  // its rows are dropped, as a non-query drops a SELECT's
      for (int got = 0; !failed && got >= 0;) {
        char* row = nullptr;
        got = PQgetCopyData(conn_, &row, 1);
        PQfreemem(row);
        if (got == 0) {
          if (!awaitServer(conn_, POLLIN, bound, pending())) giveUp(pending());
          failed = !PQconsumeInput(conn_);
        }
      }
      continue;
    }
    ++answered;
    bound = boundFor(pending());
    if (answeredWell(result.get())) {
      ++wellAnswered;
      well = std::move(result);
      failure.reset();
    } else if (!failure || field(failure.get(), PG_DIAG_SQLSTATE).empty()) {
      failure = std::move(result);  // the server's words before the connection's that follow them
    }
    if (status == PGRES_COPY_BOTH || PQstatus(conn_) == CONNECTION_BAD) break;
  }
  PQsetnonblocking(conn_, 0);
  if (sentAll && PQstatus(conn_) == CONNECTION_BAD) {
    // Every statement answered and no transaction left open: the server
    // committed it before its last answer.
    if (!copyEnded && lexed.certain && !effect.mayLeaveOpen && wellAnswered > 0 &&
        wellAnswered >= lexed.statements.size()) {
      close();
      return well.release();
    }
    if (effect.mayCommit) endedUnknown(pending(), (failure ? failure : well).release());
  }
  if (copyEnded && isOpen()) {
    throw Error({ownRecord(kStatementClass, kNotSupported, dataSource_,
                           "COPY from the client is not supported: the copy was ended, failing the text " +
                               named(PendingAnswer{text, "", timeoutSeconds, 1, false}))});
  }
  return (failure ? failure : well).release();
}

PGresult* Connection::runEach(const std::string& text, const std::vector<std::string>& statements, int timeoutSeconds) {
  // One pipeline: the statements go out at once, each followed by a request
  // that its answer go out as it ends, so that each is waited for on its
  // own, from its sending or from the answer of the one before it. A text
  // is one transaction: its own, or the one the session has open already.
  // Its COMMIT goes out once every statement has answered, so that a text
  // cut before then is never committed, whatever the server does later;
  // one cut while its COMMIT's answer is awaited may have been, and one
  // whose COMMIT answered is, whatever becomes of the connection then.
  static const std::string kBegin = "BEGIN";
  static const std::string kCommit = "COMMIT";
  const bool own = PQtransactionStatus(conn_) == PQTRANS_IDLE;
  const std::size_t first = own ? 1 : 0;  // the first statement's place among the queries
  bool sent = PQsetnonblocking(conn_, 1) == 0 && PQenterPipelineMode(conn_) == 1 &&
              (!own || PQsendQueryParams(conn_, kBegin.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) == 1);
  for (const std::string& statement : statements) {
    // BEGIN's answer goes out with the first statement's.
    sent = sent && PQsendQueryParams(conn_, statement.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) == 1 &&
           PQsendFlushRequest(conn_) == 1;
  }
  if (!sent) {
    // In the connection's words; closed, nothing of the text is kept.
    PGresult* failure = PQmakeEmptyPGresult(conn_, PGRES_FATAL_ERROR);
    close();
    return failure;
  }
  std::size_t queued = first + statements.size();
  std::size_t ended = 0;        // queries whose answers are all in
  bool ending = false;          // whether the pipeline's end (and the COMMIT) went out
  PGresult* last = nullptr;     // the last statement's answer
  PGresult* failure = nullptr;  // the first failure; the server skips the rest
  std::size_t failedAt = 0;     // the query that failed, among the queued ones
  const std::string count = std::to_string(statements.size());
  const PendingAnswer commit{kCommit, " (ending the text's " + count + " statements)", timeoutSeconds, 1, true};
  bool committed = false;      // whether the COMMIT answered
  bool endedAtCommit = false;  // whether a failure that may have ended the session answered it
  const auto pending = [&] {
    const std::size_t at = std::max(ended, first) - first;
    if (at >= statements.size() && own && !failure) return commit;
    const std::size_t shown = std::min(at, statements.size() - 1);
    return PendingAnswer{statements[shown],
                         " (statement " + std::to_string(shown + 1) + " of the text's " + count + ")", timeoutSeconds,
                         1, false};
  };
  AnswerBound bound = boundFor(pending());
  bool synced = false;
  bool broken = false;
  while (!synced && !broken) {
    if (!ending && ended == queued) {  // every statement answered, or skipped after a failure
      ending = true;
      if (own && !failure) {
        broken = PQsendQueryParams(conn_, kCommit.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) != 1;
        ++queued;
      }
      broken = broken || PQpipelineSync(conn_) != 1;
      bound = boundFor(pending());
      continue;
    }
    const int flushed = PQflush(conn_);
    if (flushed < 0) break;
    if (!PQisBusy(conn_)) {
      PGresult* result = PQgetResult(conn_);
      if (!result) {  // a query's answers are all in: the next one runs from now
        broken = ++ended > queued;
        bound = boundFor(pending());
        continue;
      }
      const ExecStatusType status = PQresultStatus(result);
      const bool atCommit = pending().mayHaveCommitted;
      if (status == PGRES_PIPELINE_SYNC) {
        synced = true;
      } else if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        committed = committed || atCommit;
        if (ended >= first && ended - first < statements.size()) std::swap(last, result);
      } else if (status != PGRES_PIPELINE_ABORTED && !failure) {
        // A COMMIT the server refused is not committed; one whose session ended may be.
        endedAtCommit = atCommit && field(result, PG_DIAG_SEVERITY_NONLOCALIZED) != "ERROR";
        failedAt_ = named(pending());  // before `failure` is set, which names the COMMIT too
        failedAt = ended;
        std::swap(failure, result);
      }
      PQclear(result);
      broken = PQstatus(conn_) == CONNECTION_BAD;
      continue;
    }
    if (!awaitServer(conn_, flushed > 0 ? POLLIN | POLLOUT : POLLIN, bound, pending())) {
      PQclear(last);
      PQclear(failure);
      giveUp(pending());
    }
    broken = !PQconsumeInput(conn_);
  }
  if (!synced) {  // the connection failed, in its own words
    if (committed) {
      close();
      return last;
    }
    PQclear(last);
    const bool unknown = endedAtCommit || pending().mayHaveCommitted;
    if (!failure) failure = PQmakeEmptyPGresult(conn_, PGRES_FATAL_ERROR);
    if (unknown) endedUnknown(commit, failure);
    close();
    return failure;
  }
  PQexitPipelineMode(conn_);
  PQsetnonblocking(conn_, 0);
  if (!failure) return last;
  PQclear(last);
  // The server reads a text sent whole before it runs any of it, so a
  // statement after the failed one that it cannot read would have failed
  // the text first. The text is read again in the failed transaction, which
  // runs none of it: anything but "current transaction is aborted" is that
  // failure.
  if (failedAt + 1 < first + statements.size() && PQtransactionStatus(conn_) == PQTRANS_INERROR) {
    try {
      PGresult* read = runWhole(text, nullptr, timeoutSeconds);
      const std::string state = field(read, PG_DIAG_SQLSTATE);
      if (PQresultStatus(read) == PGRES_FATAL_ERROR && !state.empty() && state != kInFailedTransaction) {
        std::swap(failure, read);
        failedAt_.clear();
      }
      PQclear(read);
    } catch (const Error&) {
      // It only chooses the words of a failure the text has already.
    }
  }
  // The server skipped the rest: the transaction ends, as one sent whole would.
  if (own && isOpen() && PQtransactionStatus(conn_) == PQTRANS_INERROR) {
    try {
      PQclear(runWhole("ROLLBACK", nullptr, timeoutSeconds));
    } catch (...) {
      PQclear(failure);
      throw;
    }
  }
  return failure;
}

void Connection::giveUp(const PendingAnswer& pending) {
  cancelWithin(conn_);
  // Without blocking still: the goodbye is not waited for.
  close();
  const char* const outcome =
      pending.mayHaveCommitted
          ? " more; a cancel was asked and its connection closed, and whether the server committed it is unknown: "
          : " more; the statement was cancelled and its connection closed: ";
  throw Error({ownRecord(kServerClass, kClientTimeout, dataSource_,
                         "Timeout expired: the server did not answer within " + timeOutOf(pending) + " and " +
                             std::to_string(kAnswerGrace) + outcome + named(pending))},
              "", pending.mayHaveCommitted);
}

void Connection::endedUnknown(const PendingAnswer& pending, PGresult* said) {
  // How it ended, in the server's words or the connection's, after ours.
  const Error ended = resultError(said, conn_, dataSource_, "", scrubber());
  PQclear(said);
  close();
  std::vector<ErrorRecord> records = {
      ownRecord(kServerClass, kUnknownOutcome, dataSource_,
                "The connection ended while the server's answer was awaited, and whether the server committed it is "
                "unknown: " +
                    named(pending)),
      ended.record()};
  for (const ErrorRecord& nested : ended.nested()) records.push_back(nested);
  throw Error(records, "", true);
}

Reader::Reader(PGresult* result) : result_(result, PQclear) {}

bool Reader::read() {
  if (row_ + 1 >= PQntuples(result_.get())) return false;
  ++row_;
  return true;
}

int Reader::fieldCount() const { return PQnfields(result_.get()); }

bool Reader::isNull(int column) const {
  if (row_ < 0 || column < 0 || column >= fieldCount()) throw std::out_of_range("no current row or no such column");
  return PQgetisnull(result_.get(), row_, column) != 0;
}

std::string Reader::getString(int column) const {
  return isNull(column) ? "" : PQgetvalue(result_.get(), row_, column);
}

Command::Command(Connection& connection, const std::string& text, int timeoutSeconds)
    : connection_(connection), text_(text), timeout_(timeoutSeconds < 0 ? 0 : timeoutSeconds) {}

PGresult* Command::execute() {
  if (!connection_.isOpen()) connection_.open();
  connection_.useTimeout(timeout_);
  inTransaction_ = connection_.inTransaction();
  PGresult* result = connection_.run(text_, parameters_.empty() ? nullptr : &parameters_, timeout_);
  return checked(result, connection_.native(), connection_.dataSource(), connection_.failedAt(),
                 connection_.scrubber());
}

int Command::executeNonQuery() {
  PGresult* result = execute();
  const char* touched = PQcmdTuples(result);
  const int rows = touched && *touched ? std::atoi(touched) : -1;
  PQclear(result);
  return rows;
}

std::optional<std::string> Command::executeScalar() {
  Reader reader(execute());
  if (!reader.read() || reader.fieldCount() == 0 || reader.isNull(0)) return std::nullopt;
  return reader.getString(0);
}

Reader Command::executeReader() { return Reader(execute()); }

}  // namespace Sql
