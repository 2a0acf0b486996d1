#pragma once
// NoFileCache: the data access of a file opened without a cache; every call
// goes straight to the file's own access.

#include <boost/noncopyable.hpp>

#include "storage_io/data_access_interface.h"

class NoFileCache : public DataAccessInterface, private boost::noncopyable {
 public:
  explicit NoFileCache(DataAccessInterface& underlying) : underlying_(underlying) {}

  void writeData(const void* data, std::uint64_t length) override { underlying_.writeData(data, length); }
  std::uint64_t readData(void* buffer, std::uint64_t length) override { return underlying_.readData(buffer, length); }
  std::uint64_t setPosition(std::int64_t offset, std::uint32_t origin) override {
    return underlying_.setPosition(offset, origin);
  }
  std::uint64_t getPosition() override { return underlying_.getPosition(); }
  std::uint64_t getFileSize() override { return underlying_.getFileSize(); }
  void flushData() override { underlying_.flushData(); }

 private:
  DataAccessInterface& underlying_;
};
