/*
 * Checks that the client GUID stays the same within a process and differs between processes, by
 * having two helper processes write theirs to files and comparing these with this process's own.
 */
#include "vault_protocol/diva_interface2.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "foundation/guid_gen.h"
#include "platform/process.h"
#include "platform/sync_objects.h"
#include "tests/support/vault_test_environment.h"

namespace {

using DIVA::DIVAInterface::DIVAInterface2;

// The client GUID another process made when it loaded the library.
std::string guidOfNewProcess(const std::string& name) {
  const std::string out = vault_test::root() + "/" + name;
  HANDLE process = platform::start_process({vault_test::helper_dir() + "/platform_ipc_helper", "client-guid", out});
  // The file is read only after this wait, since the helper may still be writing it until it
  // exits.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process, 20000));
  CloseHandle(process);
  std::ifstream in(out);
  std::string guid;
  std::getline(in, guid);
  return guid;
}

TEST(DIVAInterface2Test, EachProcessMakesOneClientGuidAtLoad) {
  const std::string own = DIVAInterface2::s_strClientGuid;
  GUID parsed;
  ASSERT_NO_THROW(GUIDGen::stringToGUID(own, parsed));  // no braces
  EXPECT_EQ(own, DIVAInterface2::s_strClientGuid);

  const std::string first = guidOfNewProcess("first");
  const std::string second = guidOfNewProcess("second");
  // Sizes come first because an empty line from a failed helper would pass the inequality checks
  // below.
  ASSERT_EQ(own.size(), first.size());
  ASSERT_EQ(own.size(), second.size());
  EXPECT_NE(own, first);
  EXPECT_NE(first, second);
}

}  // namespace
