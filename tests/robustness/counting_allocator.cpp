/*
 * Replaces the global operator new and delete so that a test can make one chosen allocation fail
 * and then see what was left allocated. Every form of new goes through AllocateOrThrow or
 * AllocateOrNull, which ask ShouldFail first and then let Allocate put a Header in front of the
 * block. Every form of delete goes through Release, which reads that Header to check the pairing
 * and to settle the live count. Arm opens a numbered window and resets the counters, and Disarm
 * ends the counting. The state is global atomics, shared by all threads.
 */
#include "robustness/counting_allocator.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace kinfit::robust::allocation {

namespace {

// In front of every block. 16 bytes keep plain blocks aligned for any
// fundamental type.
struct Header {
    std::size_t size;
    // Compared as a whole on release, so scalar against array and plain against aligned both show
    // up.
    uint32_t form;    // kScalar or kArray, | kAligned
    uint32_t window;  // the window it was allocated in, 0 outside any
};
static_assert(sizeof(Header) == 16, "the header keeps plain blocks 16-byte aligned");

constexpr uint32_t kScalar = 1;
constexpr uint32_t kArray = 2;
constexpr uint32_t kAligned = 4;

// These atomics are constant-initialized, so they are ready even for allocations made while other
// static objects are being constructed.
std::atomic<bool> armed{false};
std::atomic<uint32_t> window{0};
std::atomic<int64_t> count{0};
// Numbers start at 1, so a value of 0 or less makes nothing fail.
std::atomic<int64_t> failAt{0};
std::atomic<bool> failed{false};
std::atomic<int64_t> live{0};
std::atomic<int64_t> mismatches{0};

// Whether this allocation is the one to fail; counts it.
bool ShouldFail() {
    if (!armed.load(std::memory_order_relaxed)) return false;
    // fetch_add hands each number to one thread only, so a single allocation per window can match
    // failAt; the ones after it succeed again.
    const int64_t number = count.fetch_add(1, std::memory_order_relaxed) + 1;
    if (number != failAt.load(std::memory_order_relaxed)) return false;
    failed.store(true, std::memory_order_relaxed);
    return true;
}

void *Allocate(std::size_t size, std::size_t alignment, uint32_t form) {
    // The header sits right before the block; an aligned block leaves a
    // whole alignment unit in front for it.
    const std::size_t front = alignment > sizeof(Header) ? alignment : sizeof(Header);
    // Twice front covers the header space and the rounding up below, as alignment is at most
    // front, so neither sum can wrap around.
    if (size > static_cast<std::size_t>(-1) - 2 * front) return nullptr;
    unsigned char *base;
    if ((form & kAligned) != 0) {
        // aligned_alloc wants a multiple of the alignment. For size 100 and alignment 64, front is
        // 64 and total is 227 / 64 * 64 = 192; the block starts at base + 64 and its header at
        // base + 48.
        const std::size_t total = (front + size + alignment - 1) / alignment * alignment;
        base = static_cast<unsigned char *>(std::aligned_alloc(alignment, total));
    } else {
        // A request for 0 bytes still allocates the header, so it yields a distinct non-null
        // pointer.
        base = static_cast<unsigned char *>(std::malloc(front + size));
    }
    if (base == nullptr) return nullptr;
    unsigned char *block = base + front;
    Header *header = static_cast<Header *>(static_cast<void *>(block - sizeof(Header)));
    header->size = size;
    header->form = form;
    header->window = armed.load(std::memory_order_relaxed) ? window.load() : 0;
    if (header->window != 0) live.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void *AllocateOrThrow(std::size_t size, std::size_t alignment, uint32_t form) {
    // An injected failure happens before any memory is taken, so there is nothing to undo. A real
    // shortage throws the same exception but leaves failed unset.
    if (ShouldFail()) throw std::bad_alloc();
    void *block = Allocate(size, alignment, form);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void *AllocateOrNull(std::size_t size, std::size_t alignment, uint32_t form) noexcept {
    if (ShouldFail()) return nullptr;
    return Allocate(size, alignment, form);
}

// `size` is 0 for the unsized forms.
void Release(void *pointer, std::size_t size, std::size_t alignment, uint32_t form) noexcept {
    if (pointer == nullptr) return;
    unsigned char *block = static_cast<unsigned char *>(pointer);
    Header *header = static_cast<Header *>(static_cast<void *>(block - sizeof(Header)));
    // A mismatch is counted and the block is still freed. A block from new[] given to plain delete
    // compares 2 with 1.
    if (header->form != form || (size != 0 && header->size != size))
        mismatches.fetch_add(1, std::memory_order_relaxed);
    // Only blocks of the latest window count, so freeing an older one does not lower live. This
    // also works after Disarm, which leaves the window number alone.
    if (header->window != 0 && header->window == window.load()) live.fetch_sub(1);
    // front is computed again, not stored, so alignment must be the one used for the allocation;
    // otherwise free would get a wrong address.
    const std::size_t front = alignment > sizeof(Header) ? alignment : sizeof(Header);
    std::free(block - front);
}

constexpr std::size_t kPlain = sizeof(Header);

std::size_t AlignmentOf(std::align_val_t alignment) { return static_cast<std::size_t>(alignment); }

}  // namespace

// armed is set last, so that counting begins only once the counters and the new window number are
// in place. mismatches is not reset and adds up over all windows.
void Arm(int64_t failingAllocation) {
    count.store(0);
    failed.store(false);
    live.store(0);
    failAt.store(failingAllocation);
    window.fetch_add(1);
    armed.store(true);
}

void Disarm() { armed.store(false); }

// Includes the allocation that was made to fail, since ShouldFail counts before it compares.
int64_t Count() { return count.load(); }

bool Failed() { return failed.load(); }

// Blocks allocated in the latest window and not yet released; blocks allocated while disarmed are
// left out.
int64_t Live() { return live.load(); }

int64_t Mismatches() { return mismatches.load(); }

}  // namespace kinfit::robust::allocation

namespace alloc = kinfit::robust::allocation;

// The replaceable global allocation functions, every form.
void *operator new(std::size_t size) {
    return alloc::AllocateOrThrow(size, alloc::kPlain, alloc::kScalar);
}
void *operator new[](std::size_t size) {
    return alloc::AllocateOrThrow(size, alloc::kPlain, alloc::kArray);
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    return alloc::AllocateOrNull(size, alloc::kPlain, alloc::kScalar);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    return alloc::AllocateOrNull(size, alloc::kPlain, alloc::kArray);
}
void *operator new(std::size_t size, std::align_val_t a) {
    return alloc::AllocateOrThrow(size, alloc::AlignmentOf(a), alloc::kScalar | alloc::kAligned);
}
void *operator new[](std::size_t size, std::align_val_t a) {
    return alloc::AllocateOrThrow(size, alloc::AlignmentOf(a), alloc::kArray | alloc::kAligned);
}
void *operator new(std::size_t size, std::align_val_t a, const std::nothrow_t &) noexcept {
    return alloc::AllocateOrNull(size, alloc::AlignmentOf(a), alloc::kScalar | alloc::kAligned);
}
void *operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t &) noexcept {
    return alloc::AllocateOrNull(size, alloc::AlignmentOf(a), alloc::kArray | alloc::kAligned);
}

void operator delete(void *p) noexcept { alloc::Release(p, 0, alloc::kPlain, alloc::kScalar); }
void operator delete[](void *p) noexcept { alloc::Release(p, 0, alloc::kPlain, alloc::kArray); }
void operator delete(void *p, std::size_t size) noexcept {
    alloc::Release(p, size, alloc::kPlain, alloc::kScalar);
}
void operator delete[](void *p, std::size_t size) noexcept {
    alloc::Release(p, size, alloc::kPlain, alloc::kArray);
}
// The nothrow forms of delete are called by the language when a constructor throws inside a new
// (std::nothrow) expression.
void operator delete(void *p, const std::nothrow_t &) noexcept {
    alloc::Release(p, 0, alloc::kPlain, alloc::kScalar);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept {
    alloc::Release(p, 0, alloc::kPlain, alloc::kArray);
}
void operator delete(void *p, std::align_val_t a) noexcept {
    alloc::Release(p, 0, alloc::AlignmentOf(a), alloc::kScalar | alloc::kAligned);
}
void operator delete[](void *p, std::align_val_t a) noexcept {
    alloc::Release(p, 0, alloc::AlignmentOf(a), alloc::kArray | alloc::kAligned);
}
// The sized forms also let Release compare the caller's size with the recorded one.
void operator delete(void *p, std::size_t size, std::align_val_t a) noexcept {
    alloc::Release(p, size, alloc::AlignmentOf(a), alloc::kScalar | alloc::kAligned);
}
void operator delete[](void *p, std::size_t size, std::align_val_t a) noexcept {
    alloc::Release(p, size, alloc::AlignmentOf(a), alloc::kArray | alloc::kAligned);
}
void operator delete(void *p, std::align_val_t a, const std::nothrow_t &) noexcept {
    alloc::Release(p, 0, alloc::AlignmentOf(a), alloc::kScalar | alloc::kAligned);
}
void operator delete[](void *p, std::align_val_t a, const std::nothrow_t &) noexcept {
    alloc::Release(p, 0, alloc::AlignmentOf(a), alloc::kArray | alloc::kAligned);
}
