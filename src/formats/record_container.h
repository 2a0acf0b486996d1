#pragma once
// RecordContainer<Record>: an index file of fixed-size records packed one
// after another behind the 512-byte header block, with no gap and no
// trailer; a partial record at the end does not count. Record positions
// count from the end of the block. Record types give SIZE, a constructor
// from a SIZE-byte image and data() for their image.
//
// InputRecordContainerIterator walks the records of a file open for reading,
// reading many records at a time; OutputRecordContainerIterator writes each
// value assigned to it as one record at the container's position. Both
// borrow the container, which stays owned by the caller; one thread at a
// time.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/checked_cast.h"
#include "foundation/error.h"
#include "storage_io/index_file_base.h"
#include "storage_io/index_file_header.h"

template <typename Record>
class RecordContainer : public IndexFileBase {  // noncopyable through FileBase
 public:
  RecordContainer() = default;
  ~RecordContainer() override = default;

  virtual void seekRecord(std::uint64_t index) { seek(index * recordSize()); }
  virtual std::uint64_t currentRecord() { return tell() / recordSize(); }
  // count x recordSize bytes from the position; the whole records read.
  virtual std::uint32_t readRecords(std::uint32_t count, void* buffer) {
    return read(buffer, byteCount(count)) / recordSize();
  }
  // count x recordSize bytes at the position; the whole records written.
  virtual std::uint32_t writeRecords(std::uint32_t count, const void* buffer) {
    return write(buffer, byteCount(count)) / recordSize();
  }
  virtual std::uint32_t recordSize() const { return Record::SIZE; }

  // The whole records of a file open for reading.
  std::uint64_t recordCount() const {
    const std::int64_t size = getSize().QuadPart;
    return size > 0 ? static_cast<std::uint64_t>(size) / Record::SIZE : 0;
  }

 private:
  unsigned byteCount(std::uint32_t count) const {
    return CHECKED_CAST(unsigned, static_cast<std::uint64_t>(count) * recordSize());
  }
};

template <typename Record>
class InputRecordContainerIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = Record;
  using difference_type = std::ptrdiff_t;
  using pointer = const Record*;
  using reference = Record;

  // Records read by one call; dereferencing one record reads the ones after
  // it too, so a walk costs one read per batch.
  static constexpr std::uint32_t BATCH = 256;

  // The end iterator.
  InputRecordContainerIterator() = default;
  // At the first record of `container`, or the end when it holds none.
  explicit InputRecordContainerIterator(RecordContainer<Record>& container)
      : container_(&container),
        count_(CHECKED_CAST(std::uint32_t, container.recordCount())),
        index_(count_ > 0 ? 0 : -1),
        needRead_(count_ > 0) {}

  Record operator*() {
    if (index_ < 0) throw std::runtime_error("An attempt to dereference invalid input record container iterator");
    const std::uint32_t index = static_cast<std::uint32_t>(index_);
    if (needRead_ && !(index >= first_ && index < first_ + buffered_)) fill(index);
    needRead_ = false;
    return Record(&buffer_[static_cast<std::size_t>(index - first_) * Record::SIZE]);
  }

  InputRecordContainerIterator& operator++() {
    if (index_ < 0) return *this;
    if (static_cast<std::uint32_t>(index_) + 1 >= count_) {
      index_ = -1;
      needRead_ = false;
    } else {
      ++index_;
      needRead_ = true;
    }
    return *this;
  }

  bool operator==(const InputRecordContainerIterator& other) const {
    return index_ == other.index_ && (index_ < 0 || container_ == other.container_);
  }
  bool operator!=(const InputRecordContainerIterator& other) const { return !(*this == other); }

  // -1 at the end.
  std::int64_t index() const { return index_; }

 private:
  void fill(std::uint32_t index) {
    const std::uint32_t want = std::min(BATCH, count_ - index);
    buffer_.resize(static_cast<std::size_t>(want) * Record::SIZE);
    buffered_ = 0;
    container_->seekRecord(index);
    if (container_->readRecords(want, buffer_.data()) != want) {
      throw std::runtime_error("Input record container iterator could not read value");
    }
    first_ = index;
    buffered_ = want;
  }

  RecordContainer<Record>* container_ = nullptr;
  std::uint32_t count_ = 0;
  std::int64_t index_ = -1;
  bool needRead_ = false;
  std::vector<unsigned char> buffer_;
  std::uint32_t first_ = 0;
  std::uint32_t buffered_ = 0;
};

template <typename Record>
class OutputRecordContainerIterator {
 public:
  using iterator_category = std::output_iterator_tag;
  using value_type = void;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = void;

  explicit OutputRecordContainerIterator(RecordContainer<Record>& container) : container_(&container) {}

  // A value that does not make a record (Record's constructor raises
  // std::length_error) is refused naming the file (module 36, message
  // 4152), with the reason as its cause.
  template <typename Value>
  OutputRecordContainerIterator& operator=(const Value& value) {
    write(makeRecord(value));
    return *this;
  }
  OutputRecordContainerIterator& operator=(const Record& record) {
    write(record);
    return *this;
  }
  OutputRecordContainerIterator& operator*() { return *this; }
  OutputRecordContainerIterator& operator++() { return *this; }
  OutputRecordContainerIterator& operator++(int) { return *this; }

 private:
  template <typename Value>
  Record makeRecord(const Value& value) {
    try {
      return Record(value);
    } catch (const std::length_error& error) {
      VaultUtilities::Error refused(36, 4152, container_->getName()->GetPath());
      refused.addChildError(error);
      throw refused;
    }
  }
  void write(const Record& record) {
    if (container_->writeRecords(1, record.data()) != 1) {
      throw std::runtime_error("Output record container iterator could not write new value");
    }
  }

  RecordContainer<Record>* container_;
};
