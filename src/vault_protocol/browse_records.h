#pragma once
// The entries of the vault's browse lists: files and paths, mount points
// and the encryption entries.

#include <array>
#include <cstdint>
#include <string>

#include "foundation/big_int.h"
#include "foundation/file_name.h"
#include "foundation/iso_time.h"
#include "vault_protocol/xdr_codings.h"

namespace DIVA {

// The numbers and times are the vault's; carried as they are.
struct DIVAFileEntry {
  VFileName name;
  std::uint32_t firstNumber = 0;
  std::uint32_t secondNumber = 0;  // protocol 3300 on
  VBigInt size;
  isotime firstTime;
  isotime secondTime;
};

struct DIVAMountPointEntry {
  VFileName name;
};

struct DIVAEncryptEntry {
  std::string first;
  std::string second;
  std::uint32_t value1 = 0;
  std::uint32_t value2 = 0;
  std::uint32_t value3 = 0;
  std::uint32_t value4 = 0;
};

// Room for kMaxEntries; `count` says how many are used.
struct DIVAEncryptList {
  static constexpr std::uint32_t kMaxEntries = 5;
  std::uint32_t count = 0;
  std::array<DIVAEncryptEntry, kMaxEntries> entries;
};

namespace RPCXDR {

template <>
struct XdrFields<DIVAFileEntry> {
  static const auto& fields() {
    using R = DIVAFileEntry;
    static const auto table = std::make_tuple(field(&R::name), field(&R::firstNumber), field(&R::secondNumber, 3300),
                                              field(&R::size), field(&R::firstTime), field(&R::secondTime));
    return table;
  }
};

template <>
struct XdrFields<DIVAMountPointEntry> {
  static const auto& fields() {
    static const auto table = std::make_tuple(field(&DIVAMountPointEntry::name));
    return table;
  }
};

template <>
struct XdrFields<DIVAEncryptEntry> {
  static const auto& fields() {
    using R = DIVAEncryptEntry;
    static const auto table = std::make_tuple(field(&R::first), field(&R::second), field(&R::value1), field(&R::value2),
                                              field(&R::value3), field(&R::value4));
    return table;
  }
};

// The count, then the used entries. A count above the room raises
// std::runtime_error "Too many encryption entries" before any entry is
// read; the list's count then holds it already.
void decode(XDRReader& reader, DIVAEncryptList& list);

}  // namespace RPCXDR
}  // namespace DIVA
