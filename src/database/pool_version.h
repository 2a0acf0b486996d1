#pragma once
// PoolVersion: the format version of a pool, kept in each pool record.
// Versions from 50 up belong to the pool engine; lower ones are refused.

#include <cstdint>

enum PoolVersion : std::int32_t {
  PoolVersionDefault = 50,      // a new pool record; the lowest version the engine takes
  PoolVersionUnknownPool = 51,  // in pool error numbers: a pool the database does not know
  PoolVersionShared = 60,       // pools shared by a customer or by the vault
};
