// The host's glue for one agent connection, as a worker process of its own:
// it takes the first hand-over at its listener, runs the handshake over the
// enciphered transport, makes the RPC handle and serves the connection with
// newbrtp_run until it ends. Procedure 1 of program 4 doubles an int.
//
//   agent_worker WORKER STATUS_FD DB_DIRECTORY DB_NAME
//
// Lines on STATUS_FD: "ready TID" once listening (TID the loop's thread),
// "handshake N", then "ended N" or "error TEXT".

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "database/database_configuration.h"
#include "foundation/encryption_algorithm.h"
#include "foundation/error.h"
#include "foundation/os_time.h"
#include "platform/handover_channel.h"
#include "platform/process.h"
#include "platform/sync_objects.h"
#include "rpc/svc_loop.h"
#include "transport/encrypted_transport.h"
#include "transport/server_hand_shake.h"
#include "transport/tcp_transport.h"
#include "transport/win_socket.h"

namespace {

const std::uint32_t kRoom = 65536;
const std::uint32_t kBufferSize = 40000;
int g_status = -1;
std::string g_dbDirectory, g_dbName;

void status(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(g_status, text.data(), text.size()) < 0) std::_Exit(9);
}

DatabaseInterfaces::DatabaseConfiguration testDatabase() {
  DatabaseInterfaces::DatabaseConfiguration configuration;
  configuration.library = "Mestrid.dll";
  configuration.hostName = g_dbDirectory;
  configuration.instanceName = "5432";
  configuration.userName = "vault";
  configuration.databaseName = g_dbName;
  return configuration;
}

void doubler(svc_req* request, svcxprt* t) {
  if (request->rq_proc != 1) return svcerr_noproc(t);
  std::int32_t value = 0;
  if (!svc_getargs(t, xdr_proc<xdr_int>, &value)) return svcerr_decode(t);
  value *= 2;
  svc_sendreply(t, xdr_proc<xdr_int>, &value, 0);
}

int serve(platform::HandoverListener& listener) {
  pollfd waiting{listener.fd(), POLLIN, 0};
  if (::poll(&waiting, 1, 20000) != 1) return 2;
  std::vector<char> first;
  int socket = -1;
  if (listener.receive(kRoom, &first, &socket) != platform::HandoverStatus::Ok) return 3;

  boost::shared_ptr<WinSocket> winSocket(new WinSocket);
  if (!winSocket->initialize(static_cast<SOCKET>(socket))) return 4;
  boost::shared_ptr<Handshake::ServerHSContext> context(new Handshake::ServerHSContext);
  context->transport.reset(new EncryptedTransport(boost::shared_ptr<NetTransport>(new TcpTransport(winSocket)),
                                                  boost::shared_ptr<Encryption::Algorithm>(Encryption::createAlgorithm(1))));
  context->firstMessage = first.data();
  int accepted = 0;
  {
    Handshake::ServerHandShake handShake(context);
    accepted = handShake.authenticate();
  }
  status("handshake " + std::to_string(accepted));
  if (accepted != 1) return 5;

  Svc_Handle h;
  SvrConnMgr& manager = h.connMgr();
  manager.setBackup(false);
  manager.setBrtpVersion(SvrConnMgr::NEW_BRTP_VERSION);
  manager.setReconnTimeout(10000);
  manager.setTransport(context->transport);
  manager.setWinSocket(winSocket);
  svcxprt* t = svc_fd_create(&h, static_cast<SOCKET>(socket), kBufferSize, kBufferSize);
  if (t == nullptr) return 6;
  svc_reg(t, 4, 4, doubler, nullptr);
  try {
    status("ended " + std::to_string(newbrtp_run(&h, 0, &listener, kRoom, winSocket)));
  } catch (const VaultUtilities::Error& e) {
    status(std::string("error ") + e.what());
  }
  while (h.m_count) svc_destroy(h.m_xprts[0]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 1;
  g_status = std::atoi(argv[2]);
  g_dbDirectory = argv[3];
  g_dbName = argv[4];
  DatabaseInterfaces::setDatabaseConfigurationSource(testDatabase);
  // The resumption's pause of 3 s is not waited out.
  os_time::Source source = os_time::systemSource();
  source.sleep = [](DWORD) {};
  os_time::setSource(source);
  platform::HandoverListener listener(argv[1]);
  status("ready " + std::to_string(GetCurrentThreadId()));
  return serve(listener);
}
