/*
 * Runs the setting accessors and the job command templates against values written through the
 * sys_setconfig calls. The fixture installs a fixed path translation and a fixed clock around each
 * test, so an expanded template can be compared as one exact string. Within a test the steps build
 * on settings stored earlier, so their order matters.
 */
#include "storage_locations/vault_config.h"

#include <gtest/gtest.h>

#include "foundation/settings.h"

namespace {

std::string translate(const std::string& path) {
  // The prefix is nine characters long, so QO_PROG:\QOPOOLOP.exe keeps QOPOOLOP.exe behind the new
  // folder.
  return path.compare(0, 9, "QO_PROG:\\") == 0 ? "C:\\Program Files\\Vault\\" + path.substr(9) : path;
}
std::time_t fixedClock() { return 0x5F3A2B1C; }

class VaultConfigTest : public testing::Test {
 protected:
  VaultConfigTest() {
    VaultConfigInfo::setPathTranslator(&translate);
    VaultConfigInfo::setClock(&fixedClock);
  }
  ~VaultConfigTest() override {
    VaultConfigInfo::setPathTranslator(nullptr);
    VaultConfigInfo::setClock(nullptr);
  }
};

TEST_F(VaultConfigTest, OpenPoolFileLimit) {
  EXPECT_EQ(VaultConfig::getMaxOpenPoolFiles(), 10u);
  sys_setconfignum("OpenPoolFileLimit", 25);
  EXPECT_EQ(VaultConfig::getMaxOpenPoolFiles(), 25u);
}

TEST_F(VaultConfigTest, TypedSettingsCheckTheirName) {
  EXPECT_TRUE(VaultConfigInfo::getBool("Missing", true));
  EXPECT_FALSE(VaultConfigInfo::getBool("Missing", false));
  sys_setconfignum("Two", 2);
  // A stored 2 reads as true, so the value need not be exactly 1.
  EXPECT_TRUE(VaultConfigInfo::getBool("Two", false));
  VaultConfigInfo::setBool("Flag", true);
  unsigned stored = 0;
  sys_getconfignum("Flag", &stored, 0);
  EXPECT_EQ(stored, 1u);

  EXPECT_EQ(VaultConfigInfo::getString("Name"), "");
  VaultConfigInfo::setString("Name", "vault");
  EXPECT_EQ(VaultConfigInfo::getString("Name", "x"), "vault");

  // The unary plus turns each lambda into a plain function pointer, giving the list the single
  // element type the loop needs.
  for (auto call : {+[] { VaultConfigInfo::getBool("", false); }, +[] { VaultConfigInfo::setBool("", true); },
                    +[] { VaultConfigInfo::getString(""); }, +[] { VaultConfigInfo::setString("", "v"); },
                    +[] { VaultConfigInfo::getCommandExecution("", "qopoolop verify 12"); }}) {
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& error) {
      EXPECT_STREQ(error.what(), "Invalid paramter.");
    }
  }
}

TEST_F(VaultConfigTest, CommandTemplates) {
  EXPECT_EQ(VaultConfigInfo::getCommandExecution("job", "qopoolop verify 12"), "qopoolop verify 12");
  sys_setconfigstr("QOPOOLOP", "QOPoolOp Verify 12");
  // Template and command line differ in case only, so the line comes back as typed, not in the
  // template's spelling.
  EXPECT_EQ(VaultConfigInfo::getCommandExecution("job", "qopoolop verify 12"), "qopoolop verify 12");

  sys_setconfigstr("QOPOOLOP", "wrap.exe %PROG% %PARAMS% %TIME%");
  EXPECT_EQ(VaultConfigInfo::getCommandExecution("job", "qopoolop verify 12"),
            "wrap.exe C:\\Program Files\\Vault\\QOPOOLOP.exe verify 12 -5F3A2B1C");

  sys_setconfigstr("QOPOOLOP", "run %PARAMS% %PARAMS% %params% %TIME%%TIME%");
  EXPECT_EQ(VaultConfigInfo::getCommandExecution("job", "qopoolop verify 12"),
            "run verify 12 %PARAMS% %params% -5F3A2B1C%TIME%");

  // A program without parameters leaves nothing where %PARAMS% stood.
  sys_setconfigstr("LONE", "[%PARAMS%]");
  EXPECT_EQ(VaultConfigInfo::getCommandExecution("job", "lone"), "[]");
}

}  // namespace
