#include <gtest/gtest.h>

#include "census/WindowCount.h"
#include "platform/base/wmi_query.h"
#include "platform/sim/sim_desktop.h"

namespace {

using rd::WindowCount::ProcessCount;
using rd::sim::SimDesktop;

TEST(Census, QueriesTheServiceByImageNameInAnyLetterCase) {
    SimDesktop desktop;
    desktop.AddProcess(L"Domivane.exe");
    desktop.AddProcess(L"DOMIVANE.EXE");
    desktop.AddProcess(L"notepad.exe");
    EXPECT_EQ(ProcessCount(desktop, L"domivane.exe"), 2);
    EXPECT_EQ(desktop.CallsNamed("GetObject").at(0).detail,
              "winmgmts:{impersonationLevel=impersonate}!\\\\.\\root\\cimv2");
    EXPECT_EQ(desktop.CallsNamed("wmi.ExecQuery").at(0).detail,
              "Select * from Win32_Process Where Name = \"domivane.exe\"");
    EXPECT_EQ(desktop.LiveAutomationObjects(), 0);
    EXPECT_EQ(ProcessCount(desktop, L"absent.exe"), 0);
}

TEST(Census, UsesTheFirstFifteenCharactersOfALongName) {
    SimDesktop desktop;
    desktop.AddProcess(L"averylongname.exe");  // 17 characters: not counted
    EXPECT_EQ(ProcessCount(desktop, L"averylongname.exe"), 0);
    EXPECT_EQ(desktop.CallsNamed("wmi.ExecQuery").back().detail,
              "Select * from Win32_Process Where Name = \"averylongname.e\"");
    desktop.AddProcess(L"averylongname.e");
    EXPECT_EQ(ProcessCount(desktop, L"averylongname.exe"), 1);
}

TEST(Census, QuotesAndBackslashesStayInsideTheLiteral) {
    SimDesktop desktop;
    desktop.AddProcess(L"a\"b\\c.exe");
    desktop.AddProcess(L"other.exe");
    EXPECT_EQ(rd::ProcessQuery(L"a\"b\\c.exe"),
              L"Select * from Win32_Process Where Name = \"a\\\"b\\\\c.exe\"");
    EXPECT_EQ(ProcessCount(desktop, L"a\"b\\c.exe"), 1);
    // A name crafted to widen the condition is looked up as a name, and matches nothing.
    EXPECT_EQ(ProcessCount(desktop, L"x\" or Name<>\""), 0);
}

TEST(Census, EveryFailureGivesZeroAndReleasesEverything) {
    struct Case {
        const char* what;
        std::function<void(rd::sim::Faults&)> inject;
        std::int16_t expected;
    };
    const Case cases[] = {
        {"bind fails", [](auto& f) { f.wmi.bind.raises = static_cast<std::int32_t>(0x80041003u); }, 0},
        {"query fails", [](auto& f) { f.wmi.query.raises = static_cast<std::int32_t>(0x80041017u); }, 0},
        {"count 32768", [](auto& f) { f.wmi.countAnswer = rd::Variant(std::int32_t{32768}); }, 0},
        {"count -32769", [](auto& f) { f.wmi.countAnswer = rd::Variant(std::int32_t{-32769}); }, 0},
        {"count is no number", [](auto& f) { f.wmi.countAnswer = rd::Variant(L"many"); }, 0},
        {"count 32767", [](auto& f) { f.wmi.countAnswer = rd::Variant(std::int32_t{32767}); }, 32767},
    };
    for (const auto& c : cases) {
        SimDesktop desktop;
        desktop.AddProcess(L"domivane.exe");
        c.inject(desktop.faults);
        EXPECT_EQ(ProcessCount(desktop, L"domivane.exe"), c.expected) << c.what;
        EXPECT_EQ(desktop.LiveAutomationObjects(), 0) << c.what;
    }
}

TEST(Census, BindsAfreshAfterAFailedCall) {
    SimDesktop desktop;
    desktop.AddProcess(L"domivane.exe");
    desktop.faults.wmi.bind.Fail(static_cast<std::int32_t>(0x80041003u), 1, 1);
    EXPECT_EQ(ProcessCount(desktop, L"domivane.exe"), 0);
    EXPECT_EQ(ProcessCount(desktop, L"domivane.exe"), 1);
    EXPECT_EQ(desktop.Count("GetObject"), 2);
}

}  // namespace
