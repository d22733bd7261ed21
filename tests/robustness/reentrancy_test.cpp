// Calls on different records from many threads at once: every export on
// several records, each thread with records of its own, gives results
// byte-identical to the same calls made one after another.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "robustness/host_call.h"
#include "robustness/sample_inputs.h"

namespace kinfit::robust {
namespace {

// With three inputs per export, every thread makes kRounds * inputs.size() calls, and the list
// repeats so that later rounds also run on records used before.
constexpr int kThreads = 16;
constexpr int kRounds = 10;

// The order is fixed, and a position in this list identifies an input both in the serial results
// and in each thread's calls.
std::vector<HostInput> Inputs() {
    std::vector<HostInput> inputs;
    for (Export which : kAllExports) {
        inputs.push_back(SampleInput(which));
        inputs.push_back(AlternativeInput(which));
        inputs.push_back(AwkwardInput(which));
    }
    return inputs;
}

TEST(ReentrancyTest, SixteenThreadsGiveTheResultsOfASerialRun) {
    const std::vector<HostInput> inputs = Inputs();
    std::vector<HostImage> serial;
    for (const HostInput &input : inputs) {
        HostCall call(input);
        call.Run();
        // Images of different HostCall objects are compared, so addresses are taken out here and
        // again in the threads.
        serial.push_back(WithoutAddresses(input.which, call.Image()));
    }

    // Sized before any thread starts and never resized after that: each thread writes only element
    // t, so no lock is needed.
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::string> firstMismatch(kThreads);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it; everything else is shared
        // by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            std::vector<std::unique_ptr<HostCall>> calls;
            for (const HostInput &input : inputs) calls.emplace_back(new HostCall(input));
            // Counted only after the thread has built its calls, so that go releases all threads
            // straight into running them.
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            const std::size_t n = calls.size();
            for (int round = 0; round < kRounds; ++round)
                for (std::size_t i = 0; i < n; ++i) {
                    // Each thread starts elsewhere in the list, so that
                    // different exports run side by side.
                    const std::size_t at = (i + static_cast<std::size_t>(t) * 5) % n;
                    HostCall &call = *calls[at];
                    // Each round must start from the input again; a fit continuing from the
                    // previous round's results would not match the serial one.
                    call.Reset();
                    call.Run();
                    if (WithoutAddresses(call.input().which, call.Image()) != serial[at]) {
                        // The post-increment counts every mismatch but describes only the first.
                        if (mismatches[t]++ == 0)
                            firstMismatch[t] = std::string(ExportName(call.input().which)) +
                                               " input " + std::to_string(at) + " round " +
                                               std::to_string(round);
                    }
                }
        });
    }
    while (ready.load() < kThreads) std::this_thread::yield();
    go.store(true);
    // Joining comes before the checks, which read what the threads wrote.
    for (std::thread &thread : threads) thread.join();

    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(0, mismatches[t]) << "thread " << t << ", first at " << firstMismatch[t];
    RecordProperty("threads", kThreads);
    RecordProperty("calls", static_cast<int>(kThreads * kRounds * inputs.size()));
}

}  // namespace
}  // namespace kinfit::robust
