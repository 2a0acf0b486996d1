/*
 * Pins the lookup tables to known entries, covering gaps and out-of-range values as well as hits.
 * A row added to or removed from the procedure table changes the expected count here too.
 */
#include "vault_protocol/diva_procedures.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using namespace DIVA;

TEST(DIVAProceduresTest, TableHoldsEveryProcedureOnceFilledFromAnyThread) {
  // Four threads race to fill the map; a second fill or a lost row would show in the count after
  // the joins.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([] { fillProcedureNames(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(164u, procedureCount());
  const struct {
    std::uint32_t number;
    const char* name;
  } cases[] = {
      {0, "DIVA_NULLOP"},
      {1, "DIVA_GETVER"},
      {93, "DIVA_GET_ERRORS"},
      {254, "DIVA_WIN_AUTHENTICATION"},
      {263, "DIVA_GET_REPLICATION_ROLES"},
      {22, ""},  // a gap in the numbering
      {264, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.name, procedureName(c.number)) << c.number;
  // The enum and the name table expand the same .inc file, so this checks the numbering from the
  // enum's side.
  EXPECT_EQ(3u, static_cast<std::uint32_t>(DIVA_SYSINFO));
}

TEST(DIVAProceduresTest, OperationCodesAndRoles) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {0, "viradoru:backup/"}, {13, "qopoolop/optimize/"},  {14, "unknown/"}, {38, "zubimport/"}, {75, "zubimport/"},
      {72, "qocopy/"},         {84, "qopoolop/unsuspect/"}, {85, "unknown/"}, {-1, "unknown/"},   {80, "unknown/"},
  };
  for (const auto& c : cases) EXPECT_STREQ(c.text, translateDIVACode(c.code)) << c.code;

  // Both ends of the range 1 to 4 are tried, each with its neighbour outside.
  EXPECT_EQ("", getReplicationRoleName(DIVAProgramMiscCodes{0}));
  EXPECT_EQ("Active", getReplicationRoleName(DIVAProgramMiscCodes{1}));
  EXPECT_EQ("Satellite", getReplicationRoleName(DIVAProgramMiscCodes{4}));
  EXPECT_EQ("", getReplicationRoleName(DIVAProgramMiscCodes{5}));
}

}  // namespace
