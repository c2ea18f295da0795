#include "platform/sim/fake_wmi.h"

#include "platform/base/failure_codes.h"
#include "platform/base/wmi_query.h"
#include "platform/sim/sim_desktop.h"

namespace rd::sim {

namespace {

// A call to the service that takes reply's cost under the caller's limit and then answers or
// raises; one that outlasts its limit raises the time-out, and one made while it is busy is
// turned away at once.
void Serve(SimDesktop& desktop, const std::string& name, const Reply& reply, std::uint32_t timeoutMs) {
    if (auto code = reply.RejectionAt(desktop.NowMs())) throw Error(*code);
    if (!desktop.ServeCall(name, reply.costMs, timeoutMs)) throw CallTimedOutError();
    if (reply.raises) throw Error(*reply.raises);
}

class ObjectSet : public SimObject {
public:
    ObjectSet(SimDesktop& desktop, std::int32_t count) : SimObject(desktop), count_(count) {}
    Variant Call(std::wstring_view name, const std::vector<Variant>&, std::uint32_t timeoutMs) override {
        desktop_.EnterAutomation("wmi.Count");
        if (!EqualNoCase(name, L"count")) throw Error(kUnknownName);
        const WmiFaults& faults = desktop_.faults.wmi;
        Serve(desktop_, "wmi.Count", faults.count, timeoutMs);
        const Variant answer = faults.countAnswer ? *faults.countAnswer : Variant(count_);
        desktop_.Served("wmi.Count", answer);
        return answer;
    }

private:
    std::int32_t count_;
};

class WmiService : public SimObject {
public:
    using SimObject::SimObject;
    Variant Call(std::wstring_view name, const std::vector<Variant>& args, std::uint32_t timeoutMs) override {
        if (!EqualNoCase(name, L"ExecQuery")) throw Error(kUnknownName);
        const std::wstring query = args.size() == 1 ? ToText(args[0]) : std::wstring();
        desktop_.EnterAutomation("wmi.ExecQuery", Narrow(query));
        Serve(desktop_, "wmi.ExecQuery", desktop_.faults.wmi.query, timeoutMs);
        const auto image = ParseProcessQuery(query);
        if (!image) throw Error(kWmiInvalidQuery);
        const auto count = static_cast<std::int32_t>(desktop_.world().RunningWithImage(*image).size());
        return Variant(Variant::Object(std::make_shared<ObjectSet>(desktop_, count)));
    }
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
    Serve(desktop_, "wmi.bind", desktop_.faults.wmi.bind, timeoutMs);
    if (moniker != WmiMoniker()) throw Error(kBadMoniker);
    return std::make_unique<WmiService>(desktop_);
}

}  // namespace rd::sim
