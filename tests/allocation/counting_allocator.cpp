/*
 * Sends the replaced global operators through one Allocate and Release pair over malloc and free,
 * so that the scalar, array, sized and nothrow forms share the same two counters. A test arms
 * failAt, runs its code and reads the counters back. They are plain longs without a lock, so
 * allocations must not run on several threads at once.
 */
#include "allocation/counting_allocator.h"

#include <cstdlib>
#include <new>

namespace kinfit::test {
namespace {

long failAt = 0;  // allocations until the failure, 0 = none armed
long live = 0;

void *Allocate(std::size_t size) {
    // Throws before malloc and before live is raised, so a failed allocation is not counted as
    // live. After FailAllocation(2) the first call leaves 1 and succeeds; the second reaches 0 and
    // throws, and later calls succeed because 0 means disarmed.
    if (failAt > 0 && --failAt == 0) throw std::bad_alloc();
    void *memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) throw std::bad_alloc();
    ++live;
    return memory;
}

void Release(void *memory) noexcept {
    if (memory == nullptr) return;
    --live;
    std::free(memory);
}

}  // namespace

void FailAllocation(long n) { failAt = n; }
bool AllocationFailurePending() { return failAt > 0; }
long LiveAllocations() { return live; }

}  // namespace kinfit::test

void *operator new(std::size_t size) { return kinfit::test::Allocate(size); }
void *operator new[](std::size_t size) { return kinfit::test::Allocate(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    try {
        return kinfit::test::Allocate(size);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept {
    return operator new(size, tag);
}
void operator delete(void *memory) noexcept { kinfit::test::Release(memory); }
void operator delete[](void *memory) noexcept { kinfit::test::Release(memory); }
void operator delete(void *memory, std::size_t) noexcept { kinfit::test::Release(memory); }
void operator delete[](void *memory, std::size_t) noexcept { kinfit::test::Release(memory); }
void operator delete(void *memory, const std::nothrow_t &) noexcept {
    kinfit::test::Release(memory);
}
void operator delete[](void *memory, const std::nothrow_t &) noexcept {
    kinfit::test::Release(memory);
}
