// Processes, commands and operator requests of a vault, against the
// stand-in management service in its own process.

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "foundation/settings.h"
#include "tests/support/hex_text.h"
#include "tests/support/management_service.h"
#include "vault_protocol/diva_interface2.h"

namespace {

using namespace DIVA;
using DIVA::DIVAInterface::ConnectionDetails;
using DIVA::DIVAInterface::DIVAInterface2;
using vault_test::ManagementService;

class DIVAInterface2ProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sys_setconfignum("UseNeedPIF", 999);
    service = std::make_unique<ManagementService>();
  }
  std::unique_ptr<DIVAInterface2> connect(std::uint32_t protocol, std::uint32_t major, std::uint32_t minor,
                                          std::uint32_t build) {
    // The versions go to the service before the client is built, so whatever the client learns on
    // connecting belongs to this case. A second connect in one test changes them on the same
    // service.
    service->setVersions(protocol, major, minor, build);
    return std::make_unique<DIVAInterface2>(ConnectionDetails("127.0.0.1", service->port(), "", "", ""), 0,
                                            DivaClientEnum{0});
  }
  // The last call's argument bytes, as hex.
  ManagementService::Call last() { return service->calls().back(); }
  // The arguments start at byte 44 of the recorded call. A call of exactly 44 bytes gives an empty
  // text, and for a shorter one substr throws std::out_of_range.
  static std::string argumentHex(const ManagementService::Call& call) { return vault_test::hex(call.raw.substr(44)); }

  std::unique_ptr<ManagementService> service;
};

TEST_F(DIVAInterface2ProcessesTest, SessionFormsFromVault570) {
  // 5.6.9 and 5.7.0 lie on either side of the change. The protocol stays at 5724 throughout, so
  // only the vault version can select the form.
  const struct {
    std::uint32_t major, minor, build;
    bool sessionForm;
  } cases[] = {{5, 6, 9, false}, {5, 7, 0, true}, {5, 7, 3, true}, {6, 0, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + "." + std::to_string(c.build));
    auto vault = connect(5724, c.major, c.minor, c.build);
    // Numbers are four bytes, high byte first, and a string is its length followed by its bytes:
    // "g" becomes 00000001 67. The older form keeps only the process id 0x11 and drops 0x22 and
    // "g".
    const std::string query = c.sessionForm ? "00000001" "00000011" "00000022" "0000000167" : "00000011";

    EXPECT_EQ(1, vault->StopProcess(0x11, 0x22, "g", 1));
    EXPECT_EQ(15u, last().procedure);
    // Unlike the two queries below, this call has no leading 1 in the session form. The 1 at the
    // end is the caller's last argument, present in both forms.
    EXPECT_EQ(c.sessionForm ? "00000011" "00000022" "0000000167" "00000001" : "00000011" "00000001",
              argumentHex(last()));

    // The old text shows that an empty log from the vault overwrites the string and is not
    // skipped.
    std::string log = "old";
    EXPECT_EQ(0, vault->GetProcessLog(0x11, 0x22, "g", log));
    EXPECT_EQ(42u, last().procedure);
    EXPECT_EQ(query, argumentHex(last()));
    EXPECT_EQ("", log);

    DIVAProgressInfo progress;
    EXPECT_EQ(0, vault->GetProgress(0x11, 0x22, "g", &progress));
    EXPECT_EQ(32u, last().procedure);
    EXPECT_EQ(query, argumentHex(last()));
  }
}

TEST_F(DIVAInterface2ProcessesTest, RecordsBeforeTheStatusArriveWhateverTheStatus) {
  auto vault = connect(5724, 6, 0, 0);
  service->setAnswers(42, {{{"the log", "-5"}, {}, false, {}}});
  std::string log;
  EXPECT_EQ(-5, vault->GetProcessLog(1, 0, "", log));
  EXPECT_EQ("the log", log);

  // Eight fields are followed by the status. 4294967298 is 2^32 + 2, which is lost if the size
  // passes through 32 bits, and the -1 checks that the sign survives.
  service->setAnswers(32, {{{"file", "3", "4294967298", "-1", "busy", "7", "9", "8", "-2"}, {}, false, {}}});
  DIVAProgressInfo progress;
  EXPECT_EQ(-2, vault->GetProgress(1, 0, "", progress));
  EXPECT_EQ("file", progress.fileName);
  EXPECT_EQ(0x100000002LL, progress.size.GetInt64());
  EXPECT_EQ(-1, progress.done.GetInt64());
  EXPECT_EQ("busy", progress.statusMessage);
  EXPECT_EQ(9u, progress.totalFiles);
  EXPECT_EQ(8, progress.safesetBytes.GetInt64());
}

TEST_F(DIVAInterface2ProcessesTest, ListsReplaceWhatTheCallersListsHeld) {
  auto vault = connect(5724, 6, 0, 0);
  // In the replies below 0x1f separates fields and 0x1e separates records. The literals are split
  // wherever a field starts with a hex digit, because "\x1f10" would be read as one long escape.
  const std::string date(40, '0');
  // Two processes: id, task name, operation, status, two dates, task id,
  // thread id, GUID, own process, misc code.
  service->setAnswers(16, {{{"1\x1ftask a\x1f" "10\x1f" "1\x1f" + date + "\x1f" + date + "\x1f" "7\x1f" "0\x1f\x1f" "0\x1f" "2\x1e"
                             "2\x1ftask b\x1f" "11\x1f" "0\x1f" + date + "\x1f" + date + "\x1f" "8\x1f" "5\x1fguid\x1f" "1\x1f" "0",
                             "-3"},
                            {},
                            false,
                            {}}});
  // Three entries are there beforehand, so a size of 2 after the call proves replacement;
  // appending would give 5.
  std::list<DIVAProcessInfo> processes(3);
  EXPECT_EQ(-3, vault->GetProcInfo(1, 0xFFFFFFFF, &processes));
  ASSERT_EQ(2u, processes.size());
  EXPECT_EQ("task a", processes.front().taskName);
  EXPECT_FALSE(processes.front().ownProcess);
  EXPECT_EQ(2u, processes.front().miscCode);
  EXPECT_EQ("guid", processes.back().sessionGuid);
  EXPECT_EQ(5u, processes.back().threadId);
  EXPECT_EQ("00000001" "ffffffff" "00000000" "00000000", argumentHex(last()));

  // The eight progress fields, "f" to "6", sit inside the process record, after the thread id and
  // before the GUID "g" and the misc code 9. Each has a different value, so a shift by one field
  // is noticed.
  service->setAnswers(228, {{{"4\x1ft\x1f" "1\x1f" "1\x1f" + date + "\x1f" + date + "\x1f" "7\x1f" "6\x1f"
                              "f\x1f" "1\x1f" "2\x1f" "3\x1fm\x1f" "4\x1f" "5\x1f" "6\x1fg\x1f" "9"},
                             {},
                             false,
                             {}}});
  std::list<DIVAProcessProgressInfo> progress(2);
  EXPECT_EQ(0, vault->GetProcProgressInfo(1, 4, 6, "g", &progress));
  ASSERT_EQ(1u, progress.size());
  EXPECT_EQ("m", progress.front().progress.statusMessage);
  EXPECT_EQ(6u, progress.front().progress.safesetBytes.GetInt64());
  EXPECT_EQ(9u, progress.front().miscCode);

  service->setAnswers(256, {{{"cmd 1\x1f" "3\x1flog 1\x1e" "cmd 2\x1f" "4\x1flog 2", "1"}, {}, false, {}}});
  std::list<DIVAJobStatus> jobs(5);
  EXPECT_EQ(1, vault->getQMJobStatus("a", 2, "b", jobs));
  ASSERT_EQ(2u, jobs.size());
  EXPECT_EQ("cmd 1", jobs.front().command);
  EXPECT_EQ("log 2", jobs.back().logFile);
  EXPECT_EQ((std::vector<std::string>{"a", "2", "b"}), last().argument);

  service->setAnswers(255, {{{"TAG", "1"}, {}, false, {}}});
  std::string tag;
  // The list travels as one argument with its elements joined by 0x1e, so two arguments arrive and
  // not three.
  EXPECT_EQ(1, vault->getQMJobTag("x", {"y", "z"}, tag));
  EXPECT_EQ("TAG", tag);
  EXPECT_EQ((std::vector<std::string>{"x", "y\x1ez"}), last().argument);
}

TEST_F(DIVAInterface2ProcessesTest, CommandsTravelAsGiven) {
  auto vault = connect(5724, 6, 0, 0);
  service->setAnswers(31, {{{"4"}, {}, false, {}}});
  EXPECT_EQ(4, vault->SubmitCommand(5, "maint -x", "QO_BATCH"));
  // The command keeps its space and remains a single argument, and the 4 from the reply is handed
  // back as the result.
  EXPECT_EQ((std::vector<std::string>{"5", "maint -x", "QO_BATCH"}), last().argument);
  EXPECT_EQ(0, vault->RemoveCommand("one", "two"));
  EXPECT_EQ((std::vector<std::string>{"one", "two"}), last().argument);
}

TEST_F(DIVAInterface2ProcessesTest, OldVaultsLeaveTheCallersRecordsAlone) {
  auto vault = connect(11, 5, 6, 0);
  DIVAProcessInfo info;
  info.processId = 3;
  info.taskName = "t";
  info.startedAt = isotime(2026, 1, 2, 3, 4, 5);
  info.ownProcess = false;
  info.sessionGuid = "g";
  EXPECT_EQ(1, vault->RegisterProcess(&info));
  // Only the id 3, the name "t" and two zero words are sent at protocol 11. The start time, the
  // own-process mark and the GUID set above must still hold their values afterwards.
  EXPECT_EQ("00000003" "0000000174" "00000000" "00000000", argumentHex(last()));
  EXPECT_EQ(2026, info.startedAt.year);
  EXPECT_FALSE(info.ownProcess);
  EXPECT_EQ("g", info.sessionGuid);

  auto six = connect(6, 5, 6, 0);
  const DIVAOperRequest request{1, 1, "q", "Yes,No", 0, 8};
  EXPECT_EQ(1, six->SetOperRequest(77, &request));
  // Six arguments are sent at protocol 6. The flags value 8 is not among them and stays with the
  // caller.
  EXPECT_EQ((std::vector<std::string>{"77", "1", "1", "q", "Yes,No", "0"}), last().argument);
  EXPECT_EQ(8u, request.flags);
}

TEST_F(DIVAInterface2ProcessesTest, OperatorRequestsAndAnswers) {
  auto vault = connect(5724, 6, 0, 0);
  service->setAnswers(18, {{{"5", "1", "text", "Yes,No", "1", "15", "-1"}, {}, false, {}}});
  DIVAOperRequest request;
  // The negative status is returned as it is, and the six fields in front of it are filled in all
  // the same.
  EXPECT_EQ(-1, vault->GetOperRequest(42, &request));
  EXPECT_EQ("Yes,No", request.responses);
  EXPECT_EQ(15u, request.flags);
  EXPECT_EQ(1, vault->SetOperResult(42, 5, "Yes"));
  EXPECT_EQ((std::vector<std::string>{"42", "5", "Yes"}), last().argument);
  service->setAnswers(20, {{{"No", "0"}, {}, false, {}}});
  std::string answer;
  EXPECT_EQ(0, vault->GetOperResult(42, answer));
  EXPECT_EQ("No", answer);

  // Starting from true shows that the call itself writes false when nothing is pending.
  bool pending = true;
  EXPECT_EQ(1, vault->IsOperRequest(&pending));
  EXPECT_FALSE(pending);
  EXPECT_EQ((std::vector<std::string>{"1"}), last().argument);
  // The value in the reply sets only the flag, while the call still returns 1. A value with all
  // bits set counts as pending, so the test is for nonzero and not for a positive number.
  service->setAnswers(83, {{{"-1"}, {}, false, {}}});  // 0xFFFFFFFF
  EXPECT_EQ(1, vault->IsOperRequest(&pending));
  EXPECT_TRUE(pending);
}

}  // namespace
