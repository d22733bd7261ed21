// Descriptions of the five models the fitting library exports. They describe
// the records and hooks as they are; the counts are checked against the
// model classes.
#include "biexponential/association_biexponential_fitting.h"
#include "heterogeneous/heterogenous_analyte_fitting.h"
#include "onesite/dissociation_fitting.h"
#include "onesite/masstransport_fitting.h"
#include "onesite/standard_fitting.h"
#include "registry/registry.h"

namespace kinfit::registry {

namespace {

// Shared by the standard, mass-transport and heterogeneous entries. The other two pass a single
// phase flag of their own: dissociation for the decay model, association for the bi-exponential
// one.
constexpr uint32_t kOneSiteFlags = KINFIT_EVAL_MODEL_CONCENTRATION | KINFIT_EVAL_MODEL_ASSOCIATION |
                                   KINFIT_EVAL_MODEL_DISSOCIATION | KINFIT_EVAL_MODEL_KINETIC;

// The range rules of the one-site family (CommonFitting::EnforceConstraints):
// Ka and the shared Rmax have no lower bound (a non-positive value resets
// the fit), Kd and Kt are bounded by record fields.
constexpr KinfitEvalParameterInfo kStandardParameters[] = {
    Position("Ka", "1/(M·s)", "Ka", kFixable, -kNoBound, 1e9),
    BoundedByFields("Kd", "1/s", "Kd", kFixable, -kNoBound, 1e10, "KdMin", ""),
    Position("Rmax", "RU", "Rmax", kResponse | kCapacity, -kNoBound, 1e10),
    Position("Shift", "s", "Shift", kPerCurve | kFixable, -100000.0, 0.0),
    Position("Bulk", "RU", "Bulk", kPerCurve | kFixable | kResponse, -100000.0, 100000.0),
    Position("Rmax", "RU", "Rmax", kPerCurve | kResponse | kCapacity, 0.0, 1e10),
};

// The standard table with Kt added behind the shared Rmax, which makes four globals and three
// locals. Kt stands before Shift because globals have to precede locals. Its constant bounds are
// infinite, so the record fields KtMin and KtMax alone limit it.
constexpr KinfitEvalParameterInfo kMasstransportParameters[] = {
    Position("Ka", "1/(M·s)", "Ka", kFixable, -kNoBound, 1e9),
    BoundedByFields("Kd", "1/s", "Kd", kFixable, -kNoBound, 1e10, "KdMin", ""),
    Position("Rmax", "RU", "Rmax", kResponse | kCapacity, -kNoBound, 1e10),
    BoundedByFields("Kt", "RU/(M·s)", "Kt", kFixable, -kNoBound, kNoBound, "KtMin", "KtMax"),
    Position("Shift", "s", "Shift", kPerCurve | kFixable, -100000.0, 0.0),
    Position("Bulk", "RU", "Bulk", kPerCurve | kFixable | kResponse, -100000.0, 100000.0),
    Position("Rmax", "RU", "Rmax", kPerCurve | kResponse | kCapacity, 0.0, 1e10),
};

// One global and one local, with no Ka and no capacity. Without Ka there is no KD to derive, so
// the entry takes the Describe overload that leaves DerivedCount 0 and Derived null.
constexpr KinfitEvalParameterInfo kDissociationParameters[] = {
    BoundedByFields("Kd", "1/s", "Kd", kFixable, -kNoBound, 1e10, "KdMin", ""),
    Position("Bulk", "RU", "Bulk", kPerCurve | kFixable | kResponse, -100000.0, 100000.0),
};

// An update of FirstPercent outside [0, 100] and of StartResponse not below
// StartResponseLimit is not taken.
constexpr KinfitEvalParameterInfo kBiExponentialParameters[] = {
    Position("K1", "1/s", "K1", 0u, -kNoBound, kNoBound),
    Position("K2", "1/s", "K2", 0u, -kNoBound, kNoBound),
    Position("FirstPercent", "%", "FirstPercent", 0u, 0.0, 100.0),
    Position("PlateauResponse", "RU", "PlateauResponse", kResponse, -kNoBound, kNoBound),
    BoundedByFields("StartResponse", "RU", "StartResponse", kFixable | kResponse, -kNoBound,
                    kNoBound, "", "StartResponseLimit"),
};

// The model fits neither the shifts nor the per-curve capacities: they are
// inputs, as is the share of the first component.
constexpr KinfitEvalParameterInfo kHeterogeneousParameters[] = {
    Position("Ka1", "1/(M·s)", "Ka1", kFixable, -kNoBound, 1e9),
    BoundedByFields("Kd1", "1/s", "Kd1", kFixable, -kNoBound, 1e10, "Kd1Min", ""),
    Position("Ka2", "1/(M·s)", "Ka2", kFixable, -kNoBound, 1e9),
    BoundedByFields("Kd2", "1/s", "Kd2", kFixable, -kNoBound, 1e10, "Kd2Min", ""),
    Position("Rmax", "RU", "Rmax", kResponse | kCapacity, -kNoBound, 1e10),
    Position("Bulk", "RU", "Bulk", kPerCurve | kFixable | kResponse, -100000.0, 100000.0),
    Input("Fraction", "", "Fraction"),
    Input("Shift", "s", "Shift", kPerCurve),
    Input("Rmax", "RU", "Rmax", kPerCurve | kResponse | kCapacity),
};

// KD is Kd divided by Ka: 1/s over 1/(M·s) leaves M, and Kd 1e-3 with Ka 1e5 gives 1e-8 M. The
// strings are parameter names from the tables above, so renaming a parameter there means changing
// them here too.
constexpr KinfitEvalDerivedInfo kAffinity[] = {{"KD", "Kd", "Ka", "M"}};
constexpr KinfitEvalDerivedInfo kTwoAffinities[] = {{"KD1", "Kd1", "Ka1", "M"},
                                                    {"KD2", "Kd2", "Ka2", "M"}};

// Three and three: Ka, Kd, Rmax, then Shift, Bulk, Rmax. A row added to the table without the
// class following stops the build; only the counts are compared, so a swapped pair of rows of the
// same kind passes.
static_assert(Globals(kStandardParameters) == StandardFitting::kGlobalCount &&
              Locals(kStandardParameters) == StandardFitting::kLocalCount);
static_assert(Globals(kMasstransportParameters) == MasstransportFitting::kGlobalCount &&
              Locals(kMasstransportParameters) == MasstransportFitting::kLocalCount);
static_assert(Globals(kDissociationParameters) == DissociationFitting::kGlobalCount &&
              Locals(kDissociationParameters) == DissociationFitting::kLocalCount);
// Written as literals, so a change in the number of fitted parameters has to be made here by hand.
static_assert(Globals(kBiExponentialParameters) == 5 && Locals(kBiExponentialParameters) == 0);
// Input clears kPosition, so Fraction, Shift and the per-curve Rmax are not counted. As positions
// they would give six globals and three locals.
static_assert(Globals(kHeterogeneousParameters) == 5 && Locals(kHeterogeneousParameters) == 1);

}  // namespace

// A const at namespace scope has internal linkage by default; extern makes the entry visible to
// the list in model_list.cpp. The null model pointer marks a model fitted by the function named in
// the description.
extern const Entry kStandardEntry{
    Describe(KINFIT_EVAL_STANDARD, "standard", "standard one-site", KINFIT_EVAL_RECORD_ONESITE,
             "FittingOfStandardModel", "KinfitEvalStandardCurve", kOneSiteFlags,
             kStandardParameters, kAffinity),
    nullptr};

extern const Entry kMasstransportEntry{
    Describe(KINFIT_EVAL_MASSTRANSPORT, "masstransport", "mass-transport",
             KINFIT_EVAL_RECORD_ONESITE, "FittingOfMasstransportModel",
             "KinfitEvalMasstransportCurve", kOneSiteFlags, kMasstransportParameters, kAffinity),
    nullptr};

// Same record kind as the standard model, but only the dissociation phase is flagged.
extern const Entry kDissociationEntry{
    Describe(KINFIT_EVAL_DISSOCIATION, "dissociation", "dissociation", KINFIT_EVAL_RECORD_ONESITE,
             "FittingOfDissociationModel", "KinfitEvalDissociationCurve",
             KINFIT_EVAL_MODEL_DISSOCIATION, kDissociationParameters),
    nullptr};

extern const Entry kBiExponentialEntry{
    Describe(KINFIT_EVAL_BIEXPONENTIAL, "biexponential", "bi-exponential",
             KINFIT_EVAL_RECORD_BIEXPONENTIAL, "FittingOfBiExponentialModel",
             "KinfitEvalBiExponentialCurve", KINFIT_EVAL_MODEL_ASSOCIATION,
             kBiExponentialParameters),
    nullptr};

// All nine table rows are published, while the counts say five globals and one local; the
// remaining three are inputs.
extern const Entry kHeterogeneousEntry{
    Describe(KINFIT_EVAL_HETEROGENEOUS, "heterogeneous", "heterogeneous-analyte",
             KINFIT_EVAL_RECORD_HETEROGENEOUS, "FittingOfHeterogenousAnalyteModel",
             "KinfitEvalHeterogeneousCurve", kOneSiteFlags, kHeterogeneousParameters,
             kTwoAffinities),
    nullptr};

}  // namespace kinfit::registry
