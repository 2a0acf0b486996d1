#include "storage_io/paged_file.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "foundation/error.h"
#include "platform/coding.h"
#include "platform/large_block.h"

namespace {

constexpr int kModule = 55;
constexpr unsigned kReadError = 4151;
constexpr unsigned kWriteError = 4152;
// A new block that a file grows into is backed this much at a time.
constexpr std::size_t kBackStep = 2u << 20;
// Consecutive changed pages go out in one write of at most this much.
constexpr std::size_t kWriteRun = 256 * 1024;

// The blocks of caches gone, for the next caches that fit in them: a
// catalog close makes several in turn, and a fresh block costs the system
// a fault for each of its pages touched, which is slow on a
// virtual machine. While caches are in use the pool keeps up to
// kPoolBytes; once the last cache is gone, up to kKeptBytes.
constexpr std::size_t kPoolBytes = 256u << 20;
constexpr std::size_t kKeptBytes = 32u << 20;
struct BlockPool {
  std::mutex lock;
  std::vector<std::pair<std::size_t, unsigned char*>> blocks;
  std::size_t bytes = 0;
  // Blocks taken and not given back.
  std::size_t inUse = 0;
};
BlockPool& blockPool() {
  static BlockPool* const pool = new BlockPool;  // never destroyed: caches may outlive statics
  return *pool;
}

// Blocks smaller than this come from the heap: a block of its own would
// cost a mapping and the faults of fresh pages for every small file.
constexpr std::size_t kHeapBytes = 1u << 20;

// A block of at least `bytes`, the smallest the pool holds or a new one;
// `bytes` gets its size, `fresh` whether it is new from the system (and so
// all zeros).
unsigned char* takeBlock(std::size_t& bytes, bool& fresh) {
  fresh = false;
  BlockPool& pool = blockPool();
  {
    std::lock_guard<std::mutex> hold(pool.lock);
    auto best = pool.blocks.end();
    for (auto it = pool.blocks.begin(); it != pool.blocks.end(); ++it) {
      if (it->first >= bytes && (best == pool.blocks.end() || it->first < best->first)) best = it;
    }
    if (best != pool.blocks.end()) {
      unsigned char* block = best->second;
      bytes = best->first;
      pool.bytes -= bytes;
      pool.blocks.erase(best);
      ++pool.inUse;
      return block;
    }
  }
  unsigned char* block = nullptr;
  if (bytes < kHeapBytes) {
    block = static_cast<unsigned char*>(::operator new(bytes));
  } else {
    block = platform::allocate_large_block(bytes);
    if (!block) throw std::bad_alloc();
    fresh = true;
  }
  std::lock_guard<std::mutex> hold(blockPool().lock);
  ++pool.inUse;
  return block;
}

}  // namespace

void VPagedFile::GiveBack::operator()(unsigned char* block) const {
  BlockPool& pool = blockPool();
  std::vector<std::pair<std::size_t, unsigned char*>> freed;
  {
    std::lock_guard<std::mutex> hold(pool.lock);
    --pool.inUse;
    if (bytes < kHeapBytes) {
      ::operator delete(block);
    } else if (pool.bytes + bytes <= kPoolBytes) {
      pool.blocks.emplace_back(bytes, block);
      pool.bytes += bytes;
    } else {
      freed.emplace_back(bytes, block);
    }
    // The last cache gone: the largest blocks go back to the system.
    if (pool.inUse == 0) {
      std::sort(pool.blocks.begin(), pool.blocks.end());
      while (pool.bytes > kKeptBytes) {
        freed.push_back(pool.blocks.back());
        pool.bytes -= pool.blocks.back().first;
        pool.blocks.pop_back();
      }
    }
  }
  for (const auto& [size, unused] : freed) platform::free_large_block(unused, size);
}

VPagedFile::VPagedFile(VBinaryStream& file, std::size_t cacheBytes, std::uint32_t pageSize, bool zeroFile)
    : file_(file),
      pageSize_(pageSize),
      maxPages_(std::max<std::size_t>(cacheBytes / pageSize, 1)),
      sharedPlaces_(std::max<std::size_t>(maxPages_ / 16, 1)),
      ownPlaces_(maxPages_ - sharedPlaces_),
      powers_(pageSize != 0 && (pageSize & (pageSize - 1)) == 0 && (maxPages_ & (maxPages_ - 1)) == 0),
      pageShift_(pageSize ? static_cast<unsigned>(__builtin_ctz(pageSize)) : 0),
      zeroFile_(zeroFile) {
  size_ = diskSize_ = file_.GetStreamSize();
  if (size_ <= maxPages_ * pageSize_) makePages(true);
}

std::size_t VPagedFile::CacheFor(std::uint64_t fileBytes, std::size_t most, std::uint32_t pageSize) {
  std::size_t bytes = pageSize;
  while (bytes < fileBytes && bytes <= most / 2) bytes *= 2;
  return std::min(bytes, std::max<std::size_t>(most, pageSize));
}

void VPagedFile::makePages(bool whole) {
  // One block, so that a file that fits lies in memory as on disk; the
  // system backs only the parts touched. Its bytes are set before use.
  const std::size_t bytes = maxPages_ * pageSize_;
  std::size_t taken = bytes;
  bool fresh = false;
  unsigned char* block = takeBlock(taken, fresh);
  block_ = std::unique_ptr<unsigned char[], GiveBack>(block, GiveBack{taken});
  pages_.resize(maxPages_);
  for (std::size_t i = 0; i < maxPages_; ++i) pages_[i].bytes = block_.get() + i * pageSize_;
  if (!whole) return;
  const auto count = static_cast<std::size_t>((size_ + pageSize_ - 1) / pageSize_);
  // A new block comes zeroed from the system: clearing it again would be a
  // second pass over memory just cleared. Its pages are backed at once,
  // which costs less than a fault at each.
  backed_ = fresh ? count * pageSize_ : bytes;
  if (fresh) platform::populate_large_block(block_.get(), backed_);
  if (zeroFile_) {
    // The file's pages are in their places already and count as changed.
    if (!fresh) std::memset(block_.get(), 0, count * pageSize_);
  } else {
    readInto(block_.get(), 0, size_);
    // The bytes past the end read as zeros once the file grows over them.
    std::memset(block_.get() + size_, 0, count * pageSize_ - size_);
  }
  for (std::size_t i = 0; i < count; ++i) {
    pages_[i].number = i;
    pages_[i].dirty = zeroFile_;
  }
  direct_ = true;
  directEnd_ = size_;
}

void VPagedFile::endDirect() {
  if (!direct_) return;
  // Past the end of a file held whole the block holds whatever it held: the
  // last page's rest reads as zeros from now on, as a page read anew does.
  const auto count = static_cast<std::size_t>((size_ + pageSize_ - 1) / pageSize_);
  std::memset(block_.get() + size_, 0, count * pageSize_ - size_);
  direct_ = false;
  directEnd_ = 0;
}

void VPagedFile::raise(unsigned id) const { throw VaultUtilities::Error(kModule, id, file_.GetName()); }

void VPagedFile::readInto(unsigned char* bytes, std::uint64_t at, std::uint64_t n) {
  std::uint64_t have = 0;
  try {
    file_.SetCurFilePos(static_cast<std::int64_t>(at));
    while (have < n) {
      const auto want = static_cast<unsigned>(std::min<std::uint64_t>(n - have, 1u << 30));
      const unsigned got = file_.ReadRawData(bytes + have, want);
      if (got == 0) break;
      have += got;
    }
  } catch (const VaultUtilities::Error& error) {
    VaultUtilities::Error failed(kModule, kReadError, file_.GetName());
    failed.addChildError(error);
    throw failed;
  }
  if (have < n) raise(kReadError);
}

void VPagedFile::fill(Page& page, std::uint64_t number) {
  const std::uint64_t start = number * pageSize_;
  const bool unwritten = zeroFile_ && (number >= written_.size() || !written_[number]);
  std::size_t have = 0;
  if (!unwritten && start < diskSize_) {
    have = static_cast<std::size_t>(std::min<std::uint64_t>(pageSize_, diskSize_ - start));
    readInto(page.bytes, start, have);
  }
  std::memset(page.bytes + have, 0, pageSize_ - have);
}

VPagedFile::Page& VPagedFile::pageAt(std::uint64_t at) {
  const std::uint64_t number = numberOf(at);
  if (last_ && last_->number == number) return *last_;
  if (pages_.empty()) makePages(false);
  Page& page = pages_[placeOf(number)];
  if (page.number != number) {
    last_ = nullptr;
    endDirect();
    if (spare_.number == number) {
      // The page this place gave up last comes back for the one it holds.
      std::swap(page, spare_);
    } else {
      if (!spareBytes_) {
        spareBytes_.reset(new unsigned char[pageSize_]);
        spare_.bytes = spareBytes_.get();
      }
      if (spare_.dirty) writeBack({&spare_});
      // The place's page is kept aside, in place of the one kept before.
      std::swap(page, spare_);
      // Numbered only once read: a failed read leaves the place empty.
      page.number = kNoNumber;
      page.dirty = false;
      fill(page, number);
      page.number = number;
    }
  }
  last_ = &page;
  return page;
}

void VPagedFile::Read(std::uint64_t at, void* data, std::size_t n) {
  if (at > size_ || n > size_ - at) raise(kReadError);
  if (direct_) {
    std::memcpy(data, block_.get() + at, n);
    return;
  }
  auto* out = static_cast<unsigned char*>(data);
  while (n != 0) {
    Page& page = pageAt(at);
    const std::size_t in = offsetIn(at);
    const std::size_t take = std::min<std::size_t>(n, pageSize_ - in);
    std::memcpy(out, page.bytes + in, take);
    out += take;
    at += take;
    n -= take;
  }
}

void VPagedFile::Write(std::uint64_t at, const void* data, std::size_t n) {
  if (n == 0) return;
  if (direct_ && at <= maxPages_ * pageSize_ && n <= maxPages_ * pageSize_ - at) {
    // Within the block: a gap after the end reads as zeros.
    if (at > size_) std::memset(block_.get() + size_, 0, static_cast<std::size_t>(at - size_));
    std::memcpy(block_.get() + at, data, n);
    markDirty(at, n);
    if (at + n > size_) {
      // A new block's pages are backed a few at a time as the file grows
      // into them.
      if (at + n > backed_) {
        const std::size_t backed =
            std::min<std::size_t>(maxPages_ * pageSize_, (at + n + kBackStep - 1) / kBackStep * kBackStep);
        platform::populate_large_block(block_.get() + backed_, backed - backed_);
        backed_ = backed;
      }
      // Pages that come into use are the file's from now on.
      for (std::uint64_t p = numberOf(size_ + pageSize_ - 1), last = numberOf(at + n - 1); p <= last; ++p)
        pages_[p].number = p;
      size_ = directEnd_ = at + n;
    }
    return;
  }
  const auto* in = static_cast<const unsigned char*>(data);
  while (n != 0) {
    Page& page = pageAt(at);
    const std::size_t into = offsetIn(at);
    const std::size_t take = std::min<std::size_t>(n, pageSize_ - into);
    std::memcpy(page.bytes + into, in, take);
    page.dirty = true;
    in += take;
    at += take;
    n -= take;
    size_ = std::max(size_, at);
  }
}

std::uint32_t VPagedFile::readLe(std::uint64_t at, unsigned n) {
  if (at > size_ || size_ - at < n) raise(kReadError);
  pageAt(at);
  if (const unsigned char* bytes = inPage(at, n)) return n == 4 ? coding::get_le32(bytes) : coding::get_le16(bytes);
  unsigned char bytes[4] = {};
  Read(at, bytes, n);
  return coding::get_le32(bytes);
}

void VPagedFile::writeLe(std::uint64_t at, std::uint32_t value, unsigned n) {
  unsigned char bytes[4];
  coding::put_le32(bytes, value);
  Write(at, bytes, n);
}

std::uint64_t VPagedFile::ReadString(std::uint64_t at, std::string& text) {
  text.clear();
  return scanString(at, &text);
}

std::uint64_t VPagedFile::scanString(std::uint64_t at, std::string* text) {
  if (at < directEnd_) {
    const unsigned char* start = block_.get() + at;
    const auto span = static_cast<std::size_t>(directEnd_ - at);
    const auto* end = static_cast<const unsigned char*>(std::memchr(start, 0, span));
    const std::size_t length = end ? static_cast<std::size_t>(end - start) : span;
    if (text) text->append(reinterpret_cast<const char*>(start), length);
    return end ? at + length + 1 : 0;
  }
  for (;;) {
    if (at >= size_) return 0;
    Page& page = pageAt(at);
    const std::size_t in = offsetIn(at);
    const std::size_t span = static_cast<std::size_t>(std::min<std::uint64_t>(pageSize_ - in, size_ - at));
    const unsigned char* start = page.bytes + in;
    const auto* end = static_cast<const unsigned char*>(std::memchr(start, 0, span));
    const std::size_t length = end ? static_cast<std::size_t>(end - start) : span;
    if (text) text->append(reinterpret_cast<const char*>(start), length);
    if (end) return at + length + 1;
    at += span;
  }
}

bool VPagedFile::StringEquals(std::uint64_t at, const char* text) {
  if (at < directEnd_) {
    const char* start = reinterpret_cast<const char*>(block_.get() + at);
    const auto span = static_cast<std::size_t>(directEnd_ - at);
    const std::size_t length = std::strlen(text);
    // The text and its NUL, or a mismatch before the file's end.
    if (length < span) return std::memcmp(start, text, length + 1) == 0;
    if (std::memcmp(start, text, span) != 0) return false;
    raise(kReadError);
  }
  for (;;) {
    if (at >= size_) raise(kReadError);
    Page& page = pageAt(at);
    const std::size_t in = offsetIn(at);
    const std::size_t span = static_cast<std::size_t>(std::min<std::uint64_t>(pageSize_ - in, size_ - at));
    const char* start = reinterpret_cast<const char*>(page.bytes + in);
    for (std::size_t i = 0; i < span; ++i, ++text) {
      if (start[i] != *text) return false;
      if (*text == '\0') return true;
    }
    at += span;
  }
}

void VPagedFile::writeBack(const std::vector<Page*>& pages) {
  // Written from the pages themselves: pages next to each other in the
  // file mostly are in memory too.
  const unsigned char* run = nullptr;
  std::size_t runLength = 0;
  std::uint64_t runStart = 0;
  auto put = [&]() {
    if (runLength == 0) return;
    try {
      file_.SetCurFilePos(static_cast<std::int64_t>(runStart));
      std::size_t done = 0;
      while (done < runLength) {
        const unsigned wrote = file_.WriteRawData(run + done, static_cast<unsigned>(runLength - done));
        if (wrote == 0) raise(kWriteError);
        done += wrote;
      }
    } catch (const VaultUtilities::Error& error) {
      VaultUtilities::Error failed(kModule, kWriteError, file_.GetName());
      failed.addChildError(error);
      throw failed;
    }
    diskSize_ = std::max<std::uint64_t>(diskSize_, runStart + runLength);
    runLength = 0;
  };
  for (Page* page : pages) {
    const std::uint64_t start = page->number * pageSize_;
    if (start >= size_) continue;
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(pageSize_, size_ - start));
    if (runLength == 0 || runStart + runLength != start || run + runLength != page->bytes ||
        runLength + length > kWriteRun) {
      put();
      run = page->bytes;
      runStart = start;
    }
    runLength += length;
    if (zeroFile_) {
      if (written_.size() <= page->number) written_.resize(page->number + 1, false);
      written_[page->number] = true;
    }
  }
  put();
  for (Page* page : pages) page->dirty = false;
}

void VPagedFile::Flush() {
  std::vector<Page*> dirty;
  for (Page& page : pages_) {
    if (page.dirty) dirty.push_back(&page);
  }
  if (spare_.dirty) dirty.push_back(&spare_);
  std::sort(dirty.begin(), dirty.end(), [](const Page* a, const Page* b) { return a->number < b->number; });
  writeBack(dirty);
}

bool VPagedFile::ZeroAgain() {
  if (!zeroFile_ || !direct_ || !written_.empty() || size_ != diskSize_) return false;
  const auto count = static_cast<std::size_t>((size_ + pageSize_ - 1) / pageSize_);
  std::memset(block_.get(), 0, count * pageSize_);
  for (std::size_t i = 0; i < count; ++i) pages_[i].dirty = true;
  return true;
}

void VPagedFile::Drop() {
  pages_.clear();
  // The page kept aside may lie in the block given back with the rest.
  spare_ = Page();
  spareBytes_.reset();
  block_.reset();
  direct_ = false;
  directEnd_ = 0;
  last_ = nullptr;
  size_ = diskSize_ = file_.GetStreamSize();
}
