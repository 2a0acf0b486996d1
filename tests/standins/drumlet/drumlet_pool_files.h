#pragma once
// The stand-in pool engine's own pool format, small enough to read at a
// glance. A pool lives in its index location's directory, where its pool
// files lie too unless the pool's descriptor placed them elsewhere:
//   "drumlet.idx"  a headered index file (storage_io/index_file_header.h)
//                  whose header names the owning task (all the vault reads
//                  of it); its data text lines: "DrumletPool 1",
//                  then "File <name>" for each pool file beside it, or
//                  "File <name>\t<Windows folder>" for one placed in
//                  another folder;
//   pool files     "DRPF", then blocks: safeset number (u32), data length
//                  (u32), the data's MD5 (16 bytes), the data; numbers
//                  little-endian.
// Paths here are POSIX paths, but for the folders the index names.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace drumlet {

struct Block {
  std::uint32_t safeset = 0;
  std::array<unsigned char, 16> digest{};  // as stored
  std::string data;
};

// A block whose digest is that of its data.
Block makeBlock(std::uint32_t safeset, const std::string& data);
bool digestMatches(const Block& block);

struct PoolIndex {
  std::string taskGuid;
  std::vector<std::string> files;  // the pool files' names
  // The folder (a Windows path, with its trailing backslash) of each pool
  // file that does not lie beside the index.
  std::map<std::string, std::string> placed;
};

// The POSIX path of the pool file `name` of the index in `directory`;
// std::runtime_error when its folder maps to no POSIX path.
std::string poolFilePath(const std::string& directory, const PoolIndex& index, const std::string& name);

constexpr const char* kIndexFileName = "drumlet.idx";

// Writes each file whole (a temporary beside it, then renamed in its
// place); std::runtime_error on failure.
void writeIndex(const std::string& directory, const PoolIndex& index);
// The index at `path`: the pool's own, or a working copy of it.
void writeIndexFile(const std::string& path, const PoolIndex& index);
void writePoolFile(const std::string& path, const std::vector<Block>& blocks);

// False when the directory holds no index; std::runtime_error when the
// index or a pool file is damaged or cannot be read.
bool readIndex(const std::string& directory, PoolIndex& index);
std::vector<Block> readPoolFile(const std::string& path);

}  // namespace drumlet
