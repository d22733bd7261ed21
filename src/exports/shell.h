// The thin shell every export runs: one fitting object of the model's class
// per call, handed the caller's arguments unchanged, destroyed on return.
// Exceptions (the standard allocation failure) pass through to the caller.
#ifndef KINFIT_EXPORTS_SHELL_H
#define KINFIT_EXPORTS_SHELL_H

#include <cstdint>
#include <memory>

namespace kinfit {

template <class Model, class Params, class Progress>
void RunFit(Params *record, double tolerance, int32_t maxIterations, Progress *progress) {
    const std::unique_ptr<Model> model(new Model());
    model->Fit(*record, tolerance, maxIterations, *progress);
}

}  // namespace kinfit

#endif
