// What the fake server and management service see of the desktop: the gate each of the
// program's calls to them passes, which records the call, lets time pass while it is served
// and reports what was handed back. The desktop implements it; the fakes know nothing else of
// it beyond the world, the clock and the faults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "platform/sim/faults.h"

namespace rd::sim {

class CallGate {
public:
    // The program's call of op, before it has any effect: counted, the races hung before it
    // run, and recorded. The code it fails with at once when reply fails the program's call
    // of op of that number; nothing when it does not or there is no reply.
    virtual std::optional<std::int32_t> Enter(const std::string& op, const std::string& detail,
                                              const Reply* reply) = 0;
    // A call to another program that takes costMs under a limit of timeoutMs: time passes
    // and, under a limit, the queue is serviced; false when the call outlasted its limit and
    // was abandoned. With no limit, a call that never returns raises WaitsForever.
    virtual bool Serve(const std::string& op, std::int64_t costMs, std::uint32_t timeoutMs) = 0;
    // What the server or the service handed back for op.
    virtual void Served(const std::string& op, const Variant& answer) = 0;
    // An automation object came into being, or was released (a release is recorded).
    virtual void ObjectCreated() = 0;
    virtual void ObjectReleased() = 0;

protected:
    ~CallGate() = default;
};

// An automation object of the fake server or service: counted while alive, and its release
// recorded.
class SimObject : public AutomationObject {
public:
    explicit SimObject(CallGate& gate) : gate_(gate) { gate_.ObjectCreated(); }
    ~SimObject() override { Release(0); }
    void Release(std::uint32_t) override {
        if (released_) return;
        released_ = true;
        gate_.ObjectReleased();
    }

protected:
    CallGate& gate_;
    bool released_ = false;
};

}  // namespace rd::sim
