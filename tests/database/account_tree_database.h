/*
 * Builds a small account tree by inserting parents before children: a customer, its locations,
 * their computers and tasks, with accounts and users as a second branch under a location. The id
 * one helper returns is the argument the next one needs, so the calls have to follow the tree
 * downwards. The inserts share one borrowed connection, and new ids come from the RETURNING clause
 * of the inserting statement itself, so no second query has to search for the row. Rows are not
 * removed here; clean-up is left to the caller.
 */
#pragma once
// Rows of the account tree for tests over the vault database: each helper
// adds one row with the fields a test varies and answers its id.

#include <cstdint>
#include <string>

#include "tests/support/postgres_cluster.h"

namespace vault_test {

class AccountTreeRows {
 public:
  explicit AccountTreeRows(PgConnection& sql) : sql_(sql) {}

  // The one name fills both CustomerName and ShortName through $1; the other text columns get
  // empty strings.
  std::uint32_t customer(const std::string& shortName) {
    return id("INSERT INTO customer (CustomerName, ShortName, Phone, Email, Address, City, PostalCode, State, "
              "Country, URL, ContactPerson, Note) VALUES ($1, $1, '', '', '', '', '', '', '', '', '', '') "
              "RETURNING CustomerID",
              {shortName});
  }
  std::uint32_t location(std::uint32_t customerId, const std::string& name) {
    // The location insert needs a BillingID, so the billing row comes first. Its code joins name
    // and customer id: "Main" under customer 3 gives "Main3", which a test can rebuild without a
    // query. The id stays text because it goes straight back in as a parameter.
    const std::string billing =
        sql_.exec("INSERT INTO billingmap (CustomerID, BillingCode) VALUES ($1, $2) RETURNING BillingID",
                  {std::to_string(customerId), name + std::to_string(customerId)})
            .value();
    return id("INSERT INTO customerlocation (CustomerID, LocationName, Phone, Email, Address, City, PostalCode, "
              "State, Country, URL, ContactPerson, Note, BillingID) "
              "VALUES ($1, $2, '', '', '', '', '', '', '', '', '', '', $3) RETURNING CustomerLocationID",
              {std::to_string(customerId), name, billing});
  }
  std::uint32_t computer(std::uint32_t locationId, const std::string& host) {
    return id("INSERT INTO customercomputer (CustomerLocationID, HostName, SystemName, Domain, NetworkAddress, "
              "OSType, OSVersion, AgentVersion, GUID) VALUES ($1, $2, $2, 'corp', '', 'Linux', '6', '8', "
              "gen_random_uuid()) RETURNING CustomerComputerID",
              {std::to_string(locationId), host});
  }
  // With the defaults the row has status 1 and mode 0, which the state tests read as an enabled
  // task in the default mode.
  std::uint32_t task(std::uint32_t computerId, const std::string& name, int status = 1, int mode = 0) {
    return id("INSERT INTO task (VaultID, CustomerComputerID, TaskName, GUID, Status, OperatingMode) "
              "VALUES (7, $1, $2, gen_random_uuid(), $3, $4) RETURNING TaskID",
              {std::to_string(computerId), name, std::to_string(status), std::to_string(mode)});
  }
  // The flag travels as "1" or "0" because the column is compared as a number, not as a boolean.
  std::uint32_t account(std::uint32_t locationId, const std::string& shortName, bool active) {
    return id("INSERT INTO vaultaccount (CustomerLocationID, VaultID, ShortName, Description, IsActive) "
              "VALUES ($1, 7, $2, '', $3) RETURNING VaultAccountID",
              {std::to_string(locationId), shortName, active ? "1" : "0"});
  }
  // The table name is quoted because user is a reserved word in PostgreSQL.
  std::uint32_t user(std::uint32_t accountId, const std::string& name, bool active) {
    return id("INSERT INTO \"user\" (VaultAccountID, UserName, Password, Description, isActive) "
              "VALUES ($1, $2, '', '', $3) RETURNING UserID",
              {std::to_string(accountId), name, active ? "1" : "0"});
  }
  // A replication package on a channel of its own; answers its id.
  std::uint32_t package(const std::string& name) {
    const std::string channel =
        sql_.exec("INSERT INTO ReplicationChannel (Name) VALUES ($1) RETURNING RChannelID", {name}).value();
    return id("INSERT INTO ReplicationPackage (RChannelID, PackageName, ActiveCount, ReplicationMode) "
              "VALUES ($1, $2, 1, 0) RETURNING RPackageID",
              {channel, name});
  }
  // One column of one row, as text.
  std::string field(const std::string& sql, std::uint32_t rowId) {
    // The statement must take the row id as $1, its sole parameter.
    return sql_.exec(sql, {std::to_string(rowId)}).value();
  }

 private:
  std::uint32_t id(const std::string& sql, const std::vector<PgParam>& params) {
    return static_cast<std::uint32_t>(std::stoul(sql_.exec(sql, params).value()));
  }

  // Borrowed, so the connection must outlive this object.
  PgConnection& sql_;
};

}  // namespace vault_test
