// The allocator the client's JSON readers and writers use: RapidJSON's own
// hand back null when memory runs out and then write through it; this one
// throws std::bad_alloc instead (caught before the C interface).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

class ThrowingAllocator {
 public:
  [[maybe_unused]] static const bool kNeedFree = true;
  void *Malloc(size_t size) {
    if (!size) return nullptr;
    void *p = std::malloc(size);
    if (!p) throw std::bad_alloc();
    return p;
  }
  void *Realloc(void *old, size_t /*old_size*/, size_t new_size) {
    if (!new_size) {
      std::free(old);
      return nullptr;
    }
    void *p = std::realloc(old, new_size);
    if (!p) throw std::bad_alloc();
    return p;
  }
  static void Free(void *p) { std::free(p); }
};
