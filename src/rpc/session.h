#pragma once
// _Session: the host's record of one agent session, built around the
// session's transport. The host gives the members their meaning; the order
// of the members and the order in which the destructor lets go of them are
// what the record itself promises.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "database/task_data_object.h"
#include "foundation/file_name.h"
#include "rpc/rpc_server.h"

struct _Session {
  // Takes over `transport` (null for none); everything else starts empty.
  explicit _Session(svcxprt* transport = nullptr) : transport(transport) {}
  _Session(const _Session&) = delete;
  _Session& operator=(const _Session&) = delete;
  // Lets go of the first two shared objects, the array and the transport
  // first, in that order, each step ignoring what it raises; the other
  // members follow.
  ~_Session();

  svcxprt* transport;
  std::string text1;
  std::string text2;
  std::string text3;
  VFileName file1;
  boost::shared_ptr<void> shared1;
  VFileName file2;
  VFileName file3;
  boost::shared_ptr<void> shared2;
  VFileName file4;
  VFileName file5;
  boost::shared_ptr<void> shared3;
  std::unique_ptr<char[]> array;
  std::uint32_t word1 = 0;
  std::uint32_t word2 = 0;
  DataObjects::TaskDataObject task;
  boost::shared_ptr<void> shared4;
  std::string text4;
  std::string text5;
  std::uint32_t word3 = 0;
  std::uint32_t word4 = 0;
  std::map<std::string, std::string> values;
  std::uint32_t word5 = 0;
};
