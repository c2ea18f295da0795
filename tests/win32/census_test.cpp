// The process census through the system's own management service (WMI).
#include <gtest/gtest.h>

#include "census/WindowCount.h"
#include "census/exit_check.h"
#include "platform/win32/win32_platform.h"
#include "test_support.h"

namespace {

using rd::WindowCount::ProcessCount;
using rd::win32::Win32Platform;
using namespace rdtest;

class Census : public testing::Test {
protected:
    // A running copy of this program under the given image name.
    Child StartAs(const std::wstring& imageName) {
        const std::wstring path = folder_ / imageName;
        CopySelfTo(path);
        return Child::Start(path, kModeIdle);
    }
    TempFolder folder_;
    Win32Platform platform_;
};

TEST_F(Census, CountsRunningChildrenByImageNameInAnyLetterCase) {
    // At most 15 characters, so the census asks for the name whole.
    Child first = StartAs(L"rdcensus.exe");
    EXPECT_EQ(ProcessCount(platform_, L"rdcensus.exe"), 1);
    EXPECT_EQ(ProcessCount(platform_, L"RDCensus.EXE"), 1);

    MakeFolder(folder_ / L"second");
    const std::wstring secondPath = folder_ / L"second\\rdcensus.exe";
    CopySelfTo(secondPath);
    Child second = Child::Start(secondPath, kModeIdle);
    EXPECT_EQ(ProcessCount(platform_, L"rdcensus.exe"), 2);

    ::TerminateProcess(first.handle(), 1);
    ASSERT_TRUE(first.WaitForExit(10000));
    EXPECT_EQ(ProcessCount(platform_, L"rdcensus.exe"), 1);
}

TEST_F(Census, UnderATimeLimitAndFromTheProcessListTheCountIsTheSame) {
    Child first = StartAs(L"rdcensus.exe");
    bool late = true;
    // The bind, the query and the count on a thread of their own, the result set included.
    EXPECT_EQ(rd::WindowCount::TryProcessCount(platform_, L"rdcensus.exe", 20000, &late), 1);
    EXPECT_FALSE(late);
    EXPECT_EQ(rd::CountInProcessList(platform_, L"RDCENSUS.EXE"), 1);
    rd::ExitCheck check(platform_, L"rdcensus.exe", 20000);
    EXPECT_EQ(check.Count(), 1);
    ::TerminateProcess(first.handle(), 1);
    ASSERT_TRUE(first.WaitForExit(10000));
    EXPECT_EQ(check.Count(), 0);
    EXPECT_EQ(rd::CountInProcessList(platform_, L"rdcensus.exe"), 0);
}

TEST_F(Census, ZeroForANameThatDoesNotRun) {
    EXPECT_EQ(ProcessCount(platform_, L"rdnotrunning.exe"), 0);
}

TEST_F(Census, LooksOnlyAtTheFirstFifteenCharacters) {
    const std::wstring longName = L"rdcensuslongname.exe";  // 20 characters
    const std::wstring first15 = longName.substr(0, 15);
    Child full = StartAs(longName);
    // The full name is never asked for, so its process is not counted.
    EXPECT_EQ(ProcessCount(platform_, longName), 0);

    Child shortened = StartAs(first15);
    EXPECT_EQ(ProcessCount(platform_, longName), 1);
    EXPECT_EQ(ProcessCount(platform_, first15), 1);
}

}  // namespace
