// Fuzzes the SQL runner's batch splitter: getNextSqlStatement walked by
// hand and the batch loop of executeSQLfromString. Each walk ends, the
// position only grows, every batch is the script's own text just before a
// "GO", and nothing is read past the end of the script. Each batch, and the
// script itself, is split into statements as the client splits a text: the
// statements are the text's own, in order and apart, no more than counted,
// and the text as a log shows it is built without reading past its end.
// The statement that may have committed part of a text is one of its own,
// and no later than where the server stopped; a server's text scrubbed is
// never emptied, and loses all that the server's lexer quotes of a text
// left open.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "installer/db_configurator.h"
#include "installer/sql_lexer.h"
#include "installer/sql_scrubber.h"

namespace {

using Corvell::DBConfigurator;
using fuzz_support::check;

void checkStatements(const std::string& text) {
  const std::size_t count = Sql::statementsIn(text);
  check(count >= 1);
  const std::optional<std::vector<std::string>> statements = Sql::statementsOf(text);
  if (statements) {
    check(statements->size() <= count);
    std::size_t from = 0;
    for (const std::string& statement : *statements) {
      check(!statement.empty());
      const std::size_t at = text.find(statement, from);
      check(at != std::string::npos);
      from = at + statement.size();
    }
  }
  check(!DBConfigurator::shownStatement(text).empty() || text.empty());
  const Sql::Lexed lexed = Sql::lex(text);
  for (const bool inTransaction : {false, true}) {
    const std::size_t size = lexed.statements.size();
    for (const std::size_t stoppedAt : {std::size_t{0}, size / 2, size}) {
      const std::optional<std::size_t> committing = Sql::committingStatement(lexed, inTransaction, stoppedAt);
      check(!committing || *committing < lexed.statements.size());
      check(!committing || !lexed.certain || *committing <= stoppedAt);
      check(!committing || stoppedAt > 0 || *committing == 0);
    }
  }
  // Read by the characters of encodings whose later bytes may be ASCII (a
  // character cut by the text's end included): never past the text.
  for (const char* encoding : {"SJIS", "GB18030", "BIG5"}) {
    const Sql::Lexed read = Sql::lex(text, true, Sql::TextEncoding(encoding));
    for (const auto& constant : read.constants) check(constant.second <= text.size());
    check(!Sql::shownStatement(text, Sql::TextEncoding(encoding)).empty() || text.empty());
  }
  const Sql::Scrubber scrubber(text, nullptr, true);
  check(!scrubber(text).empty() || text.empty());
  // What the server's lexer quotes of a text left open is gone, whatever the text.
  check(Sql::scrubbed(nullptr, "unterminated quoted string at or near \"" + text + "\"") ==
        "unterminated quoted string at or near \"********\"");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string script(reinterpret_cast<const char*>(data), size);

  std::size_t position = 0;
  std::size_t rounds = 0;
  for (;;) {
    const std::size_t before = position;
    const std::string batch = DBConfigurator::getNextSqlStatement(script, position);
    if (position == before) {
      check(batch.empty());
      break;
    }
    check(position > before && position <= script.size());
    check(script.compare(position - 2, 2, "GO") == 0);
    check(batch.size() + 2 <= position - before);
    check(script.compare(before, batch.size(), batch) == 0);
    check(++rounds <= size);
    ++position;  // as the batch loop steps over the line end
  }

  std::size_t batches = 0;
  DBConfigurator::forEachSqlBatch(script, [&](const std::string& batch) {
    check(batch.size() > 1 && batch.front() != ' ' && batch.back() != ' ');
    check(script.find(batch) != std::string::npos);
    checkStatements(batch);
    ++batches;
  });
  check(batches <= rounds);
  checkStatements(script);
  return 0;
}
