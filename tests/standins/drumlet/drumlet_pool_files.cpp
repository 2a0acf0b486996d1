/*
 * Stores a pool as one index file plus pool files of checksummed blocks, and reads both back. Each
 * writer builds the complete contents in memory and hands them to replaceWhole; each reader loads
 * the complete file with readWhole and then parses it. The two sides must agree on the layout, so
 * a change to a writer needs the same change in its reader. Failures surface as
 * std::runtime_error, except that a missing index makes readIndex return false. Reading does not
 * check block digests; that is left to callers of digestMatches.
 */
#include "tests/standins/drumlet/drumlet_pool_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "foundation/crc.h"
#include "foundation/md5.h"
#include "platform/coding.h"
#include "platform/file_io.h"
#include "platform/path_map.h"
#include "storage_io/index_file_header.h"

namespace drumlet {

namespace {

constexpr const char kPoolMagic[4] = {'D', 'R', 'P', 'F'};
constexpr const char* kIndexHeader = "DrumletPool 1";

// An empty file yields an empty string: inserting no characters sets a fail state on the output
// stream only, and just in.bad() is tested here.
std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + path);
  return bytes.str();
}

// Through the platform's file seam and never flushed, as an engine writes:
// a power cut in a test drops what nobody flushed since.
void replaceWhole(const std::string& path, const std::string& bytes) {
  // The temporary name lies in the same directory, so the rename stays on one file system and
  // replaces the old file in one step.
  const std::string temporary = path + ".tmp";
  const int fd = platform::io::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot write " + temporary + ": " + std::strerror(errno));
  const bool written = platform::io::write_all(fd, bytes.data(), bytes.size());
  // Saved before the close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (!written) throw std::runtime_error("cannot write " + temporary + ": " + std::strerror(error));
  if (platform::io::rename(temporary.c_str(), path.c_str()) != 0) {
    throw std::runtime_error("cannot rename " + temporary + ": " + std::strerror(errno));
  }
}

}  // namespace

Block makeBlock(std::uint32_t safeset, const std::string& data) {
  Block block;
  block.safeset = safeset;
  block.data = data;
  block.digest = md5Digest(data.data(), data.size());
  return block;
}

bool digestMatches(const Block& block) { return md5Digest(block.data.data(), block.data.size()) == block.digest; }

// A placed folder must end in its separator, because the name is appended to it directly. Files
// without a placement lie beside the index.
std::string poolFilePath(const std::string& directory, const PoolIndex& index, const std::string& name) {
  const auto placed = index.placed.find(name);
  if (placed == index.placed.end()) return directory + "/" + name;
  std::string path;
  if (!platform::to_posix_path_of_new(placed->second + name, path)) {
    throw std::runtime_error("no such folder: " + placed->second);
  }
  return path;
}

void writeIndex(const std::string& directory, const PoolIndex& index) {
  writeIndexFile(directory + "/" + kIndexFileName, index);
}

void writeIndexFile(const std::string& path, const PoolIndex& index) {
  std::string text = std::string(kIndexHeader) + "\n";
  for (const std::string& file : index.files) {
    const auto placed = index.placed.find(file);
    // The tab appears only for a placed file. Names must hold no tab or newline, since readIndex
    // splits on both.
    text += "File " + file + (placed == index.placed.end() ? "" : "\t" + placed->second) + "\n";
  }
  IndexFileHeader header;
  header.signature = IndexFileHeader::SIGNATURE;
  header.headerSize = IndexFileHeader::SIZE;
  header.version = IndexFileHeader::LATEST_VERSION;
  crc* kind = crc_create(CRC_PACKET);
  // The CRC covers the text alone, so it can be computed before the header that carries it is
  // encoded.
  header.dataCrc = crc_byte_calculate(kind, text.data(), static_cast<std::uint32_t>(text.size()), 0xFFFFFFFFu);
  crc_destroy(kind);
  header.commitFlag = 1;
  if (!header.setFileName(kIndexFileName) || !header.setTaskIdentification(index.taskGuid)) {
    throw std::runtime_error("the task GUID " + index.taskGuid + " does not fit a pool index");
  }
  // Zero padding brings the header up to ROUNDED_SIZE, the offset at which readIndex starts on the
  // text.
  std::string block(IndexFileHeader::ROUNDED_SIZE, '\0');
  header.encode(reinterpret_cast<unsigned char*>(&block[0]));
  replaceWhole(path, block + text);
}

bool readIndex(const std::string& directory, PoolIndex& index) {
  const std::string path = directory + "/" + kIndexFileName;
  std::ifstream probe(path);
  if (!probe) return false;
  const std::string bytes = readWhole(path);
  if (bytes.size() < IndexFileHeader::ROUNDED_SIZE) throw std::runtime_error("not a pool index: " + path);
  const IndexFileHeader header = IndexFileHeader::decode(reinterpret_cast<const unsigned char*>(bytes.data()));
  std::istringstream lines(bytes.substr(IndexFileHeader::ROUNDED_SIZE));
  std::string line;
  if (header.signature != IndexFileHeader::SIGNATURE || !std::getline(lines, line) || line != kIndexHeader) {
    throw std::runtime_error("not a pool index: " + path);
  }
  // Cleared only once the header and first line are accepted, so entries from an earlier read do
  // not mix with the new ones.
  index = PoolIndex();
  index.taskGuid = header.getTaskIdentification();
  while (std::getline(lines, line)) {
    if (line.compare(0, 5, "File ") != 0) throw std::runtime_error("damaged pool index line '" + line + "' in " + path);
    const std::string::size_type tab = line.find('\t');
    // For "File a.bin", a tab and a folder, the tab is at 10, so 5 characters from offset 5 give
    // "a.bin" and the folder starts at 11.
    index.files.push_back(line.substr(5, tab == std::string::npos ? std::string::npos : tab - 5));
    if (tab != std::string::npos) index.placed[index.files.back()] = line.substr(tab + 1);
  }
  return true;
}

// A block takes 4 bytes of safeset, 4 of length, 16 of MD5 and then its data: 3 data bytes make
// 27, or 31 with the magic.
void writePoolFile(const std::string& path, const std::vector<Block>& blocks) {
  std::string bytes(kPoolMagic, sizeof kPoolMagic);
  for (const Block& block : blocks) {
    coding::append_le32(bytes, block.safeset);
    coding::append_le32(bytes, static_cast<std::uint32_t>(block.data.size()));
    bytes.append(reinterpret_cast<const char*>(block.digest.data()), block.digest.size());
    bytes += block.data;
  }
  replaceWhole(path, bytes);
}

std::vector<Block> readPoolFile(const std::string& path) {
  const std::string bytes = readWhole(path);
  coding::ByteReader in(bytes);
  std::vector<Block> blocks;
  try {
    if (in.bytes(sizeof kPoolMagic) != std::string(kPoolMagic, sizeof kPoolMagic)) {
      throw std::runtime_error("not a pool file: " + path);
    }
    // A file holding only the magic is a valid pool file with no blocks.
    while (!in.at_end()) {
      Block block;
      block.safeset = in.le32();
      const std::uint32_t length = in.le32();
      const std::string digest = in.bytes(block.digest.size());
      std::memcpy(block.digest.data(), digest.data(), digest.size());
      block.data = in.bytes(length);
      blocks.push_back(block);
    }
  } catch (const coding::ShortInput&) {
    throw std::runtime_error("pool file cut short: " + path);
  }
  return blocks;
}

}  // namespace drumlet
