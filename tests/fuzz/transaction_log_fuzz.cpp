// Fuzzes the transaction log reader: the input is loaded as a log file, read
// line by line as a damaged log's refusal reads it (the same renames as a
// whole log's load), and each of its lines read as a record. Only
// std::exception may leave any;
// a log that fails to load is damage and must stay as it was, and its
// refusal pairs only a copy named as its original followed by the id it
// tells (another transaction's copy lies beside it); a
// record that reads whole (CRCs in the signed range) writes a line, and a
// log file, that read back the same.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "formats/transaction_log.h"
#include "fuzz_support.h"

using fuzz_support::check;

namespace {

// Each pair a refusal names: a copy named as its original followed by the
// id the refusal tells.
void checkPairs(const std::string& refusal) {
  std::string id;
  for (const std::string before : {"Its transaction is ", "name its transaction, "}) {
    const std::size_t at = refusal.find(before);
    if (at != std::string::npos) id = refusal.substr(at + before.size(), 8);
  }
  const std::string listed = "each over that file: ";
  const std::size_t from = refusal.find(listed);
  if (from == std::string::npos) return;
  check(id.size() == 8);
  const std::size_t end = refusal.find("; ", from);
  check(end != std::string::npos);
  const std::string list = refusal.substr(from + listed.size(), end - from - listed.size());
  for (std::size_t at = 0; list != "none" && at < list.size();) {
    const std::size_t next = std::min(list.find(", ", at), list.size());
    const std::string pair = list.substr(at, next - at);
    const std::size_t over = pair.find(" over ");
    check(over != std::string::npos);
    const std::string copy = pair.substr(0, over);
    check(copy.size() > 8);
    check(copy == pair.substr(over + 6) + copy.substr(copy.size() - 8) && copy.substr(copy.size() - 8) == id);
    at = next + 2;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_support::quietMachine(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string posix = fuzz_support::rootPath() + "/drives/c/Dir/t.log";
  {
    std::ofstream out(posix, std::ios::binary | std::ios::trunc);
    out << bytes;
    std::ofstream(fuzz_support::rootPath() + "/drives/c/Dir/P0BADC0DE", std::ios::trunc) << "another's";
  }
  {
    TransactionLog log("C:\\Dir", "t.log");
    // What a damaged log's refusal reads of it: a whole log's renames, of
    // any log an id of eight characters or none.
    const TransactionLog::Remnants remnants = log.remnants();
    check(remnants.id.empty() || remnants.id.size() == 8);
    check(remnants.renames.size() <= remnants.records);
    for (const std::string& folder : remnants.folders)
      check(!folder.empty() && (folder.back() == '\\' || folder.back() == '/'));
    try {
      log.load();
      std::vector<TransactionRecord> records;
      log.getRecords(records);
      std::vector<std::string> renames;
      for (const TransactionRecord& record : records) {
        if (record.type() == TransactionRecord::RENAME) renames.push_back(record.toString());
      }
      std::vector<std::string> read;
      for (const TransactionRecord& record : remnants.renames) read.push_back(record.toString());
      check(read == renames);
      log.clear();
    } catch (const std::exception& error) {
      std::ifstream in(posix, std::ios::binary);
      const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      check(log.exists() && kept == bytes);
      checkPairs(error.what());
    }
  }
  std::istringstream lines(bytes);
  std::string line;
  while (std::getline(lines, line)) {
    TransactionRecord record;
    try {
      record.fromString(line);
    } catch (const std::exception&) {
      continue;
    }
    check(record.type() != TransactionRecord::UNKNOWN);
    // CRCs above the signed range do not survive a write (the reader saturates).
    const std::uint64_t top = static_cast<std::uint64_t>(INT64_MAX);
    if (record.orgFileCRC() > top || record.tmpFileCRC() > top) continue;
    TransactionRecord again;
    again.fromString(record.toString());
    check(again.toString() == record.toString());
    // And through a saved file, when its line fits the reader.
    if (record.toString().size() > 1022) continue;
    TransactionLog saved("C:\\Dir", "r.log");
    saved.clear();
    saved.addRecord(record);
    check(saved.save());
    TransactionLog loaded("C:\\Dir", "r.log");
    check(loaded.load());
    std::vector<TransactionRecord> records;
    loaded.getRecords(records);
    check(records.size() == 1 && records[0].toString() == record.toString());
    loaded.clear();
  }
  return 0;
}
