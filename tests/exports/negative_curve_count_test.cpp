// A negative CurveCount is a length that cannot be allocated: the export
// raises the standard allocation failure before it writes anything, and
// releases what it had allocated (a sanitizer build reports any leak).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <new>

#include "kinfit.h"
#include "support/test_support.h"

namespace {

TEST(NegativeCurveCount, BiExponentialExportRaisesBadAlloc) {
    for (const int32_t count : {-1, -70, std::numeric_limits<int32_t>::min()}) {
        FittingBiExponentialModelParameters record{};
        record.CurveCount = count;
        record.K1 = 0.1;
        record.K2 = 0.01;
        record.FirstPercent = 50.0;
        record.PlateauResponse = 10.0;
        record.StartResponseLimit = 1e6;
        record.ResidualError = -1.0;
        const auto before = kinfit::test::Bytes(record);
        EXPECT_THROW(FittingOfBiExponentialModel(&record, 1e-6, 10), std::bad_alloc)
            << "CurveCount " << count;
        EXPECT_EQ(before, kinfit::test::Bytes(record)) << "CurveCount " << count;
    }
}

}  // namespace
