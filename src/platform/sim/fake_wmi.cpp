#include "platform/sim/fake_wmi.h"

#include "platform/base/failure_codes.h"
#include "platform/base/wmi_query.h"

namespace rd::sim {

namespace {

// The parts of the desktop that a call to the service uses.
struct Parts {
    CallGate& gate;
    const World& world;
    const VirtualClock& clock;
    const Faults& faults;
};

// The program's call of op, which fails at once when reply says so.
void Enter(const Parts& parts, const std::string& op, const Reply& reply, const std::string& detail = {}) {
    if (auto code = parts.gate.Enter(op, detail, &reply)) throw Error(*code);
}

// A call to the service that takes reply's cost under the caller's limit and then answers or
// raises; one that outlasts its limit raises the time-out, and one made while it is busy is
// turned away at once.
void Serve(const Parts& parts, const std::string& name, const Reply& reply, std::uint32_t timeoutMs) {
    if (auto code = reply.RejectionAt(parts.clock.NowMs())) throw Error(*code);
    if (!parts.gate.Serve(name, reply.costMs, timeoutMs)) throw CallTimedOutError();
    if (reply.raises) throw Error(*reply.raises);
}

class ObjectSet : public SimObject {
public:
    ObjectSet(const Parts& parts, std::int32_t count) : SimObject(parts.gate), parts_(parts), count_(count) {}
    Variant Call(std::wstring_view name, const std::vector<Variant>&, std::uint32_t timeoutMs) override {
        const WmiFaults& faults = parts_.faults.wmi;
        Enter(parts_, "wmi.Count", faults.count);
        if (!EqualNoCase(name, L"count")) throw Error(kUnknownName);
        Serve(parts_, "wmi.Count", faults.count, timeoutMs);
        const Variant answer = faults.countAnswer ? *faults.countAnswer : Variant(count_);
        parts_.gate.Served("wmi.Count", answer);
        return answer;
    }

private:
    Parts parts_;
    std::int32_t count_;
};

class WmiService : public SimObject {
public:
    explicit WmiService(const Parts& parts) : SimObject(parts.gate), parts_(parts) {}
    Variant Call(std::wstring_view name, const std::vector<Variant>& args, std::uint32_t timeoutMs) override {
        if (!EqualNoCase(name, L"ExecQuery")) throw Error(kUnknownName);
        const std::wstring query = args.size() == 1 ? ToText(args[0]) : std::wstring();
        Enter(parts_, "wmi.ExecQuery", parts_.faults.wmi.query, Narrow(query));
        Serve(parts_, "wmi.ExecQuery", parts_.faults.wmi.query, timeoutMs);
        const auto image = ParseProcessQuery(query);
        if (!image) throw Error(kWmiInvalidQuery);
        const auto count = static_cast<std::int32_t>(parts_.world.RunningWithImage(*image).size());
        return Variant(Variant::Object(std::make_shared<ObjectSet>(parts_, count)));
    }

private:
    Parts parts_;
};

}  // namespace

std::optional<std::wstring> ParseProcessQuery(std::wstring_view query) {
    // The head in any letter case, then one string literal with backslash escapes that ends
    // the query.
    const std::size_t head = kProcessQueryHead.size();
    if (query.size() < head + 2 || !EqualNoCase(query.substr(0, head), kProcessQueryHead) || query[head] != L'"')
        return std::nullopt;
    std::wstring name;
    std::size_t i = head + 1;
    for (; i < query.size(); ++i) {
        const wchar_t c = query[i];
        if (c == L'\\') {
            if (++i == query.size()) return std::nullopt;
            name += query[i];
        } else if (c == L'"') {
            break;
        } else {
            name += c;
        }
    }
    if (i != query.size() - 1) return std::nullopt;
    return name;
}

std::unique_ptr<AutomationObject> FakeWmi::Bind(std::wstring_view moniker, std::uint32_t timeoutMs) {
    const Parts parts{gate_, world_, clock_, faults_};
    Enter(parts, "GetObject", faults_.wmi.bind, Narrow(moniker));
    Serve(parts, "wmi.bind", faults_.wmi.bind, timeoutMs);
    if (moniker != WmiMoniker()) throw Error(kBadMoniker);
    return std::make_unique<WmiService>(parts);
}

}  // namespace rd::sim
