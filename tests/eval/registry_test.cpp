// The registry against the models and the libraries it describes: every
// entry is well formed, the seed models' vector sizes are those of their
// classes, and the fitting functions it names are exactly the exports this
// build defines.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "biexponential/association_biexponential_fitting.h"
#include "heterogeneous/heterogenous_analyte_fitting.h"
#include "kinfit_built_exports.h"
#include "kinfit_eval.h"
#include "kinfit_single_cycle.h"
#include "onesite/dissociation_fitting.h"
#include "onesite/masstransport_fitting.h"
#include "onesite/standard_fitting.h"

namespace {

std::string Text(const char *s) { return s != nullptr ? s : "(null)"; }

TEST(Registry, EveryEntryIsWellFormed) {
    const int32_t count = KinfitEvalModelCount();
    ASSERT_GE(count, 5);
    std::set<int32_t> ids;
    std::set<std::string> names;
    for (int32_t i = 0; i < count; ++i) {
        const KinfitEvalModelInfo *m = KinfitEvalModelAt(i);
        ASSERT_NE(m, nullptr);
        SCOPED_TRACE(Text(m->Name));
        EXPECT_TRUE(ids.insert(m->Id).second) << "duplicate id";
        EXPECT_TRUE(names.insert(Text(m->Name)).second) << "duplicate name";
        EXPECT_EQ(KinfitEvalModelById(m->Id), m);
        EXPECT_GT(std::strlen(m->Title), 0u);
        EXPECT_EQ(KinfitEvalGlobalParameterCount(m->Id), m->GlobalCount);
        EXPECT_EQ(KinfitEvalLocalParameterCount(m->Id), m->LocalCount);
        // Positions first, globals before locals, then the inputs; a name
        // appears once among the globals and once among the locals.
        int stage = 0;
        int32_t globals = 0, locals = 0;
        std::set<std::string> seen[3];
        for (int32_t k = 0; k < m->ParameterCount; ++k) {
            const KinfitEvalParameterInfo &p = m->Parameters[k];
            const bool position = (p.Flags & KINFIT_EVAL_PARAMETER_POSITION) != 0;
            const bool perCurve = (p.Flags & KINFIT_EVAL_PARAMETER_PER_CURVE) != 0;
            const int here = !position ? 2 : perCurve ? 1 : 0;
            EXPECT_GE(here, stage) << Text(p.Name) << " out of order";
            stage = here;
            EXPECT_TRUE(seen[here].insert(Text(p.Name)).second) << Text(p.Name) << " twice";
            if (position) (perCurve ? locals : globals) += 1;
            EXPECT_FALSE(p.Lower > p.Upper) << Text(p.Name);
            ASSERT_NE(p.Unit, nullptr);
        }
        EXPECT_EQ(globals, m->GlobalCount);
        EXPECT_EQ(locals, m->LocalCount);
        for (int32_t k = 0; k < m->DerivedCount; ++k) {
            EXPECT_EQ(seen[0].count(Text(m->Derived[k].Numerator)), 1u);
            EXPECT_EQ(seen[0].count(Text(m->Derived[k].Denominator)), 1u);
        }
    }
    EXPECT_EQ(KinfitEvalModelAt(count), nullptr);
    EXPECT_EQ(KinfitEvalModelAt(-1), nullptr);
    EXPECT_EQ(KinfitEvalModelById(-7), nullptr);
    EXPECT_EQ(KinfitEvalGlobalParameterCount(-7), -1);
}

template <class Model>
void ExpectCounts(int32_t id) {
    Model model;
    const KinfitEvalModelInfo *m = KinfitEvalModelById(id);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->GlobalCount, model.GlobalParameterCount()) << m->Name;
    EXPECT_EQ(m->LocalCount, model.LocalParameterCount()) << m->Name;
}

TEST(Registry, SeedModelsHaveTheirClassesVectorSizes) {
    ExpectCounts<kinfit::StandardFitting>(KINFIT_EVAL_STANDARD);
    ExpectCounts<kinfit::MasstransportFitting>(KINFIT_EVAL_MASSTRANSPORT);
    ExpectCounts<kinfit::DissociationFitting>(KINFIT_EVAL_DISSOCIATION);
    ExpectCounts<kinfit::AssociationBiExponentialFitting>(KINFIT_EVAL_BIEXPONENTIAL);
    ExpectCounts<kinfit::HeterogenousAnalyteFitting>(KINFIT_EVAL_HETEROGENEOUS);
}

// A local that repeats per injection belongs to a model whose record holds
// schedules, and the record's L is the described locals with that one
// counted once per injection (or once, for one bulk per curve).
TEST(Registry, PerInjectionLocalsMatchTheSingleCycleRecord) {
    for (int32_t i = 0; i < KinfitEvalModelCount(); ++i) {
        const KinfitEvalModelInfo *m = KinfitEvalModelAt(i);
        SCOPED_TRACE(Text(m->Name));
        int32_t repeated = 0;
        for (int32_t k = 0; k < m->ParameterCount; ++k) {
            const uint32_t flags = m->Parameters[k].Flags;
            if ((flags & KINFIT_EVAL_PARAMETER_PER_INJECTION) == 0) continue;
            EXPECT_NE(flags & KINFIT_EVAL_PARAMETER_PER_CURVE, 0u);
            EXPECT_NE(flags & KINFIT_EVAL_PARAMETER_POSITION, 0u);
            ++repeated;
        }
        if (m->RecordKind != KINFIT_EVAL_RECORD_SINGLE_CYCLE) {
            EXPECT_EQ(repeated, 0);
            continue;
        }
        ASSERT_EQ(repeated, 1);
        // Two curves of three and five injections.
        SingleCycleInjection injections[8]{};
        SingleCycleSchedule schedules[2] = {{3, injections}, {5, injections + 3}};
        FittingCurveModel curves[2]{};
        SingleCycleParameters record{};
        record.CurveCount = 2;
        record.Curves = curves;
        record.Schedules = schedules;
        record.Mechanism = m->Id == KINFIT_EVAL_SINGLE_CYCLE_TWO_STATE
                               ? KINFIT_SINGLE_CYCLE_TWO_STATE
                               : KINFIT_SINGLE_CYCLE_ONE_TO_ONE;
        record.BulkPerInjection = 0;
        EXPECT_EQ(KinfitEvalSingleCycleLocalCount(&record), m->LocalCount);
        record.BulkPerInjection = 1;
        EXPECT_EQ(KinfitEvalSingleCycleLocalCount(&record), m->LocalCount - 1 + 5);
    }
}

// A model of exchangeable sites describes them as twins: every parameter
// and derived constant named X1 has an X2 of the same description (and the
// other way round), which is all the package knows of the pairs.
TEST(Registry, ExchangeableSitesAreTwins) {
    int32_t models = 0;
    for (int32_t i = 0; i < KinfitEvalModelCount(); ++i) {
        const KinfitEvalModelInfo *m = KinfitEvalModelAt(i);
        if ((m->Flags & KINFIT_EVAL_MODEL_EXCHANGEABLE_SITES) == 0) continue;
        SCOPED_TRACE(Text(m->Name));
        ++models;
        const auto twin = [](const std::string &name) {
            const char last = name.empty() ? '\0' : name.back();
            if (last != '1' && last != '2') return std::string();
            return name.substr(0, name.size() - 1) + (last == '1' ? '2' : '1');
        };
        int32_t pairs = 0;
        for (int32_t k = 0; k < m->ParameterCount; ++k) {
            const KinfitEvalParameterInfo &p = m->Parameters[k];
            const std::string other = twin(Text(p.Name));
            if (other.empty()) continue;
            const KinfitEvalParameterInfo *found = nullptr;
            for (int32_t j = 0; j < m->ParameterCount; ++j)
                if (Text(m->Parameters[j].Name) == other && m->Parameters[j].Flags == p.Flags)
                    found = &m->Parameters[j];
            ASSERT_NE(found, nullptr) << Text(p.Name) << " has no twin";
            EXPECT_EQ(Text(found->Unit), Text(p.Unit));
            EXPECT_EQ(found->Lower, p.Lower);
            EXPECT_EQ(found->Upper, p.Upper);
            EXPECT_EQ(Text(found->LowerField), Text(p.LowerField));
            EXPECT_EQ(Text(found->UpperField), Text(p.UpperField));
            ++pairs;
        }
        EXPECT_GE(pairs, 4);
        EXPECT_EQ(pairs % 2, 0);
        for (int32_t k = 0; k < m->DerivedCount; ++k) {
            const KinfitEvalDerivedInfo &d = m->Derived[k];
            bool found = false;
            for (int32_t j = 0; j < m->DerivedCount; ++j) {
                const KinfitEvalDerivedInfo &e = m->Derived[j];
                found = found || (Text(e.Name) == twin(Text(d.Name)) &&
                                  Text(e.Numerator) == twin(Text(d.Numerator)) &&
                                  Text(e.Denominator) == twin(Text(d.Denominator)) &&
                                  Text(e.Unit) == Text(d.Unit));
            }
            EXPECT_TRUE(found) << Text(d.Name) << " has no twin";
        }
    }
    EXPECT_GE(models, 1);
}

// The models with a record of kinfit.h are exactly the exports of the
// fitting library; every other model is fitted by this library.
TEST(Registry, NamesExactlyTheExportsOfTheFittingLibrary) {
    std::set<std::string> built;
#define KINFIT_ADD_BUILT(name) built.insert(#name);
    KINFIT_FOR_EACH_BUILT_EXPORT(KINFIT_ADD_BUILT)
#undef KINFIT_ADD_BUILT
    std::set<std::string> described;
    for (int32_t i = 0; i < KinfitEvalModelCount(); ++i) {
        const KinfitEvalModelInfo *m = KinfitEvalModelAt(i);
        if (m->RecordKind == KINFIT_EVAL_RECORD_VECTOR)
            EXPECT_STREQ(m->FittingFunction, "KinfitEvalFit") << m->Name;
        else if (m->RecordKind > KINFIT_EVAL_RECORD_VECTOR)
            EXPECT_EQ(Text(m->FittingFunction).rfind("KinfitEval", 0), 0u) << m->Name;
        else
            described.insert(Text(m->FittingFunction));
    }
    EXPECT_EQ(described, built);
}

}  // namespace
