#pragma once
// Shared by the fuzz targets of the server connection manager: the codes a
// failure may carry, a machine whose sleeps (the resumption's pauses) are
// not waited out, and a manager serving one end of a socket pair.

#include <boost/shared_ptr.hpp>

#include "foundation/os_time.h"
#include "fuzz_support.h"
#include "transport/svr_conn_mgr.h"
#include "transport/tcp_transport.h"
#include "transport/win_socket.h"

namespace fuzz_support {

inline bool knownConnMgrCode(int code) {
  return code == -65536 || code == -65535 || code == -65534 || code == -65531 || code == -65530 ||
         (code >= 100 && code <= 109) || code > 0;
}

inline int connMgrMachine() {
  os_time::Source source = os_time::systemSource();
  source.sleep = [](DWORD) {};
  os_time::setSource(source);
  return quietMachine();
}

// The manager talks plain TCP framing over `fd` and gives up a resumption
// after a second.
inline boost::shared_ptr<WinSocket> serveSocket(SvrConnMgr& manager, int fd) {
  boost::shared_ptr<WinSocket> socket(new WinSocket);
  check(socket->initialize(static_cast<SOCKET>(fd)));
  manager.setWinSocket(socket);
  manager.setTransport(boost::shared_ptr<NetTransport>(new TcpTransport(socket)));
  manager.setReconnTimeout(1);
  return socket;
}

}  // namespace fuzz_support
