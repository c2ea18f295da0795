// One guarded step of the restart sequence: an error ends the step, is dropped without a
// trace, and the sequence goes on. The step's own assignments happen only when it completes.
#pragma once

#include <exception>
#include <memory>

#include "platform/error.h"

namespace rd {

template <class Work>
bool Step(Work&& work) noexcept {
    try {
        work();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// A call on a reference that holds nothing is an error, as it is for a late-bound call.
template <class Pointer>
auto& Require(const Pointer& reference) {
    if (!reference) throw Error(kObjectRequired, L"RestartDomivane", L"Object required");
    return *reference;
}

}  // namespace rd
