/*
 * Holds the provider base's few shared parts; one mutex guards both setting and reading the
 * observer.
 */
#include "storage_io/file_services_if.h"

namespace VaultStorageApi {

FileServicesIf::~FileServicesIf() = default;

void FileServicesIf::addRestCredentials(const char*, const char*, const char*, const char*) {}

void FileServicesIf::setApiObserver(const ApiObserver& observer) {
  boost::recursive_mutex::scoped_lock lock(observerMutex);
  apiObserver = observer;
}

ApiObserver FileServicesIf::getApiObserver() {
  boost::recursive_mutex::scoped_lock lock(observerMutex);
  // Returns a copy made under the lock, so callers can use it afterwards.
  return apiObserver;
}

}  // namespace VaultStorageApi
