// One guarded step of the restart sequence: an error ends the step, is dropped without a
// trace, and the sequence goes on. The step's own assignments happen only when it completes.
// What is no std::exception is no error of the program's and passes through; so does an
// exhausted memory, which ends the run (exit code 5): on a machine that cannot allocate, every
// later step would read lists it could not build as empty ones, and could start a second server.
#pragma once

#include <exception>
#include <new>

#include "platform/base/error.h"

namespace rd {

template <class Work>
bool Step(Work&& work) {
    try {
        work();
        return true;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace rd
