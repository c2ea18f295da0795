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

    // Waits on the waiter held. A wait whose event the system would not make is taken again,
    // on a new waiter, a few times before its error goes on: a passing shortage must not cut
    // short the time a server is given.
    void Pause(Platform& platform, std::int32_t milliseconds) {
        constexpr int kAttempts = 3;
        for (int attempt = 1;; ++attempt) {
            try {
                Require(waiter_).Wait(milliseconds);
                return;
            } catch (const Error&) {
                // Left waiting: its event was not made, and it cannot be used again.
                if (attempt == kAttempts || !waiter_ || waiter_->IsWaiting() == kFalse) throw;
                Set(CWaitNDispatch::Create(platform));
            }
        }
    }

private:
    std::shared_ptr<CWaitNDispatch> waiter_;
};

}  // namespace rd
