#pragma once
// What the SQL client keeps of a server's texts and shows of a statement.
// A server's message, DETAIL, HINT and notices may quote the values a text
// sent or a stored row: a Scrubber made for the text hides each of them
// before a server's text is kept or logged. A statement in a message or a
// log is shown with its string constants hidden, and one that may carry a
// secret with more hidden or not at all.

#include <optional>
#include <string>
#include <vector>

#include "installer/sql_lexer.h"

namespace Sql {

// What the server's texts about a run (its messages, details and notices)
// may quote of what the run sent: the values of the text's string
// constants and of its parameters, and in a text that names a password its
// quoted names too. Each is hidden wherever it appears, in any letter case,
// before a server's text is kept or logged; so are a private text's
// numbers and bare words (see shownStatement) where the server quotes them
// as a name ("column "x" does not exist"). A stored row's values are
// dropped, and so is the rest of a text that the server's lexer quotes as
// left open ("unterminated ... at or near"). Immutable once made: any
// thread may use it.
struct Scrubber {
  Scrubber(const std::string& text, const std::vector<std::optional<std::string>>* parameters, bool readsAsLexed);
  // `serverText` with each value hidden and a row's values dropped.
  std::string operator()(const std::string& serverText) const;

  bool privateText;
  // Whether the session may read the text otherwise than it is lexed here
  // (an encoding whose characters may hold a quote's byte): nothing the
  // server says about it is kept.
  bool hidesAll;
  std::vector<std::string> values;       // in lower case
  std::vector<std::string> quotedNames;  // and those hidden only between double quotes
};

// `text` without the values of a stored row that the server quotes, in its
// own words: "Failing row contains (...)." and "Key (columns)=(...) ...".
std::string withoutRowValues(const std::string& text);

// A server's text about a run as `scrub` keeps it; a row's values, and the
// rest of a text left open, are dropped from it whatever the run (`scrub`
// null: a text of our own).
std::string scrubbed(const Scrubber* scrub, const std::string& text);

// Whether a statement's text may carry a secret (it names a password
// anywhere): its failures keep only their SQLSTATE and primary message, and
// its quoted names are hidden as its constants are.
bool isPrivate(const std::string& statement);

// The statement as a log or a message may show it: each string constant
// (continued parts, prefixes and dollar quotes included) as '********'; in
// a private one each quoted name as "********" too, and as ******** each
// number, each bare word that is no keyword of the server and an
// unreserved one after PASSWORD, since a secret written without quotes is
// one of these. One that holds "sp_password" or a password literal or quoted
// name, or whose literals lie elsewhere when standard_conforming_strings is
// off, is not shown at all. `encoding` is the client encoding of the
// session that reads it.
std::string shownStatement(const std::string& statement, const TextEncoding& encoding = TextEncoding());

}  // namespace Sql
