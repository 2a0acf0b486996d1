#pragma once
// SortedLargeContainer<T, Compare>: an external merge sort of fixed-size
// records. Records gather in a buffer of `capacity` records; a full buffer
// is sorted and written as the next chunk file (the final name followed by
// 1, 2, ...); finalize writes the rest as the last chunk, merges the chunks
// twenty at a time, in as many passes as needed, and renames the result to
// the final name. Without force, records that never left the buffer stay
// there and no file is written at all.
//
// Every chunk, merge output and result file is a record file: a 512-byte
// header block left all zero (the files are never committed), then the
// records in order, each written and read one per call through the file's
// 64 KiB sequential cache. A record's layout is its SortedRecordCodec's.
//
// Iteration reads the result file once finalised and the buffer otherwise.
// A container belongs to one thread; its merge honours thread
// interruption once per record.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/format.hpp>
#include <boost/numeric/conversion/cast.hpp>
#include <boost/thread/thread.hpp>

#include "formats/record_container.h"
#include "foundation/log_call.h"
#include "storage_io/file_base.h"

// The sort of a full buffer: std::sort, unless the record type brings a
// faster one for its comparator (found by argument-dependent lookup).
template <typename Iterator, typename Compare>
void sortRecords(Iterator first, Iterator last, const Compare& compare) {
  std::sort(first, last, compare);
}

// A record's file layout: SIZE bytes, written and read field by field.
// By default the record carries its own image (SIZE, data(), a constructor
// from the image) and its largest value (largest(), the merge's sentinel);
// records laid out otherwise specialise the codec.
template <typename T>
struct SortedRecordCodec {
  static constexpr std::uint32_t SIZE = T::SIZE;
  static void encode(const T& record, unsigned char* image) { std::memcpy(image, record.data(), SIZE); }
  static T decode(const unsigned char* image) { return T(image); }
  static T largest() { return T::largest(); }
};

// What the record file needs of a record type: its size.
template <typename T>
struct SortedRecordLayout {
  static constexpr std::uint32_t SIZE = SortedRecordCodec<T>::SIZE;
};

// The record file of chunks, merge outputs and results. These files are
// never committed, so the running data CRC that a headered file keeps for
// its commit is dropped once the file is open.
template <typename T>
class SortedRecordFile : public RecordContainer<SortedRecordLayout<T>> {
 public:
  using RecordContainer<SortedRecordLayout<T>>::open;
  void open(const char* path, FileBase::AccessMode mode, FileBase::OptimizerHint hint) override {
    RecordContainer<SortedRecordLayout<T>>::open(path, mode, hint);
    this->destroyCrc();
  }
};

// An iterator over sorted records: a file iterator over a record file open
// for reading, or a buffer iterator. The two kinds never compare equal;
// file iterators are equal when their positions are (-1 when exhausted),
// buffer iterators when they point at the same record. A file iterator
// reads its record when first dereferenced and keeps it until it moves.
template <typename T>
class SortedRecordIterator {
 public:
  using Codec = SortedRecordCodec<T>;
  using iterator_category = std::input_iterator_tag;
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using pointer = const T*;
  using reference = const T&;

  // An empty buffer iterator.
  SortedRecordIterator() = default;

  static SortedRecordIterator inBuffer(const T* at) {
    SortedRecordIterator it;
    it.at_ = at;
    return it;
  }
  // At the first record of the open file, exhausted when it holds none.
  // The count is (physical size - 512) / SIZE; over 4,294,967,295 records
  // raise boost's "bad numeric conversion: positive overflow".
  static SortedRecordIterator inFile(SortedRecordFile<T>& file) {
    SortedRecordIterator it = fileEnd(file);
    const std::uint64_t size = file.getPhysicalSize();
    it.count_ = boost::numeric_cast<std::uint32_t>(size > kHeaderBlock ? (size - kHeaderBlock) / Codec::SIZE : 0);
    if (it.count_ > 0) {
      it.position_ = 0;
      it.toRead_ = true;
    }
    return it;
  }
  static SortedRecordIterator fileEnd(SortedRecordFile<T>& file) {
    SortedRecordIterator it;
    it.file_ = &file;
    it.inFile_ = true;
    return it;
  }

  const T& operator*() const {
    if (!inFile_) return *at_;
    if (position_ < 0) throw std::runtime_error("An attempt to dereference invalid input record container iterator");
    if (toRead_) {
      unsigned char image[Codec::SIZE];
      file_->seekRecord(static_cast<std::uint64_t>(position_));
      if (file_->readRecords(1, image) != 1) {
        throw std::runtime_error("Input record container iterator could not read value");
      }
      current_ = Codec::decode(image);
      toRead_ = false;
    }
    return current_;
  }
  const T* operator->() const { return &**this; }

  SortedRecordIterator& operator++() {
    if (!inFile_) {
      ++at_;
    } else if (position_ >= 0) {
      // Positions are held in 64 bits: counts reach 2^32 - 1.
      if (static_cast<std::uint64_t>(position_) + 1 < count_) {
        ++position_;
        toRead_ = true;
      } else {
        position_ = -1;
        toRead_ = false;
      }
    }
    return *this;
  }

  bool operator==(const SortedRecordIterator& other) const {
    if (inFile_ != other.inFile_) return false;
    return inFile_ ? position_ == other.position_ : at_ == other.at_;
  }
  bool operator!=(const SortedRecordIterator& other) const { return !(*this == other); }

  bool isFileIterator() const { return inFile_; }
  // The record number of a file iterator, -1 when exhausted.
  std::int64_t position() const { return position_; }
  std::uint32_t recordCount() const { return count_; }

 private:
  static constexpr std::uint64_t kHeaderBlock = 512;

  bool inFile_ = false;
  const T* at_ = nullptr;
  SortedRecordFile<T>* file_ = nullptr;
  std::int64_t position_ = -1;
  std::uint32_t count_ = 0;
  mutable T current_{};
  mutable bool toRead_ = false;
};

namespace sorted_container_detail {

constexpr char kInvalidRecord[] =
    "Logical error detected while merging sorted files: data set contains invalid (smaller than smallest possible) "
    "value";

inline std::string formatted(const char* format, const std::string& first) {
  return boost::str(boost::format(format) % first);
}

// Deletes what a merge made before it failed; the caller's failure stands.
inline void dropFiles(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    try {
      FileBase::deleteFile(name.c_str());
    } catch (...) {
      log_show(54, 4098, "Could not delete the merge file %s", name.c_str());
    }
  }
}

}  // namespace sorted_container_detail

// Merges sorted record files, `fanIn` at a time in list order, into one
// sorted file and returns its name. Each group's output is named after the
// group's first file: "<first>-<k>.<extension>", k counting this pass's
// outputs from 0; the group's inputs are deleted once merged; a pass with
// more than one output is merged again the same way. Among equivalent
// records the group's earliest input goes first; with `unique` only the
// first of equivalent records is written. A record equivalent to the
// codec's largest record cannot be merged and raises std::exception
// ("Logical error detected while merging sorted files: ..."). Outputs of a
// merge that fails are deleted; its inputs stay for their owner. An empty
// list raises; a fan-in under two counts as two.
template <typename T, typename Compare>
std::string mergeSortedFiles(const std::vector<std::string>& files, const Compare& compare,
                             const std::string& extension, bool unique, std::uint32_t fanIn) {
  using Codec = SortedRecordCodec<T>;
  using Iterator = SortedRecordIterator<T>;
  using sorted_container_detail::kInvalidRecord;
  static const T largest = Codec::largest();
  // Nothing to merge, or a fan-in under two, would recurse for ever.
  if (files.empty()) throw std::runtime_error("Sanity check failed. There are no container files prior to merge");
  if (fanIn < 2) fanIn = 2;

  std::vector<std::unique_ptr<SortedRecordFile<T>>> readers;
  for (std::uint32_t i = 0; i < fanIn; ++i) readers.emplace_back(new SortedRecordFile<T>());
  SortedRecordFile<T> writer;
  std::vector<std::string> outputs;
  std::string writing;
  try {
    for (std::size_t first = 0; first < files.size(); first += fanIn) {
      const std::size_t n = std::min<std::size_t>(fanIn, files.size() - first);
      std::vector<Iterator> inputs(n);
      std::vector<T> heads(n);
      // Input indices ordered as a binary min-heap of their head records,
      // ties to the earlier input, as a scan of the inputs in order picks.
      std::vector<std::uint32_t> heap;
      for (std::size_t i = 0; i < n; ++i) {
        SortedRecordFile<T>& reader = *readers[i];
        if (reader.isOpened()) reader.close(true);
        reader.open(files[first + i].c_str(), FileBase::MODE_READ, FileBase::HINT_SEQUENTIAL);
        inputs[i] = Iterator::inFile(reader);
        if (inputs[i] != Iterator::fileEnd(reader)) {
          heads[i] = *inputs[i];
          heap.push_back(static_cast<std::uint32_t>(i));
        }
      }
      const auto before = [&](std::uint32_t a, std::uint32_t b) {
        if (compare(heads[a], heads[b])) return true;
        if (compare(heads[b], heads[a])) return false;
        return a < b;
      };
      const auto siftDown = [&](std::size_t i) {
        for (;;) {
          std::size_t child = 2 * i + 1;
          if (child >= heap.size()) return;
          if (child + 1 < heap.size() && before(heap[child + 1], heap[child])) ++child;
          if (!before(heap[child], heap[i])) return;
          std::swap(heap[i], heap[child]);
          i = child;
        }
      };
      for (std::size_t i = heap.size() / 2; i-- > 0;) siftDown(i);

      writing = files[first] + boost::str(boost::format("-%d.%s") % outputs.size() % extension);
      // A group with one input that holds records (the empty last chunk
      // beside a full one): its output is that input as it stands, so it is
      // renamed rather than copied record by record. Its last record is its
      // largest, so the check against the sentinel is made there.
      if (heap.size() == 1 && !unique) {
        const std::uint32_t only = heap.front();
        SortedRecordFile<T>& reader = *readers[only];
        unsigned char image[Codec::SIZE];
        reader.seekRecord(inputs[only].recordCount() - 1);
        if (reader.readRecords(1, image) != 1) {
          throw std::runtime_error("Input record container iterator could not read value");
        }
        if (!compare(Codec::decode(image), largest)) throw std::runtime_error(kInvalidRecord);
        for (std::size_t i = 0; i < n; ++i) readers[i]->close(true);
        const std::string source = files[first + only];
        if (!FileBase::renameFile(source.c_str(), writing.c_str())) {
          throw std::runtime_error(boost::str(boost::format("Failed to rename file from %s to %s") % source % writing));
        }
        outputs.push_back(writing);
        writing.clear();
        for (std::size_t i = 0; i < n; ++i) {
          if (i != only) FileBase::deleteFile(files[first + i].c_str());
        }
        continue;
      }
      writer.open(writing.c_str(), FileBase::MODE_WRITE, FileBase::HINT_SEQUENTIAL);
      T last = largest;
      unsigned char image[Codec::SIZE];
      for (;;) {
        if (heap.empty()) {
          for (std::size_t i = 0; i < n; ++i) {
            readers[i]->close(true);
            FileBase::deleteFile(files[first + i].c_str());
          }
          break;
        }
        boost::this_thread::interruption_point();
        const std::uint32_t chosen = heap.front();
        const T& candidate = heads[chosen];
        if (!compare(candidate, largest)) throw std::runtime_error(kInvalidRecord);
        if (!(unique && !compare(candidate, last) && !compare(last, candidate))) {
          Codec::encode(candidate, image);
          if (writer.writeRecords(1, image) != 1) {
            throw std::runtime_error("Output record container iterator could not write new value");
          }
          last = candidate;
        }
        Iterator& input = inputs[chosen];
        ++input;
        if (input.position() >= 0) {
          heads[chosen] = *input;
        } else {
          heap.front() = heap.back();
          heap.pop_back();
        }
        siftDown(0);
      }
      writer.close(true);
      outputs.push_back(writing);
      writing.clear();
    }
    if (outputs.size() == 1) return outputs.front();
    return mergeSortedFiles<T>(outputs, compare, extension, unique, fanIn);
  } catch (...) {
    for (auto& reader : readers) reader->close(false);
    writer.close(false);
    if (!writing.empty()) outputs.push_back(writing);
    sorted_container_detail::dropFiles(outputs);
    throw;
  }
}

template <typename T, typename Compare>
class SortedLargeContainer {
 public:
  using Codec = SortedRecordCodec<T>;
  typedef SortedRecordIterator<T> iterator;
  static constexpr std::uint32_t DEFAULT_CAPACITY = 500000;
  static constexpr std::uint32_t MERGE_FAN_IN = 20;

  explicit SortedLargeContainer(const Compare& compare = Compare(), bool unique = false)
      : compare_(compare), buffer_(new std::vector<T>()), unique_(unique) {}
  // Deletes the chunk files still listed; the result file stays (clear
  // removes it).
  ~SortedLargeContainer() {
    for (const std::string& chunk : chunks_) {
      try {
        removeFile(chunk);
      } catch (const std::exception& error) {
        log_show(1, 4099, "Error in SortedLargeContainer::~SortedLargeContainer: %s", error.what());
      } catch (...) {
        log_show(1, 4099, "%s", "Unknown error in SortedLargeContainer::~SortedLargeContainer");
      }
    }
  }
  SortedLargeContainer(const SortedLargeContainer&) = delete;
  SortedLargeContainer& operator=(const SortedLargeContainer&) = delete;

  // Set by the owner before records are added.
  void setFinalName(const std::string& name) { finalName_ = name; }
  const std::string& finalName() const { return finalName_; }
  void setCapacity(std::uint32_t capacity) { capacity_ = capacity; }
  std::uint32_t capacity() const { return capacity_; }
  // Reserves the whole buffer at once.
  void reserve() { buffer_->reserve(capacity_); }

  // Appends; a full buffer is sorted (dropping duplicates when unique) and
  // written out when it stays at least 80 % full.
  void add(const T& record) {
    buffer_->push_back(record);
    ++count_;
    if (buffer_->size() < capacity_) {
      sorted_ = false;
      return;
    }
    const std::uint64_t n = sortBuffer();
    if (n >= std::uint64_t{capacity_} * 80 / 100) {
      saveVector();
    } else {
      sorted_ = false;
    }
  }

  // Sorts the buffer when needed (unstable: equivalent records in any
  // order); when unique, keeps the first of equivalent records. The
  // buffer's size.
  std::size_t sortBuffer() {
    if (!sorted_) {
      sortRecords(buffer_->begin(), buffer_->end(), compare_);
      if (unique_) {
        const auto kept = std::unique(buffer_->begin(), buffer_->end(),
                                      [this](const T& a, const T& b) { return !compare_(a, b) && !compare_(b, a); });
        count_ -= static_cast<std::uint64_t>(buffer_->end() - kept);
        buffer_->erase(kept, buffer_->end());
      }
      sorted_ = true;
    }
    return buffer_->size();
  }

  // Writes the (sorted) buffer as the next chunk file and empties it.
  void saveVector() {
    const std::string chunk = finalName_ + std::to_string(chunks_.size() + 1);
    SortedRecordFile<T>& file = recordFile();
    if (file.isOpened()) file.close(true);
    if (!removeFile(chunk)) {
      throw std::runtime_error(sorted_container_detail::formatted(
          "Failed to save vector to the file: %1%. See previous message for more details", chunk));
    }
    file.open(chunk.c_str(), FileBase::MODE_WRITE, FileBase::HINT_SEQUENTIAL);
    // Listed from its creation, so a failure below leaves it to clear.
    chunks_.push_back(chunk);
    unsigned char image[Codec::SIZE];
    for (const T& record : *buffer_) {
      Codec::encode(record, image);
      if (file.writeRecords(1, image) != 1) {
        throw std::runtime_error("Output record container iterator could not write new value");
      }
    }
    file.close(true);
    buffer_->clear();
    sorted_ = false;
    memoryOnly_ = false;
  }

  // Produces the result: under the final name when the buffer spilled or
  // `force` is set, else left sorted in the buffer.
  void finalize(bool force) {
    sortBuffer();
    if ((!memoryOnly_ || force) && !finalized_) {
      saveVector();
      if (chunks_.empty()) throw std::runtime_error("Sanity check failed. There are no container files prior to merge");
      if (chunks_.size() == 1) {
        currentName_ = chunks_.front();
        chunks_.clear();
      } else {
        currentName_ = mergeFiles();
      }
      if (!renameFile(currentName_, finalName_)) {
        throw std::runtime_error(
            boost::str(boost::format("Failed to rename file from %s to %s") % currentName_ % finalName_));
      }
      currentName_ = finalName_;
      finalized_ = true;
    }
    if (buffer_->size() < std::uint64_t{capacity_} * 25 / 100) buffer_->shrink_to_fit();
  }

  // Deletes the listed chunk files and the result file and returns to the
  // constructed state; capacity and final name stay.
  void clear() {
    for (const std::string& chunk : chunks_) removeFile(chunk);
    chunks_.clear();
    buffer_->clear();
    SortedRecordFile<T>& file = recordFile();
    if (file.isOpened()) file.close(false);
    if (!currentName_.empty()) removeFile(currentName_);
    count_ = 0;
    currentName_.clear();
    finalized_ = sorted_ = false;
    memoryOnly_ = true;
  }

  // Over the result file once finalised (opening it for reading), else over
  // the buffer.
  iterator begin() {
    if (!finalized_) return iterator::inBuffer(buffer_->data());
    SortedRecordFile<T>& file = recordFile();
    if (!file.isOpened()) file.open(currentName_.c_str(), FileBase::MODE_READ, FileBase::HINT_SEQUENTIAL);
    return iterator::inFile(file);
  }
  iterator end() {
    if (!finalized_) return iterator::inBuffer(buffer_->data() + buffer_->size());
    return iterator::fileEnd(recordFile());
  }

  // Records added, less the duplicates dropped.
  std::uint64_t count() const { return count_; }
  bool finalized() const { return finalized_; }
  bool memoryOnly() const { return memoryOnly_; }
  const std::vector<std::string>& chunkFiles() const { return chunks_; }
  const std::string& currentName() const { return currentName_; }
  std::size_t bufferSize() const { return buffer_->size(); }
  std::size_t bufferCapacity() const { return buffer_->capacity(); }

  virtual std::string mergeFiles() { return mergeSortedFiles<T>(chunks_, compare_, "tmp", false, MERGE_FAN_IN); }
  // True also when the file does not exist.
  virtual bool removeFile(const std::string& name) { return FileBase::deleteFile(name.c_str()); }
  // Replaces an existing target.
  virtual bool renameFile(const std::string& from, const std::string& to) {
    return FileBase::renameFile(from.c_str(), to.c_str());
  }
  virtual SortedRecordFile<T>& recordFile() { return file_; }

 private:
  SortedRecordFile<T> file_;
  Compare compare_;
  std::unique_ptr<std::vector<T>> buffer_;
  std::vector<std::string> chunks_;
  std::string currentName_;
  std::string finalName_;
  bool finalized_ = false;
  bool sorted_ = false;
  bool memoryOnly_ = true;
  const bool unique_;
  std::uint32_t capacity_ = DEFAULT_CAPACITY;
  std::uint64_t count_ = 0;
};
