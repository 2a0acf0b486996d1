// Fuzzes the vault protocol client's reply path with what a vault could
// send: the reply arrives on one end of a local socket pair, then that end
// closes. The first input byte chooses the result decoder and whether the
// client expects the reply's own transaction id; the rest is the stream.
// Nothing may crash or read past the bytes received, a reply above
// "DivaMaxReplyBytes" is refused before it is allocated, and a reply taken
// is exactly as long as its length word says.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "foundation/settings.h"
#include "fuzz_support.h"
#include "platform/coding.h"
#include "vault_protocol/diva_calls.h"
#include "vault_protocol/diva_client.h"
#include "vault_protocol/diva_config_calls.h"
#include "vault_protocol/diva_object_calls.h"
#include "vault_protocol/diva_replication_calls.h"
#include "vault_protocol/diva_replication_session_calls.h"
#include "vault_protocol/diva_storage_calls.h"

namespace DIVA {
namespace DIVAClient {

// Puts the whole input stream into a socket pair and closes the sending end before the client
// reads, so a short reply ends in end of file instead of a wait. Receive fills an Xdr reader, and
// one row of the decoders table then reads its record from that same reader. ClientProbe lets the
// target set the client's transaction counter and call Receive directly, with no request made
// first. LLVMFuzzerInitialize has to set the reply cap before the first input, because the checks
// compare against the same constant. Exceptions are accepted outcomes, while a failed check aborts
// and so cannot be caught as one.
class ClientProbe {
 public:
  static Client over(SOCKET s) { return Client(s, "fuzz"); }
  static void expect(Client& client, std::uint32_t xid) { client.transactionCounter_ = xid; }
  static std::uint32_t receive(Client& client, RPCXDR::Xdr<1>& reader) { return client.Receive(reader); }
};

}  // namespace DIVAClient
}  // namespace DIVA

namespace {

using namespace DIVA;
using fuzz_support::check;

// 1 << 20 is 1048576 bytes. The setting and the checks share this constant, so changing it moves
// both together.
constexpr std::uint32_t kCap = 1u << 20;

template <class T>
void decodeAs(RPCXDR::XDRReader& reader) {
  // Value-initialised, so plain fields that a decoder leaves alone do not hold leftover memory.
  T value{};
  // The unqualified call finds its overload through the namespaces of the reader and of T when the
  // template is instantiated. That is how one template serves std::string as well as the calls'
  // own result types.
  decode(reader, value);
}

// A list page decodes into the caller's list.
template <class Record>
void decodeAsPage(RPCXDR::XDRReader& reader) {
  // The page only points at this list, so the list is declared first and outlives it. If the
  // decoder throws midway, the records already added are freed with the list.
  std::list<Record> list;
  DIVAClient::ListPage<Record> page{&list};
  DIVAClient::decode(reader, page);
}

// A record decoded straight into the caller's.
template <class Record>
void decodeAsInto(RPCXDR::XDRReader& reader) {
  // The result holds the record's address, not a record of its own, so both live in this frame
  // until decode is done.
  Record record{};
  DIVAClient::IntoThenStatus<Record> result{&record};
  DIVAClient::decode(reader, result);
}

// Works like decodeAsPage but through CountStatusPage. DIVACustomerLocation has a row for each of
// the two page types, so its record is read inside both.
template <class Record>
void decodeAsBillingPage(RPCXDR::XDRReader& reader) {
  std::list<Record> list;
  DIVAClient::CountStatusPage<Record> page{&list};
  DIVAClient::decode(reader, page);
}

// Every record decoder of the protocol; later records add their rows.
const std::vector<std::function<void(RPCXDR::XDRReader&)>>& decoders() {
  // Built once, on the first call. The selector picks a row by position, so a row inserted in the
  // middle changes which decoder a saved input reaches, while the modulo by the table's size
  // shifts some selectors whenever a row is added. Seven selector bits can address at most 128
  // rows.
  static const std::vector<std::function<void(RPCXDR::XDRReader&)>> all = {
      [](RPCXDR::XDRReader& r) {
        DIVAClient::StatusResult result;
        DIVAClient::decode(r, result);
      },
      decodeAs<DIVAClient::GetVersionCall::Result>,
      [](RPCXDR::XDRReader& r) {
        DIVAClient::SystemInfoCall::Result result;
        DIVAClient::decode(r, result);
        // Converting the decoded record is tested too, since it works on field values that came
        // straight from the stream. If it throws, the target's own handler takes the exception.
        toSystemInfo(result.record);
      },
      [](RPCXDR::XDRReader& r) {
        DIVAClient::GetErrorsCall::Result result;
        DIVAClient::decode(r, result);
      },
      [](RPCXDR::XDRReader& r) {
        DIVAClient::DisconnectCall::Result result;
        DIVAClient::decode(r, result);
      },
      decodeAs<DIVAClient::WinAuthenticationCall::Result>,
      decodeAs<std::string>,
      decodeAs<std::vector<char>>,
      decodeAs<std::vector<std::string>>,
      decodeAs<isotime>,
      decodeAs<VFileName>,
      decodeAs<VBigInt>,
      decodeAs<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>>,
      decodeAs<DIVAClient::GetProcInfoCall::Result>,
      decodeAs<DIVAClient::GetProcProgressInfoCall::Result>,
      decodeAs<DIVAClient::GetProgressCall::Result>,
      decodeAs<DIVAClient::GetProcessLogCall::Result>,
      decodeAs<DIVAClient::GetQMJobStatusCall::Result>,
      decodeAs<DIVAClient::GetQMJobTagCall::Result>,
      decodeAs<DIVAClient::GetOperRequestCall::Result>,
      decodeAs<DIVAClient::GetOperResultCall::Result>,
      decodeAs<DIVAClient::IsOperRequestCall::Result>,
      // The vault's configuration, state, files and replication settings.
      decodeAs<DIVAClient::GetSystemTimeCall::Result>,
      decodeAs<DIVAClient::GetCurrentUserRoleCall::Result>,
      decodeAs<DIVAClient::GetServerConfigCall::Result>,
      decodeAs<DIVAClient::GetVaultDBConfigCall::Result>,
      decodeAs<DIVAClient::GetServicesInfoCall::Result>,
      decodeAs<DIVAClient::GetMaintenanceSettingsCall::Result>,
      decodeAs<DIVAClient::GetServerQueuesCall::Result>,
      decodeAs<DIVAClient::GetServerQueueEntriesCall::Result>,
      decodeAs<DIVAClient::GetLogicalsCall::Result>,
      decodeAs<DIVAClient::GetDefaultUserCredentialsCall::Result>,
      decodeAs<DIVAClient::GetVaultDBConfigFileRecordCall::Result>,
      decodeAs<DIVAClient::GetVaultDBConfigFileCall::Result>,
      decodeAs<DIVAClient::GetWebAppConfigFileCall::Result>,
      decodeAs<DIVAClient::GetReplicationConfigCall::Result>,
      decodeAs<DIVAClient::GetReplicationRolesCall::Result>,
      // A compressed load: the expansion stays inside its buffer.
      [](RPCXDR::XDRReader& r) {
        DIVAClient::FileLoadResult result;
        DIVAClient::decode(r, result);
        constexpr unsigned kBuffer = 4096, kGuard = 64;
        // The buffer is 4160 bytes, but expandLoaded is told of 4096. The last 64 keep the 0xA5
        // pattern unless something writes past the stated size, which shows up even without a
        // memory checker.
        std::vector<unsigned char> buffer(kBuffer + kGuard, 0xA5);
        unsigned loaded = 0;
        // The refusal is caught here rather than in the target so that the two checks below also
        // run after an expansion that failed partway.
        try {
          if (!result.record.empty()) DIVAClient::expandLoaded(result.record, buffer.data(), kBuffer, &loaded);
        } catch (const std::runtime_error&) {
        }
        // The count starts at 0, so this also holds when the record is empty and nothing is
        // expanded.
        check(loaded <= kBuffer);
        for (unsigned i = kBuffer; i < buffer.size(); ++i) check(buffer[i] == 0xA5);
      },
      // The objects of the account tree.
      decodeAsPage<DIVACustomer>,
      decodeAsPage<DIVACustomerLocation>,
      decodeAsPage<DIVAAccount>,
      decodeAsPage<DIVAAccountUser>,
      decodeAs<DIVAClient::ChangeCustomerLocationCall::Result>,
      decodeAs<DIVAClient::CreateCustomerAndLocationCall::Result>,
      decodeAs<DIVAClient::GetCustomerByIdCall::Result>,
      decodeAs<DIVAClient::GetCustomerLocationByIdCall::Result>,
      decodeAs<DIVAClient::GetAccountByIdCall::Result>,
      decodeAs<DIVAClient::GetUserByIdCall::Result>,
      decodeAs<DIVAClient::CreateAccountAndUserCall::Result>,
      decodeAsPage<DIVALocationComputer>,
      decodeAsPage<DIVAComputerTask>,
      decodeAs<DIVAClient::GetTaskByIdCall::Result>,
      decodeAs<DIVAClient::GetComputerByIdCall::Result>,
      // The agent types: never more entries than the room.
      [](RPCXDR::XDRReader& r) {
        auto types = std::make_unique<DIVAAgentTypeList>();
        // The result points at the list owned by the unique_ptr, which therefore has to live until
        // the count has been checked.
        DIVAClient::EnumComputerAgentTypesCall::Result result{types.get()};
        bool refused = false;
        try {
          DIVAClient::decode(r, result);
        } catch (const std::runtime_error&) {
          refused = true;
        }
        // The count is checked only after a successful decode; a refusal makes no promise about
        // what the list holds.
        check(refused || types->count <= DIVAAgentTypeList::kMaxAgentTypes);
      },
      decodeAsBillingPage<DIVABillingItem>,
      decodeAsBillingPage<DIVACustomerLocation>,
      decodeAs<DIVAClient::CreateBillingCodeCall::Result>,
      decodeAs<DIVAClient::GetBillingCodeCall::Result>,
      decodeAsPage<DIVAVault>,
      decodeAs<DIVAClient::GetObjectStateCall::Result>,
      [](RPCXDR::XDRReader& r) {
        // The decoder gets a map that already has one key, COPY_TASK with 1, and an empty state,
        // so it works on a filled map instead of an empty one.
        ObjectStateMap states{{{COPY_TASK, 1}, {}}};
        DIVAClient::GetObjectStatesCall::Result result{&states};
        DIVAClient::decode(r, result);
      },
      // Storage groups, paths, areas, policies, safesets and browse lists.
      decodeAs<DIVAClient::GetOnlineStorageGroupsCall::Result>,
      decodeAs<DIVAClient::GetArchiveStorageGroupsCall::Result>,
      decodeAs<DIVAClient::RaidLocationHasTasksDetailCall::Result>,
      decodeAs<DIVAClient::GetFirstOwnerForGroupCall::Result>,
      decodeAs<DIVAClient::FormatLocationCall::Result>,
      decodeAs<DIVAClient::TaskFilesStorageLocationsCall::Result>,
      decodeAs<DIVAClient::NewComputerStorageAreaCall::Result>,
      decodeAs<DIVAClient::NewTaskStorageAreasCall::Result>,
      decodeAsPage<std::string>,
      decodeAs<DIVAClient::TaskSafesetsSecondaryPathCall::Result>,
      decodeAs<DIVAClient::GetDumpDirectoryCall::Result>,
      decodeAsPage<DIVARaidAreaSettings>,
      decodeAsPage<DIVAArchiveAreaSettings>,
      decodeAsPage<DIVADeviceEntry>,
      decodeAs<DIVAClient::GetStoragePoliciesCall::Result>,
      decodeAs<DIVAClient::GetStorageMgmtSettingsCall::Result>,
      decodeAsPage<DIVATaskSafeset>,
      [](RPCXDR::XDRReader& r) {
        std::list<SecondaryPoolInfo> pools;
        // Here the records are wrapped in StatusThenPage, which none of the helper templates above
        // covers.
        DIVAClient::StatusThenPage<SecondaryPoolInfo> page{&pools};
        DIVAClient::decode(r, page);
      },
      decodeAsPage<DIVAFileEntry>,
      decodeAsPage<DIVAMountPointEntry>,
      // The encryption list: never more entries than the room.
      [](RPCXDR::XDRReader& r) {
        DIVAEncryptList list;
        DIVAClient::EncryptListCall::Result result{&list};
        bool refused = false;
        try {
          DIVAClient::decode(r, result);
        } catch (const std::runtime_error&) {
          // Noting the refusal instead of letting it out lets the run go on to the target's final
          // check of the reader's position.
          refused = true;
        }
        check(refused || list.count <= DIVAEncryptList::kMaxEntries);
      },
      // Replication sessions, events, packages, statistics and satellites.
      decodeAsInto<DataObjects::ReplicationSession>,
      decodeAsInto<DIVAClient::Sessions>,
      decodeAsInto<std::vector<DataObjects::ReplicationEvent>>,
      decodeAsInto<std::vector<DataObjects::ReplicationPackage>>,
      decodeAsInto<std::vector<CommonObjectState>>,
      decodeAs<DIVAClient::GetPendingEventsCountersCall::Result>,
      decodeAs<DIVAClient::GetReplicationStatsCall::Result>,
      decodeAs<DIVAClient::GetSatellitesCall::Result>,
      decodeAs<DIVAClient::GetSatelliteCall::Result>,
      decodeAs<DIVAClient::CreateSatelliteReplRequestCall::Result>,
      decodeAs<DIVAClient::GetRemoteSystemInfoCall::Result>,
  };
  return all;
}

}  // namespace

// libFuzzer calls this once before any input, so the cap is in force for the first Receive.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::silenceLog();
  fuzz_support::useTemporaryRoot();
  sys_setconfignum("DivaMaxReplyBytes", kCap);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no selector byte. A single byte is enough and gives an empty stream, which
  // the client sees as an immediate end of file.
  if (size < 1) return 0;
  const std::uint8_t selector = data[0];
  const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
  int ends[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
  // Nobody reads yet, so the stream has to fit the socket's buffer; a larger one would block here
  // for good. Keep the input length limit below that size.
  check(::write(ends[1], stream.data(), stream.size()) == static_cast<ssize_t>(stream.size()));
  ::close(ends[1]);

  DIVAClient::Client client = DIVAClient::ClientProbe::over(static_cast<SOCKET>(ends[0]));
  client.setPeerProtocolVersion(5724);
  // Bytes 4 to 7 of the stream are the reply's transaction id, big-endian, and the size test keeps
  // the read inside the stream. With the high bit clear, the client keeps the counter it was built
  // with.
  if ((selector & 0x80) && stream.size() >= 8) DIVAClient::ClientProbe::expect(client, coding::get_be32(&stream[4]));
  // Declared outside the try block so the handler can still inspect what was received before the
  // exception.
  RPCXDR::Xdr<1> reader;
  try {
    DIVAClient::ClientProbe::receive(client, reader);
    // Reached only if Receive did not throw, and it relies on Receive refusing a stream too short
    // to hold the length word.
    const std::uint32_t length = coding::get_be32(stream.data());
    // A 40-byte stream whose length word says 32 must leave 32 bytes in the reader, with the other
    // 8 ignored. A length word of 64 on that stream can never be met, so Receive has to throw.
    check(length <= kCap && reader.bytes().size() == length && length <= stream.size());
    // Selector 0x82, for example, has the high bit set and 0x82 & 0x7F = 2, which picks the third
    // row, the system info record.
    decoders()[(selector & 0x7F) % decoders().size()](reader);
    // A decoder may leave bytes unread, but its position may not pass the end of the reply.
    check(reader.position() <= reader.bytes().size());
  } catch (const std::exception&) {
    // Covers refusals by Receive and by the decoder alike: whatever the reader holds by then is
    // still within the cap.
    check(reader.bytes().size() <= kCap);
  }
  return 0;
}
