/*
 * Supplies host names, random vault ids and the folder grant for the database engine's group. The
 * grant resolves the account in two stages, first from what the registry records for the instance,
 * then from a group name built with the engine's major version, and passes the result to NTUtils.
 * Both look-ups answer none when they find no account, so the decision to give up is made here,
 * and a failed look-up or grant leaves as unexpected_error.
 */
#include "installer/miscelanneous_utilities.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "foundation/log_call.h"
#include "foundation/os_services.h"
#include "installer/db_configurator.h"
#include "installer/loggable.h"
#include "installer/nt_utils.h"
#include "installer/unexpected_error.h"
#include "platform/last_error.h"

namespace Corvell {

namespace {

constexpr int kFoundationModule = 1;
constexpr int kMessageInformation = 4097;

// While this is null, engineMajorVersion asks the database itself.
unsigned (*g_engineVersionSource)(const std::string&) = nullptr;

unsigned engineMajorVersion(const std::string& instance) {
  if (g_engineVersionSource) return g_engineVersionSource(instance);
  DBConfigurator db;
  unsigned major = 0, minor = 0;
  db.getDatabaseVersion(major, minor);
  return major;
}

std::uint32_t randomWord() {
  std::uint32_t value = 0;
  char* at = reinterpret_cast<char*>(&value);
  std::size_t done = 0;
  // getrandom may be interrupted or deliver fewer bytes than asked, so the loop goes on from
  // `done` until all four are filled.
  while (done < sizeof value) {
    const ssize_t got = ::getrandom(at + done, sizeof value - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::runtime_error("Could not read the system's random source");
    done += static_cast<std::size_t>(got);
  }
  return value;
}

// Uniform in [0, bound): values of the short last round are drawn again.
std::uint32_t randomBelow(std::uint32_t bound) {
  // The largest multiple of `bound` that fits: for 24 it is 4294967280, so the top 16 values are
  // redrawn and each remainder stays equally likely. `bound` must not be 0.
  const std::uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
  for (;;) {
    const std::uint32_t value = randomWord();
    if (value < limit) return value % bound;
  }
}

}  // namespace

std::string MiscelanneousUtilities::getNodename() {
  char name[512] = {};
  sys_getnodename(name, 511);
  return name;
}

std::string MiscelanneousUtilities::getDomain() {
  char domain[512] = {};
  if (!sys_getdomainname(domain, 511)) return std::string();
  return domain;
}

std::string MiscelanneousUtilities::getNewVaultID() {
  char id[32];
  // The leading number is not padded, so ids run from "1000000" to "2147235959", which still fits
  // a signed 32-bit integer.
  std::snprintf(id, sizeof id, "%u%02u%02u%02u", randomBelow(2147) + 1, randomBelow(24), randomBelow(60),
                randomBelow(60));
  return id;
}

void MiscelanneousUtilities::setEngineVersionSource(unsigned (*source)(const std::string&)) {
  g_engineVersionSource = source;
}

void MiscelanneousUtilities::SetFolderPermissions(const std::string& folder, const std::string& serverName) {
  logger().printMessage("SetFolderPermissions(%s, %s) -> ", folder.c_str(), serverName.c_str());
  // "HOST\INST" gives "INST"; a name without a backslash is taken whole as the instance.
  const std::size_t slash = serverName.find('\\');
  const std::string instance = slash == std::string::npos ? serverName : serverName.substr(slash + 1);
  try {
    std::optional<std::string> account = NTUtils::getNTAccountFromRegistry(instance);
    if (!account) {
      logger().printLog(
          "SetFolderPermissions : Failed to get account associated with the SQL instance. Retrying with formatted "
          "account name");
      // The engine's version is fetched only on this path, so a recorded group needs no database
      // query.
      account = NTUtils::getNTAccountFromFormattedName(instance, engineMajorVersion(instance));
    }
    if (!account) {
      throw unexpected_error("SetFolderPermissions : <- Failed to get account associated with the SQL instance",
                             ERROR_NONE_MAPPED);
    }
    log_show(kFoundationModule, kMessageInformation, "Granting folder [%s] permissions to group [%s]", folder.c_str(),
             account->c_str());
    NTUtils::grantFullAccessToFolder(folder, *account);
  } catch (const unexpected_error&) {
    // Passed on as it is, so a missing account keeps ERROR_NONE_MAPPED instead of taking the last
    // error's code below.
    throw;
  } catch (const std::exception& error) {
    logger().printLog("SetFolderPermissions : error");
    throw unexpected_error(error.what(), GetLastError());  // the grant's, set as it failed
  }
  logger().printLog("SetFolderPermissions <-");
}

}  // namespace Corvell
