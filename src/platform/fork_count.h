#pragma once
// How many forks this process came through: state kept for one process
// (watches, lock descriptors, thread locks) is its parent's in a child,
// and made afresh when this count differs from the one it was made at.

namespace platform {

unsigned forks_so_far();

}  // namespace platform
