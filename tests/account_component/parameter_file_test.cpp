// The vault-kept parameter file against the stand-in management service:
// what save sends, loading it back, and the vault's own error text when it
// refuses a save, load or delete.

#include <gtest/gtest.h>

#include "account_component/error_model.h"
#include "account_component/manager_exception.h"
#include "account_component/simple_config_file.h"
#include "foundation/error.h"
#include "tests/support/management_api_test.h"
#include "vault_protocol/diva_procedures.h"

namespace {

using Tolvern::SimpleConfigFile;

// Drives SimpleConfigFile through save, load and delete, and checks both the arguments the service
// recorded and the errors raised. A test sets the service's answers first, runs the step on a
// connected session, then looks at the calls. For refusals, failWith prepares the refusing answer
// together with the error list, and vaultError runs the step and hands back the text of the error
// it raised.
class ParameterFileTest : public vault_test::ManagementApiTest {
 protected:
  // The vault's error list: two entries, the last one the text save reports.
  void failWith(std::uint32_t procedure, std::vector<std::string> refusal = {"-1"}) {
    // The default answer is a lone status of -1. A load answers with data before its status, so
    // that test passes {"", "-1"} instead.
    service->setAnswers(procedure, {{refusal, {}, false, {}}});
    // After the status, one string packs the list: 0x1E parts the entries and 0x1F parts a number
    // from its text, giving 5 "first" and 7 "the vault's last word". The literals are split
    // because a hex escape takes in each hex digit that follows, so the f of "first" would
    // otherwise become part of it.
    service->setAnswers(DIVA::DIVA_GET_ERRORS, {{{"0",
                                                  "5\x1f"
                                                  "first\x1e"
                                                  "7\x1f"
                                                  "the vault's last word"},
                                                 {},
                                                 false,
                                                 {}}});
  }
  std::string vaultError(const std::function<void()>& step) {
    try {
      step();
    } catch (const VaultUtilities::Error& error) {
      // These errors carry their meaning in the text alone, with both ids zero. The checks don't
      // stop the step, so the caller still gets the text to compare.
      EXPECT_EQ(0, error.getModuleId());
      EXPECT_EQ(0u, error.getErrorId());
      return error.what();
    }
    // Returned when the step raised nothing; it matches none of the expected texts, so a missing
    // error shows up as a failed comparison.
    return "<none>";
  }
};

TEST_F(ParameterFileTest, SaveSendsTheFileAndTheEndCallAndLoadReadsItBack) {
  auto session = connect(5724, 7, 0, 0);
  SimpleConfigFile file;
  file.set("COMMAND", "DELETE");
  file.set("BILLINGCODE", "17");
  file.set("CONTENT_VERSION", "1");
  file.setPassword("SECRET", "pw");
  file.save(6, 0, *session, "MigrateDelete.x", 65536);
  const auto saves = callsOf(DIVA::DIVA_FILESAVEBYID);
  ASSERT_EQ(2u, saves.size());
  // Entries are written in key order, not in the order they were set, and CONFIGVERSION=3 appears
  // although the test never set it. The value of SECRET is taken from the file object, so the
  // check doesn't depend on the form setPassword stores.
  const std::string text = "BILLINGCODE=17\r\nCOMMAND=DELETE\r\nCONFIGVERSION=3\r\nCONTENT_VERSION=1\r\nSECRET=" +
                           file.entries().at("SECRET") + "\r\n";
  ASSERT_EQ(6u, saves[0].argument.size());
  EXPECT_EQ("6", saves[0].argument[0]);
  EXPECT_EQ("0", saves[0].argument[1]);
  EXPECT_EQ("MigrateDelete.x", saves[0].argument[2]);
  EXPECT_EQ(std::to_string(text.size()), saves[0].argument[3]);
  EXPECT_EQ(text, saves[0].argument[5]);
  // The end call: no name, size 0, the same time, no data.
  EXPECT_EQ((std::vector<std::string>{"6", "0", "", "0", saves[0].argument[4], ""}), saves[1].argument);

  // The maintenance program reads that file; this parser stops at the underscore.
  service->setAnswers(DIVA::DIVA_FILELOADBYID, {{{text, "0"}, {}, false, {}}, {{"", "0"}, {}, false, {}}});
  SimpleConfigFile loaded;
  EXPECT_THROW(loaded.load(6, 0, *session, "MigrateDelete.x", 65536), VaultUtilities::Error);
  // With the key holding the underscore gone, the text can be parsed, and the saved object's
  // entries can be compared directly with the loaded ones.
  file.remove("CONTENT_VERSION");
  const std::string readable =
      "BILLINGCODE=17\r\nCOMMAND=DELETE\r\nCONFIGVERSION=3\r\nSECRET=" + file.entries().at("SECRET") + "\r\n";
  service->setAnswers(DIVA::DIVA_FILELOADBYID, {{{readable, "0"}, {}, false, {}}, {{"", "0"}, {}, false, {}}});
  // Set before the load so that the comparison of entries also proves that loading replaces what
  // the object held and doesn't merge with it.
  loaded.set("STALE", "gone");
  loaded.load(6, 0, *session, "MigrateDelete.x", 65536);
  EXPECT_EQ(file.entries(), loaded.entries());
  EXPECT_EQ("pw", loaded.getPassword("SECRET"));
  const auto loads = callsOf(DIVA::DIVA_FILELOADBYID);
  // Two calls for each of the two loads. The load that threw also made both of its calls, so calls
  // 2 and 3 belong to the one that succeeded; the first names the file and the second leaves the
  // name empty.
  ASSERT_EQ(4u, loads.size());
  EXPECT_EQ((std::vector<std::string>{"6", "0", "MigrateDelete.x", "1", "0", "65536"}), loads[2].argument);
  EXPECT_EQ((std::vector<std::string>{"6", "0", "", "1", "0", "65536"}), loads[3].argument);
}

TEST_F(ParameterFileTest, DataFillingTheBufferIsTooBig) {
  auto session = connect(5724, 7, 0, 0);
  // "A=1" with its line end is 5 bytes and "B=2345678" with its own is 11, so the data exactly
  // fills a buffer of 16.
  service->setAnswers(DIVA::DIVA_FILELOADBYID, {{{"A=1\r\nB=2345678\r\n", "0"}, {}, false, {}}});  // 16 bytes
  SimpleConfigFile file;
  try {
    file.load(6, 0, *session, "f", 16);
    FAIL() << "a full buffer may hold a cut file";
  } catch (const Tolvern::ManagerException& error) {
    EXPECT_EQ(static_cast<HRESULT>(0x8004002A), error.code());
    EXPECT_STREQ("Config file from the Trundlebox vault is too big to process.", error.what());
  }
  // One byte of room is enough to accept the same 16 bytes, which puts the limit at size equal to
  // buffer.
  file.load(6, 0, *session, "f", 17);
  EXPECT_EQ("2345678", file.get("B"));
}

TEST_F(ParameterFileTest, RefusalsCarryTheVaultsLastError) {
  auto session = connect(5724, 7, 0, 0);
  SimpleConfigFile file;
  file.set("A", "1");
  failWith(DIVA::DIVA_FILESAVEBYID);
  EXPECT_EQ("Could not save config file to the vault:\n\nthe vault's last word",
            vaultError([&] { file.save(6, 0, *session, "f", 65536); }));
  EXPECT_EQ(1u, callsOf(DIVA::DIVA_FILESAVEBYID).size()) << "no end call after a refused save";
  EXPECT_EQ("1", lastArgument(DIVA::DIVA_GET_ERRORS).at(0));

  failWith(224);  // the delete by identifiers
  EXPECT_EQ("Could not delete config file from the vault:\n\nthe vault's last word",
            vaultError([&] { file.removeFromVault(6, 0, *session, "f"); }));
  const std::vector<std::string> deleted = lastArgument(224);
  // Four arguments are sent, but just the first three are compared.
  ASSERT_EQ(4u, deleted.size());
  EXPECT_EQ((std::vector<std::string>{"6", "0", "f"}), std::vector<std::string>(deleted.begin(), deleted.begin() + 3));

  failWith(DIVA::DIVA_FILELOADBYID, {"", "-1"});  // no data, the status
  EXPECT_EQ("Could not load config file from the vault:\n\nthe vault's last word",
            vaultError([&] { file.load(6, 0, *session, "f", 65536); }));
  // A=1 was set before the first refused save. It survives because the refusal is raised before
  // the object's entries are replaced.
  EXPECT_EQ("1", file.get("A")) << "a refused load is never read as an empty file";

  // An empty error list leaves the text alone.
  service->setAnswers(DIVA::DIVA_GET_ERRORS, {{{"0", ""}, {}, false, {}}});
  // The refusal set up for the first save still applies here; the error list is what changed, so
  // the message ends after its own heading.
  EXPECT_EQ("Could not save config file to the vault:\n\n", vaultError([&] { file.save(6, 0, *session, "f", 65536); }));
}

}  // namespace
