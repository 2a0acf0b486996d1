#pragma once
// Pool tests over the vault database: the stand-in database library on this
// process's throwaway PostgreSQL cluster (vault 7), a thread log in
// C:\logs with trace level 1, and the fixed clock of LogFileTest. A test
// whose SetUp goes on after this one checks IsSkipped() first.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "foundation/settings.h"
#include "tests/support/log_file_fixture.h"
#include "tests/support/vault_database.h"

namespace vault_test {

class PoolDatabaseTest : public LogFileTest {
 protected:
  void SetUp() override {
    LogFileTest::SetUp();
    sys_setconfignum("LogTraceLevel", 1);  // the thread reads it with its first line
    openLog();
    const std::string missing = useVaultDatabase(sql);
    if (!missing.empty()) GTEST_SKIP() << missing;
  }
  void TearDown() override {
    leaveVaultDatabase();
    LogFileTest::TearDown();
  }

  std::unique_ptr<PgConnection> sql;
};

}  // namespace vault_test
