/*
 * Holds the parts of the database library boundary that are not inline: the error for unsupported
 * operations, the ordering of file-type names, the destructors and the replication defaults.
 * Because notImplemented throws and never returns, the header's default bodies need no return
 * statement.
 */
#include "database/database_interfaces.h"

#include <algorithm>
#include <cctype>

namespace DatabaseInterfaces {

NotImplementedError::NotImplementedError(const char* operation)
    : std::runtime_error(std::string(operation) + " is not implemented by this database library") {}

void notImplemented(const char* operation) { throw NotImplementedError(operation); }

// Names that differ only in case are equivalent map keys, and a prefix sorts before the longer
// name, so "do" precedes "DOC".
bool FileTypeNameLess::operator()(const std::string& left, const std::string& right) const {
  const std::size_t common = std::min(left.size(), right.size());
  for (std::size_t i = 0; i < common; ++i) {
    // The cast matters: passing tolower a negative char is undefined behaviour.
    const int a = std::tolower(static_cast<unsigned char>(left[i]));
    const int b = std::tolower(static_cast<unsigned char>(right[i]));
    if (a != b) return a < b;
  }
  return left.size() < right.size();
}

ApplicationInterface::~ApplicationInterface() = default;
AdministratorInterface::~AdministratorInterface() = default;
ReplicationInterface::~ReplicationInterface() = default;
BillingCodeInterface::~BillingCodeInterface() = default;
VaultInfoFactory::~VaultInfoFactory() = default;
SimpleBackupInterface::~SimpleBackupInterface() = default;
DBDiagnosticsInterface::~DBDiagnosticsInterface() = default;
IBackupFactory::~IBackupFactory() = default;
IDBDiagnosticsFactory::~IDBDiagnosticsFactory() = default;

}  // namespace DatabaseInterfaces

namespace Replication {

IReplicationInfo::~IReplicationInfo() = default;
std::uint16_t IReplicationInfo::getDefaultCommandPort() { return 2547; }
std::uint16_t IReplicationInfo::getDefaultDataPort() { return 12547; }
std::string IReplicationInfo::getDefaultTransferProtocol() { return "ptcp"; }

}  // namespace Replication
