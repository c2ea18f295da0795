// A member that holds a waiter. Its Pause is one pause of a loop that waits for something.
#pragma once

#include <memory>
#include <utility>

#include "wait/CWaitNDispatch.h"

namespace rd {

class WaiterSlot {
public:
    WaiterSlot() = default;
    WaiterSlot(const WaiterSlot&) = delete;
    WaiterSlot& operator=(const WaiterSlot&) = delete;
    ~WaiterSlot() { Set(nullptr); }

    const std::shared_ptr<CWaitNDispatch>& get() const { return waiter_; }
    void Set(std::shared_ptr<CWaitNDispatch> waiter) { waiter_ = std::move(waiter); }

    // Waits on the waiter held; a system that gives it no event still has the pause made.
    void Pause(std::int32_t milliseconds) { Require(waiter_).Wait(milliseconds); }

private:
    std::shared_ptr<CWaitNDispatch> waiter_;
};

}  // namespace rd
