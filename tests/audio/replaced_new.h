#pragma once
// Replaces every form of the global operator new and delete (plain, array,
// nothrow, aligned, sized) with malloc-based ones that call
// `NoteAllocation()` for each allocation. Every form must be replaced
// together: a nothrow or aligned new left to the runtime would be freed by
// the replaced delete through the wrong allocator (AddressSanitizer reports
// it as an alloc-dealloc mismatch).
//
// Include from exactly one source file of a test executable, which defines
// `void NoteAllocation() noexcept;`.

#include <cstddef>
#include <cstdlib>
#include <new>

void NoteAllocation() noexcept;

namespace replaced_new {

inline void* allocate(std::size_t n) {
  NoteAllocation();
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

inline void* allocateAligned(std::size_t n, std::align_val_t al) {
  NoteAllocation();
  std::size_t a = static_cast<std::size_t>(al);
  void* p = std::aligned_alloc(a, (n + a - 1) / a * a);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace replaced_new

void* operator new(std::size_t n) { return replaced_new::allocate(n); }
void* operator new[](std::size_t n) { return replaced_new::allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return replaced_new::allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return replaced_new::allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t n, std::align_val_t al) { return replaced_new::allocateAligned(n, al); }
void* operator new[](std::size_t n, std::align_val_t al) { return replaced_new::allocateAligned(n, al); }
void* operator new(std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  try {
    return replaced_new::allocateAligned(n, al);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  try {
    return replaced_new::allocateAligned(n, al);
  } catch (...) {
    return nullptr;
  }
}
namespace replaced_new {
// Out of line: once a replaced delete is inlined after a new-expression, GCC
// pairs the two and warns about free() on memory from operator new
// (-Wmismatched-new-delete), not knowing that this operator new is malloc.
[[gnu::noinline]] inline void release(void* p) noexcept { std::free(p); }
}  // namespace replaced_new
void operator delete(void* p) noexcept { replaced_new::release(p); }
void operator delete[](void* p) noexcept { replaced_new::release(p); }
void operator delete(void* p, std::size_t) noexcept { replaced_new::release(p); }
void operator delete[](void* p, std::size_t) noexcept { replaced_new::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { replaced_new::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { replaced_new::release(p); }
void operator delete(void* p, std::align_val_t) noexcept { replaced_new::release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { replaced_new::release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { replaced_new::release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { replaced_new::release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { replaced_new::release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { replaced_new::release(p); }
