// Loads the shipped libraries as a host does and looks up every function the
// registry of the model-curve library names: a model's fitting function in
// the fitting library (or, for the models fitted by the second library, in
// that one) and its curve function in the model-curve library.
#include <dlfcn.h>

#include <cstdio>

#include "kinfit_eval.h"

namespace {

using CountFunction = int32_t (*)();
using ModelAtFunction = const KinfitEvalModelInfo *(*)(int32_t);

bool Has(void *library, const char *name, const char *where) {
    if (dlsym(library, name) != nullptr) return true;
    std::fprintf(stderr, "%s does not define %s\n", where, name);
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: registry_symbols FITTING_LIBRARY EVAL_LIBRARY\n");
        return 2;
    }
    void *fitting = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    void *evaluation = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    if (fitting == nullptr || evaluation == nullptr) {
        std::fprintf(stderr, "cannot load the libraries: %s\n", dlerror());
        return 1;
    }
    auto count = reinterpret_cast<CountFunction>(dlsym(evaluation, "KinfitEvalModelCount"));
    auto at = reinterpret_cast<ModelAtFunction>(dlsym(evaluation, "KinfitEvalModelAt"));
    if (count == nullptr || at == nullptr) {
        std::fprintf(stderr, "%s publishes no registry\n", argv[2]);
        return 1;
    }
    bool ok = count() > 0;
    for (int32_t i = 0; i < count(); ++i) {
        const KinfitEvalModelInfo *m = at(i);
        const bool own = m->RecordKind >= KINFIT_EVAL_RECORD_VECTOR;
        ok = Has(own ? evaluation : fitting, m->FittingFunction, own ? argv[2] : argv[1]) && ok;
        ok = Has(evaluation, m->CurveFunction, argv[2]) && ok;
        // A model of the second library never appears in the fitting one.
        if (own && dlsym(fitting, m->FittingFunction) != nullptr) {
            std::fprintf(stderr, "%s defines %s\n", argv[1], m->FittingFunction);
            ok = false;
        }
        std::printf("%-16s %s, %s\n", m->Name, m->FittingFunction, m->CurveFunction);
    }
    dlclose(evaluation);
    dlclose(fitting);
    return ok ? 0 : 1;
}
