/*
 * Fits single-cycle curves by least squares, with one set of rates for all curves and a capacity
 * shared or per curve. FromParameters copies the caller's parameters into a record, and WriteBack
 * returns fitted values. For each curve a chain object gives the response and its derivatives,
 * which become a sum of squares or normal equations; the mechanism picks the chain type through a
 * template argument. SumOfSquares can leave its exponentials for BuildNormalEquations to reuse.
 * ReduceSystem and ApplyIncrement have to agree on the order of the free parameters. The registry
 * entries at the end publish the ranges the fit enforces.
 */
#include "singlecycle/single_cycle_fitting.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "onesite/common_fitting.h"
#include "registry/registry.h"
#include "singlecycle/chained_response.h"
#include "singlecycle/two_state_chain.h"

namespace kinfit {

namespace {

using Params = SingleCycleRecord;

// Ranges after every update. Wide: they only keep the closed form defined
// (rates positive, capacities not negative) and stop a runaway step.
constexpr double kKaMin = 1e-3;
constexpr double kKaMax = 1e12;
// A positive Kd keeps s = Ka·C + Kd above 0 even where C is 0, and the plateau divides by s.
constexpr double kKdMin = 1e-9;
constexpr double kKdMax = 1e6;
constexpr double kRmaxMax = 1e10;
// The change of the complex (two-state), 1/s; Ka2 = 0 switches it off.
constexpr double kKa2Max = 1e6;
constexpr double kKd2Min = 1e-9;
constexpr double kKd2Max = 1e6;

// max(lower, min(value, upper)); a NaN passes, so that its sum of squares
// rejects the step rather than a clamp hiding it.
double Clamp(double value, double lower, double upper) {
    // Both comparisons are false for a NaN, which therefore comes out unchanged. Writing the first
    // as value < upper ? value : upper would turn a NaN into upper.
    const double capped = value > upper ? upper : value;
    return lower > capped ? lower : capped;
}

// The bulks of curve c a fit moves: one for a shared bulk, one per
// injection otherwise; none when the curve's bulks are fixed.
std::size_t FreeBulkCount(const Params &record, std::size_t c) {
    if (record.Curves[c].BulkFixed != 0) return 0;
    return record.BulkPerInjection ? record.schedules[c].size() : 1;
}

// Values of packed fields are read by name, never through a conditional
// (whose lvalue would bind a reference to an unaligned double).
double CapacityOf(const Params &record, std::size_t c) {
    if (record.RmaxGlobal) return record.Rmax;
    return record.Curves[c].Rmax;
}

// The index is used only with a bulk per injection, and must then be 0 or more; both callers ask
// only while an injection runs.
double BulkOf(const Params &record, std::size_t c, int32_t injection) {
    if (record.BulkPerInjection)
        return record.schedules[c][static_cast<std::size_t>(injection)].Bulk;
    return record.Curves[c].Bulk;
}

// The rate constants in row order.
void RatesOf(const Params &record, double *rates) {
    rates[0] = record.Ka;
    rates[1] = record.Kd;
    rates[2] = record.Ka2;
    rates[3] = record.Kd2;
}

// A curve's point count, 0 when negative (read by value: the field is packed).
int32_t PointsOf(const FittingCurveModel &curve) {
    const int32_t count = curve.PointCount;
    return count > 0 ? count : 0;
}

// The driver's copies of a record share its points, not its curve array.
const CurvePoint *FirstPoints(const Params &record) {
    return record.CurveCount > 0 ? record.Curves[0].Points : nullptr;
}

std::size_t CurveCountOf(const Params &record) {
    return record.CurveCount > 0 ? static_cast<std::size_t>(record.CurveCount) : 0;
}

}  // namespace

SingleCycleRecord FromParameters(const SingleCycleParameters &parameters) {
    SingleCycleRecord record;
    record.CurveCount = parameters.CurveCount > 0 ? parameters.CurveCount : 0;
    record.Curves = parameters.Curves;
    record.KaFixed = parameters.KaFixed != 0;
    record.KdFixed = parameters.KdFixed != 0;
    record.RmaxGlobal = parameters.RmaxGlobal != 0;
    record.BulkPerInjection = parameters.BulkPerInjection != 0;
    record.Ka = parameters.Ka;
    record.Kd = parameters.Kd;
    record.Rmax = parameters.Rmax;
    record.KaError = parameters.KaError;
    record.KdError = parameters.KdError;
    record.RmaxError = parameters.RmaxError;
    // Any other mechanism value is taken as one-to-one, and the second step's fields are then
    // neither read nor written back.
    record.TwoState = parameters.Mechanism == KINFIT_SINGLE_CYCLE_TWO_STATE;
    if (record.TwoState) {
        record.Ka2Fixed = parameters.Ka2Fixed != 0;
        record.Kd2Fixed = parameters.Kd2Fixed != 0;
        record.Ka2 = parameters.Ka2;
        record.Kd2 = parameters.Kd2;
        record.Ka2Error = parameters.Ka2Error;
        record.Kd2Error = parameters.Kd2Error;
    }
    const std::size_t count = CurveCountOf(record);
    record.schedules.resize(count);
    for (std::size_t c = 0; c < count; ++c) {
        const SingleCycleSchedule &schedule = parameters.Schedules[c];
        // An empty schedule is left empty without reading the Injections pointer. The injections
        // are copied, so bulks moved by the fit reach the caller only through WriteBack.
        if (schedule.InjectionCount > 0)
            record.schedules[c].assign(schedule.Injections,
                                       schedule.Injections + schedule.InjectionCount);
    }
    return record;
}

// Expects the parameters the record was made from: the loop below runs over the record's schedule
// sizes and writes into the caller's arrays, which have to be at least that long.
void WriteBack(const SingleCycleRecord &record, SingleCycleParameters &parameters) {
    parameters.Ka = record.Ka;
    parameters.Kd = record.Kd;
    parameters.Rmax = record.Rmax;
    parameters.KaError = record.KaError;
    parameters.KdError = record.KdError;
    parameters.RmaxError = record.RmaxError;
    if (record.TwoState) {
        parameters.Ka2 = record.Ka2;
        parameters.Kd2 = record.Kd2;
        parameters.Ka2Error = record.Ka2Error;
        parameters.Kd2Error = record.Kd2Error;
    }
    for (std::size_t c = 0; c < CurveCountOf(record); ++c) {
        SingleCycleInjection *injections = parameters.Schedules[c].Injections;
        const std::vector<SingleCycleInjection> &schedule = record.schedules[c];
        for (std::size_t k = 0; k < schedule.size(); ++k) {
            injections[k].Bulk = schedule[k].Bulk;
            injections[k].BulkError = schedule[k].BulkError;
        }
    }
}

// Locals per curve: Rmax plus one bulk, or Rmax plus as many bulks as the longest schedule has.
// Every curve gets the same width, so with schedules of 3 and 5 injections both have 6 locals, and
// the shorter one leaves two that ReduceSystem never marks free.
int32_t SingleCycleLocalCount(const SingleCycleRecord &record) {
    if (!record.BulkPerInjection) return 2;
    std::size_t most = 0;
    for (const auto &schedule : record.schedules) most = std::max(most, schedule.size());
    return 1 + static_cast<int32_t>(most);
}

// Three for one-to-one, five for two-state. Rmax has its global place even when each curve has its
// own; ReduceSystem then drops it.
int32_t SingleCycleGlobalCount(const SingleCycleRecord &record) {
    return static_cast<int32_t>(record.TwoState ? TwoStateChain::kEntries
                                                : ChainedResponse::kEntries);
}

namespace {

template <class Chain>
Chain ChainOf(const Params &record, std::size_t c) {
    double rates[4];
    RatesOf(record, rates);
    const std::vector<SingleCycleInjection> &schedule = record.schedules[c];
    return Chain(rates, CapacityOf(record, c), schedule.data(),
                 static_cast<int32_t>(schedule.size()));
}

// The entry of a compact row that holds the derivative with respect to the
// capacity a curve is fitted with, and that of the bulk of an injection.
template <class Chain>
std::size_t CapacityEntry(const Params &record) {
    // A shared Rmax sits right behind the rates, as the last global. Otherwise the same derivative
    // goes to the curve's own column and the global one stays 0.
    return record.RmaxGlobal ? Chain::kRates : Chain::kEntries + SingleCycleFitting::kCurveRmax;
}
std::size_t BulkEntry(const Params &record, std::size_t globals, int32_t injection) {
    return globals + SingleCycleFitting::kFirstBulk +
           (record.BulkPerInjection ? static_cast<std::size_t>(injection) : 0);
}

// Walks one curve's points in order and returns its sum of squares. The output pointers may be
// null and are then skipped. rows takes the chain's entries plus localCount values per point;
// known and keep hold one exponential per point.
template <class Chain>
double CurveResponseWith(const Params &record, int32_t c, int32_t localCount, double *response,
                         double *rows, const double *known, double *keep) {
    const std::size_t curve = static_cast<std::size_t>(c);
    const FittingCurveModel &element = record.Curves[curve];
    Chain chain = ChainOf<Chain>(record, curve);
    const std::size_t globals = Chain::kEntries;
    const std::size_t width = globals + static_cast<std::size_t>(localCount);
    const std::size_t rmaxEntry = CapacityEntry<Chain>(record);

    double sum = 0.0;
    double chainRow[Chain::kEntries];
    for (int32_t i = 0; i < element.PointCount; ++i) {
        const CurvePoint &point = element.Points[i];
        int32_t injection = -1;
        double *row = rows != nullptr ? rows + static_cast<std::size_t>(i) * width : nullptr;
        double E = known != nullptr ? known[i] : 0.0;
        double f = chain.At(static_cast<double>(point.Time), row != nullptr ? chainRow : nullptr,
                            &injection, E, known != nullptr);
        if (keep != nullptr) keep[i] = E;
        if (injection >= 0) f += BulkOf(record, curve, injection);
        if (row != nullptr) {
            for (std::size_t j = 0; j < width; ++j) row[j] = 0.0;
            for (std::size_t j = 0; j < Chain::kRates; ++j) row[j] = chainRow[j];
            row[rmaxEntry] = chainRow[Chain::kRates];
            if (injection >= 0) row[BulkEntry(record, globals, injection)] = 1.0;
        }
        if (response != nullptr) response[i] = f;
        const double r = static_cast<double>(point.Response) - f;
        sum += r * r;
    }
    return sum;
}

}  // namespace

double SingleCycleFitting::CurveResponse(const Params &record, int32_t c, int32_t localCount,
                                         double *response, double *rows, const double *known,
                                         double *keep) {
    if (record.TwoState)
        return CurveResponseWith<TwoStateChain>(record, c, localCount, response, rows, nullptr,
                                                nullptr);
    return CurveResponseWith<ChainedResponse>(record, c, localCount, response, rows, known, keep);
}

// Compares the rates byte by byte, since a kept exponential is valid only for exactly the same Ka
// and Kd. Rmax and the bulks may differ, as no exponential depends on them. Starts, ends and
// concentrations are not compared; of a schedule, the fit moves only the bulks.
bool SingleCycleFitting::KeptMatches(const Params &record) const {
    return keptValid_ && std::memcmp(&keptKa_, &record.Ka, sizeof(double)) == 0 &&
           std::memcmp(&keptKd_, &record.Kd, sizeof(double)) == 0 &&
           keptPoints_ == FirstPoints(record);
}

double SingleCycleFitting::SumOfSquares(const Params &record, const double *) {
    const std::size_t curves = CurveCountOf(record);
    double *keep = nullptr;
    // Invalid until the last curve is done, so a pass that stops early, for instance on a failed
    // resize, leaves no half-filled store in use.
    keptValid_ = false;
    // A two-state phase has two exponentials a point; they are not kept.
    const bool reuse = reuseExponentials && !record.TwoState;
    if (reuse) {
        std::size_t points = 0;
        for (std::size_t c = 0; c < curves; ++c)
            points += static_cast<std::size_t>(PointsOf(record.Curves[c]));
        // One run for all curves in order: with 100 and 250 points there are 350 places and the
        // second curve begins at 100.
        kept_.resize(points);
        keep = kept_.data();
    }
    double total = 0.0;
    for (std::size_t c = 0; c < curves; ++c) {
        total += CurveResponse(record, static_cast<int32_t>(c), localCount_, nullptr, nullptr,
                               nullptr, keep);
        if (keep != nullptr) keep += PointsOf(record.Curves[c]);
    }
    if (reuse) {
        // These belong to the record evaluated last. If that was a trial step that is then given
        // up, KeptMatches fails for the old rates and the exponentials are computed afresh.
        keptKa_ = record.Ka;
        keptKd_ = record.Kd;
        keptPoints_ = FirstPoints(record);
        keptValid_ = true;
    }
    return total;
}

namespace {

// The normal equations of every curve, added into alpha and beta. `known`
// holds the exponentials of all curves' points in curve order, or is null.
template <class Chain>
void AddNormalEquations(const Params &record, std::size_t locals, const double *known,
                        Matrix &alpha, Vector &beta) {
    const std::size_t globals = Chain::kEntries;
    const std::size_t width = globals + locals;
    std::vector<double> sums(width * width);
    std::vector<double> sumsBeta(width);
    std::vector<std::size_t> position(width);
    // A point's compact row has at most kEntries + 1 entries that are not 0:
    // the rate constants, the capacity in use and the running injection's bulk.
    std::size_t active[Chain::kEntries + 1];
    const std::size_t rmaxEntry = CapacityEntry<Chain>(record);

    for (std::size_t c = 0; c < CurveCountOf(record); ++c) {
        const FittingCurveModel &element = record.Curves[c];
        Chain chain = ChainOf<Chain>(record, c);
        for (std::size_t j = 0; j < globals; ++j) position[j] = j;
        // Compact column to full position: with 3 globals and 2 locals, the locals of the second
        // curve, c = 1, land at 5 and 6, while the globals keep 0 to 2 for every curve.
        for (std::size_t j = 0; j < locals; ++j) position[globals + j] = globals + locals * c + j;
        std::fill(sums.begin(), sums.end(), 0.0);
        std::fill(sumsBeta.begin(), sumsBeta.end(), 0.0);

        for (int32_t i = 0; i < element.PointCount; ++i) {
            const CurvePoint &point = element.Points[i];
            int32_t injection = -1;
            double d[Chain::kEntries + 1];
            double E = known != nullptr ? known[i] : 0.0;
            double f =
                chain.At(static_cast<double>(point.Time), d, &injection, E, known != nullptr);
            for (std::size_t j = 0; j < Chain::kRates; ++j) active[j] = j;
            active[Chain::kRates] = rmaxEntry;
            std::size_t count = Chain::kEntries;
            if (injection >= 0) {
                f += BulkOf(record, c, injection);
                d[count] = 1.0;
                active[count++] = BulkEntry(record, globals, injection);
            }
            const double r = static_cast<double>(point.Response) - f;
            // Works only on the entries that can differ from 0. One-to-one with 10 injections has
            // width 14, so a full row would take 196 products a point, against 16 here during an
            // injection and 9 outside. Both triangles are filled.
            for (std::size_t p = 0; p < count; ++p) {
                sumsBeta[active[p]] += r * d[p];
                for (std::size_t q = 0; q < count; ++q)
                    sums[active[p] * width + active[q]] += d[p] * d[q];
            }
        }

        // Steps by the same count as SumOfSquares did when it filled the store, or the next curve
        // would read the wrong exponentials.
        if (known != nullptr) known += PointsOf(element);
        for (std::size_t j = 0; j < width; ++j) {
            beta[position[j]] += sumsBeta[j];
            for (std::size_t k = 0; k < width; ++k)
                alpha[position[j]][position[k]] += sums[j * width + k];
        }
    }
}

}  // namespace

void SingleCycleFitting::BuildNormalEquations(const Params &record, const double *, Matrix &alpha,
                                              Vector &beta) {
    const std::size_t locals = static_cast<std::size_t>(localCount_);
    if (record.TwoState) {
        AddNormalEquations<TwoStateChain>(record, locals, nullptr, alpha, beta);
        return;
    }
    // Null makes every chain compute its own exponentials, so a store that no longer matches costs
    // time but does not change the result.
    const double *known = reuseExponentials && KeptMatches(record) ? kept_.data() : nullptr;
    AddNormalEquations<ChainedResponse>(record, locals, known, alpha, beta);
}

// The copy needs curves of its own: ComputeStandardErrors zeroes the capacities and bulks of a
// copy and still reads the original record afterwards.
SingleCycleFitting::Params SingleCycleFitting::CopyModel(Params source) {
    return CopyRecordWithCurves(source);
}

// Cuts the full system down to the parameters the fit moves. One-to-one with Ka fixed, a shared
// Rmax and two curves with one free bulk each keeps Kd, Rmax and the two bulks: four unknowns out
// of seven positions.
void SingleCycleFitting::ReduceSystem(Params record, const Matrix &alpha, const Vector &beta,
                                      Matrix &A, Vector &b) {
    const std::size_t globals = static_cast<std::size_t>(globalCount_);
    const std::size_t locals = static_cast<std::size_t>(localCount_);
    const std::size_t curves = CurveCountOf(record);
    std::vector<unsigned char> free(globals + locals * curves, 0);
    free[0] = !record.KaFixed;
    free[1] = !record.KdFixed;
    if (record.TwoState) {
        free[2] = !record.Ka2Fixed;
        free[3] = !record.Kd2Fixed;
    }
    // Exactly one kind of Rmax is free: the shared one here or the one of each curve below. With
    // both free, the unused kind would have an all-zero row and the reduced system would be
    // singular.
    free[globals - 1] = record.RmaxGlobal;
    for (std::size_t c = 0; c < curves; ++c) {
        const std::size_t local = globals + locals * c;
        free[local + kCurveRmax] = !record.RmaxGlobal;
        const std::size_t bulks = FreeBulkCount(record, c);
        // Places beyond this curve's own schedule stay 0 for the same reason.
        for (std::size_t k = 0; k < bulks; ++k) free[local + kFirstBulk + k] = 1;
    }
    ReduceToFreePositions(free, alpha, beta, A, b);
}

// Reads one value per free parameter, in the order in which ReduceSystem marks them: rates, shared
// Rmax, then for each curve its Rmax and bulks. A condition changed in one method has to change in
// the other, or later values land on the wrong parameters. ComputeStandardErrors also hands out
// variance factors through it, which clamping here would distort.
void SingleCycleFitting::ApplyIncrement(Params &record, const double *increment) {
    std::size_t k = 0;
    if (!record.KaFixed) record.Ka += increment[k++];
    if (!record.KdFixed) record.Kd += increment[k++];
    if (record.TwoState) {
        if (!record.Ka2Fixed) record.Ka2 += increment[k++];
        if (!record.Kd2Fixed) record.Kd2 += increment[k++];
    }
    if (record.RmaxGlobal) record.Rmax += increment[k++];
    for (std::size_t c = 0; c < CurveCountOf(record); ++c) {
        FittingCurveModel &curve = record.Curves[c];
        if (!record.RmaxGlobal) curve.Rmax += increment[k++];
        const std::size_t bulks = FreeBulkCount(record, c);
        if (record.BulkPerInjection)
            for (std::size_t j = 0; j < bulks; ++j) record.schedules[c][j].Bulk += increment[k++];
        else if (bulks == 1)
            curve.Bulk += increment[k++];
    }
}

void SingleCycleFitting::PrepareInitialValues(Params &record) { EnforceConstraints(record); }

// Applies to fixed rates and to the Rmax not in use as well. Bulks have no range.
void SingleCycleFitting::EnforceConstraints(Params &record) {
    record.Ka = Clamp(record.Ka, kKaMin, kKaMax);
    record.Kd = Clamp(record.Kd, kKdMin, kKdMax);
    record.Rmax = Clamp(record.Rmax, 0.0, kRmaxMax);
    if (record.TwoState) {
        record.Ka2 = Clamp(record.Ka2, 0.0, kKa2Max);
        record.Kd2 = Clamp(record.Kd2, kKd2Min, kKd2Max);
    }
    for (std::size_t c = 0; c < CurveCountOf(record); ++c)
        record.Curves[c].Rmax = Clamp(record.Curves[c].Rmax, 0.0, kRmaxMax);
}

void SingleCycleFitting::ReportProgress(Progress &progress, const Params &current,
                                        const Params &trial) {
    const std::size_t at = static_cast<std::size_t>(progress.SnapshotCount);
    if (progress.KaHistory != nullptr) progress.KaHistory[at] = static_cast<float>(trial.Ka);
    if (progress.KdHistory != nullptr) progress.KdHistory[at] = static_cast<float>(trial.Kd);
    if (progress.RmaxHistory != nullptr) progress.RmaxHistory[at] = static_cast<float>(trial.Rmax);
    if (progress.CurveRmaxHistory != nullptr) {
        // A row of curves per snapshot: with 3 curves, snapshot 2 of curve 1 is at 2·3 + 1 = 7.
        const std::size_t curves = CurveCountOf(current);
        for (std::size_t c = 0; c < curves; ++c)
            progress.CurveRmaxHistory[at * curves + c] = static_cast<float>(trial.Curves[c].Rmax);
    }
    progress.SnapshotCount = progress.SnapshotCount + 1;
}

// Each error is the square root of s2 times the parameter's variance factor, where s2 is the sum
// of squares over points less free parameters. With 500 points, 4 free parameters and a sum of
// 248, s2 is 0.5, and a factor of 0.02 gives an error of 0.1.
void SingleCycleFitting::ComputeStandardErrors(Params &record, const double *levels) {
    const Vector variance = VarianceFactors(record, levels);

    // Every free parameter of a zeroed copy receives its variance factor.
    Params factors = CopyModel(record);
    CurveArray factorCurves(factors.Curves);
    // The zeros matter: ApplyIncrement adds, so each free parameter ends up holding exactly its
    // factor and each fixed one 0.
    factors.Ka = 0.0;
    factors.Kd = 0.0;
    factors.Rmax = 0.0;
    factors.Ka2 = 0.0;
    factors.Kd2 = 0.0;
    long long points = 0;
    for (std::size_t c = 0; c < CurveCountOf(factors); ++c) {
        factorCurves[c].Rmax = 0.0;
        factorCurves[c].Bulk = 0.0;
        for (SingleCycleInjection &injection : factors.schedules[c]) injection.Bulk = 0.0;
        points += record.Curves[c].PointCount;
    }
    ApplyIncrement(factors, variance.data());

    // With no more points than free parameters the variance is undefined, and the NaN reaches
    // every error written below, those of fixed parameters included.
    const long long divisor = points - static_cast<long long>(variance.size());
    const double s2 = divisor > 0 ? SumOfSquares(record, levels) / static_cast<double>(divisor)
                                  : std::numeric_limits<double>::quiet_NaN();
    record.KaError = std::sqrt(s2 * factors.Ka);
    record.KdError = std::sqrt(s2 * factors.Kd);
    record.RmaxError = std::sqrt(s2 * factors.Rmax);
    if (record.TwoState) {
        record.Ka2Error = std::sqrt(s2 * factors.Ka2);
        record.Kd2Error = std::sqrt(s2 * factors.Kd2);
    }
    for (std::size_t c = 0; c < CurveCountOf(record); ++c) {
        FittingCurveModel &curve = record.Curves[c];
        curve.RmaxError = std::sqrt(s2 * factorCurves[c].Rmax);
        // With a bulk per injection this factor is 0 and the errors go to the schedule below; with
        // one bulk per curve it is the one that counts.
        curve.BulkError = std::sqrt(s2 * factorCurves[c].Bulk);
        if (!record.BulkPerInjection) continue;
        std::vector<SingleCycleInjection> &schedule = record.schedules[c];
        for (std::size_t k = 0; k < schedule.size(); ++k)
            schedule[k].BulkError = std::sqrt(s2 * factors.schedules[c][k].Bulk);
    }
}

// The registry's descriptions of the two mechanisms on this record: the
// ranges are the ones EnforceConstraints applies; the bulk repeats per
// injection when the record has BulkPerInjection set.
namespace registry {

namespace {

constexpr uint32_t kSingleCycleFlags = KINFIT_EVAL_MODEL_KINETIC;
constexpr uint32_t kBulkFlags = kPerCurve | kPerInjection | kFixable | kResponse;

// Rmax is listed twice, as global and as local; the record's RmaxGlobal decides which one is
// fitted.
constexpr KinfitEvalParameterInfo kOneToOneParameters[] = {
    Position("Ka", "1/(M·s)", "Ka", kFixable, kKaMin, kKaMax),
    Position("Kd", "1/s", "Kd", kFixable, kKdMin, kKdMax),
    Position("Rmax", "RU", "Rmax", kResponse | kCapacity, 0.0, kRmaxMax),
    Position("Rmax", "RU", "Rmax", kPerCurve | kResponse | kCapacity, 0.0, kRmaxMax),
    Position("Bulk", "RU", "Bulk", kBulkFlags, -kNoBound, kNoBound),
};

// Ka1 and Kd1 of the binding step are the record's Ka and Kd.
constexpr KinfitEvalParameterInfo kTwoStateParameters[] = {
    Position("Ka1", "1/(M·s)", "Ka", kFixable, kKaMin, kKaMax),
    Position("Kd1", "1/s", "Kd", kFixable, kKdMin, kKdMax),
    Position("Ka2", "1/s", "Ka2", kFixable, 0.0, kKa2Max),
    Position("Kd2", "1/s", "Kd2", kFixable, kKd2Min, kKd2Max),
    Position("Rmax", "RU", "Rmax", kResponse | kCapacity, 0.0, kRmaxMax),
    Position("Rmax", "RU", "Rmax", kPerCurve | kResponse | kCapacity, 0.0, kRmaxMax),
    Position("Bulk", "RU", "Bulk", kBulkFlags, -kNoBound, kNoBound),
};

constexpr KinfitEvalDerivedInfo kAffinity[] = {{"KD", "Kd", "Ka", "M"}};
// Takes the parameter names Kd1 and Ka1, not the record fields Kd and Ka behind them. The ratio is
// that of the binding step alone and leaves the second step out.
constexpr KinfitEvalDerivedInfo kFirstAffinity[] = {{"KD1", "Kd1", "Ka1", "M"}};

static_assert(Globals(kOneToOneParameters) == ChainedResponse::kEntries &&
              Globals(kTwoStateParameters) == TwoStateChain::kEntries);
// With one bulk per curve L is the two locals described.
static_assert(Locals(kOneToOneParameters) == 2 && Locals(kTwoStateParameters) == 2);

}  // namespace

extern const Entry kSingleCycleEntry{
    Describe(KINFIT_EVAL_SINGLE_CYCLE, "single-cycle", "single-cycle one-to-one",
             KINFIT_EVAL_RECORD_SINGLE_CYCLE, "KinfitEvalFitSingleCycle",
             "KinfitEvalSingleCycleCurve", kSingleCycleFlags, kOneToOneParameters, kAffinity),
    nullptr};

// Names the same functions as the entry above; FromParameters tells the two mechanisms apart by
// the Mechanism field.
extern const Entry kSingleCycleTwoStateEntry{
    Describe(KINFIT_EVAL_SINGLE_CYCLE_TWO_STATE, "single-cycle-two-state",
             "single-cycle two-state (induced fit)", KINFIT_EVAL_RECORD_SINGLE_CYCLE,
             "KinfitEvalFitSingleCycle", "KinfitEvalSingleCycleCurve", kSingleCycleFlags,
             kTwoStateParameters, kFirstAffinity),
    nullptr};

}  // namespace registry

}  // namespace kinfit
