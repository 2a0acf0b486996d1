#pragma once
// The stand-in pool engine "Drumlet.dll" (libDrumlet.so): its exports
// besides "FactoryMethod", for the tests that load it, and the parameters
// its executors act on.
//
// Executors exist for codes 0 to 3 and the engine's own code 100. Each first
// acts on the command's parameters, in order:
//   "follow=<code>"    appends a follow-up: the command with that code and no parameters;
//   "follow-tag=<code>" the same with the command's tag as its one parameter;
//   "raise=interrupt"  raises Pool::JobInterruptedException for the command's task;
//   "raise=crc"        raises Pool::CheckCrcError (pool GUID, task GUID);
//   "raise=disable"    raises Pool::DisableTaskError (task GUID);
//   "raise=writers"    raises Pool::DisableTaskWritersError (task GUID);
//   "raise=pool:<k>"   raises Pool::PoolError of kind k (pool GUID, task GUID);
//   "raise=error"      raises VaultUtilities::Error (module 54, message 4099);
// other parameters are left alone. Each may be written with ':' in place of
// its first '=' ("raise:pool:1"), the form a command text can carry. Then, on the pool in the descriptor's
// index location 0 (drumlet_pool_files.h), when it has an index:
//   0 verify           a block whose MD5 does not match raises Pool::CheckCrcError;
//   1 optimize         compacts a pool of several files: the blocks of its first
//                      file moved into its last, the first deleted and the index
//                      naming the rest, through a task transaction of the task;
//   3 delete safesets  drops the blocks of the command's safesets;
//   100 check index    an index naming another task raises Pool::DisableTaskError.
// Its path formatter (factory slot 21) lays out a pool's files and index
// files alike under a location: the task's directory, then the pool GUID. Its size calculator (slot 18: operation 0
// totals the blocks' data as used and the files' bytes as physical; 6 and 7 only count), safeset enumerator (slot 19:
// the blocks' safeset numbers, ascending) and sync-information fixer (slot 24: operation 1) record each call and fail
// on request. Its exporter (slot 20) copies a pool's index and pool files
// from the source descriptor to the target, for both export (operation 1)
// and mount (operation 0): each pool file where the target's
// getNextPoolFileLocation puts it (or in a subfolder there,
// DrumletPlaceBelow), then the index into the target's index
// location 0, through the platform's file seam and never flushed, as an
// engine writes; its pool snapshot (slot 22)
// lists the index file and the pool files, each where the index places
// it, whether or not it is there; its pool mounter (slot 23)
// rewrites the index's task GUID (operation 2) and mounts a pool whose index
// names its task (operation 0). These record their calls too ("snapshot:
// released:<pool>" when a snapshot goes) and fail on request. Its safeset
// reader comes from an export of its own (drumlet_safeset_reader.h).

#include <cstdint>

namespace drumlet {

constexpr std::int32_t kCheckIndexCode = 100;

}  // namespace drumlet

extern "C" {
// Times the library's initialiser ran in this process.
int DrumletLoads();
// Factories made by "FactoryMethod" so far, and those not yet destroyed.
int DrumletFactoriesMade();
int DrumletLiveFactories();
// The most "FactoryMethod" calls that were ever running at one time.
int DrumletMostConcurrentEntries();
// "<object>:<operation>:<pool GUID>;" for each call of a size calculator
// ("size"), safeset enumerator ("safesets") or fixer ("fixer").
const char* DrumletCalls();
// Forgets the calls and the failing pools.
void DrumletClearCalls();
// The objects of the pool raise VaultUtilities::Error at each operation.
void DrumletFailPool(const char* poolGuid);
// Export and mount place each pool file in the subfolder `name` of the
// folder given for it ("": in that folder).
void DrumletPlaceBelow(const char* name);
}
