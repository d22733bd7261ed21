// The replaced global allocation functions of the fault-injection tests.
// Every form of operator new and delete goes through one counter; inside a
// window opened by Arm the k-th allocation can be made to fail (the
// throwing forms raise std::bad_alloc, the nothrow forms return null), and
// the blocks allocated in the window are counted until they are released.
// Each block carries a header that also catches a release by the wrong form
// (scalar against array, aligned against plain, a wrong size).
#ifndef KINFIT_TESTS_ROBUSTNESS_COUNTING_ALLOCATOR_H
#define KINFIT_TESTS_ROBUSTNESS_COUNTING_ALLOCATOR_H

#include <cstdint>

namespace kinfit::robust::allocation {

// Opens a window: allocations are counted from 1, and the one numbered
// `failAt` fails (none when failAt ≤ 0).
void Arm(int64_t failAt);

// Closes the window.
void Disarm();

// Allocations made in the current or last window.
int64_t Count();

// Whether the window's planned failure happened.
bool Failed();

// Blocks allocated in the current or last window and not yet released.
int64_t Live();

// Releases by a form that does not match the allocation, since start-up.
int64_t Mismatches();

}  // namespace kinfit::robust::allocation

#endif
