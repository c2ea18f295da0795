// A member that holds a waiter: while it holds one, its owner is connected to the waiter's
// OnTimer and takes no action on it.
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
    void Set(std::shared_ptr<CWaitNDispatch> waiter) {
        if (waiter_) waiter_->DisconnectOnTimer(listener_);
        listener_ = 0;
        if (waiter) listener_ = waiter->ConnectOnTimer([] {});
        waiter_ = std::move(waiter);
    }

private:
    std::shared_ptr<CWaitNDispatch> waiter_;
    CWaitNDispatch::ListenerId listener_ = 0;
};

}  // namespace rd
