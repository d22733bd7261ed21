// Which positions of the full vector are free for each flag combination,
// and that ReduceSystem and ApplyIncrement walk them in the same order.
#include <string>
#include <vector>

#include "onesite/dissociation_fitting.h"
#include "onesite/masstransport_fitting.h"
#include "onesite/standard_fitting.h"
#include "support/test_support.h"

namespace kinfit::test {
namespace {

enum class Kind { kStandard, kMasstransport, kDissociation };

// One row of the table. shiftFixed and bulkFixed must have equal length, since CheckOrder takes
// the curve count from shiftFixed and indexes both with it.
struct OrderCase {
    const char *name;
    Kind kind;
    // A nonzero Fixed flag takes its parameter out of the free list. rmaxGlobal picks between two
    // places: 1 frees the shared Rmax at position 2, 0 frees the Rmax of each curve instead.
    uint8_t kaFixed, kdFixed, rmaxGlobal, ktFixed;
    std::vector<uint8_t> shiftFixed;  // one per curve
    std::vector<uint8_t> bulkFixed;
    std::vector<std::size_t> free;  // expected free positions, in order
};

void PrintTo(const OrderCase &c, std::ostream *os) { *os << c.name; }

// For example, standard_shared_mixed has Kd fixed and a shared Rmax, leaving 0 and 2 of the
// globals. Curve 0 holds 3 to 5 and keeps only its Bulk, 4; curve 1 holds 6 to 8 and keeps only
// its Shift, 6. That gives {0, 2, 4, 6}.
const OrderCase kCases[] = {
    // Standard: Ka, Kd, Rmax, then Shift, Bulk, Rmax per curve.
    {"standard_shared", Kind::kStandard, 0, 0, 1, 0, {0}, {0}, {0, 1, 2, 3, 4}},
    {"standard_per_curve", Kind::kStandard, 0, 0, 0, 0, {0}, {0}, {0, 1, 3, 4, 5}},
    {"standard_ka_fixed_two_curves",
     Kind::kStandard,
     1,
     0,
     0,
     0,
     {0, 0},
     {0, 0},
     {1, 3, 4, 5, 6, 7, 8}},
    {"standard_first_bulk_fixed", Kind::kStandard, 1, 0, 0, 0, {0, 0}, {1, 0}, {1, 3, 5, 6, 7, 8}},
    {"standard_shared_mixed", Kind::kStandard, 0, 1, 1, 0, {1, 0}, {0, 1}, {0, 2, 4, 6}},
    {"standard_nothing_free", Kind::kStandard, 1, 1, 0, 0, {}, {}, {}},
    // Mass transport: Ka, Kd, Rmax, Kt, then Shift, Bulk, Rmax per curve.
    {"masstransport_per_curve", Kind::kMasstransport, 0, 0, 0, 0, {0}, {0}, {0, 1, 3, 4, 5, 6}},
    {"masstransport_kt_fixed", Kind::kMasstransport, 0, 0, 0, 1, {0}, {0}, {0, 1, 4, 5, 6}},
    {"masstransport_shared_mixed",
     Kind::kMasstransport,
     0,
     1,
     1,
     0,
     {0, 1},
     {0, 0},
     {0, 2, 3, 4, 5, 8}},
    // Dissociation: Kd, then Bulk per curve; the other flags play no part.
    {"dissociation_kd_fixed", Kind::kDissociation, 0, 1, 0, 0, {0, 0, 0}, {0, 0, 0}, {1, 2, 3}},
    {"dissociation_middle_fixed", Kind::kDissociation, 1, 0, 1, 1, {1, 1, 1}, {0, 1, 0}, {0, 1, 3}},
    {"dissociation_nothing_free", Kind::kDissociation, 0, 1, 0, 0, {0, 0}, {1, 1}, {}},
};

std::size_t GlobalCount(Kind kind) {
    return kind == Kind::kStandard ? 3 : kind == Kind::kMasstransport ? 4 : 1;
}
std::size_t LocalCount(Kind kind) { return kind == Kind::kDissociation ? 1 : 3; }

// The record field at a full position.
double FieldAt(Kind kind, const FittingParametersModel &record, std::size_t position) {
    const std::size_t g = GlobalCount(kind);
    if (kind == Kind::kDissociation) {
        if (position == 0) return record.Kd;
        return record.Curves[position - 1].Bulk;
    }
    if (position < g) {
        // Kt at index 3 is reached only with four globals; in the standard layout position 3 is
        // already the Shift of curve 0.
        const double globals[] = {record.Ka, record.Kd, record.Rmax, record.Kt};
        return globals[position];
    }
    // With three globals, position 7 is 4 places into the locals: curve 4 / 3 = 1, field 4 % 3 =
    // 1, its Bulk.
    const FittingCurveModel &curve = record.Curves[(position - g) / 3];
    const double locals[] = {curve.Shift, curve.Bulk, curve.Rmax};
    return locals[(position - g) % 3];
}

// Sum of every parameter field of a one-site record.
double SumOfFields(const FittingParametersModel &record) {
    // Fields that the model under test does not use are summed too, so a stray write to one of
    // them shows in the total.
    double sum = record.Ka + record.Kd + record.Rmax + record.Kt;
    for (int32_t c = 0; c < record.CurveCount; ++c)
        sum += record.Curves[c].Shift + record.Curves[c].Bulk + record.Curves[c].Rmax;
    return sum;
}

// Builds a record from the case, reduces a full system whose entries tell their own position, then
// applies an increment whose values tell their own index. Both results are compared with the same
// expected list, which ties the two methods to one order.
template <class Model>
void CheckOrder(const OrderCase &param) {
    CurveSet curves;
    for (std::size_t c = 0; c < param.shiftFixed.size(); ++c) {
        FittingCurveModel &curve = curves.AddPoints({{0.f, 0.f}});
        curve.ShiftFixed = param.shiftFixed[c];
        curve.BulkFixed = param.bulkFixed[c];
    }
    // Parameters have to start at 0, because the checks after ApplyIncrement compare the fields
    // with the bare increments.
    FittingParametersModel record{};
    curves.Attach(record, 0.0, 1.0);
    record.KaFixed = param.kaFixed;
    record.KdFixed = param.kdFixed;
    record.RmaxGlobal = param.rmaxGlobal;
    record.KtFixed = param.ktFixed;

    Model model;
    const std::size_t n =
        GlobalCount(param.kind) + LocalCount(param.kind) * param.shiftFixed.size();
    // Ties this file's layout helpers to the model's own counts before alpha and beta are sized
    // from them.
    ASSERT_EQ(n,
              static_cast<std::size_t>(model.GlobalParameterCount()) +
                  static_cast<std::size_t>(model.LocalParameterCount()) * param.shiftFixed.size());
    Matrix alpha(n, Vector(n));
    Vector beta(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Each entry is unique: beta runs -1, -2, -3 and so on, and alpha[3][5] is 3005 while
        // alpha[5][3] is 5003, so a swapped or shifted index cannot pass.
        beta[i] = -static_cast<double>(i) - 1.0;
        for (std::size_t j = 0; j < n; ++j) alpha[i][j] = static_cast<double>(1000 * i + j);
    }
    // Whatever the outputs held before is replaced.
    Matrix A(5, Vector(9, 7.0));
    // No case expects 11 free parameters or rows of 9, so the outputs must be resized as well as
    // overwritten.
    Vector b(11, 7.0);
    model.ReduceSystem(record, alpha, beta, A, b);

    const std::size_t m = param.free.size();
    // The size checks are ASSERTs because the loops below index A and b up to m.
    ASSERT_EQ(m, A.size());
    ASSERT_EQ(m, b.size());
    for (std::size_t r = 0; r < m; ++r) {
        EXPECT_EQ(beta[param.free[r]], b[r]) << r;
        ASSERT_EQ(m, A[r].size());
        for (std::size_t s = 0; s < m; ++s)
            EXPECT_EQ(alpha[param.free[r]][param.free[s]], A[r][s]) << r << " " << s;
    }

    // The k-th increment lands on the k-th free position and nowhere else.
    std::vector<double> increment(m);
    for (std::size_t k = 0; k < m; ++k) increment[k] = static_cast<double>(k + 1);
    model.ApplyIncrement(record, increment.data());
    for (std::size_t k = 0; k < m; ++k)
        EXPECT_EQ(static_cast<double>(k + 1), FieldAt(param.kind, record, param.free[k]))
            << "position " << param.free[k];
    // Increments 1 to m add up to m(m + 1) / 2, for instance 10 for four free parameters. With the
    // free fields already matched, a further write elsewhere would shift this sum. With nothing
    // free the sum must be 0.
    EXPECT_EQ(static_cast<double>(m * (m + 1) / 2), SumOfFields(record));
}

class ReducedOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(ReducedOrderTest, ReduceSystemAndApplyIncrementAgree) {
    // The model is a template argument, so the kind known only at run time is mapped to a type
    // here.
    switch (GetParam().kind) {
        case Kind::kStandard:
            CheckOrder<StandardFitting>(GetParam());
            break;
        case Kind::kMasstransport:
            CheckOrder<MasstransportFitting>(GetParam());
            break;
        case Kind::kDissociation:
            CheckOrder<DissociationFitting>(GetParam());
            break;
    }
}

// GoogleTest needs these names to be unique and made of letters, digits and underscores, which
// binds the name column of kCases.
INSTANTIATE_TEST_SUITE_P(Cases, ReducedOrderTest, ::testing::ValuesIn(kCases),
                         [](const auto &c) { return std::string(c.param.name); });

}  // namespace
}  // namespace kinfit::test
