// What the C++ runtime alone weighs in a static executable: an exception thrown and caught,
// a wide string, a std::function and a thread, and nothing else.
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/win32/windows_api.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    const std::wstring line(::GetCommandLineW());
    const std::function<std::size_t()> size = [&line] { return line.size(); };
    try {
        if (size() > 100000) throw std::runtime_error("long");
    } catch (const std::exception&) {
        return 1;
    }
    std::thread([] {}).join();
    return 0;
}
