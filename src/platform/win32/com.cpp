#include "platform/win32/com.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

namespace rd::win32 {

namespace {

// The argument block handed to Invoke; its VARIANTs are cleared when it goes.
class VariantArgs {
public:
    // Every slot is VT_EMPTY before any is filled, so the destructor can clear the whole block
    // even if filling stops halfway on a throw.
    explicit VariantArgs(std::size_t count) : args_(count) {
        for (VARIANT& v : args_) ::VariantInit(&v);
    }
    // A copy would hold the same strings and references, and both destructors would free them.
    VariantArgs(const VariantArgs&) = delete;
    VariantArgs& operator=(const VariantArgs&) = delete;
    ~VariantArgs() {
        for (VARIANT& v : args_) ::VariantClear(&v);
    }
    VARIANT* data() { return args_.data(); }
    VARIANT& operator[](std::size_t i) { return args_[i]; }
    UINT size() const { return static_cast<UINT>(args_.size()); }

private:
    std::vector<VARIANT> args_;
};

// Overwrites out without clearing it, so out must hold nothing that needs freeing. The steps that
// can throw come before the type tag is set, so a throw leaves out as it was and still fit to be
// cleared.
void FillVariant(const Variant& value, VARIANT& out) {
    std::visit(
        [&out](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                V_VT(&out) = VT_EMPTY;
            } else if constexpr (std::is_same_v<T, std::int16_t>) {
                V_VT(&out) = VT_I2;
                V_I2(&out) = v;
            } else if constexpr (std::is_same_v<T, std::int32_t>) {
                V_VT(&out) = VT_I4;
                V_I4(&out) = v;
            } else if constexpr (std::is_same_v<T, double>) {
                V_VT(&out) = VT_R8;
                V_R8(&out) = v;
            } else if constexpr (std::is_same_v<T, VariantBool>) {
                // The stored value crosses unchanged, not reduced to VARIANT_TRUE or
                // VARIANT_FALSE; FromVariant reads it back the same way.
                V_VT(&out) = VT_BOOL;
                V_BOOL(&out) = v.value;
            } else if constexpr (std::is_same_v<T, std::wstring>) {
                // A size beyond UINT would wrap in the cast below and silently shorten the text.
                // Passing the length also keeps embedded nulls.
                if (v.size() > std::numeric_limits<UINT>::max()) throw Error(kOutOfMemory);
                BSTR s = ::SysAllocStringLen(v.data(), static_cast<UINT>(v.size()));
                if (s == nullptr) throw Error(kOutOfMemory);
                V_VT(&out) = VT_BSTR;
                V_BSTR(&out) = s;
            } else {
                // A new alternative in Variant stops the build here instead of being taken for an
                // object.
                static_assert(std::is_same_v<T, Variant::Object>);
                // An empty Object is sent as VT_DISPATCH with a null pointer, which FromVariant
                // turns back into an empty Object and not into an empty Variant.
                IDispatch* dispatch = nullptr;
                if (v) {
                    // Only objects that came from this side carry an IDispatch to hand on.
                    const auto* object = dynamic_cast<const DispatchObject*>(v.get());
                    if (object == nullptr) throw Error(kTypeMismatch);
                    dispatch = object->get();
                    // VariantClear releases what a VT_DISPATCH holds, so the VARIANT needs a
                    // reference of its own beside the one the DispatchObject keeps.
                    if (dispatch != nullptr) dispatch->AddRef();
                }
                V_VT(&out) = VT_DISPATCH;
                V_DISPATCH(&out) = dispatch;
            }
        },
        value.value());
}

[[noreturn]] void ThrowInvokeFailure(HRESULT hr, EXCEPINFO& info) {
    // A server may put off filling in its texts until asked, so this has to run before the strings
    // are read.
    if (hr == DISP_E_EXCEPTION && info.pfnDeferredFillIn != nullptr) info.pfnDeferredFillIn(&info);
    // The three strings belong to the caller of Invoke. Owning them before the first throw frees
    // them on both ways out.
    const UniqueBstr source(info.bstrSource);
    const UniqueBstr description(info.bstrDescription);
    const UniqueBstr helpFile(info.bstrHelpFile);
    if (hr != DISP_E_EXCEPTION) throw Error(static_cast<std::int32_t>(hr));

    // scode wins over wCode, and with both zero the number stays DISP_E_EXCEPTION. A wCode of 1004
    // (0x3EC) becomes 0x800A03EC.
    HRESULT number = hr;
    if (info.scode != 0) {
        number = info.scode;
    } else if (info.wCode != 0) {
        // An application-defined code, numbered as automation controllers number it.
        number = MAKE_HRESULT(SEVERITY_ERROR, FACILITY_CONTROL, info.wCode);
    }
    // A null BSTR counts as empty text; SysStringLen keeps embedded nulls that a plain pointer
    // constructor would stop at.
    const auto text = [](const UniqueBstr& s) {
        return s.get() ? std::wstring(s.get(), ::SysStringLen(s.get())) : std::wstring();
    };
    throw Error(static_cast<std::int32_t>(number), text(source), text(description));
}

}  // namespace

void ThrowIfFailed(HRESULT hr) {
    if (FAILED(hr)) throw Error(static_cast<std::int32_t>(hr));
}

void ToVariant(const Variant& value, UniqueVariant& out) {
    // FillVariant frees nothing, so any old content has to go first. If it throws, out is left
    // empty.
    out.reset();
    FillVariant(value, out.get());
}

// The integer kinds, each in the narrowest of 16 bits, 32 bits or a double that holds it.
std::optional<Variant> IntegerOf(const VARIANT& value) {
    switch (V_VT(&value)) {
    case VT_I1:
        return Variant(static_cast<std::int16_t>(static_cast<signed char>(V_I1(&value))));
    case VT_UI1:
        return Variant(static_cast<std::int16_t>(V_UI1(&value)));
    case VT_I2:
        return Variant(static_cast<std::int16_t>(V_I2(&value)));
    case VT_UI2:
        if (V_UI2(&value) <= std::numeric_limits<std::int16_t>::max())
            return Variant(static_cast<std::int16_t>(V_UI2(&value)));
        return Variant(static_cast<std::int32_t>(V_UI2(&value)));
    case VT_I4:
        return Variant(static_cast<std::int32_t>(V_I4(&value)));
    case VT_INT:
        return Variant(static_cast<std::int32_t>(V_INT(&value)));
    case VT_UI4:
    case VT_UINT: {
        const std::uint32_t u = V_VT(&value) == VT_UI4 ? static_cast<std::uint32_t>(V_UI4(&value))
                                                       : static_cast<std::uint32_t>(V_UINT(&value));
        if (u <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
            return Variant(static_cast<std::int32_t>(u));
        return Variant(static_cast<double>(u));
    }
    default:
        return std::nullopt;
    }
}

Variant FromVariant(const VARIANT& value) {
    if ((V_VT(&value) & VT_BYREF) != 0) {
        UniqueVariant direct;
        // Some SDKs declare the source non-const; it is only read.
        if (FAILED(::VariantCopyInd(direct.put(), const_cast<VARIANT*>(&value)))) throw Error(kTypeMismatch);
        return FromVariant(direct.get());
    }
    if (std::optional<Variant> integer = IntegerOf(value)) return std::move(*integer);
    switch (V_VT(&value)) {
    case VT_EMPTY:
    case VT_NULL:
        return Variant();
    case VT_R4:
        return Variant(static_cast<double>(V_R4(&value)));
    case VT_R8:
        return Variant(V_R8(&value));
    case VT_CY:
        return Variant(static_cast<double>(V_CY(&value).int64) / 10000.0);
    case VT_DATE:
        return Variant(static_cast<double>(V_DATE(&value)));
    case VT_BOOL:
        return Variant(VariantBool{static_cast<TruthValue>(V_BOOL(&value))});
    case VT_BSTR: {
        const BSTR s = V_BSTR(&value);
        return Variant(s ? std::wstring(s, ::SysStringLen(s)) : std::wstring());
    }
    case VT_DISPATCH: {
        if (V_DISPATCH(&value) == nullptr) return Variant(Variant::Object());
        return Variant(Variant::Object(
            std::make_shared<DispatchObject>(ComPtr<IDispatch>::Retain(V_DISPATCH(&value)))));
    }
    default: {
        // Whatever else has a text form is read as text.
        UniqueVariant text;
        if (FAILED(::VariantChangeType(text.put(), const_cast<VARIANT*>(&value), 0, VT_BSTR)) ||
            V_VT(&text.get()) != VT_BSTR)
            throw Error(kTypeMismatch);
        return FromVariant(text.get());
    }
    }
}

// Looks the name up afresh on each call, then invokes it as method and property read at once, so
// one entry point serves both. After Release the reference is gone and the call throws
// kObjectRequired.
Variant DispatchObject::Call(std::wstring_view name, const std::vector<Variant>& args, std::uint32_t) {
    if (!dispatch_) throw Error(kObjectRequired);
    // GetIDsOfNames wants a writable, null-terminated string, and a view promises neither.
    std::wstring member(name);
    LPOLESTR names[] = {member.data()};
    DISPID id = DISPID_UNKNOWN;
    ThrowIfFailed(dispatch_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id));

    // Invoke takes the arguments last to first.
    VariantArgs argv(args.size());
    // With three arguments, args[0] lands in argv[2] and args[2] in argv[0].
    for (std::size_t i = 0; i < args.size(); ++i) FillVariant(args[i], argv[args.size() - 1 - i]);
    DISPPARAMS params{};
    params.rgvarg = args.empty() ? nullptr : argv.data();
    params.cArgs = argv.size();

    UniqueVariant result;
    EXCEPINFO info{};
    UINT argError = 0;
    const HRESULT hr = dispatch_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT,
                                         DISPATCH_METHOD | DISPATCH_PROPERTYGET, &params,
                                         result.put(), &info, &argError);
    // Does not return and frees the texts in info itself, so the owners below never take the same
    // strings a second time.
    if (FAILED(hr)) ThrowInvokeFailure(hr, info);
    // A server may fill EXCEPINFO on success too; its texts are still ours to free.
    const UniqueBstr source(info.bstrSource);
    const UniqueBstr description(info.bstrDescription);
    const UniqueBstr helpFile(info.bstrHelpFile);
    return FromVariant(result.get());
}

ComPtr<IDispatch> CreateDispatch(std::wstring_view progId) {
    const std::wstring id(progId);
    CLSID clsid{};
    ThrowIfFailed(::CLSIDFromProgID(id.c_str(), &clsid));
    ComPtr<IDispatch> dispatch;
    ThrowIfFailed(::CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER | CLSCTX_INPROC_SERVER,
                                     IID_IDispatch, dispatch.put_void()));
    // A success code with a null pointer is refused too, so callers get a usable object or an
    // exception.
    if (!dispatch) throw Error(static_cast<std::int32_t>(E_NOINTERFACE));
    return dispatch;
}

std::unique_ptr<AutomationObject> CreateAutomationObject(std::wstring_view progId) {
    return std::make_unique<DispatchObject>(CreateDispatch(progId));
}

// Turns the name into a moniker in up to two tries, the class's own parser and then the system's,
// and binds the moniker to an IDispatch.
std::unique_ptr<AutomationObject> BindAutomationObject(std::wstring_view moniker) {
    std::wstring name(moniker);
    ComPtr<IBindCtx> context;
    ThrowIfFailed(::CreateBindCtx(0, context.put()));
    ComPtr<IMoniker> parsed;
    ULONG eaten = 0;
    // A "ProgID:..." name is parsed by that class's own in-process parser. MkParseDisplayName
    // and CoGetObject first ask for the class object in every context, and Wine answers that
    // by starting a surrogate process that outlives the call: one more for every census.
    const std::size_t colon = name.find(L':');
    // Starts as a failure so that a name without a class prefix goes straight to
    // MkParseDisplayName.
    HRESULT hr = E_FAIL;
    if (colon != std::wstring::npos && colon > 1) {  // "C:" is a drive, not a class
        CLSID clsid{};
        if (SUCCEEDED(::CLSIDFromProgID(name.substr(0, colon).c_str(), &clsid))) {
            ComPtr<IParseDisplayName> parser;
            hr = ::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IParseDisplayName,
                                    parser.put_void());
            // The parser is given the whole name, prefix included, so eaten can be compared with
            // the full length below.
            if (SUCCEEDED(hr))
                hr = parser->ParseDisplayName(context.get(), name.data(), &eaten, parsed.put());
        }
    }
    // The first try counts only if it gave a moniker and used up the entire name. Otherwise put()
    // drops any partial moniker and the system parser starts over.
    if (FAILED(hr) || !parsed || eaten != name.size())
        ThrowIfFailed(::MkParseDisplayName(context.get(), name.c_str(), &eaten, parsed.put()));
    if (!parsed) throw Error(static_cast<std::int32_t>(MK_E_SYNTAX));
    ComPtr<IDispatch> dispatch;
    ThrowIfFailed(parsed->BindToObject(context.get(), nullptr, IID_IDispatch, dispatch.put_void()));
    if (!dispatch) throw Error(static_cast<std::int32_t>(E_NOINTERFACE));
    return std::make_unique<DispatchObject>(std::move(dispatch));
}

}  // namespace rd::win32
