#include "database/database_configuration.h"

#include <atomic>
#include <stdexcept>

namespace DatabaseInterfaces {
namespace {

DatabaseConfiguration noConfiguration() { throw std::runtime_error("The database configuration is not available"); }

std::atomic<DatabaseConfigurationSource> g_source{&noConfiguration};

}  // namespace

void setDatabaseConfigurationSource(DatabaseConfigurationSource source) {
  g_source = source ? source : &noConfiguration;
}

DatabaseConfiguration databaseConfiguration() { return g_source.load()(); }

}  // namespace DatabaseInterfaces
