// A job as the queue manager starts it: with "/needpif:NAME" on its command
// line (wherever the submission put it) it posts its process and thread ids
// to the process that waits on the exchange NAME, as the batch start-up does.
//   pif_child /needpif:NAME OUT   writes "<write result> <pid> <tid>" to OUT
//   pif_child OUT /needpif:NAME   (a POSIX path), or "error <text>" and exits 1
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "jobs/child_process_information_request.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  const char* prefix = "/needpif:";
  const int switchAt = std::strncmp(argv[1], prefix, std::strlen(prefix)) == 0 ? 1 : 2;
  if (std::strncmp(argv[switchAt], prefix, std::strlen(prefix)) != 0) return 64;
  std::ofstream out(argv[3 - switchAt]);
  try {
    ChildProcessInformationRequest request(argv[switchAt] + std::strlen(prefix));
    std::size_t written = request.write();
    out << written << ' ' << GetCurrentProcessId() << ' ' << GetCurrentThreadId() << '\n';
    return 0;
  } catch (const std::exception& e) {
    out << "error " << e.what() << '\n';
    return 1;
  }
}
