// Late-bound automation through IDispatch, and the conversions between the program's
// Variant and the system's VARIANT.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/handles.h"

namespace rd::win32 {

class DispatchObject final : public AutomationObject {
public:
    using AutomationObject::Call;
    explicit DispatchObject(ComPtr<IDispatch> dispatch) : dispatch_(std::move(dispatch)) {}
    // Made on this thread, so it takes as long as the object does.
    Variant Call(std::wstring_view name, const std::vector<Variant>& args, std::uint32_t timeoutMs) override;
    void Release(std::uint32_t) override { dispatch_.reset(); }
    IDispatch* get() const { return dispatch_.get(); }

private:
    ComPtr<IDispatch> dispatch_;
};

// Raises Error for a failure HRESULT; returns for a success.
void ThrowIfFailed(HRESULT hr);

// Fills out (which must be empty) with the automation form of value.
void ToVariant(const Variant& value, UniqueVariant& out);
// The program's form of a VARIANT; raises the type-mismatch error for a kind it cannot hold.
Variant FromVariant(const VARIANT& value);

// A new object of the class, on the local computer; raises Error on failure.
ComPtr<IDispatch> CreateDispatch(std::wstring_view progId);
std::unique_ptr<AutomationObject> CreateAutomationObject(std::wstring_view progId);
std::unique_ptr<AutomationObject> BindAutomationObject(std::wstring_view moniker);

}  // namespace rd::win32
