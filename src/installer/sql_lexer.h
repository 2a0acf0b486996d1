#pragma once
// The SQL client's reading of a text as the server's own lexer reads it
// (scan.l of PostgreSQL 15): where its statements, string constants and
// quoted names lie, whether the semicolons are all that splits it, and
// what its statements may do to the transaction. The client splits a text
// into statements, bounds its answers and tells what of it may stand
// committed from this reading; the scrubber finds the values a server's
// text may quote. Pure functions of the text: any thread may call them.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Sql {

// A session's client encoding, by the name the server reports for it
// (client_encoding): where its characters end. The server reads a text as
// characters, so a byte that follows a character's first byte is never a
// quote, a backslash or a semicolon to it, though in SJIS, GBK, BIG5,
// GB18030, JOHAB and UHC it may have the value of one.
class TextEncoding {
 public:
  explicit TextEncoding(const char* name = "UTF8");
  // One past the character that starts at `at` (never past the text's end).
  std::size_t next(const std::string& text, std::size_t at) const;
  // Whether a character's later bytes may read as ASCII; an encoding the
  // client does not know counts as one.
  bool asciiTrailBytes() const { return asciiTrailBytes_; }

 private:
  int id_;
  bool asciiTrailBytes_;
};

// `text` read as the server's lexer reads it, token by token.
struct Lexed {
  std::vector<std::string> statements;  // each that holds a token, from its first token to its last
  std::vector<std::string> firstWords;  // each one's first token in lower case, "" where it is no word
  std::size_t separators = 0;           // the semicolons between statements
  // Where each string constant lies, from its prefix to its last part's closing quote.
  std::vector<std::pair<std::size_t, std::size_t>> constants;
  std::vector<std::pair<std::size_t, std::size_t>> names;    // and each quoted name
  std::vector<std::pair<std::size_t, std::size_t>> words;    // each bare word: a keyword or a name
  std::vector<std::pair<std::size_t, std::size_t>> numbers;  // and each number
  // Where a comment, quoted name or literal that is never ended begins: the
  // server's lexer refuses the text and quotes all of it from there.
  std::size_t leftOpen = std::string::npos;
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
// the server reads it with standard_conforming_strings off; `encoding` is
// the session's client encoding.
Lexed lex(const std::string& text, bool backslashStrings = false, const TextEncoding& encoding = TextEncoding());

// The end of the quoted text whose opening quote is at `at` (one past its
// closing quote), or npos where it never ends. A doubled quote stands for
// one; with `backslashes` (E'...') a backslash takes the character after it.
std::size_t pastQuoted(const std::string& text, std::size_t at, bool backslashes,
                       const TextEncoding& encoding = TextEncoding());

// The quote that goes on with a string constant ending at `at`: one after
// blanks and `--` comments (each ended by a line end) that hold a line end,
// as the server's lexer continues a literal; npos where none does. A
// /* comment */ or a \v between ends the literal.
std::size_t continuation(const std::string& text, std::size_t at);

// What a text sent whole may do to the transaction, where that can be told.
struct TransactionEffect {
  // Whether the server may commit some of it without a further word from
  // the client: at a COMMIT or END of its own, or at its end what ran
  // outside any transaction block. A text whose last transaction statement
  // opens a transaction that it never ends, or rolls back, commits nothing.
  bool mayCommit = true;
  bool mayLeaveOpen = true;  // whether a transaction may be open at its end
};

// `inTransaction`: whether the session has a transaction open before the text.
TransactionEffect effectOf(const Lexed& lexed, bool inTransaction);

// The statement of `lexed` after whose answer part of the text may stand
// committed, once the server stopped at its statement `stoppedAt` (an index
// into lexed.statements: the one that failed, or that was not answered): the
// last COMMIT, END or PREPARE TRANSACTION before it, or a CALL or DO up to it
// that ran outside a transaction block, where it may commit by itself (a
// text of one statement, in a session with no transaction open: the server
// runs the statements of a longer text in a block of its own). None where
// nothing of it can stand committed. Where the reading is not certain, the
// first statement anywhere that may commit; but where the server stopped at
// its first statement (`stoppedAt` 0), which begins where the text does,
// only that one, a CALL or DO outside a transaction block.
std::optional<std::size_t> committingStatement(const Lexed& lexed, bool inTransaction, std::size_t stoppedAt);

// Whether the statements of `lexed` are those the server answers for
// `text` and may share one transaction of ours.
bool splitsCertainly(const std::string& text, const Lexed& lexed);

// Whether the characters of a client encoding (none known: any) may hold a
// byte that reads as a quote or a backslash: a text in one is split by the
// server alone.
bool mayHideQuotes(const char* encoding);

// Whether `lowerWord` is a keyword of the server's grammar (as
// pg_get_keywords() lists them), and whether an unreserved one, which may
// stand as a name anywhere; keywords() lists them all.
bool isKeyword(const std::string& lowerWord);
bool isUnreservedKeyword(const std::string& lowerWord);
std::vector<std::string> keywords();

// How many statements the server may run for `text`, as its own lexer
// reads it: one more than the semicolons outside literals, quoted names
// and comments. Never fewer (an empty statement or a function's body
// counts as well): the answers to a text sent whole are bounded by this count.
std::size_t statementsIn(const std::string& text);

// The statements the server runs for `text`, one for each answer it gives
// (those holding only blanks and comments give none), from each one's first
// token to its last; none where the split is not certain (a semicolon in
// parentheses or a BEGIN ATOMIC body, a token the server refuses, a literal
// or comment left open, a text that names standard_conforming_strings,
// backslash_quote, client_encoding or set_config anywhere, or holds SET
// NAMES or RESET) or the text holds a statement that ends, opens or marks a
// transaction itself or a COPY. Connection::run sends these one by one
// where the text reads alike whatever its statements set and holds no
// parameter.
std::optional<std::vector<std::string>> statementsOf(const std::string& text);

}  // namespace Sql
