// The main window's window and process methods on real windows and processes.
#include <gtest/gtest.h>

#include "app/RestartDomivaneForm.h"
#include "platform/win32/win32_platform.h"
#include "test_support.h"

namespace {

using rd::RestartDomivaneForm;
using rd::Variant;
using rd::win32::Win32Platform;
using namespace rdtest;

class WindowControl : public testing::Test {
protected:
    rd::Hwnd Find(const wchar_t* prefix, Variant* windowClass = nullptr) {
        Variant scratch;
        const Variant found = form_.fEnumWindows(Variant(prefix), windowClass ? *windowClass : scratch);
        return found.Holds<std::int32_t>() ? found.Get<std::int32_t>() : 0;
    }
    Win32Platform platform_;
    RestartDomivaneForm form_{platform_};
};

// Under Xvfb without a window manager, the window shown last is on top.
TEST_F(WindowControl, FindsTheTopmostWindowWithThePrefixInAnyLetterCase) {
    TestWindow lower(L"RdTestLower", L"DomivaneTest lower");
    lower.Show();
    TestWindow upper(L"RdTestUpper", L"DOMIVANETEST upper");
    upper.Show();
    TestWindow inner(L"RdTestInner", L"a DomivaneTest further in");
    inner.Show();

    Variant windowClass(L"before");
    EXPECT_EQ(Find(L"domivaneTest", &windowClass), AsHwnd(upper.hwnd()));
    EXPECT_TRUE(windowClass.value() == Variant(L"RdTestUpper").value());

    upper.Destroy();
    EXPECT_EQ(Find(L"DomivaneTest", &windowClass), AsHwnd(lower.hwnd()));
    EXPECT_TRUE(windowClass.value() == Variant(L"RdTestLower").value());

    lower.Destroy();
    windowClass = Variant(L"kept");
    const Variant none = form_.fEnumWindows(Variant(L"DomivaneTest"), windowClass);
    EXPECT_TRUE(none.value() == Variant(std::int16_t{0}).value());
    EXPECT_TRUE(windowClass.value() == Variant(L"kept").value());
}

TEST_F(WindowControl, FindsAnotherProcesssWindowAboveThisOnes) {
    TestWindow own(L"RdTestOwn", L"DomivaneTest own");
    own.Show();
    WindowChild other = StartWindowChild(L"DomivaneTest other process");
    EXPECT_EQ(Find(L"domivanetest"), AsHwnd(other.window));
}

TEST_F(WindowControl, CloseAppOnALiveAndOnADestroyedWindow) {
    WindowChild other = StartWindowChild(L"DomivaneTest closing");
    const rd::Hwnd hwnd = AsHwnd(other.window);
    EXPECT_EQ(form_.fCloseApp(hwnd), rd::kTrue);
    // The child destroys its window on the close request and ends.
    ASSERT_TRUE(other.child.WaitForExit(20000));
    EXPECT_EQ(other.child.ExitCode(), 0u);
    EXPECT_EQ(form_.fCloseApp(hwnd), rd::kFalse);
    EXPECT_EQ(form_.fCloseApp(0), rd::kFalse);
}

TEST_F(WindowControl, InstanceToWndFindsATopLevelWindowOfTheProcessOnly) {
    WindowChild withWindow = StartWindowChild(L"DomivaneTest instance");
    const rd::Hwnd found = form_.InstanceToWnd(static_cast<rd::ProcessId>(withWindow.child.pid()));
    ASSERT_NE(found, 0);
    DWORD owner = 0;
    ::GetWindowThreadProcessId(AsHWND(found), &owner);
    EXPECT_EQ(owner, withWindow.child.pid());
    EXPECT_EQ(::GetParent(AsHWND(found)), nullptr);

    Child withoutWindow = Child::Start(SelfPath(), kModeIdle);
    EXPECT_EQ(form_.InstanceToWnd(static_cast<rd::ProcessId>(withoutWindow.pid())), 0);

    // The hidden main window counts: visibility is not looked at.
    EXPECT_NE(form_.InstanceToWnd(static_cast<rd::ProcessId>(::GetCurrentProcessId())), 0);
}

TEST_F(WindowControl, KillTerminatesARunningProcessWithTheCodeItReports) {
    Child child = Child::Start(SelfPath(), kModeIdle);
    EXPECT_EQ(form_.Kill(static_cast<rd::ProcessId>(child.pid())), rd::kTrue);
    ASSERT_TRUE(child.WaitForExit(10000));
    EXPECT_EQ(child.ExitCode(), rd::kStillActive);
}

}  // namespace
