// The companion's verbs on a simulated machine: what schedule registers is what check passes,
// bad words register nothing, and a folder the task could not see is mended or refused.
#include <gtest/gtest.h>

#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_setup_platform.h"
#include "setup/companion.h"
#include "setup/task_plan.h"

namespace {

using rd::sim::ElementText;
using rd::sim::SimDesktop;
using rd::sim::SimSetupPlatform;

const std::wstring kUser = rd::sim::kDesktopUser;
const wchar_t kOtherUser[] = L"S-1-5-21-1-2-3-1002";
const wchar_t kClassKey[] = L"SOFTWARE\\Classes\\domivane.application\\CLSID";

struct Companion : testing::Test {
    SimDesktop desktop;
    SimSetupPlatform setup;

    Companion() {
        setup.files.insert(L"C:\\Tools\\RestartDomivane.exe");
        setup.machineKeys.insert(kClassKey);
    }
    // A Domivane.exe of this session, as a user, elevated or not.
    rd::ProcessId Server(const std::wstring& user, bool elevated, SimDesktop* on = nullptr) {
        SimDesktop& d = on != nullptr ? *on : desktop;
        rd::sim::ProcessPlan plan;
        plan.image = L"Domivane.exe";
        plan.folder = L"C:\\Program Files\\Domivane";
        plan.user = user;
        const rd::ProcessId pid = d.AddProcess(plan);
        d.faults.process[pid].elevated = elevated;
        return pid;
    }
    int Run(std::vector<std::wstring> words) {
        setup.arguments = std::move(words);
        setup.out.clear();
        setup.err.clear();
        return rd::setup::RunCompanion(desktop, setup);
    }
    std::wstring Registered(const std::wstring& element) const {
        const auto it = setup.tasks.find(rd::setup::kTaskName);
        if (it == setup.tasks.end()) return L"<no task>";
        return ElementText(it->second, element).value_or(L"<missing>");
    }
};

TEST_F(Companion, WhatScheduleRegistersCheckPassesAndUnscheduleRemoves) {
    Server(kUser, false);
    ASSERT_EQ(Run({L"schedule", L"2,5", L"4:15"}), 0) << testing::PrintToString(setup.err);
    EXPECT_EQ(Registered(L"Command"), L"\"C:\\Tools\\RestartDomivane.exe\"");
    EXPECT_EQ(Registered(L"Arguments"), L"25E-1");
    EXPECT_EQ(Registered(L"StartBoundary"), L"2000-01-01T04:15:00");
    EXPECT_EQ(Registered(L"UserId"), kUser) << "the user by the SID of this prompt's token";
    EXPECT_EQ(Registered(L"RunLevel"), L"LeastPrivilege");
    EXPECT_NE(setup.out.find(L"ordinary rights"), std::wstring::npos);

    EXPECT_EQ(Run({L"check"}), 0) << testing::PrintToString(setup.out);
    EXPECT_EQ(setup.out.find(L"fail"), std::wstring::npos);
    EXPECT_EQ(setup.out.find(L"unknown"), std::wstring::npos);

    EXPECT_EQ(Run({L"unschedule"}), 0);
    EXPECT_TRUE(setup.tasks.empty());
    EXPECT_EQ(Run({L"unschedule"}), 1) << "nothing to remove";
    EXPECT_EQ(Run({L"check"}), 1);
    EXPECT_EQ(setup.out.rfind(L"fail", 0), 0u);
}

TEST_F(Companion, AnElevatedPromptRegistersTheHighestRunLevelForAnElevatedServer) {
    desktop.selfElevated = true;
    Server(kUser, true);
    ASSERT_EQ(Run({L"schedule"}), 0) << testing::PrintToString(setup.err);
    EXPECT_EQ(Registered(L"RunLevel"), L"HighestAvailable");
    EXPECT_EQ(Run({L"check"}), 0) << testing::PrintToString(setup.out);
    EXPECT_NE(setup.out.find(L"ok       the server's class is registered for the machine"), std::wstring::npos);
}

TEST_F(Companion, CheckIsUnknownWhileNoServerRuns) {
    ASSERT_EQ(Run({L"schedule"}), 0);
    EXPECT_EQ(Run({L"check"}), 2);
    EXPECT_NE(setup.out.find(L"unknown  it runs elevated exactly when Domivane does"), std::wstring::npos);
    EXPECT_EQ(setup.out.find(L"fail"), std::wstring::npos);
}

TEST_F(Companion, ARunLevelThatCannotMatchTheServersRegistersNothing) {
    Server(kUser, true);
    EXPECT_EQ(Run({L"schedule"}), 1);
    EXPECT_NE(setup.err.find(L"Run as administrator"), std::wstring::npos);
    EXPECT_EQ(setup.registrations, 0);

    SimDesktop other;
    other.selfElevated = true;
    Server(kUser, false, &other);
    setup.arguments = {L"schedule"};
    EXPECT_EQ(rd::setup::RunCompanion(other, setup), 1);
    EXPECT_EQ(setup.registrations, 0);
}

TEST_F(Companion, AnotherUsersElevatedServerDoesNotStopTheSchedule) {
    Server(kOtherUser, true);
    EXPECT_EQ(Run({L"schedule"}), 0) << testing::PrintToString(setup.err);
    EXPECT_EQ(Run({L"check"}), 1) << "the server runs as another user";
    EXPECT_NE(setup.out.find(L"fail     Domivane runs as the task's user"), std::wstring::npos);
}

TEST_F(Companion, AMappedDriveIsRegisteredByItsNetworkPathOrRefused) {
    setup.modulePath = L"Z:\\Tools\\RestartDomivaneTask.exe";
    setup.files.insert(L"Z:\\Tools\\RestartDomivane.exe");
    setup.driveTypes[L"Z:\\"] = rd::kDriveRemote;
    EXPECT_EQ(Run({L"schedule"}), 1) << "no network path to be had";
    EXPECT_NE(setup.err.find(L"network drive Z:"), std::wstring::npos);
    EXPECT_EQ(setup.registrations, 0);

    setup.connections[L"Z:"] = L"\\\\nas\\home\\";
    ASSERT_EQ(Run({L"schedule"}), 0) << testing::PrintToString(setup.err);
    EXPECT_EQ(Registered(L"Command"), L"\"\\\\nas\\home\\Tools\\RestartDomivane.exe\"");
    EXPECT_EQ(Registered(L"WorkingDirectory"), L"\\\\nas\\home\\Tools");
}

TEST_F(Companion, ASubstDriveIsRegisteredByTheFolderItStandsFor) {
    setup.modulePath = L"S:\\RestartDomivaneTask.exe";
    setup.files.insert(L"S:\\RestartDomivane.exe");
    setup.dosDevices[L"S:"] = L"\\??\\D:\\Home!Auto\\";
    ASSERT_EQ(Run({L"xml"}), 0) << testing::PrintToString(setup.err);
    EXPECT_EQ(ElementText(setup.out, L"Command"), L"\"D:\\Home!Auto\\RestartDomivane.exe\"");
}

TEST_F(Companion, XmlPrintsWhatScheduleRegistersAndRegistersNothing) {
    ASSERT_EQ(Run({L"xml", L"546", L"23:59"}), 0);
    EXPECT_EQ(setup.registrations, 0);
    const std::wstring printed = setup.out;
    ASSERT_EQ(Run({L"schedule", L"546", L"23:59"}), 0);
    EXPECT_EQ(setup.tasks.at(rd::setup::kTaskName), printed);
}

TEST_F(Companion, AFailureToRegisterIsSaid) {
    setup.registerFailure = rd::kHresultAccessDenied;
    EXPECT_EQ(Run({L"schedule"}), 1);
    EXPECT_NE(setup.err.find(L"did not register"), std::wstring::npos);
    EXPECT_NE(setup.err.find(L"Nothing was registered."), std::wstring::npos);
}

TEST_F(Companion, NoProgramBesideItRegistersNothing) {
    setup.files.clear();
    EXPECT_EQ(Run({L"schedule"}), 1);
    EXPECT_NE(setup.err.find(L"no RestartDomivane.exe"), std::wstring::npos);
    EXPECT_EQ(setup.registrations, 0);
}

struct BadWords {
    const char* name;
    std::vector<std::wstring> words;
    const wchar_t* said;  // part of the message
};

const BadWords kBadWords[] = {
    {"NoVerb", {}, L"usage:"},
    {"UnknownVerb", {L"frob"}, L"\"frob\" is no verb"},
    {"MinutesNotANumber", {L"schedule", L"abc"}, L"\"abc\" is no allowance"},
    {"BeyondTheLongest", {L"schedule", L"547"}, L"\"547\" is no allowance"},
    {"Negative", {L"xml", L"-1"}, L"\"-1\" is no allowance"},
    {"Hour24", {L"schedule", L"5", L"24:00"}, L"\"24:00\" is no time of day"},
    {"ExtraWord", {L"schedule", L"5", L"03:30", L"daily"}, L"\"daily\""},
    {"CheckWithAWord", {L"check", L"now"}, L"\"now\""},
    {"UnscheduleWithAWord", {L"unschedule", L"all"}, L"\"all\""},
    {"CommandInTheMinutes", {L"schedule", L"5&echo x>injected.txt"}, L"is no allowance"},
};

class CompanionRefuses : public Companion, public testing::WithParamInterface<BadWords> {};

TEST_P(CompanionRefuses, BadWordsWithAMessageOnStandardErrorAndNothingRegistered) {
    setup.tasks[L"Restart Domivane"] = L"<Task>kept</Task>";
    EXPECT_EQ(Run(GetParam().words), 2);
    EXPECT_NE(setup.err.find(GetParam().said), std::wstring::npos) << testing::PrintToString(setup.err);
    EXPECT_NE(setup.err.find(L"Nothing was registered."), std::wstring::npos);
    EXPECT_TRUE(setup.out.empty());
    EXPECT_EQ(setup.registrations, 0);
    EXPECT_EQ(setup.tasks.at(L"Restart Domivane"), L"<Task>kept</Task>") << "a task was changed or removed";
}

INSTANTIATE_TEST_SUITE_P(Words, CompanionRefuses, testing::ValuesIn(kBadWords),
                         [](const testing::TestParamInfo<BadWords>& info) { return std::string(info.param.name); });

}  // namespace
