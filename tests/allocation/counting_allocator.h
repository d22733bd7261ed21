// This test program replaces the global operator new and delete: every
// allocation is counted, and one chosen allocation can be made to fail with
// std::bad_alloc, so that a test can fail each allocation of a call in turn.
#ifndef KINFIT_TESTS_ALLOCATION_COUNTING_ALLOCATOR_H
#define KINFIT_TESTS_ALLOCATION_COUNTING_ALLOCATOR_H

#include <gtest/gtest.h>

#include <new>

namespace kinfit::test {

// Makes the n-th allocation from now (n >= 1) raise std::bad_alloc; 0 disarms.
void FailAllocation(long n);
// Whether the armed failure has not happened yet.
bool AllocationFailurePending();
// Allocations made and not yet released.
long LiveAllocations();

// Runs `call` once for every allocation it makes, failing the first, then the
// second, … allocation, until a run completes without reaching the armed one.
// Each failing run must raise std::bad_alloc and leave no allocation behind;
// `check` runs after every failing run. Returns the number of allocations of
// the complete run.
template <class Call, class Check>
long FailEachAllocationInTurn(Call call, Check check) {
    for (long n = 1;; ++n) {
        const long live = LiveAllocations();
        bool raised = false;
        FailAllocation(n);
        try {
            call();
        } catch (const std::bad_alloc &) {
            raised = true;
        }
        const bool reached = !AllocationFailurePending();
        FailAllocation(0);
        EXPECT_EQ(live, LiveAllocations())
            << "allocations leaked when allocation " << n << " failed";
        if (!reached) {
            EXPECT_FALSE(raised);
            return n - 1;
        }
        EXPECT_TRUE(raised) << "allocation " << n << " failed without std::bad_alloc";
        check();
    }
}

}  // namespace kinfit::test

#endif
