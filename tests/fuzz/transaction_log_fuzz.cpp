// Fuzzes the transaction log reader: the input is loaded as a log file, read
// line by line as a damaged log's refusal reads it (the same renames as a
// whole log's load), and each of its lines read as a record. Only
// std::exception may leave any;
// a log that fails to load is damage and must stay as it was, and a record that
// reads whole (CRCs in the signed range) writes a line, and a log file, that
// read back the same.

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

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_support::quietMachine(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string posix = fuzz_support::rootPath() + "/drives/c/Dir/t.log";
  {
    std::ofstream out(posix, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  {
    TransactionLog log("C:\\Dir", "t.log");
    // What a damaged log's refusal reads of it: a whole log's renames, of
    // any log an id of eight characters or none.
    const TransactionLog::Remnants remnants = log.remnants();
    check(remnants.id.empty() || remnants.id.size() == 8);
    check(remnants.renames.size() <= remnants.records);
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
    } catch (const std::exception&) {
      std::ifstream in(posix, std::ios::binary);
      const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      check(log.exists() && kept == bytes);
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
