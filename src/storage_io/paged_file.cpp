#include "storage_io/paged_file.h"

#include <algorithm>
#include <cstring>

#include "foundation/coding.h"
#include "foundation/error.h"

namespace {

constexpr int kModule = 55;
constexpr unsigned kReadError = 4151;
constexpr unsigned kWriteError = 4152;
// Consecutive changed pages go out in one write of at most this much.
constexpr std::size_t kWriteRun = 256 * 1024;

}  // namespace

VPagedFile::VPagedFile(VBinaryStream& file, std::size_t cacheBytes, std::uint32_t pageSize, bool zeroFile)
    : file_(file),
      pageSize_(pageSize),
      maxPages_(std::max<std::size_t>(cacheBytes / pageSize, 1)),
      zeroFile_(zeroFile) {
  size_ = diskSize_ = file_.GetStreamSize();
}

void VPagedFile::raise(unsigned id) const { throw VaultUtilities::Error(kModule, id, file_.GetName()); }

void VPagedFile::fill(Page& page, std::uint64_t number) {
  const std::uint64_t start = number * pageSize_;
  const bool unwritten = zeroFile_ && (number >= written_.size() || !written_[number]);
  std::size_t have = 0;
  if (!unwritten && start < diskSize_) {
    const auto want = static_cast<unsigned>(std::min<std::uint64_t>(pageSize_, diskSize_ - start));
    try {
      file_.SetCurFilePos(static_cast<std::int64_t>(start));
      while (have < want) {
        const unsigned got = file_.ReadRawData(page.bytes + have, want - static_cast<unsigned>(have));
        if (got == 0) break;
        have += got;
      }
    } catch (const VaultUtilities::Error& error) {
      VaultUtilities::Error failed(kModule, kReadError, file_.GetName());
      failed.addChildError(error);
      throw failed;
    }
    if (have < want) raise(kReadError);
  }
  std::memset(page.bytes + have, 0, pageSize_ - have);
}

VPagedFile::Page& VPagedFile::pageAt(std::uint64_t at) {
  const std::uint64_t number = at / pageSize_;
  if (last_ && last_->number == number) return *last_;
  if (pages_.empty()) {
    // One block, so that a file that fits lies in memory as on disk; the
    // system backs only the parts touched.
    block_.reset(new unsigned char[maxPages_ * pageSize_]);
    pages_.resize(maxPages_);
    for (std::size_t i = 0; i < maxPages_; ++i) pages_[i].bytes = block_.get() + i * pageSize_;
  }
  Page& page = pages_[static_cast<std::size_t>(number % maxPages_)];
  if (page.number != number) {
    last_ = nullptr;
    if (page.dirty) writeBack({&page});
    // Numbered only once read: a failed read leaves the place empty.
    page.number = kNoNumber;
    fill(page, number);
    page.number = number;
  }
  last_ = &page;
  return page;
}

void VPagedFile::Read(std::uint64_t at, void* data, std::size_t n) {
  if (at > size_ || n > size_ - at) raise(kReadError);
  auto* out = static_cast<unsigned char*>(data);
  while (n != 0) {
    Page& page = pageAt(at);
    const std::size_t in = static_cast<std::size_t>(at % pageSize_);
    const std::size_t take = std::min<std::size_t>(n, pageSize_ - in);
    std::memcpy(out, page.bytes + in, take);
    out += take;
    at += take;
    n -= take;
  }
}

void VPagedFile::Write(std::uint64_t at, const void* data, std::size_t n) {
  const auto* in = static_cast<const unsigned char*>(data);
  while (n != 0) {
    Page& page = pageAt(at);
    const std::size_t into = static_cast<std::size_t>(at % pageSize_);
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

std::uint64_t VPagedFile::SkipString(std::uint64_t at) { return scanString(at, nullptr); }

std::uint64_t VPagedFile::scanString(std::uint64_t at, std::string* text) {
  for (;;) {
    if (at >= size_) return 0;
    Page& page = pageAt(at);
    const std::size_t in = static_cast<std::size_t>(at % pageSize_);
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
  for (;;) {
    if (at >= size_) raise(kReadError);
    Page& page = pageAt(at);
    const std::size_t in = static_cast<std::size_t>(at % pageSize_);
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
  std::vector<unsigned char> run;
  std::uint64_t runStart = 0;
  auto put = [&]() {
    if (run.empty()) return;
    try {
      file_.SetCurFilePos(static_cast<std::int64_t>(runStart));
      std::size_t done = 0;
      while (done < run.size()) {
        const unsigned wrote = file_.WriteRawData(run.data() + done, static_cast<unsigned>(run.size() - done));
        if (wrote == 0) raise(kWriteError);
        done += wrote;
      }
    } catch (const VaultUtilities::Error& error) {
      VaultUtilities::Error failed(kModule, kWriteError, file_.GetName());
      failed.addChildError(error);
      throw failed;
    }
    diskSize_ = std::max<std::uint64_t>(diskSize_, runStart + run.size());
    run.clear();
  };
  for (Page* page : pages) {
    const std::uint64_t start = page->number * pageSize_;
    if (start >= size_) continue;
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(pageSize_, size_ - start));
    if (!run.empty() && (runStart + run.size() != start || run.size() + length > kWriteRun)) put();
    if (run.empty()) runStart = start;
    run.insert(run.end(), page->bytes, page->bytes + length);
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
  std::sort(dirty.begin(), dirty.end(), [](const Page* a, const Page* b) { return a->number < b->number; });
  writeBack(dirty);
}

void VPagedFile::Drop() {
  pages_.clear();
  block_.reset();
  last_ = nullptr;
  size_ = diskSize_ = file_.GetStreamSize();
}
