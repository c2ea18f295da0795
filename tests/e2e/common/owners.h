// Owners for what the fixtures hold: the program's own, and two that only the fixtures need.
#pragma once

#include <utility>

#include "platform/win32/handles.h"
#include "win.h"

namespace e2e {

using rd::win32::ComApartment;
using rd::win32::ComPtr;
using rd::win32::UniqueBstr;
using rd::win32::UniqueHandle;

template <typename T, void (*Close)(T)>
class Unique {
public:
    Unique() = default;
    explicit Unique(T value) : value_(value) {}
    Unique(const Unique&) = delete;
    Unique& operator=(const Unique&) = delete;
    Unique(Unique&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
    Unique& operator=(Unique&& other) noexcept {
        if (this != &other) reset(std::exchange(other.value_, nullptr));
        return *this;
    }
    ~Unique() { reset(); }

    T get() const { return value_; }
    T* put() {
        reset();
        return &value_;
    }
    void reset(T value = nullptr) {
        if (value_ != nullptr) Close(value_);
        value_ = value;
    }

private:
    T value_ = nullptr;
};

inline void CloseKey(HKEY key) { ::RegCloseKey(key); }
inline void FreeLocal(HLOCAL memory) { ::LocalFree(memory); }

using UniqueHkey = Unique<HKEY, CloseKey>;
using UniqueLocal = Unique<HLOCAL, FreeLocal>;

}  // namespace e2e
