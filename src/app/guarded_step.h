// One guarded step of the restart sequence: an error ends the step, is dropped without a
// trace, and the sequence goes on. The step's own assignments happen only when it completes.
// What is no std::exception is no error of the program's and passes through.
#pragma once

#include <exception>

#include "platform/base/error.h"

namespace rd {

template <class Work>
bool Step(Work&& work) {
    try {
        work();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace rd
