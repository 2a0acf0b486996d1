#pragma once
// The safesets of a task and the pools of a secondary storage location as
// the management protocol carries them.

#include <cstdint>
#include <string>

#include "foundation/big_int.h"
#include "foundation/file_name.h"
#include "foundation/iso_time.h"
#include "vault_protocol/xdr_codings.h"

namespace DIVA {

// The retention a safeset was kept under, in wire order.
struct DIVARetentionOption {
  std::uint32_t on_generation = 0;
  std::uint32_t on_retention = 0;
  std::uint32_t nr_generation = 0;
  std::uint32_t nr_retention = 0;
  std::uint32_t of_retention = 0;
};

// One safeset of a task. Decoded entries start from zero, so a flag an
// older vault leaves off reads false.
struct DIVATaskSafeset {
  std::uint32_t state = 0;  // callers look for 1
  std::uint32_t SynchNum = 0;
  std::uint32_t SynchCmp = 0;
  std::uint32_t SerialNumber = 0;
  std::uint32_t fifthNumber = 0;  // the vault's; carried
  isotime BackupTime;
  VBigInt StorageBytes;
  VBigInt OriginalBytes;
  VBigInt TotalComprBytes;
  VBigInt DeltaComprBytes;
  std::uint32_t Peripheral = 0;  // where the safeset is kept
  VFileName FileName;
  DIVARetentionOption RetentionOption;
  bool IsEmbeddedOptimizedIndex = false;  // protocol 5716 on
};

// Five texts the vault gives their meaning.
struct SecondaryPoolInfo {
  std::string text1;
  std::string text2;
  std::string text3;
  std::string text4;
  std::string text5;
};

namespace RPCXDR {

template <>
struct XdrFields<DIVARetentionOption> {
  static const auto& fields() {
    using R = DIVARetentionOption;
    static const auto table =
        std::make_tuple(field(&R::on_generation), field(&R::on_retention), field(&R::nr_generation),
                        field(&R::nr_retention), field(&R::of_retention));
    return table;
  }
};

template <>
struct XdrFields<DIVATaskSafeset> {
  static const auto& fields() {
    using R = DIVATaskSafeset;
    static const auto table = std::make_tuple(
        field(&R::state), field(&R::SynchNum), field(&R::SynchCmp), field(&R::SerialNumber), field(&R::fifthNumber),
        field(&R::BackupTime), field(&R::StorageBytes), field(&R::OriginalBytes), field(&R::TotalComprBytes),
        field(&R::DeltaComprBytes), field(&R::Peripheral), field(&R::FileName), field(&R::RetentionOption),
        field(&R::IsEmbeddedOptimizedIndex, 5716));
    return table;
  }
};

template <>
struct XdrFields<SecondaryPoolInfo> {
  static const auto& fields() {
    using R = SecondaryPoolInfo;
    static const auto table =
        std::make_tuple(field(&R::text1), field(&R::text2), field(&R::text3), field(&R::text4), field(&R::text5));
    return table;
  }
};

}  // namespace RPCXDR
}  // namespace DIVA
