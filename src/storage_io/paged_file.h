#pragma once
// VPagedFile: a bounded cache of fixed-size pages over a file stream, for
// work that reads and updates small records at scattered offsets of a
// temporary file. Reads and writes go to memory; a page is read on its
// first use and written back when another page takes its place or on
// Flush, so the file sees a few large transfers in place of one small call
// per field. At most `cacheBytes` of pages are held, and one page more (the
// page a place gave up last), whatever the file's size. Page n has one
// place: its own for the pages that fill all places but the last
// sixteenth, which the pages past them share in turn (their number past
// the first ones modulo the shared places). A file that fits is held whole
// without any bookkeeping, and a lookup costs no more than a division. A
// file past the cache that is swept again and again keeps its first part
// held and streams only the rest through the shared places; were all
// places shared alike, each sweep would throw out what the next one reads
// first and read twice the part past the cache. Scattered reads hit as
// often either way. A file that fits from the start lies whole in one
// block, read in one go (a zero file, such as a table sized at creation,
// is only zeroed), and is read and written in place without a page lookup
// until a write past the block ends that.
//
// The cache owns the file's contents while it is in use: the stream is not
// to be read or written beside it. Drop forgets the pages unwritten (for a
// file about to be deleted). Failures raise VaultUtilities::Error of module
// 55: 4151 for a read past the end or a failed read (the constructor's
// too), 4152 for a failed write (with the stream's own error as the cause
// where the file failed).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>

#include "platform/coding.h"
#include "storage_io/binary_stream.h"

class VPagedFile : private boost::noncopyable {
 public:
  // `zeroFile`: the file holds nothing but zeros (a new sparse file), so a
  // page never written back is not read.
  VPagedFile(VBinaryStream& file, std::size_t cacheBytes, std::uint32_t pageSize, bool zeroFile = false);

  // The cache for a file of `fileBytes`: the power of two of pages that
  // holds it, at most `most` bytes (at least one page).
  static std::size_t CacheFor(std::uint64_t fileBytes, std::size_t most, std::uint32_t pageSize);

  // The file's size with the writes not yet written back.
  std::uint64_t Size() const { return size_; }
  // Bytes past Size() raise 4151.
  void Read(std::uint64_t at, void* data, std::size_t n);
  // Extends the file when writing past its end (the gap reads as zeros).
  void Write(std::uint64_t at, const void* data, std::size_t n);
  std::uint32_t ReadWord(std::uint64_t at) {
    if (at + 4 <= directEnd_) return coding::get_le32(block_.get() + at);
    const Page* page = held(at, 4);
    return page ? coding::get_le32(page->bytes + offsetIn(at)) : readLe(at, 4);
  }
  void WriteWord(std::uint64_t at, std::uint32_t value) {
    if (at + 4 <= directEnd_) {
      coding::put_le32(block_.get() + at, value);
      pages_[numberOf(at)].dirty = true;
      return;
    }
    if (Page* page = held(at, 4)) {
      coding::put_le32(page->bytes + offsetIn(at), value);
      page->dirty = true;
    } else {
      writeLe(at, value, 4);
    }
  }
  std::uint16_t ReadHalf(std::uint64_t at) {
    if (at + 2 <= directEnd_) return coding::get_le16(block_.get() + at);
    const Page* page = held(at, 2);
    return page ? coding::get_le16(page->bytes + offsetIn(at)) : static_cast<std::uint16_t>(readLe(at, 2));
  }
  void WriteHalf(std::uint64_t at, std::uint16_t value) {
    if (at + 2 <= directEnd_) {
      coding::put_le16(block_.get() + at, value);
      pages_[numberOf(at)].dirty = true;
      return;
    }
    if (Page* page = held(at, 2)) {
      coding::put_le16(page->bytes + offsetIn(at), value);
      page->dirty = true;
    } else {
      writeLe(at, value, 2);
    }
  }
  // The text from `at` up to its NUL (not included); the offset after the
  // NUL, or 0 when the file ends first.
  std::uint64_t ReadString(std::uint64_t at, std::string& text);
  // The same offset without the text.
  std::uint64_t SkipString(std::uint64_t at) {
    if (at < directEnd_) {
      const unsigned char* start = block_.get() + at;
      const void* end = std::memchr(start, 0, static_cast<std::size_t>(directEnd_ - at));
      return end ? at + static_cast<std::size_t>(static_cast<const unsigned char*>(end) - start) + 1 : 0;
    }
    return scanString(at, nullptr);
  }
  // The `n` bytes at `at` where they lie together in memory, else null (a
  // caller then reads them with Read). Valid until the next call.
  const unsigned char* Bytes(std::uint64_t at, std::size_t n) const {
    return at <= directEnd_ && n <= directEnd_ - at ? block_.get() + at : nullptr;
  }
  // Whether the text from `at` up to its NUL equals `text`, without a copy.
  bool StringEquals(std::uint64_t at, const char* text);
  // Starts moving the bytes at `at` into the processor's cache when their
  // page is held: a caller that knows its next scattered read overlaps the
  // wait with other work.
  void Prefetch(std::uint64_t at) const {
    if (at < directEnd_) return __builtin_prefetch(block_.get() + at);
    if (pages_.empty()) return;
    const std::uint64_t number = numberOf(at);
    const Page& page = pages_[placeOf(number)];
    if (page.number == number) __builtin_prefetch(page.bytes + offsetIn(at));
  }
  // For a zero file held whole of which nothing was ever written to the
  // file (or added past its end): zeroes it again, which leaves it as a new
  // zero file of its size would be. False, with nothing done, for any other.
  bool ZeroAgain();
  // Writes the changed pages back, in file order.
  void Flush();
  // Forgets every page without writing it.
  void Drop();

 private:
  struct Page {
    std::uint64_t number = kNoNumber;
    bool dirty = false;
    unsigned char* bytes = nullptr;
  };
  static constexpr std::uint64_t kNoNumber = ~std::uint64_t{0};

  // Where `at` is: its page's number, its offset in that page, and the
  // page's place; shifts and masks where the sizes are powers of two.
  std::uint64_t numberOf(std::uint64_t at) const { return powers_ ? at >> pageShift_ : at / pageSize_; }
  std::size_t offsetIn(std::uint64_t at) const {
    return static_cast<std::size_t>(powers_ ? at & (pageSize_ - 1) : at % pageSize_);
  }
  std::size_t placeOf(std::uint64_t number) const {
    if (number < ownPlaces_) return static_cast<std::size_t>(number);
    const std::uint64_t past = number - ownPlaces_;
    return ownPlaces_ + static_cast<std::size_t>(powers_ ? past & (sharedPlaces_ - 1) : past % sharedPlaces_);
  }
  // The page that holds the n bytes at `at` when it is held and the file
  // has them already, else null: the lookup of pageAt without its call.
  Page* held(std::uint64_t at, unsigned n) {
    if (pages_.empty() || at > size_ || size_ - at < n || pageSize_ - offsetIn(at) < n) return nullptr;
    const std::uint64_t number = numberOf(at);
    Page& page = pages_[placeOf(number)];
    return page.number == number ? &page : nullptr;
  }

  // The n bytes at `at` when the last page used holds them all and the
  // file has them already, else null.
  unsigned char* inPage(std::uint64_t at, unsigned n) const {
    if (!last_ || at > size_ || size_ - at < n) return nullptr;
    const std::uint64_t in = at - last_->number * pageSize_;
    return in < pageSize_ && pageSize_ - in >= n ? last_->bytes + in : nullptr;
  }
  // The n (2 or 4) bytes at `at`, little-endian.
  std::uint32_t readLe(std::uint64_t at, unsigned n);
  void writeLe(std::uint64_t at, std::uint32_t value, unsigned n);
  // The page holding offset `at`, read or made as needed.
  Page& pageAt(std::uint64_t at);
  // The offset after the NUL that ends the text at `at` (0 when the file
  // ends first), the text appended to `text` when given.
  std::uint64_t scanString(std::uint64_t at, std::string* text);
  // Reads the n bytes at `at` of the file (4151 when it has fewer).
  void readInto(unsigned char* bytes, std::uint64_t at, std::uint64_t n);
  // Reads page `number` into `page`.
  void fill(Page& page, std::uint64_t number);
  // Writes the pages back, consecutive ones in one transfer.
  void writeBack(const std::vector<Page*>& pages);
  [[noreturn]] void raise(unsigned id) const;

  VBinaryStream& file_;
  const std::uint32_t pageSize_;
  const std::size_t maxPages_;
  // The places the last pages of a file past the cache share, and the
  // first places, each of one page (see placeOf).
  const std::size_t sharedPlaces_;
  const std::size_t ownPlaces_;
  const bool powers_;
  const unsigned pageShift_;
  const bool zeroFile_;
  std::uint64_t size_ = 0;
  // How far the file on disk reaches; pages past it are not read.
  std::uint64_t diskSize_ = 0;
  // For a zero file: the pages written back at least once.
  std::vector<bool> written_;
  std::vector<Page> pages_;
  // Gives a block back to the pool of blocks (see makePages).
  struct GiveBack {
    std::size_t bytes;
    void operator()(unsigned char* block) const;
  };
  std::unique_ptr<unsigned char[], GiveBack> block_;
  // While the file lies whole in block_ (`direct_`): its size, else 0.
  bool direct_ = false;
  std::uint64_t directEnd_ = 0;
  // How much of block_ is backed (a new block is backed as it is used).
  std::size_t backed_ = 0;
  // Makes the pages; for a file that fits (`whole`), its pages in their
  // places: zeroed for a zero file, else read in one go.
  void makePages(bool whole);
  // Ends holding the file whole in place (before a page of it moves).
  void endDirect();
  // Marks the pages of n bytes at `at` as changed.
  void markDirty(std::uint64_t at, std::size_t n) {
    for (std::uint64_t p = numberOf(at), last = numberOf(at + n - 1); n != 0 && p <= last; ++p) pages_[p].dirty = true;
  }
  // The last page used: most accesses fall in it.
  Page* last_ = nullptr;
  // The page a place gave up last, kept aside in memory of its own: two
  // pages that take turns at one place (a record swept past and the
  // parent it updates) are swapped there instead of read again each time.
  Page spare_;
  std::unique_ptr<unsigned char[]> spareBytes_;
};
