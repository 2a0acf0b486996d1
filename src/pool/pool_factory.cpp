/*
 * Supplies engine factories, loading the engine library on first use. The version overload only
 * checks the version and forwards a fixed library name; the name overload finds the entry function
 * in a process-wide map, or loads the library and stores it, then calls it for a new factory. The
 * map is reached only with engineLockWord held.
 */
#include "pool/pool_factory.h"

#include <cstdint>
#include <locale>
#include <map>

#include "foundation/atomic_lock.h"
#include "foundation/error.h"
#include "foundation/library_search_path.h"
#include "logging/log_show.h"
#include "platform/last_error.h"
#include "platform/library_loader.h"

namespace Pool {

namespace {

constexpr int kFoundationModule = 1;
constexpr int kPoolModule = 54;
constexpr unsigned kMessageError = 4099;
constexpr int kTrace = 16385;
constexpr const char* kEngineLibrary = "Drumlet.dll";
constexpr const char* kEntryPoint = "FactoryMethod";

// Lower-cased library name -> the engine's entry. Guarded by engineLockWord.
std::map<std::string, PoolFactoryMethod>& engineEntries() {
  // The map is allocated and never freed, so it stays usable while static objects are destroyed at
  // process exit.
  static std::map<std::string, PoolFactoryMethod>* entries = new std::map<std::string, PoolFactoryMethod>();
  return *entries;
}

volatile std::int32_t engineLockWord = 0;

std::string lowerCase(const std::string& name) {
  const std::locale locale;
  std::string key = name;
  // Spellings that differ only in case share one entry: "Drumlet.dll" and "DRUMLET.DLL" both
  // become "drumlet.dll".
  for (char& c : key) c = std::tolower(c, locale);
  return key;
}

boost::shared_ptr<PoolFactory> made(PoolFactoryMethod entry) { return boost::shared_ptr<PoolFactory>(entry()); }

}  // namespace

PoolFactory::~PoolFactory() = default;

boost::shared_ptr<PoolFactory> PoolFactory::getPoolFactory(PoolVersion version) {
  // The version serves only this check and the trace; it is not passed to the engine.
  if (version < PoolVersionDefault) {
    throw VaultUtilities::Error(kFoundationModule, kMessageError,
                                "Request to create pool factory for unknown pool version (%d)",
                                static_cast<int>(version));
  }
  log_show(kPoolModule, kTrace, "Loading the pool engine factory for pool version %d", static_cast<int>(version));
  return getPoolFactory(std::string(kEngineLibrary));
}

boost::shared_ptr<PoolFactory> PoolFactory::getPoolFactory(const std::string& engineLibrary) {
  // The caller's spelling is kept for loading and for messages; the lower-cased key serves the map
  // alone.
  const std::string name = engineLibrary;
  const std::string key = lowerCase(name);
  AtomicLock lock(engineLockWord);
  std::map<std::string, PoolFactoryMethod>& entries = engineEntries();
  const std::map<std::string, PoolFactoryMethod>::const_iterator cached = entries.find(key);
  if (cached != entries.end()) return made(cached->second);

  LibrarySearchPath searchPath;
  HMODULE library = searchPath.loadVaultLibrary(name);
  const FARPROC address = platform::get_proc_address(library, kEntryPoint);
  if (!address) {
    // The code is read at once, since building the error could make calls that overwrite it.
    const DWORD error = GetLastError();
    throw VaultUtilities::Error(kFoundationModule, kMessageError,
                                "Could not find pool entry point in DLL: '%s', err=%d", name.c_str(),
                                static_cast<int>(error));
  }
  const PoolFactoryMethod entry = reinterpret_cast<PoolFactoryMethod>(address);
  // Stored before the entry runs, so if that call throws, the next request still finds the entry
  // and skips the loading.
  entries[key] = entry;
  return made(entry);
}

}  // namespace Pool
