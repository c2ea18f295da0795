// Entry of the Win32 test programs. Started with RD_TEST_CHILD set, the program is one of
// the child processes that the tests start, and runs no test.
#include <gtest/gtest.h>

#include "platform/win32/handles.h"
#include "test_support.h"

int main(int argc, char** argv) {
    // A failing test must never leave a dialog waiting under Xvfb.
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    int exitCode = 0;
    if (rdtest::RunAsChild(&exitCode)) return exitCode;
    // One apartment for the test thread, as the program's entry has.
    const rd::win32::ComApartment apartment;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
