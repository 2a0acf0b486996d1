/*
 * Translates between database rows and typed storage locations, in both directions. The type field
 * picks the concrete class on loading, and the wrapper's type picks the fields to write on saving;
 * shared fields are copied the same way for each kind. UNC locations are the special case, because
 * an account taken from the defaults is filled in on loading but left out on saving. A new kind of
 * location needs a case in both switches, or its rows will raise in one direction.
 */
#include "storage_locations/location_records.h"

#include <stdexcept>

#include "foundation/error.h"

namespace StorageGroupsLocations {

namespace {

// The id travels only this way. recordFromLocation leaves it unset, so code that updates an
// existing row has to supply the id itself.
void copyCommonFields(const DataObjects::StorageLocationDataObject& record, StorageLocation& location) {
  location.path = record.path;
  location.locationId = record.id;
  location.readOnly = record.readOnly;
  location.pathFormattingPolicy = record.pathFormattingPolicy;
  location.storagePolicy = record.storagePolicy;
}

void copyCredentials(const DataObjects::StorageLocationDataObject& record, UserCredentials& credentials) {
  credentials.user = record.user;
  credentials.domain = record.domain;
  credentials.password = record.password;
}

// The reverse of the overload above. The parameter types choose between them, with the source
// first and the target second in both.
void copyCredentials(const UserCredentials& credentials, DataObjects::StorageLocationDataObject& record) {
  record.user = credentials.user;
  record.domain = credentials.domain;
  record.password = credentials.password;
}

}  // namespace

StorageLocationWrapper locationFromRecord(const DataObjects::StorageLocationDataObject& record) {
  switch (record.type) {
    case DataObjects::PlainStorageLocation: {
      StorageLocation location;
      copyCommonFields(record, location);
      return StorageLocationWrapper(location);
    }
    case DataObjects::UncStorageLocation: {
      UNCStorageLocation location;
      copyCommonFields(record, location);
      copyCredentials(record, location.credentials);
      location.usesDefaultCredentials = record.usesDefaultCredentials;
      // Runs after the row's own credentials were copied, so that whatever the defaults set
      // replaces them. In the other order the row's values, normally blank for such a location,
      // would overwrite the default account.
      if (location.usesDefaultCredentials) location.credentials.loadDefaults();
      return StorageLocationWrapper(location);
    }
    case DataObjects::RsmStorageLocation: {
      RsmStorageLocation location;
      copyCommonFields(record, location);
      location.rsmValue = record.rsmValue;
      return StorageLocationWrapper(location);
    }
    case DataObjects::RestStorageLocation: {
      RestStorageLocation location;
      copyCommonFields(record, location);
      copyCredentials(record, location.credentials);
      return StorageLocationWrapper(location);
    }
    default:
      throw std::runtime_error(VaultUtilities::formatMessage("Could not load storage location '%s', it has unknown type",
                                            record.path.c_str()));
  }
}

DataObjects::StorageLocationDataObject recordFromLocation(const StorageLocationWrapper& location) {
  DataObjects::StorageLocationDataObject record;
  record.path = location.path();
  record.readOnly = location.readOnly();
  record.storagePolicy = location.storagePolicy();
  record.pathFormattingPolicy = location.pathFormattingPolicy();
  record.type = location.getType();
  switch (location.getType()) {
    // A plain location has nothing beyond the common fields, but it needs its own case to stay out
    // of the default branch, which raises.
    case DataObjects::PlainStorageLocation: break;
    case DataObjects::UncStorageLocation: {
      // The wrapper converts to a reference to the concrete class. The enclosing case has
      // established the kind, and the conversion should stay behind such a check.
      const UNCStorageLocation& share = location;
      record.usesDefaultCredentials = share.usesDefaultCredentials;
      // Loading puts the default account back; a copy here would spread its
      // password into every such row and into replication.
      if (!share.usesDefaultCredentials) copyCredentials(share.credentials, record);
      break;
    }
    // The cast is spelled out because member access on the wrapper would not trigger the
    // conversion by itself.
    case DataObjects::RsmStorageLocation: record.rsmValue = static_cast<const RsmStorageLocation&>(location).rsmValue; break;
    // Unlike the UNC case, this copies the credentials unconditionally, since no default-account
    // flag is handled for REST.
    case DataObjects::RestStorageLocation: copyCredentials(static_cast<const RestStorageLocation&>(location).credentials, record); break;
    default:
      throw std::runtime_error(VaultUtilities::formatMessage("Can not save location of unknown type, path is '%s'",
                                            location.path().c_str()));
  }
  return record;
}

}  // namespace StorageGroupsLocations
