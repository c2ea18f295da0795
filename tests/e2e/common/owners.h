// Owners for what the fixtures hold: the program's own, and two that only the fixtures need.
#pragma once

#include "platform/win32/handles.h"
#include "win.h"

namespace e2e {

using rd::win32::ComApartment;
using rd::win32::ComPtr;
using rd::win32::UniqueBstr;
using rd::win32::UniqueHandle;

// Two kinds that only the fixtures need.
using UniqueHkey = rd::win32::UniqueAny<rd::win32::NullIsNone<HKEY, &::RegCloseKey>>;
using UniqueLocal = rd::win32::UniqueAny<rd::win32::NullIsNone<HLOCAL, &::LocalFree>>;

}  // namespace e2e
