// The registry: every model of this build, one line each, in the order the
// package lists them. A model's entry is defined in its own folder.
#include <cstddef>

#include "registry/registry.h"

#define KINFIT_MODELS(X)         \
    X(kStandardEntry)            \
    X(kMasstransportEntry)       \
    X(kDissociationEntry)        \
    X(kBiExponentialEntry)       \
    X(kHeterogeneousEntry)       \
    X(kOneToOneEntry)            \
    X(kTwoStateEntry)            \
    X(kHeterogeneousLigandEntry) \
    X(kSteadyStateEntry)         \
    X(kBivalentAnalyteEntry)     \
    X(kSingleCycleEntry)         \
    X(kSingleCycleTwoStateEntry)

namespace kinfit::registry {

#define KINFIT_DECLARE_ENTRY(entry) extern const Entry entry;
KINFIT_MODELS(KINFIT_DECLARE_ENTRY)
#undef KINFIT_DECLARE_ENTRY

namespace {

#define KINFIT_LIST_ENTRY(entry) &entry,
const Entry *const kEntries[] = {KINFIT_MODELS(KINFIT_LIST_ENTRY)};
#undef KINFIT_LIST_ENTRY

constexpr int32_t kCount = static_cast<int32_t>(sizeof kEntries / sizeof kEntries[0]);

}  // namespace

int32_t ModelCount() { return kCount; }

const Entry *EntryAt(int32_t index) {
    return index >= 0 && index < kCount ? kEntries[static_cast<std::size_t>(index)] : nullptr;
}

const Entry *FindEntry(int32_t id) {
    for (const Entry *entry : kEntries)
        if (entry->info.Id == id) return entry;
    return nullptr;
}

}  // namespace kinfit::registry
