#include "installer/db_configurator.h"

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include <boost/algorithm/string/case_conv.hpp>

#include "foundation/os_time.h"
#include "foundation/printable_text.h"
#include "foundation/settings.h"
#include "installer/loggable.h"
#include "installer/sql_scripts.h"
#include "installer/sql_scrubber.h"
#include "installer/unexpected_error.h"
#include "platform/last_error.h"

namespace Corvell {
namespace {

constexpr const char* kDefaultCatalog = "Vault";
constexpr unsigned kDefaultRetryLimit = 3;
constexpr unsigned kDefaultRetryDelay = 5000;  // milliseconds
constexpr int kFirstServerClass = 17;
constexpr int kLastServerClass = 25;

// Each database's owner as this process last found it, by connection
// string: kept for the statements of every configurator, since each look-up
// is a session of its own in "master". The server keeps the fact, so it is
// dropped at any failure there (a login refused, a statement failed), and a
// session that logs in as it checks that it still holds (Sql::Connection).
class KnownOwners {
 public:
  std::string find(const std::string& connection) {
    std::lock_guard<std::mutex> hold(lock_);
    const auto known = owners_.find(connection);
    return known == owners_.end() ? "" : known->second;
  }
  void keep(const std::string& connection, const std::string& owner) {
    std::lock_guard<std::mutex> hold(lock_);
    owners_[connection] = owner;
  }
  void drop(const std::string& connection) {
    std::lock_guard<std::mutex> hold(lock_);
    owners_.erase(connection);
  }

 private:
  std::mutex lock_;
  std::map<std::string, std::string> owners_;
};

KnownOwners& knownOwners() {
  static KnownOwners owners;
  return owners;
}

bool contains(const std::string& lowerText, const char* word) { return lowerText.find(word) != std::string::npos; }

std::string trimBlanks(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

}  // namespace

std::string DBConfigurator::baseConnectionString(const std::string& serverName) {
  return "Data Source=" + Sql::connectionStringValue(serverName) + ";Integrated Security=SSPI;Pooling=false;";
}

const std::string& DBConfigurator::getConnection(const DBConfigDynamic& config) {
  connectionString = baseConnectionString(config.serverName);
  return connectionString;
}

std::string DBConfigurator::getConnectionStringWithCatalogName(const std::string& base, const char* catalog) {
  return base + "Initial catalog=" + Sql::connectionStringValue(catalog ? catalog : kDefaultCatalog) + ";";
}

std::string DBConfigurator::shownStatement(const std::string& statement) { return Sql::shownStatement(statement); }

bool DBConfigurator::executeQuery(const std::string& statement, const char* catalog) {
  try {
    getConnection(DBConfigDynamic());
    Sql::Connection connection(getConnectionStringWithCatalogName(connectionString, catalog));
    logger().printMessage("Using connection string :'%s'", connection.connectionString().c_str());
    const std::string& key = connection.connectionString();
    connection.setOwner(knownOwners().find(key));
    unsigned limit = kDefaultRetryLimit;
    sys_getconfignum("SQLRetryLimit", &limit, kDefaultRetryLimit);
    Sql::Command command(connection, statement);
    for (unsigned retries = 0;; ++retries) {
      try {
        if (!connection.isOpen()) connection.open();
        command.executeNonQuery();
        if (!connection.owner().empty()) knownOwners().keep(key, connection.owner());
        break;
      } catch (const Sql::Error& error) {
        knownOwners().drop(key);  // the database may have changed hands
        bool retry = false;
        if (retries < limit) {
          retry = handleSqlError(connection, command, error, statement);
        } else {
          logSqlError(error, statement);  // the last run: no wait for a run that will not come
        }
        // An engine's failure, no system call's; a server that gave no
        // answer fails as a tool at its time limit does.
        if (!retry) throw unexpected_error(error.what(), error.timedOut() ? ERROR_TIMEOUT : 0);
      }
    }
    connection.close();
    logger().printLog("SQL SUCCESS: " + shownStatement(statement));
    return true;
  } catch (const unexpected_error&) {
    throw;
  } catch (const std::exception& error) {
    throw unexpected_error(error.what(), unexpected_error::causeOf(error));
  }
}

// The server's texts may echo any value: escaped, unlike the report's own
// line ends. The message names the statement of a text that failed, as a
// time-out's does; the client kept no more of a private statement's failure
// than its SQLSTATE and primary message.
void DBConfigurator::logSqlError(const Sql::Error& error, const std::string& statement) {
  using VaultUtilities::printableText;
  std::string text = "SQL Server " + printableText(error.server()) +
                     " threw an exception:" + "\n\tClass: " + std::to_string(error.errorClass()) + "\n\tMessage: '" +
                     printableText(error.what()) + "'" + "\n\tNumber: " + printableText(error.number()) +
                     "\n\tState: " + std::to_string(error.state()) + "\n\t...while executing statement \"" +
                     shownStatement(statement) + "\"\n";
  logger().printLog(text);
  const std::vector<Sql::ErrorRecord> nested = error.nested();
  if (nested.empty()) return;
  text = "Extended (nested) error information:\n";
  for (const Sql::ErrorRecord& record : nested) {
    text += "\n\tClass: " + std::to_string(record.errorClass) + "\n\tMessage: '" + printableText(record.message) + "'" +
            "\n\tProcedure: '" + printableText(record.procedure) + "'" + "\n\tNumber: " + printableText(record.number) +
            "\n\tState: " + std::to_string(record.state) + "\n";
  }
  logger().printLog(text);
}

bool DBConfigurator::mayPass(const Sql::Command& command, const Sql::Error& error) const {
  // Cut here, it may still run there (the cancel may not have reached it),
  // and a server that answers nothing for so long would only hold the
  // call as long again for each run. One that may have committed, in whole
  // or in part, would be applied twice.
  if (error.timedOut() || error.outcomeUnknown() || !error.committed().empty()) return false;
  const std::string message = boost::algorithm::to_lower_copy(error.message());
  if (contains(message, "timeout") || contains(message, "connection") || contains(message, "network")) return true;
  if (contains(message, "deadlock victim") && !command.inTransaction()) return true;
  return error.errorClass() >= kFirstServerClass && error.errorClass() <= kLastServerClass;
}

void DBConfigurator::prepareRetry(Sql::Connection& connection, Sql::Command& command) {
  unsigned delay = kDefaultRetryDelay;
  sys_getconfignum("SQLRetryDelay", &delay, kDefaultRetryDelay);
  const int seconds = static_cast<int>(delay / 1000);
  if (!connection.isOpen()) {
    logger().printMessage("SQL Server intentionally closed the connection. Will retry to reopen it in %d seconds.",
                          seconds);
  }
  logger().printMessage("Waiting for %d seconds to restart the query...", seconds);
  os_time::source().sleep(delay);
  if (connection.isOpen()) return;
  logger().printLog("Reopening the closed connection...");
  try {
    connection.open();
    logger().printLog("Connection was successfully reopened");
    logger().printLog("Retrying to execute the query '" + shownStatement(command.text()) + "'");
  } catch (const std::exception&) {
    logger().printLog("Connection failed to reopen. Query execution is deferred.");
  }
}

bool DBConfigurator::handleSqlError(Sql::Connection& connection, Sql::Command& command, const Sql::Error& error,
                                    const std::string& statement) {
  logSqlError(error, statement);
  if (!mayPass(command, error)) return false;
  prepareRetry(connection, command);
  return true;
}

std::string DBConfigurator::getNextSqlStatement(const std::string& script, std::size_t& position) {
  std::size_t separator = position;
  for (;;) {
    separator = script.find("GO", separator);
    if (separator == std::string::npos) return "";
    // One in the last three characters has no room for "GOTO".
    if (separator + 3 >= script.size() || script.compare(separator, 4, "GOTO") != 0) break;
    separator += 4;
  }
  // Without the character before "GO", the line feed of its CR LF; a
  // separator right at the position gives an empty batch.
  const std::size_t end = separator > position ? separator - 1 : position;
  const std::string batch = script.substr(position, end - position);
  position = separator + 2;
  return batch;
}

void DBConfigurator::forEachSqlBatch(const std::string& script, const std::function<void(const std::string&)>& run) {
  std::size_t position = 0;
  for (;;) {
    const std::size_t before = position;
    const std::string batch = trimBlanks(getNextSqlStatement(script, position));
    if (position == before) break;  // no separator left: the rest is never run
    if (batch.size() > 1) run(batch);
    ++position;
  }
}

bool DBConfigurator::executeSQLfromString(const std::string& script, const char* catalog) {
  if (script.empty()) throw unexpected_error("Invalid empty sql statement", ERROR_INVALID_PARAMETER);
  bool result = true;
  forEachSqlBatch(script, [&](const std::string& batch) { result = executeQuery(batch, catalog) && result; });
  return result;
}

bool DBConfigurator::executeSQLfromResource(int id, const char* catalog) {
  std::string script;
  try {
    script = sqlScript(id);
  } catch (const std::out_of_range&) {
    throw unexpected_error("Could not find SQL command(s) resource", ERROR_NOT_FOUND);
  }
  if (script.empty()) throw unexpected_error("Invalid SQL statement was extracted from resources.", ERROR_INVALID_DATA);
  return executeSQLfromString(script, catalog);
}

}  // namespace Corvell
