#pragma once
// The objects of one kind that stand behind live HANDLE values. A HANDLE is
// the object's address, but it is only dereferenced after it was found here,
// so a stale or foreign handle gives ERROR_INVALID_HANDLE instead of a crash,
// and a call in progress keeps its object alive while another thread closes it.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "platform/win_types.h"

namespace platform {

template <typename T>
class LiveObjects {
 public:
  HANDLE add(std::shared_ptr<T> object) {
    HANDLE handle = object.get();
    std::unique_lock<std::shared_mutex> lock(mutex_);
    objects_[handle] = std::move(object);
    return handle;
  }

  // The object behind `handle`, or null.
  std::shared_ptr<T> find(HANDLE handle) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    auto it = objects_.find(handle);
    return it == objects_.end() ? nullptr : it->second;
  }

  bool contains(HANDLE handle) const { return find(handle) != nullptr; }

  // Removes `handle` and hands its object back (null when it was not live).
  std::shared_ptr<T> remove(HANDLE handle) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    auto it = objects_.find(handle);
    if (it == objects_.end()) return nullptr;
    std::shared_ptr<T> object = std::move(it->second);
    objects_.erase(it);
    return object;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<HANDLE, std::shared_ptr<T>> objects_;
};

}  // namespace platform
