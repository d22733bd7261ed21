// A C++ host linked against kinfit.dll through its import library: the
// standard allocation failure raised inside the DLL reaches the host as
// std::bad_alloc and can be caught there, and the DLL works normally after
// it. The DLL and this program each link their own static copy of libgcc
// and libstdc++; the exception crosses between them by the Windows x64
// structured unwinding, which walks frames of both modules through their
// unwind tables, and the catch matches std::bad_alloc by the mangled name of
// its type, as both copies name it alike. (The two copies keep separate
// counts of uncaught exceptions: the DLL's counts the throw, the host's the
// catch, so afterwards std::uncaught_exceptions() in the host is one too
// low. Nothing here relies on it.)
//
// A negative CurveCount makes the first array the library allocates, one
// dissociation level per curve, an impossible request.
#include <cstdio>
#include <new>

#include "kinfit.h"
#include "kinfit_built_exports.h"

namespace {

int failures = 0;
int checked = 0;

template <class Call>
void ExpectBadAlloc(const char *name, Call call) {
    ++checked;
    try {
        call();
    } catch (const std::bad_alloc &e) {
        std::printf("%s: %s reached the host as std::bad_alloc\n", name, e.what());
        return;
    } catch (...) {
        std::printf("FAILED %s: an exception other than std::bad_alloc reached the host\n", name);
        ++failures;
        return;
    }
    std::printf("FAILED %s: no exception reached the host\n", name);
    ++failures;
}

}  // namespace

int main() {
#ifdef KINFIT_BUILT_FittingOfBiExponentialModel
    ExpectBadAlloc("FittingOfBiExponentialModel", [] {
        FittingBiExponentialModelParameters record{};
        record.CurveCount = -1;
        FittingOfBiExponentialModel(&record, 1e-10, 10);
    });
#endif
#define KINFIT_ONE_SITE_CASE(function)               \
    ExpectBadAlloc(#function, [] {                   \
        FittingParametersModel record{};             \
        FittingProcessVisualizationModel progress{}; \
        record.CurveCount = -1;                      \
        function(&record, 1e-10, 10, &progress);     \
    })
#ifdef KINFIT_BUILT_FittingOfStandardModel
    KINFIT_ONE_SITE_CASE(FittingOfStandardModel);
#endif
#ifdef KINFIT_BUILT_FittingOfMasstransportModel
    KINFIT_ONE_SITE_CASE(FittingOfMasstransportModel);
#endif
#ifdef KINFIT_BUILT_FittingOfDissociationModel
    KINFIT_ONE_SITE_CASE(FittingOfDissociationModel);
#endif
#ifdef KINFIT_BUILT_FittingOfHeterogenousAnalyteModel
    ExpectBadAlloc("FittingOfHeterogenousAnalyteModel", [] {
        HeterogenousFittingModelParameters record{};
        HeterogenousFittingProcessVizualizationModel progress{};
        record.CurveCount = -1;
        FittingOfHeterogenousAnalyteModel(&record, 1e-10, 10, &progress);
    });
#endif

    // After the exceptions the DLL still fits: one flat curve, no iteration.
    {
        CurvePoint points[8];
        for (int i = 0; i < 8; ++i) points[i] = {static_cast<float>(i), 10.0f};
        FittingCurveModel curve{};
        curve.PointCount = 8;
        curve.Points = points;
        FittingBiExponentialModelParameters record{};
        record.CurveCount = 1;
        record.Curves = &curve;
        record.DissociationStart = 7.0;
        record.StartResponse = 10.0;
        record.PlateauResponse = 10.0;
        record.FirstPercent = 50.0;
        record.K1 = 1.0;
        record.K2 = 0.1;
        record.StartResponseLimit = 1e9;
        record.ResidualError = -1.0;
        FittingOfBiExponentialModel(&record, 1e-10, 0);
        ++checked;
        if (record.ResidualError != 0.0) {
            std::printf("FAILED: a fit after the exceptions gives ResidualError %g, not 0\n",
                        record.ResidualError);
            ++failures;
        }
    }

    std::printf("%d passed, %d failed\n", checked - failures, failures);
    return failures == 0 ? 0 : 1;
}
