#include "installer/sql_lexer.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>

namespace Sql {
namespace {

// Client encodings whose characters may hold a byte that reads as a quote
// or a backslash: a text in one is split by the server alone.
constexpr const char* kEncodingsWithAsciiTrailBytes[] = {"BIG5", "GB18030",        "GBK", "JOHAB",
                                                         "SJIS", "SHIFT_JIS_2004", "UHC"};

// The keywords of PostgreSQL 15's grammar, in byte order, each between
// blanks: the unreserved ones, which may stand as a name anywhere, and the
// others (reserved, or kept from names of columns, types or functions).
constexpr const char kUnreservedKeywords[] =
    " abort absolute access action add admin after aggregate also alter always asensitive assertion assignment "
    "at atomic attach attribute backward before begin breadth by cache call called cascade cascaded catalog "
    "chain characteristics checkpoint class close cluster columns comment comments commit committed compression "
    "configuration conflict connection constraints content continue conversion copy cost csv cube current cursor "
    "cycle data database day deallocate declare defaults deferred definer delete delimiter delimiters depends "
    "depth detach dictionary disable discard document domain double drop each enable encoding encrypted enum "
    "escape event exclude excluding exclusive execute explain expression extension external family filter "
    "finalize first following force forward function functions generated global granted groups handler header "
    "hold hour identity if immediate immutable implicit import include including increment index indexes inherit "
    "inherits inline input insensitive insert instead invoker isolation key label language large last leakproof "
    "level listen load local location lock locked logged mapping match matched materialized maxvalue merge "
    "method minute minvalue mode month move name names new next nfc nfd nfkc nfkd no normalized nothing notify "
    "nowait nulls object of off oids old operator option options ordinality others over overriding owned owner "
    "parallel parameter parser partial partition passing password plans policy preceding prepare prepared "
    "preserve prior privileges procedural procedure procedures program publication quote range read reassign "
    "recheck recursive ref referencing refresh reindex relative release rename repeatable replace replica reset "
    "restart restrict return returns revoke role rollback rollup routine routines rows rule savepoint schema "
    "schemas scroll search second security sequence sequences serializable server session set sets share show "
    "simple skip snapshot sql stable standalone start statement statistics stdin stdout storage stored strict "
    "strip subscription support sysid system tables tablespace temp template temporary text ties transaction "
    "transform trigger truncate trusted type types uescape unbounded uncommitted unencrypted unknown unlisten "
    "unlogged until update vacuum valid validate validator value varying version view views volatile whitespace "
    "within without work wrapper write xml year yes zone ";
constexpr const char kOtherKeywords[] =
    " all analyse analyze and any array as asc asymmetric authorization between bigint binary bit boolean both "
    "case cast char character check coalesce collate collation column concurrently constraint create cross "
    "current_catalog current_date current_role current_schema current_time current_timestamp current_user dec "
    "decimal default deferrable desc distinct do else end except exists extract false fetch float for foreign "
    "freeze from full grant greatest group grouping having ilike in initially inner inout int integer intersect "
    "interval into is isnull join lateral leading least left like limit localtime localtimestamp national "
    "natural nchar none normalize not notnull null nullif numeric offset on only or order out outer overlaps "
    "overlay placing position precision primary real references returning right row select session_user setof "
    "similar smallint some substring symmetric table tablesample then time timestamp to trailing treat trim true "
    "union unique user using values varchar variadic verbose when where window with xmlattributes xmlconcat "
    "xmlelement xmlexists xmlforest xmlnamespaces xmlparse xmlpi xmlroot xmlserialize xmltable ";

// Whether `lowerWord` is one of the keywords in `list`.
bool isIn(const char* list, const std::string& lowerWord) {
  return lowerWord.find(' ') == std::string::npos &&
         std::string_view(list).find(" " + lowerWord + " ") != std::string_view::npos;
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

// The end of the string constant whose opening quote is at `at`, with the
// parts that continue it (each read in the same mode: E'a'<LF>'\'' is one
// literal), or npos where it never ends.
std::size_t pastStringConstant(const std::string& text, std::size_t at, bool backslashes,
                               const TextEncoding& encoding) {
  for (;;) {
    const std::size_t end = pastQuoted(text, at, backslashes, encoding);
    if (end == std::string::npos) return end;
    at = continuation(text, end);
    if (at == std::string::npos) return end;
  }
}

// The end of the comment "/* ... */" at `at`, whose like nest, or npos.
std::size_t pastComment(const std::string& text, std::size_t at, const TextEncoding& encoding) {
  int depth = 0;
  for (std::size_t i = at; i + 1 < text.size();) {
    if (text[i] == '/' && text[i + 1] == '*') {
      ++depth;
      i += 2;
    } else if (text[i] == '*' && text[i + 1] == '/') {
      if (--depth == 0) return i + 2;
      i += 2;
    } else {
      i = encoding.next(text, i);
    }
  }
  return std::string::npos;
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

}  // namespace

TextEncoding::TextEncoding(const char* name) : id_(name ? pg_char_to_encoding(name) : -1), asciiTrailBytes_(true) {
  if (id_ < 0) return;
  asciiTrailBytes_ = false;
  for (const char* unsafe : kEncodingsWithAsciiTrailBytes) {
    asciiTrailBytes_ = asciiTrailBytes_ || id_ == pg_char_to_encoding(unsafe);
  }
}

std::size_t TextEncoding::next(const std::string& text, std::size_t at) const {
  // In the other encodings every byte of a character past its first is past
  // ASCII too: reading them one by one finds the same tokens.
  if (!asciiTrailBytes_ || id_ < 0 || static_cast<unsigned char>(text[at]) < 0x80) return at + 1;
  const int length = PQmblenBounded(text.c_str() + at, id_);
  return std::min(text.size(), at + static_cast<std::size_t>(std::max(length, 1)));
}

std::size_t pastQuoted(const std::string& text, std::size_t at, bool backslashes, const TextEncoding& encoding) {
  const char quote = text[at];
  for (std::size_t i = at + 1; i < text.size(); i = encoding.next(text, i)) {
    if (backslashes && text[i] == '\\') {
      ++i;
      if (i >= text.size()) break;
    } else if (text[i] == quote) {
      if (i + 1 >= text.size() || text[i + 1] != quote) return i + 1;
      ++i;
    }
  }
  return std::string::npos;
}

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

Lexed lex(const std::string& text, bool backslashStrings, const TextEncoding& encoding) {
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
      const std::size_t end = pastComment(text, at, encoding);
      lexed.certain = lexed.certain && end != std::string::npos;
      if (end == std::string::npos) lexed.leftOpen = at;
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
      end = encoding.next(text, at);
      while (end < size && continuesName(text[end])) end = encoding.next(text, end);
      word = text.substr(at, end - at);
      boost::algorithm::to_lower(word);
      lexed.certain = lexed.certain && word != "atomic";
      lexed.setsNames = lexed.setsNames || word == "names";
      lexed.words.emplace_back(at, end);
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
      lexed.numbers.emplace_back(at, end);
    } else if (c == '$' && isDigit(next)) {  // a parameter
      lexed.parameters = true;
      while (end < size && isDigit(text[end])) ++end;
      lexed.certain = lexed.certain && !(end < size && continuesName(text[end]));
    } else if (c == '$') {  // $tag$ ... $tag$, or a lone "$"
      std::size_t tagEnd = at + 1;
      if (tagEnd < size && isLetter(text[tagEnd])) {
        while (tagEnd < size && (isLetter(text[tagEnd]) || isDigit(text[tagEnd]))) tagEnd = encoding.next(text, tagEnd);
      }
      if (tagEnd < size && text[tagEnd] == '$') {
        const std::string tag = text.substr(at, tagEnd + 1 - at);
        const std::size_t close = text.find(tag, tagEnd + 1);
        lexed.certain = lexed.certain && close != std::string::npos;
        if (close == std::string::npos) lexed.leftOpen = at;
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
      end = constant ? pastStringConstant(text, quoted, backslashes, encoding)
                     : pastQuoted(text, quoted, false, encoding);
      lexed.certain = lexed.certain && end != std::string::npos;
      if (end == std::string::npos) {
        lexed.leftOpen = at;
        end = size;
      }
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

std::optional<std::size_t> committingStatement(const Lexed& lexed, bool inTransaction, std::size_t stoppedAt) {
  const auto runsItsOwn = [&](std::size_t i) { return lexed.firstWords[i] == "call" || lexed.firstWords[i] == "do"; };
  // The server's first statement begins where the text does, however the
  // rest of it reads: stopped there, nothing before it ran, and only it may
  // have committed, by itself.
  if (!lexed.certain && stoppedAt == 0) {
    if (inTransaction || lexed.firstWords.empty() || !runsItsOwn(0)) return std::nullopt;
    return 0;
  }
  const bool alone = lexed.statements.size() == 1 && !inTransaction;
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < lexed.firstWords.size(); ++i) {
    const std::string& word = lexed.firstWords[i];
    // COMMIT PREPARED commits too; PREPARE TRANSACTION keeps the work for anyone to commit.
    const bool ends =
        word == "commit" || word == "end" || (word == "prepare" && holdsWord(lexed.statements[i], "transaction"));
    const bool mayCommitItself = runsItsOwn(i) && (alone || !lexed.certain);
    if (!lexed.certain && (ends || mayCommitItself)) return i;
    if ((ends && i < stoppedAt) || (mayCommitItself && i <= stoppedAt)) found = i;
  }
  return found;
}

bool splitsCertainly(const std::string& text, const Lexed& lexed) {
  if (!lexed.certain || changesReading(text, lexed)) return false;
  for (const char* whole : kWholeTextStatements) {
    if (isOneOf(whole, lexed.firstWords)) return false;
  }
  return true;
}

bool mayHideQuotes(const char* encoding) { return TextEncoding(encoding).asciiTrailBytes(); }

bool isKeyword(const std::string& lowerWord) {
  return isIn(kUnreservedKeywords, lowerWord) || isIn(kOtherKeywords, lowerWord);
}

bool isUnreservedKeyword(const std::string& lowerWord) { return isIn(kUnreservedKeywords, lowerWord); }

std::vector<std::string> keywords() {
  std::vector<std::string> list;
  for (const std::string_view all : {std::string_view(kUnreservedKeywords), std::string_view(kOtherKeywords)}) {
    for (std::size_t at = 1; at < all.size();) {
      const std::size_t end = all.find(' ', at);
      list.emplace_back(all.substr(at, end - at));
      at = end + 1;
    }
  }
  return list;
}

std::size_t statementsIn(const std::string& text) { return lex(text).separators + 1; }

std::optional<std::vector<std::string>> statementsOf(const std::string& text) {
  Lexed lexed = lex(text);
  if (!splitsCertainly(text, lexed)) return std::nullopt;
  return std::move(lexed.statements);
}

}  // namespace Sql
