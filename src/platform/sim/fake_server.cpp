#include "platform/sim/fake_server.h"

#include <functional>

#include "platform/base/failure_codes.h"

namespace rd::sim {

namespace {

class ServerObject : public SimObject {
public:
    using AutomationObject::Call;
    ServerObject(CallGate& gate, World& world, VirtualClock& clock, FakeServer& server, ProcessId pid)
        : SimObject(gate), world_(world), clock_(clock), server_(server), pid_(pid) {}

    Variant Call(std::wstring_view name, const std::vector<Variant>&, std::uint32_t timeoutMs) override {
        // The thread that served this object is still stuck in the abandoned call.
        if (abandoned_) throw CallTimedOutError();
        const std::string member = "server." + Narrow(name);
        const ServerScript* found = server_.ScriptOf(pid_);
        // Its ID has passed to another program: the server is gone for good.
        if (found == nullptr) {
            gate_.Enter(member, "", nullptr);
            throw Error(kDisconnected);
        }
        // Nor does a server whose process has ended answer.
        if (!world_.IsRunning(pid_)) {
            gate_.Enter(member, "", nullptr);
            throw Error(kDisconnected);
        }
        // A copy: a race before the call may hand the ID, and with it the script, to another.
        const ServerScript script = *found;
        if (EqualNoCase(name, L"GetAppPath")) {
            Serve(member, script.getAppPath, timeoutMs);
            if (script.getAppPath.raises)
                throw Error(*script.getAppPath.raises, L"Domivane", L"GetAppPath failed");
            const Variant answer = script.appPath ? *script.appPath : Variant(script.folder);
            gate_.Served(member, answer);
            return answer;
        }
        if (EqualNoCase(name, L"shutdown")) {
            const bool fails = script.shutdown.raises.has_value();
            World& world = world_;
            VirtualClock& clock = clock_;
            const ProcessId pid = pid_;
            const auto exitAfter = script.exitAfterShutdownMs;
            Serve(member, script.shutdown, timeoutMs, [&world, &clock, pid, fails, exitAfter] {
                if (fails || !exitAfter) return;
                clock.At(clock.NowMs() + *exitAfter, [&world, pid] { world.ExitProcess(pid, 0); });
            });
            if (fails) throw Error(*script.shutdown.raises, L"Domivane", L"shutdown failed");
            gate_.Served(member, Variant());
            return Variant();
        }
        gate_.Enter(member, "", nullptr);
        throw Error(kUnknownName);
    }

private:
    // Serves the call; done is what the server does once through it, which it still does,
    // later, when the program has abandoned the call.
    void Serve(const std::string& member, const Reply& reply, std::uint32_t timeoutMs,
               std::function<void()> done = {}) {
        if (auto code = gate_.Enter(member, "", &reply)) throw Error(*code);
        const std::int64_t startMs = clock_.NowMs();
        // A busy server turns the call away before it does anything of it.
        if (auto code = reply.RejectionAt(startMs)) throw Error(*code, L"Domivane", L"Call rejected");
        if (gate_.Serve(member, reply.costMs, timeoutMs)) {
            if (done) done();
            return;
        }
        abandoned_ = true;
        if (done && reply.costMs != kNever) clock_.At(startMs + reply.costMs, std::move(done));
        throw CallTimedOutError();
    }

    World& world_;
    VirtualClock& clock_;
    FakeServer& server_;
    ProcessId pid_;
    bool abandoned_ = false;
};

}  // namespace

ProcessId FakeServer::Start(const ServerScript& script) {
    ProcessPlan plan;
    plan.image = script.image;
    plan.folder = script.folder;
    const ProcessId pid = world_.AddProcess(plan);
    world_.FindProcess(pid)->isServer = true;
    scripts_[pid] = script;
    ProcessFaults& faults = faults_.process[pid];
    faults.exitCodeUnreadable = !script.exitCodeReadable;
    faults.unterminable = !script.terminable;
    if (script.hasWindow) {
        Window w;
        w.owner = pid;
        for (wchar_t c : script.title) w.title += static_cast<char>(c);
        w.className = "DomivaneMain";
        w.onClose = script.onClose;
        w.closeDelayMs = script.closeDelayMs;
        world_.AddWindow(w);
    }
    return pid;
}

ServerScript* FakeServer::ScriptOf(ProcessId pid) {
    const Process* p = world_.FindProcess(pid);
    auto it = scripts_.find(pid);
    return p == nullptr || !p->isServer || it == scripts_.end() ? nullptr : &it->second;
}

ProcessId FakeServer::Answering() const {
    for (const auto& [pid, script] : scripts_) {
        const Process* p = world_.FindProcess(pid);
        if (p != nullptr && p->isServer && p->running) return pid;
    }
    return 0;
}

std::unique_ptr<AutomationObject> FakeServer::Create(std::uint32_t timeoutMs, const ServerScript& defaults) {
    ProcessId pid = Answering();
    if (pid == 0) pid = Start(defaults);  // activation starts a local server that is not running
    const Reply reply = scripts_[pid].create;
    if (auto code = gate_.Enter("server.create", "", &reply)) throw Error(*code);
    if (auto code = reply.RejectionAt(clock_.NowMs())) throw Error(*code, L"", L"CreateObject failed");
    if (!gate_.Serve("server.create", reply.costMs, timeoutMs)) throw CallTimedOutError();
    if (reply.raises) throw Error(*reply.raises, L"", L"CreateObject failed");
    gate_.Served("server.create", Variant());
    return std::make_unique<ServerObject>(gate_, world_, clock_, *this, pid);
}

}  // namespace rd::sim
