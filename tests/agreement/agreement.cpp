// A fixed table of fits run through the shipped library, with every output
// field written as its bits and its decimal value, so that two platforms can
// be compared field by field.
//
//   kinfit_agreement OUT.txt                 runs the table, writes OUT.txt
//   kinfit_agreement --compare A.txt B.txt   compares two such files
//
// Only the fitting functions this build defines are run (the table follows
// the build's list of exports). The library's arithmetic is the same on every
// platform; what may differ is the math library behind exp and pow, which
// on two platforms can round a few arguments to neighbouring doubles. Such a
// difference moves the iteration by an ulp, and a well-conditioned fit
// returns to the same minimum: fields that are not bit-identical must agree
// to the case's relative tolerance. Each case states why it may differ more,
// where it may.
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kinfit.h"
#include "kinfit_built_exports.h"
#include "support/sensorgrams.h"

namespace {

// ---------------------------------------------------------------------------
// Output: one line per field, "case field kind bits decimal", where kind is
// d (double, 16 hex digits), f (float, 8 hex digits) or i (integer).

class Writer {
public:
    // Borrows the stream: Run opens it, and closes it after the last case.
    explicit Writer(std::FILE *out) : out_(out) {}
    // Sets the first word of the lines that follow, so it has to run before a case writes its
    // fields. Case and field names must hold no spaces, because Read splits a line on white space.
    void Begin(const std::string &name) { case_ = name; }
    void Double(const std::string &field, double value) {
        uint64_t bits;
        // Copying the bytes keeps what a decimal can lose, such as the payload of a NaN. 1.0 is
        // written as 3ff0000000000000 followed by 1; Compare works from the hex word, and the
        // decimal is there for a reader.
        std::memcpy(&bits, &value, sizeof bits);
        std::fprintf(out_, "%s %s d %016" PRIx64 " %.17g\n", case_.c_str(), field.c_str(), bits,
                     value);
    }
    void Float(const std::string &field, float value) {
        uint32_t bits;
        // The same through 32 bits, so 1.0f gives 3f800000. The 8 digits fill just the low half
        // when Read parses them into 64 bits, and Value takes them from there.
        std::memcpy(&bits, &value, sizeof bits);
        std::fprintf(out_, "%s %s f %08" PRIx32 " %.9g\n", case_.c_str(), field.c_str(), bits,
                     static_cast<double>(value));
    }
    void Integer(const std::string &field, uint64_t value) {
        // Integers are written in hex as well, 10 as 000000000000000a, so that Read can parse the
        // fourth word in base 16 whatever the kind.
        std::fprintf(out_, "%s %s i %016" PRIx64 " %" PRIu64 "\n", case_.c_str(), field.c_str(),
                     value, value);
    }

private:
    std::FILE *out_;
    std::string case_;
};

// Indexed("Shift", 2) gives "Shift2". Its callers are compiled conditionally, so a build without
// them would otherwise warn about an unused function.
[[maybe_unused]] std::string Indexed(const char *field, std::size_t i) {
    return field + std::to_string(i);
}

// ---------------------------------------------------------------------------
// Host data: curves sampled from the generators, kept alive for one fit.

class Curves {
public:
    // Adds a curve of `count` points; `fill` samples it.
    void Add(const KinfitSgSampling &sampling, double concentration,
             const std::function<void(CurvePoint *, const KinfitSgSampling *)> &fill) {
        // The points are owned here and a curve merely points at them, so this object has to
        // outlive the fit that reads them.
        points_.emplace_back(static_cast<std::size_t>(sampling.count));
        // Runs before Add returns, so the callers' lambdas may capture their loop variables by
        // reference.
        fill(points_.back().data(), &sampling);
        // Value-initialised: the shift, the bulk, the errors and the fixed flag start at zero
        // unless the caller sets them afterwards.
        FittingCurveModel curve{};
        curve.PointCount = sampling.count;
        curve.Concentration = concentration;
        curves_.push_back(curve);
        // Points every curve at its own buffer again after points_ has grown, so that no curve
        // depends on where its data lay before. The two vectors run in parallel: curve i belongs
        // to points i.
        for (std::size_t i = 0; i < curves_.size(); ++i) curves_[i].Points = points_[i].data();
    }
    int32_t Count() const { return static_cast<int32_t>(curves_.size()); }
    // The address holds until the next Add, which may move the array, so callers take it after
    // their last curve. Without curves it is null, which the "no-curves" case passes on with a
    // count of 0.
    FittingCurveModel *Data() { return curves_.empty() ? nullptr : curves_.data(); }
    // The reference also lasts only until the next Add; callers set fields through it straight
    // after adding the curve.
    FittingCurveModel &operator[](std::size_t i) { return curves_[i]; }

    // FNV-1a over every point's bytes: equal inputs on both platforms.
    uint64_t Checksum() const {
        // The xor comes before the multiplication, which wraps modulo 2^64. With no points the
        // result is this starting value.
        uint64_t hash = 14695981039346656037ull;
        for (const auto &points : points_) {
            const auto *bytes = reinterpret_cast<const unsigned char *>(points.data());
            for (std::size_t i = 0; i < points.size() * sizeof(CurvePoint); ++i)
                hash = (hash ^ bytes[i]) * 1099511628211ull;
        }
        return hash;
    }

private:
    std::vector<std::vector<CurvePoint>> points_;
    std::vector<FittingCurveModel> curves_;
};

// Progress arrays sized for an iteration limit.
struct History {
    // One snapshot per five iterations, rounded up: a limit of 200 gives 204 / 5 = 40, 20 gives 4,
    // 1 gives 1 and 0 gives none.
    History(int32_t maxIterations, int32_t curveCount)
        : snapshots(maxIterations > 0 ? static_cast<std::size_t>((maxIterations + 4) / 5) : 0),
          curves(static_cast<std::size_t>(curveCount)) {
        // The spare element keeps data() a pointer to real storage even when the limit is 0 and
        // there are no snapshots.
        for (auto &array : global) array.assign(snapshots + 1, 0.0f);
        // One value per curve and snapshot: 40 snapshots of three curves take 120 floats, plus the
        // spare.
        for (auto &array : local) array.assign(snapshots * curves + 1, 0.0f);
    }
    // Declared ahead of the arrays and set in the initialiser list, since the constructor body
    // sizes the arrays from both.
    std::size_t snapshots, curves;
    // The heterogenous record uses all five of these; the one-site record uses the first four.
    std::vector<float> global[5];
    std::vector<float> local[3];
};

// Writes the first `count` values, named by their flat index. `count` must not exceed the array's
// size; callers pass the snapshot count the fit reported, times three for per-curve arrays.
[[maybe_unused]] void WriteHistory(Writer &w, const char *name, const std::vector<float> &values,
                                   std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) w.Float(Indexed(name, i), values[i]);
}

// ---------------------------------------------------------------------------
// Cases

struct Case {
    // Unique and without spaces: Compare looks the tolerance up by the name it finds in the files.
    std::string name;
    double tolerance;  // relative, for fields that are not bit-identical
    const char *why;   // why the case may differ by more than rounding noise
    // Runs the fit and writes its fields. It owns copies of all it needs, as it is called long
    // after the function that built the case has returned.
    std::function<void(Writer &)> run;
};

// Each case agrees to this unless it states a tolerance of its own and why.
constexpr double kTolerance = 1e-9;

#if defined(KINFIT_BUILT_FittingOfStandardModel) ||      \
    defined(KINFIT_BUILT_FittingOfMasstransportModel) || \
    defined(KINFIT_BUILT_FittingOfDissociationModel)
// Any one of the three models is enough to compile the shared one-site helpers; with none of them
// they would have no caller.
#define KINFIT_AGREEMENT_ONE_SITE 1
using OneSiteFit = void (*)(FittingParametersModel *, double, int32_t,
                            FittingProcessVisualizationModel *);

// A one-site setup: three curves, association from 0 to 300, dissociation
// to 600.
struct OneSiteSetup {
    // Goes to the generator alone; the fit's starting Kt is set in the record and may be changed
    // by `adjust`.
    double kt = HUGE_VAL;  // of the data
    double noise = 0.0;
    // Multiplies the concentration used to generate the data and the one stored in the curve
    // alike, so the two stay consistent.
    double concentrationScale = 1.0;
    bool shiftsFree = false;
    bool rmaxGlobal = true;
    // Shifts put into the data, one per curve. The fit is not told of them: its own shifts start
    // at zero.
    double shifts[3] = {0.0, 0.0, 0.0};
    // Also sizes the progress arrays, so the limit and the buffers cannot drift apart.
    int32_t maxIterations = 200;
    // Changes the starting record after the common values are set; may be empty.
    std::function<void(FittingParametersModel &)> adjust;
};

// Generates the data, fills the record, runs the fit and writes every result. The starting values
// lie off those given to the generator (Ka 8e4 against 1e5, Kd 1.2e-3 against 1e-3), so the fit
// has a way to travel.
void RunOneSite(Writer &w, OneSiteFit fit, const OneSiteSetup &setup) {
    static const double concentrations[3] = {5e-8, 1e-7, 2e-7};
    static const double bulks[3] = {1.5, -0.5, 2.0};
    Curves curves;
    for (int c = 0; c < 3; ++c) {
        // Constants apart from the noise level and the last value, which is 17, 18 and 19 for the
        // three curves, so a case has the same sampling in each run.
        const KinfitSgSampling sampling{321, -20.0, 2.0, setup.noise,
                                        17u + static_cast<uint32_t>(c)};
        const double conc = concentrations[c] * setup.concentrationScale;
        curves.Add(sampling, conc, [&](CurvePoint *points, const KinfitSgSampling *s) {
            KinfitSgOneSite(points, s, 0.0, 300.0, conc, 1e5, 1e-3, 80.0, setup.kt, setup.shifts[c],
                            bulks[c]);
        });
        curves[static_cast<std::size_t>(c)].ShiftFixed = setup.shiftsFree ? 0 : 1;
        // Per-curve starting values 70, 75 and 80, which matter when Rmax is not global.
        curves[static_cast<std::size_t>(c)].Rmax = 70.0 + 5.0 * c;
    }
    FittingParametersModel record{};
    record.CurveCount = curves.Count();
    // Taken after the last Add, because adding a curve can move the array.
    record.Curves = curves.Data();
    record.AssociationStart = 0.0;
    record.DissociationStart = 300.0;
    record.RmaxGlobal = setup.rmaxGlobal ? 1 : 0;
    // Kt is held by default; the mass-transport cases release it through `adjust`.
    record.KtFixed = 1;
    record.Ka = 8e4;
    record.Kd = 1.2e-3;
    record.Rmax = 90.0;
    record.Kt = 1e12;
    record.KdMin = 1e-7;
    record.KtMin = 1e6;
    record.KtMax = 1e13;
    // Comes last so that a case's own values win over the common ones above.
    if (setup.adjust) setup.adjust(record);

    History h(setup.maxIterations, record.CurveCount);
    // Zeroed, so the snapshot count reads 0 unless the fit sets it.
    FittingProcessVisualizationModel progress{};
    // The fit writes into the buffers of `h`, which must therefore outlive the call. The
    // WriteHistory calls below have to name the same slots as these assignments.
    progress.KdHistory = h.global[0].data();
    progress.KaHistory = h.global[1].data();
    progress.RmaxHistory = h.global[2].data();
    progress.KtHistory = h.global[3].data();
    progress.CurveRmaxHistory = h.local[0].data();
    progress.CurveShiftHistory = h.local[1].data();
    progress.CurveBulkHistory = h.local[2].data();

    // Written before the fit. A checksum is an integer and gets no tolerance, so platforms that
    // generated different points show up here, apart from any difference in the fit itself.
    w.Integer("input", curves.Checksum());
    fit(&record, 1e-10, setup.maxIterations, &progress);

    w.Double("Ka", record.Ka);
    w.Double("Kd", record.Kd);
    w.Double("Rmax", record.Rmax);
    w.Double("Kt", record.Kt);
    w.Double("KaError", record.KaError);
    w.Double("KdError", record.KdError);
    w.Double("RmaxError", record.RmaxError);
    w.Double("KtError", record.KtError);
    for (std::size_t c = 0; c < 3; ++c) {
        // The record points at these same curves, so the per-curve results are read back from
        // them.
        const FittingCurveModel &curve = curves[c];
        w.Double(Indexed("Shift", c), curve.Shift);
        w.Double(Indexed("Bulk", c), curve.Bulk);
        w.Double(Indexed("CurveRmax", c), curve.Rmax);
        w.Double(Indexed("ShiftError", c), curve.ShiftError);
        w.Double(Indexed("BulkError", c), curve.BulkError);
        w.Double(Indexed("CurveRmaxError", c), curve.RmaxError);
    }
    // How much of each buffer holds results; the rest is padding and is not written.
    const auto snapshots = static_cast<std::size_t>(progress.SnapshotCount);
    w.Integer("SnapshotCount", snapshots);
    WriteHistory(w, "KdHistory", h.global[0], snapshots);
    WriteHistory(w, "KaHistory", h.global[1], snapshots);
    WriteHistory(w, "RmaxHistory", h.global[2], snapshots);
    WriteHistory(w, "KtHistory", h.global[3], snapshots);
    WriteHistory(w, "CurveRmaxHistory", h.local[0], snapshots * 3);
    WriteHistory(w, "CurveShiftHistory", h.local[1], snapshots * 3);
    WriteHistory(w, "CurveBulkHistory", h.local[2], snapshots * 3);
}

void AddOneSiteCases(std::vector<Case> &cases, const std::string &model, OneSiteFit fit,
                     bool massTransport, bool dissociation) {
    // The setup the other cases are derived from, so a change for one model reaches all of its
    // cases.
    OneSiteSetup base;
    if (massTransport) {
        base.kt = 2e7;
        // Releases Kt and starts it at 2.5e7, where the data were made with 2e7.
        base.adjust = [](FittingParametersModel &r) {
            r.KtFixed = 0;
            r.Kt = 2.5e7;
        };
    }
    // The dissociation model starts every decay from a flat level.
    if (dissociation) base.concentrationScale = 10.0;

    // The cases below all keep the default tolerance and an empty reason; one that needs more
    // passes both here.
    auto add = [&](const char *name, OneSiteSetup setup, double tolerance = kTolerance,
                   const char *why = "") {
        // `fit` and `setup` are captured by value: both are locals or parameters that are gone by
        // the time Run calls the case.
        cases.push_back({model + "/" + name, tolerance, why,
                         [fit, setup](Writer &w) { RunOneSite(w, fit, setup); }});
    };
    add("clean", base);

    OneSiteSetup noisy = base;
    noisy.noise = 0.4;
    add("noisy", noisy);

    // Derived from the noisy setup, so it has noise, a separate Rmax per curve and free shifts at
    // once.
    OneSiteSetup local = noisy;
    local.rmaxGlobal = false;
    local.shiftsFree = true;
    local.shifts[0] = -1.0;
    local.shifts[1] = -2.0;
    local.shifts[2] = -3.0;
    add("local-rmax-free-shifts", local);

    OneSiteSetup fixed = noisy;
    // A copy, because assigning fixed.adjust replaces the base's function. Without calling it
    // first, the mass-transport cases would lose their free Kt.
    auto adjustBase = base.adjust;
    fixed.adjust = [adjustBase](FittingParametersModel &r) {
        // Empty for the models without mass transport, and calling an empty std::function throws.
        if (adjustBase) adjustBase(r);
        r.KaFixed = 1;
        // Held at 1e5, the value the data were generated with, rather than at the common start of
        // 8e4.
        r.Ka = 1e5;
        r.KdFixed = 0;
    };
    add("ka-fixed", fixed);

    OneSiteSetup none = noisy;
    // The progress arrays then shrink to their spare element and no history is expected; the
    // fields show what the call leaves without iterating.
    none.maxIterations = 0;
    add("no-iteration", none);

    OneSiteSetup nanStart = base;
    nanStart.maxIterations = 20;
    // Pins down how a NaN start travels through the fit. Results that are NaN on both platforms
    // count as agreeing, whatever their payloads.
    nanStart.adjust = [adjustBase](FittingParametersModel &r) {
        if (adjustBase) adjustBase(r);
        r.Kd = std::nan("");
    };
    add("nan-start", nanStart);
}
#endif

#ifdef KINFIT_BUILT_FittingOfBiExponentialModel
// `curves` may be 0. Fixing the start response also changes its starting value, from 4.0 to 5.0,
// the value given to the generator.
struct BiExponentialSetup {
    int curves = 1;
    double noise = 0.0;
    double associationStart = 0.0;
    double dissociationStart = 59.0;
    bool startFixed = false;
    int32_t maxIterations = 200;
};

void RunBiExponential(Writer &w, const BiExponentialSetup &setup) {
    Curves curves;
    for (int c = 0; c < setup.curves; ++c) {
        // The curves differ in length, 60, 70 and 80 points, so the fit cannot rely on a common
        // size.
        const KinfitSgSampling sampling{60 + 10 * c, 0.0, 1.0, setup.noise,
                                        5u + static_cast<uint32_t>(c)};
        curves.Add(sampling, 0.0, [](CurvePoint *points, const KinfitSgSampling *s) {
            KinfitSgBiExponential(points, s, 5.0, 100.0, 60.0, 0.2, 0.02);
        });
    }
    FittingBiExponentialModelParameters record{};
    record.CurveCount = curves.Count();
    // Null when the setup has no curves.
    record.Curves = curves.Data();
    record.AssociationStart = setup.associationStart;
    record.DissociationStart = setup.dissociationStart;
    record.StartResponse = setup.startFixed ? 5.0 : 4.0;
    record.PlateauResponse = 90.0;
    record.FirstPercent = 50.0;
    record.K1 = 0.1;
    record.K2 = 0.01;
    record.StartResponseFixed = setup.startFixed ? 1 : 0;
    record.StartResponseLimit = 1e9;

    w.Integer("input", curves.Checksum());
    // This function takes no progress record, so the case has no histories to write.
    FittingOfBiExponentialModel(&record, 1e-10, setup.maxIterations);
    w.Double("StartResponse", record.StartResponse);
    w.Double("PlateauResponse", record.PlateauResponse);
    w.Double("FirstPercent", record.FirstPercent);
    w.Double("K1", record.K1);
    w.Double("K2", record.K2);
    w.Double("ResidualError", record.ResidualError);
}

// Names are prefixed with the model, as in the one-site table, so that "clean" of one model never
// meets "clean" of another in the comparison.
void AddBiExponentialCases(std::vector<Case> &cases) {
    auto add = [&](const char *name, BiExponentialSetup setup, double tolerance = kTolerance,
                   const char *why = "") {
        cases.push_back({std::string("biexponential/") + name, tolerance, why,
                         [setup](Writer &w) { RunBiExponential(w, setup); }});
    };
    BiExponentialSetup clean;
    add("clean", clean);
    BiExponentialSetup noisy;
    noisy.curves = 3;
    noisy.noise = 0.5;
    add("noisy", noisy);
    BiExponentialSetup fixed = noisy;
    fixed.startFixed = true;
    add("start-fixed", fixed);
    // Narrows the fitted range from the default 0 to 59 down to 10 to 40, so points outside the
    // window are present in the input.
    BiExponentialSetup window = noisy;
    window.associationStart = 10.0;
    window.dissociationStart = 40.0;
    add("window", window);
    BiExponentialSetup none = noisy;
    none.maxIterations = 0;
    add("no-iteration", none);
    // Built from the defaults, not from the noisy setup: no points, a null curve pointer and a
    // checksum equal to its starting value.
    BiExponentialSetup empty;
    empty.curves = 0;
    add("no-curves", empty);
}
#endif

#ifdef KINFIT_BUILT_FittingOfHeterogenousAnalyteModel
struct HeterogenousSetup {
    double noise = 0.0;
    bool rmaxGlobal = true;
    int32_t maxIterations = 200;
};

// The same sequence as RunOneSite for the two-component record: generate, fill, fit, write.
void RunHeterogenous(Writer &w, const HeterogenousSetup &setup) {
    static const double concentrations[3] = {5e-7, 1e-6, 2e-6};
    static const double bulks[3] = {1.5, -0.5, 2.0};
    Curves curves;
    for (int c = 0; c < 3; ++c) {
        const KinfitSgSampling sampling{421, -20.0, 2.0, setup.noise,
                                        29u + static_cast<uint32_t>(c)};
        const double conc = concentrations[c];
        curves.Add(sampling, conc, [&](CurvePoint *points, const KinfitSgSampling *s) {
            KinfitSgHeterogenous(points, s, 0.0, 400.0, conc, 1e5, 1e-2, 2e4, 1e-3, 100.0, 0.5, 0.0,
                                 bulks[c]);
        });
        // Shifts are held in all of these cases, which is why no shift errors are written below.
        curves[static_cast<std::size_t>(c)].ShiftFixed = 1;
        curves[static_cast<std::size_t>(c)].Rmax = 100.0;
    }
    HeterogenousFittingModelParameters record{};
    record.CurveCount = curves.Count();
    record.Curves = curves.Data();
    record.AssociationStart = 0.0;
    record.DissociationStart = 400.0;
    record.RmaxGlobal = setup.rmaxGlobal ? 1 : 0;
    record.Ka1 = 1.1e5;
    record.Kd1 = 1.1e-2;
    record.Ka2 = 1.8e4;
    record.Kd2 = 1.1e-3;
    record.Rmax = 95.0;
    record.Kd1Min = 1e-7;
    record.Kd2Min = 1e-7;
    // Equal to the fraction given to the generator, unlike the rate constants, which start off
    // their true values.
    record.Fraction = 0.5;

    History h(setup.maxIterations, record.CurveCount);
    HeterogenousFittingProcessVizualizationModel progress{};
    progress.Kd1History = h.global[0].data();
    progress.Ka1History = h.global[1].data();
    progress.Kd2History = h.global[2].data();
    progress.Ka2History = h.global[3].data();
    progress.RmaxHistory = h.global[4].data();
    progress.CurveRmaxHistory = h.local[0].data();
    // Bulk sits in slot 1 and shift in slot 2, the reverse of the one-site function; the
    // WriteHistory calls at the end follow this order.
    progress.CurveBulkHistory = h.local[1].data();
    progress.CurveShiftHistory = h.local[2].data();

    w.Integer("input", curves.Checksum());
    FittingOfHeterogenousAnalyteModel(&record, 1e-10, setup.maxIterations, &progress);
    w.Double("Ka1", record.Ka1);
    w.Double("Kd1", record.Kd1);
    w.Double("Ka2", record.Ka2);
    w.Double("Kd2", record.Kd2);
    w.Double("Rmax", record.Rmax);
    w.Double("Ka1Error", record.Ka1Error);
    w.Double("Kd1Error", record.Kd1Error);
    w.Double("Ka2Error", record.Ka2Error);
    w.Double("Kd2Error", record.Kd2Error);
    w.Double("RmaxError", record.RmaxError);
    for (std::size_t c = 0; c < 3; ++c) {
        const FittingCurveModel &curve = curves[c];
        w.Double(Indexed("Shift", c), curve.Shift);
        w.Double(Indexed("Bulk", c), curve.Bulk);
        w.Double(Indexed("CurveRmax", c), curve.Rmax);
        w.Double(Indexed("BulkError", c), curve.BulkError);
    }
    const auto snapshots = static_cast<std::size_t>(progress.SnapshotCount);
    w.Integer("SnapshotCount", snapshots);
    WriteHistory(w, "Kd1History", h.global[0], snapshots);
    WriteHistory(w, "Ka1History", h.global[1], snapshots);
    WriteHistory(w, "Kd2History", h.global[2], snapshots);
    WriteHistory(w, "Ka2History", h.global[3], snapshots);
    WriteHistory(w, "RmaxHistory", h.global[4], snapshots);
    WriteHistory(w, "CurveRmaxHistory", h.local[0], snapshots * 3);
    WriteHistory(w, "CurveBulkHistory", h.local[1], snapshots * 3);
    WriteHistory(w, "CurveShiftHistory", h.local[2], snapshots * 3);
}

void AddHeterogenousCases(std::vector<Case> &cases) {
    auto add = [&](const char *name, HeterogenousSetup setup, double tolerance = kTolerance,
                   const char *why = "") {
        cases.push_back({std::string("heterogenous/") + name, tolerance, why,
                         [setup](Writer &w) { RunHeterogenous(w, setup); }});
    };
    HeterogenousSetup clean;
    add("clean", clean);
    HeterogenousSetup noisy;
    noisy.noise = 0.4;
    add("noisy", noisy);
    // Keeps the noise and the held shifts; only the choice of a per-curve Rmax differs from the
    // noisy case.
    HeterogenousSetup local = noisy;
    local.rmaxGlobal = false;
    add("local-rmax", local);
    HeterogenousSetup none = noisy;
    none.maxIterations = 0;
    add("no-iteration", none);
}
#endif

// Run uses the table to produce the fields, Compare to look up tolerances and reasons. It is empty
// when the build defines none of the five functions.
std::vector<Case> AllCases() {
    std::vector<Case> cases;
#ifdef KINFIT_BUILT_FittingOfStandardModel
    AddOneSiteCases(cases, "standard", FittingOfStandardModel, false, false);
#endif
#ifdef KINFIT_BUILT_FittingOfMasstransportModel
    AddOneSiteCases(cases, "masstransport", FittingOfMasstransportModel, true, false);
#endif
#ifdef KINFIT_BUILT_FittingOfDissociationModel
    AddOneSiteCases(cases, "dissociation", FittingOfDissociationModel, false, true);
#endif
#ifdef KINFIT_BUILT_FittingOfBiExponentialModel
    AddBiExponentialCases(cases);
#endif
#ifdef KINFIT_BUILT_FittingOfHeterogenousAnalyteModel
    AddHeterogenousCases(cases);
#endif
    return cases;
}

// ---------------------------------------------------------------------------
// Comparison

struct Field {
    // The letter from the file. The printed decimal is not kept, since the bits say the same
    // exactly.
    char kind;
    uint64_t bits;
};
using Table = std::map<std::pair<std::string, std::string>, Field>;

// Adds the file's fields to `table` under (case, field). A repeated key keeps the last line.
// False, with a message, if the file does not open or a line has fewer than four words or a kind
// longer than one letter.
bool Read(const char *path, Table &table) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path);
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string name, field, kind, hex;
        // The fifth word, the decimal, is left unread.
        if (!(words >> name >> field >> kind >> hex) || kind.size() != 1) {
            std::fprintf(stderr, "%s: malformed line: %s\n", path, line.c_str());
            return false;
        }
        table[{name, field}] = Field{kind[0], std::stoull(hex, nullptr, 16)};
    }
    return true;
}

double Value(const Field &f) {
    if (f.kind == 'f') {
        float v;
        // Narrowed to 32 bits before the copy: copying four bytes straight out of the 64-bit value
        // would take the wrong half on a big-endian machine.
        const auto bits = static_cast<uint32_t>(f.bits);
        std::memcpy(&v, &bits, sizeof v);
        return static_cast<double>(v);
    }
    double v;
    std::memcpy(&v, &f.bits, sizeof v);
    return v;
}

// Relative difference of two values that are not bit-identical: 0 for two
// NaNs or two zeros, infinite where no tolerance can cover the difference.
double RelativeDifference(const Field &a, const Field &b) {
    // Counts and checksums have no notion of nearly equal, and a changed kind means the two files
    // do not describe the same field.
    if (a.kind == 'i' || a.kind != b.kind) return HUGE_VAL;
    const double x = Value(a), y = Value(b);
    // Reached by NaNs whose sign or payload differ, which platforms may well produce for the same
    // operation.
    if (std::isnan(x) && std::isnan(y)) return 0.0;
    // Equal infinities have equal bits and were counted as identical before this call, so an
    // infinity here stands against something else.
    if (std::isnan(x) || std::isnan(y) || std::isinf(x) || std::isinf(y)) return HUGE_VAL;
    // Dividing by the larger magnitude makes the result independent of the file order. There is no
    // absolute floor: 0 against 1e-300 gives 1, and 1 against -1 gives 2.
    const double scale = std::fmax(std::fabs(x), std::fabs(y));
    // A scale of zero means +0 against -0, where the division would give NaN.
    return scale == 0.0 ? 0.0 : std::fabs(x - y) / scale;
}

// Counts of one case, or of all.
struct Tally {
    // `fields` counts those of the first file. Within a case it equals identical + close + apart;
    // in the total, `apart` also includes fields found only in the second file.
    std::size_t fields = 0, identical = 0, close = 0, apart = 0;
    double largest = 0.0;
    std::string largestAt;

    void Close(double difference, const std::string &at) {
        ++close;
        // With >= even a difference of 0, as between two NaNs, records where it was, so Print has
        // a place to name whenever `close` is not zero.
        if (difference >= largest) {
            largest = difference;
            largestAt = at;
        }
    }
    void Print(const char *label) const {
        std::printf("%s: %zu fields, %zu bit-identical, %zu within tolerance", label, fields,
                    identical, close);
        if (close > 0)
            std::printf(" (largest relative difference %.3g, %s)", largest, largestAt.c_str());
        std::printf(", %zu apart\n", apart);
    }
};

// Exit status 0 if no field is apart, 1 if any is, 2 if a file cannot be read.
int Compare(const char *pathA, const char *pathB) {
    Table a, b;
    if (!Read(pathA, a) || !Read(pathB, b)) return 2;
    std::map<std::string, const Case *> byName;
    const std::vector<Case> cases = AllCases();
    // The pointers refer into `cases`, which is const and lives to the end of the function.
    for (const Case &c : cases) byName[c.name] = &c;

    std::map<std::string, Tally> perCase;
    Tally total;
    // Keys are ordered as text, so differences are listed by case, with KdHistory10 ahead of
    // KdHistory2.
    for (const auto &[key, fa] : a) {
        Tally &tally = perCase[key.first];
        ++tally.fields;
        ++total.fields;
        const auto found = b.find(key);
        if (found == b.end()) {
            std::printf("only in %s: %s %s\n", pathA, key.first.c_str(), key.second.c_str());
            ++tally.apart;
            ++total.apart;
            continue;
        }
        const Field &fb = found->second;
        // Settled on the bits first, which covers integers, equal infinities and NaNs with the
        // same payload without any arithmetic.
        if (fa.kind == fb.kind && fa.bits == fb.bits) {
            ++tally.identical;
            ++total.identical;
            continue;
        }
        const auto known = byName.find(key.first);
        // Tolerances come from this program's table, not from the files. A case this build does
        // not define gets the common one.
        const double tolerance = known == byName.end() ? kTolerance : known->second->tolerance;
        // A float history value is a double rounded to float: two doubles that
        // agree to the tolerance may still round to neighbouring floats.
        const double allowed = fa.kind == 'f' ? std::fmax(tolerance, 0x1p-22) : tolerance;
        // With the float floor of 2^-22, about 2.4e-7, neighbouring floats pass, as they lie at
        // most 2^-23 apart relatively. An infinite difference exceeds any finite tolerance.
        const double difference = RelativeDifference(fa, fb);
        if (difference <= allowed) {
            tally.Close(difference, key.second);
            total.Close(difference, key.first + " " + key.second);
        } else {
            ++tally.apart;
            ++total.apart;
            const char *why = known != byName.end() ? known->second->why : "";
            std::printf("apart: %s %s: %.17g and %.17g (relative %.3g, allowed %.3g)%s%s\n",
                        key.first.c_str(), key.second.c_str(), Value(fa), Value(fb), difference,
                        allowed, *why ? ": " : "", why);
        }
    }
    // The loop above walked the first file only; this one finds what just the second has. Such
    // fields enter the total but not the per-case lines.
    for (const auto &entry : b)
        if (a.find(entry.first) == a.end()) {
            std::printf("only in %s: %s %s\n", pathB, entry.first.first.c_str(),
                        entry.first.second.c_str());
            ++total.apart;
        }

    for (const auto &[name, tally] : perCase) tally.Print(("  " + name).c_str());
    total.Print("agreement");
    return total.apart == 0 ? 0 : 1;
}

// Runs the table in order and writes it to `path`. Returns 2 if the file cannot be opened, 1 if
// closing it fails or there were no cases, else 0.
int Run(const char *path) {
    // Binary mode: the same bytes, line ends included, on every platform.
    std::FILE *out = std::fopen(path, "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "cannot write %s\n", path);
        return 2;
    }
    Writer w(out);
    const std::vector<Case> cases = AllCases();
    for (const Case &c : cases) {
        // Must precede the run, which writes under whatever name was set last.
        w.Begin(c.name);
        c.run(w);
    }
    // Closing flushes what is still buffered, so a failure to store the last lines shows up here.
    const bool ok = std::fclose(out) == 0;
    std::printf("%zu cases written to %s\n", cases.size(), path);
    // An empty table counts as failure, so a build without any of the fitting functions does not
    // pass for a successful run.
    return ok && !cases.empty() ? 0 : 1;
}

}  // namespace

// The number of arguments picks the mode; the status of Run or Compare becomes the program's. A
// wrong call gives 2, the same as a file that cannot be opened, which keeps 1 for an actual
// disagreement when comparing.
int main(int argc, char **argv) {
    if (argc == 2) return Run(argv[1]);
    if (argc == 4 && std::strcmp(argv[1], "--compare") == 0) return Compare(argv[2], argv[3]);
    std::fprintf(stderr, "usage: %s OUT.txt | --compare A.txt B.txt\n", argv[0]);
    return 2;
}
