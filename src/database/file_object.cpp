/*
 * Gives a file its identity for comparison: the MD5 digest of its content, read in blocks,
 * together with its name. computeFileHash empties the old hash first and stores the new one as its
 * last step, so a failure in between leaves the hash empty. The comparison operators work on the
 * stored values and never read the file.
 */
#include "database/file_object.h"

#include <openssl/evp.h>
#include <strings.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>

#include "foundation/guid_gen.h"
#include "logging/log_show.h"
#include "storage_io/file_base.h"

namespace DataObjects {

namespace {

constexpr int kGeneralModule = 1;
constexpr int kError = 4099;
constexpr unsigned int kReadSize = 65536;

// Lets the unique_ptr release the OpenSSL context on each way out, including an exception from a
// read or from check.
struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

// The OpenSSL digest calls return 1 for success; any other result becomes an exception, which
// computeFileHash catches and logs.
void check(int result, const char* what) {
  if (result != 1) throw std::runtime_error(what);
}

}  // namespace

FileObject::FileObject() : guid(GUIDGen::getNullGUID()), hash(HASH_SIZE, 0) {}

FileObject::FileObject(const VFileName& name, bool computeHash, const std::string& guid, std::uint16_t attributes,
                       FILE_LOCATION location)
    : name(name), guid(guid), attributes(attributes), location(location), hash(HASH_SIZE, 0) {
  if (computeHash) computeFileHash(*this);
}

void FileObject::computeFileHash(FileObject& file) {
  try {
    // Until a digest is complete the file has no hash: a failure must not
    // leave one that matches an empty file or the file's earlier content.
    file.hash.clear();
    FileBase reader;
    reader.open(&file.name, FileBase::MODE_READ, FileBase::HINT_SEQUENTIAL);
    DigestContext context(EVP_MD_CTX_new());
    if (!context) throw std::bad_alloc();
    check(EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr), "MD5 could not be started");
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[kReadSize]);
    std::uint64_t total = 0;
    unsigned int count = 0;
    do {
      count = reader.read(buffer.get(), kReadSize);
      check(EVP_DigestUpdate(context.get(), buffer.get(), count), "MD5 update failed");
      // A short read ends the loop. A file of 65536 bytes therefore takes a second read that gives
      // 0 bytes, and one of 65537 gives 65536 and then 1.
      total += count;
    } while (count == kReadSize);
    std::vector<unsigned char> digest(HASH_SIZE, 0);
    // An empty file skips this step and keeps the 16 zero bytes, since MD5 of no data would give a
    // digest that is not zero.
    if (total != 0) check(EVP_DigestFinal_ex(context.get(), digest.data(), nullptr), "MD5 could not be finished");
    reader.close(false);
    // Comes after the close, so that an exception from closing also leaves the hash empty.
    file.hash.swap(digest);
  } catch (const std::exception& error) {
    log_show(nullptr, kGeneralModule, kError,
             std::string("Error while trying to calculate replication hash for computer's file:"));
    log_show(nullptr, kGeneralModule, kError, std::string(error.what()));
  }
}

bool FileObject::operator==(const FileObject& other) const {
  return ::strcasecmp(name.c_str(), other.name.c_str()) == 0 && hash == other.hash;
}

// Agrees with operator==: neither of two objects is less than the other exactly when they are
// equal, as sorted containers need.
bool FileObject::operator<(const FileObject& other) const {
  const int names = ::strcasecmp(name.c_str(), other.name.c_str());
  if (names != 0) return names < 0;
  return std::lexicographical_compare(hash.begin(), hash.end(), other.hash.begin(), other.hash.end());
}

}  // namespace DataObjects
