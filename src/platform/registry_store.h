#pragma once
// The registry store's folder ($VAULT_ROOT/registry) and what lies in it,
// reached by descriptors: the store is walked to as vault_folder.h walks
// (a link above it followed only where link_refusal allows), and every key
// folder, value file and the generation file below it is opened from the
// store's descriptor without following a link in any of its names. The
// store never makes a link, so one found in it was put there by another
// hand (an account that may write the store could lead root anywhere
// through it): it is refused, naming it and its owner.
//
// Every call may run on any thread.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/unique_fd.h"

namespace platform {

// The descriptor of the store folder `store`, made where missing when
// `make`. The walk is kept while the path names the same folder, and
// walked again once the registry's trust interval has passed (or after
// registry_forget_stores), so that what changed above it is judged again
// within that interval. Null with errno set and registry_refusal saying
// why.
// `walk`, where given, gets the number of the walk that found it, which
// changes whenever the store is walked to again.
std::shared_ptr<const UniqueFd> registry_store_folder(const std::string& store, bool make,
                                                      std::uint64_t* walk = nullptr);
// The number of the walk kept for `store`, without looking at its path; 0
// where none is kept.
std::uint64_t registry_store_walk(const std::string& store);

// Opens `path`, a store's folder or a name below it (a store this process
// has reached with registry_store_folder), with `flags` (O_CLOEXEC and
// O_NOFOLLOW added) from the store's descriptor, following no link on the
// way: -1 with errno set, ELOOP (registry_refusal naming the link) where a
// name on the way is a symbolic link, EXDEV where `path` lies in no store.
int open_in_store(const std::string& path, int flags);

// Why a registry call of this thread was last refused for what it met on
// its way: a link in the store, a store that could not be walked to.
std::string registry_refusal();
void set_registry_refusal(const std::string& why);

// Walks to every store again at its next use.
void registry_forget_stores();

// Tests: opens names below a store one by one, as where the kernel lacks
// openat2 (false: as the kernel allows).
void registry_open_name_by_name(bool on);

}  // namespace platform
