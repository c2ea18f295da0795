// The nightly task of the release package: schedule.cmd and unschedule.cmd run by the system's
// command processor from a folder whose name has blanks, an ampersand and letters beyond ASCII;
// the definition schedule.cmd writes, read as XML; and the task the Task Scheduler registered
// from it, read back through the Task Scheduler's own interface. The package files are the
// ones the zip holds, staged next to this program by the build.
#include <gtest/gtest.h>

#include <taskschd.h>

#include <optional>
#include <string>

#include "platform/win32/win32_platform.h"
#include "test_support.h"

namespace {

using rd::Variant;
using rd::win32::ComPtr;
using rd::win32::UniqueBstr;
using rd::win32::UniqueHandle;

const std::wstring kTaskName = L"Restart Domivane";
const wchar_t* const kPackageFiles[] = {L"schedule.cmd", L"unschedule.cmd", L"RestartDomivane-task.xml",
                                        L"RestartDomivane-task.bom"};

std::wstring SelfFolder() {
    const std::wstring self = rdtest::SelfPath();
    return self.substr(0, self.find_last_of(L"\\/"));
}

std::wstring SystemFolder() {
    wchar_t buffer[MAX_PATH] = {};
    const UINT n = ::GetSystemDirectoryW(buffer, MAX_PATH);
    return std::wstring(buffer, n);
}

std::wstring Environment(const wchar_t* name) {
    wchar_t buffer[512] = {};
    const DWORD n = ::GetEnvironmentVariableW(name, buffer, 512);
    return n < 512 ? std::wstring(buffer, n) : std::wstring();
}

bool Exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::string ReadBytes(const std::wstring& path) {
    const UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    std::string bytes;
    if (!file) return bytes;
    char buffer[4096];
    DWORD read = 0;
    while (::ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr) && read > 0) bytes.append(buffer, read);
    return bytes;
}

struct ScriptRun {
    DWORD exitCode = 0;
    std::string output;
};

// Runs the command in the system's command processor, from the folder, as a user types it
// at a prompt; what it prints goes to a file there.
ScriptRun RunCommand(const std::wstring& folder, const std::wstring& command) {
    const std::wstring output = folder + L"\\output.txt";
    const std::wstring cmd = SystemFolder() + L"\\cmd.exe";
    // /c takes the text between its outer quotes as it is.
    std::wstring line = L"\"" + cmd + L"\" /d /c \"" + command + L" >\"" + output + L"\" 2>&1\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ScriptRun run;
    if (!::CreateProcessW(cmd.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                          folder.c_str(), &startup, &info)) {
        ADD_FAILURE() << "CreateProcessW failed: " << ::GetLastError();
        return run;
    }
    const UniqueHandle process(info.hProcess);
    const UniqueHandle thread(info.hThread);
    if (::WaitForSingleObject(process.get(), 120000) != WAIT_OBJECT_0) {
        ::TerminateProcess(process.get(), 99);
        ADD_FAILURE() << "the command did not end within two minutes";
    }
    ::GetExitCodeProcess(process.get(), &run.exitCode);
    run.output = ReadBytes(output);
    ::DeleteFileW(output.c_str());
    return run;
}

ScriptRun RunScript(const std::wstring& folder, const std::wstring& script, const std::wstring& arguments) {
    return RunCommand(folder, L"\"" + folder + L"\\" + script + L"\" " + arguments);
}

// The settings of the registered task, as the Task Scheduler gives them back.
struct RegisteredSettings {
    int priority = -1;
    VARIANT_BOOL disallowStartOnBatteries = VARIANT_TRUE;
    VARIANT_BOOL stopOnBatteries = VARIANT_TRUE;
    VARIANT_BOOL startWhenAvailable = VARIANT_TRUE;
    TASK_INSTANCES_POLICY instances = TASK_INSTANCES_PARALLEL;
    std::wstring timeLimit;
};

ComPtr<ITaskFolder> RootFolder() {
    ComPtr<ITaskService> service;
    if (FAILED(::CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                  service.put_void())))
        return {};
    VARIANT none;
    ::VariantInit(&none);
    if (FAILED(service->Connect(none, none, none, none))) return {};
    ComPtr<ITaskFolder> root;
    const UniqueBstr path(::SysAllocString(L"\\"));
    if (FAILED(service->GetFolder(path.get(), root.put()))) return {};
    return root;
}

// Empty when no task of the name is registered.
std::optional<RegisteredSettings> ReadRegisteredTask() {
    const ComPtr<ITaskFolder> root = RootFolder();
    if (!root) {
        ADD_FAILURE() << "no connection to the Task Scheduler";
        return std::nullopt;
    }
    ComPtr<IRegisteredTask> task;
    const UniqueBstr name(::SysAllocString(kTaskName.c_str()));
    if (FAILED(root->GetTask(name.get(), task.put()))) return std::nullopt;
    ComPtr<ITaskDefinition> definition;
    ComPtr<ITaskSettings> settings;
    if (FAILED(task->get_Definition(definition.put())) || FAILED(definition->get_Settings(settings.put()))) {
        ADD_FAILURE() << "the registered task has no definition to read";
        return std::nullopt;
    }
    RegisteredSettings read;
    EXPECT_HRESULT_SUCCEEDED(settings->get_Priority(&read.priority));
    EXPECT_HRESULT_SUCCEEDED(settings->get_DisallowStartIfOnBatteries(&read.disallowStartOnBatteries));
    EXPECT_HRESULT_SUCCEEDED(settings->get_StopIfGoingOnBatteries(&read.stopOnBatteries));
    EXPECT_HRESULT_SUCCEEDED(settings->get_StartWhenAvailable(&read.startWhenAvailable));
    EXPECT_HRESULT_SUCCEEDED(settings->get_MultipleInstances(&read.instances));
    BSTR limit = nullptr;
    EXPECT_HRESULT_SUCCEEDED(settings->get_ExecutionTimeLimit(&limit));
    const UniqueBstr limitOwner(limit);
    if (limit != nullptr) read.timeLimit = limit;
    return read;
}

void DeleteTaskIfAny() {
    if (const ComPtr<ITaskFolder> root = RootFolder()) {
        const UniqueBstr name(::SysAllocString(kTaskName.c_str()));
        root->DeleteTask(name.get(), 0);
    }
}

// Elevated as schedule.cmd tells it: whoami lists the high mandatory level among the groups
// of the prompt's token. (Wine's whoami lists no groups, so under Wine this is never so, though
// Wine's token is at the high level.)
bool WhoamiSaysElevated(const std::wstring& folder) {
    const ScriptRun run = RunCommand(folder, L"\"" + SystemFolder() + L"\\whoami.exe\" /groups");
    return run.output.find("S-1-16-12288") != std::string::npos;
}

// The longest run an allowance of this many checks permits: each check a 10-second census and
// its second, 30 seconds of server calls, four waits of 5 seconds and the start.
int RunBoundSeconds(int checks) { return checks * 11 + 51; }

// "PT<n>M", the form schedule.cmd writes; -1 for any other text.
int LimitMinutes(const std::wstring& text) {
    if (text.size() < 4 || text.compare(0, 2, L"PT") != 0 || text.back() != L'M') return -1;
    const std::wstring digits = text.substr(2, text.size() - 3);
    if (digits.find_first_not_of(L"0123456789") != std::wstring::npos) return -1;
    return std::stoi(digits);
}

// A folder with the package and the program, named with blanks, an ampersand and letters
// from beyond the ANSI code page; the definition is kept in a file beside it.
class ScheduleScripts : public testing::Test {
protected:
    void SetUp() override {
        // On a computer of its own the test would replace a task of the user's and remove it.
        registeredBefore_ = ReadRegisteredTask().has_value();
        ASSERT_FALSE(registeredBefore_) << "a task \"Restart Domivane\" is registered on this computer already";
        rdtest::MakeFolder(folder_);
        for (const wchar_t* file : kPackageFiles) Copy(SelfFolder() + L"\\package\\" + file, folder_ + L"\\" + file);
        Copy(SelfFolder() + L"\\RestartDomivane.exe", folder_ + L"\\RestartDomivane.exe");
    }
    void TearDown() override {
        if (!registeredBefore_) DeleteTaskIfAny();
    }

    static void Copy(const std::wstring& from, const std::wstring& to) {
        ASSERT_TRUE(::CopyFileW(from.c_str(), to.c_str(), FALSE))
            << "cannot copy " << testing::PrintToString(from) << ": " << ::GetLastError();
    }

    // The kept definition as XML, its byte order mark checked and taken off.
    void LoadKeptDefinition() {
        const std::wstring text = rdtest::ReadWholeFile(kept_);
        ASSERT_FALSE(text.empty()) << "schedule.cmd kept no definition";
        ASSERT_EQ(text[0], L'\xFEFF') << "the definition is not UTF-16 with a byte order mark";
        document_ = platform_.CreateObject(L"Msxml2.DOMDocument.6.0", rd::kInfinite);
        ASSERT_TRUE(document_) << "no XML parser";
        document_->Call(L"setProperty", {Variant(L"SelectionLanguage"), Variant(L"XPath")});
        document_->Call(L"setProperty", {Variant(L"SelectionNamespaces"),
                                         Variant(L"xmlns:t='http://schemas.microsoft.com/windows/2004/02/mit/task'")});
        const Variant loaded = document_->Call(L"loadXML", {Variant(text.substr(1))});
        ASSERT_TRUE(loaded.Holds<rd::VariantBool>() && loaded.Get<rd::VariantBool>().value == rd::kTrue)
            << "the definition is not well-formed XML";
    }

    // The text of the one element at the path below Task; "<missing>" when there is none.
    std::wstring Text(const std::wstring& path) {
        const Variant node = document_->Call(L"selectSingleNode", {Variant(L"/t:Task/" + path)});
        if (!node.Holds<Variant::Object>()) return L"<missing>";
        const Variant text = node.Get<Variant::Object>()->Call(L"text", {});
        return text.Holds<std::wstring>() ? text.Get<std::wstring>() : L"<missing>";
    }

    rdtest::TempFolder temp_;
    const std::wstring folder_ = temp_ / L"Nachtlauf & \x00DC" L"ber \x0422\x0435\x0441\x0442 \x03A9";
    const std::wstring kept_ = temp_ / L"kept definition.xml";
    rdtest::ScopedEnvironment keep_{L"RESTARTDOMIVANE_TASK_FILE", kept_};
    rd::win32::Win32Platform platform_;
    std::unique_ptr<rd::AutomationObject> document_;
    bool registeredBefore_ = true;
};

struct Schedule {
    const char* name;
    const wchar_t* arguments;
    const wchar_t* argument;  // as the task passes it to the program
    const wchar_t* start;
    int checks;  // the program's count for that argument: minutes times 60, half to even
};

const Schedule kSchedules[] = {
    {"Defaults", L"", L"5", L"2000-01-01T03:30:00", 300},
    {"DecimalPointAndTime", L"2.5 04:15", L"25E-1", L"2000-01-01T04:15:00", 150},
    {"QuotedDecimalCommaAndOneDigitHour", L"\"0,5\" 7:05", L"5E-1", L"2000-01-01T07:05:00", 30},
    {"HalfACheckRoundsToEven", L"0.025 23:59", L"25E-3", L"2000-01-01T23:59:00", 2},
    {"NoWait", L"0 00:00", L"0", L"2000-01-01T00:00:00", 0},
    {"LongestAllowance", L"546 12:00", L"546", L"2000-01-01T12:00:00", 32760},
};

class ScheduleRegisters : public ScheduleScripts, public testing::WithParamInterface<Schedule> {};

TEST_P(ScheduleRegisters, TheDefinitionTheTaskSchedulerKeepsAndUnscheduleRemovesIt) {
    const Schedule& s = GetParam();
    const ScriptRun run = RunScript(folder_, L"schedule.cmd", s.arguments);
    ASSERT_EQ(run.exitCode, 0u) << run.output;
    ASSERT_NO_FATAL_FAILURE(LoadKeptDefinition());

    // What schedule.cmd wrote, including what the Task Scheduler under Wine does not keep.
    EXPECT_EQ(Text(L"t:Actions/t:Exec/t:Command"), L"\"" + folder_ + L"\\RestartDomivane.exe\"");
    EXPECT_EQ(Text(L"t:Actions/t:Exec/t:Arguments"), s.argument);
    EXPECT_EQ(Text(L"t:Actions/t:Exec/t:WorkingDirectory"), folder_ + L"\\");
    EXPECT_EQ(Text(L"t:Triggers/t:CalendarTrigger/t:StartBoundary"), s.start);
    EXPECT_EQ(Text(L"t:Triggers/t:CalendarTrigger/t:ScheduleByDay/t:DaysInterval"), L"1");
    EXPECT_EQ(Text(L"t:Principals/t:Principal/t:UserId"), Environment(L"USERDOMAIN") + L"\\" + Environment(L"USERNAME"));
    EXPECT_EQ(Text(L"t:Principals/t:Principal/t:LogonType"), L"InteractiveToken");
    const bool elevated = WhoamiSaysElevated(temp_.path());
    EXPECT_EQ(Text(L"t:Principals/t:Principal/t:RunLevel"), elevated ? L"HighestAvailable" : L"LeastPrivilege");
    EXPECT_EQ(run.output.find("runs elevated") != std::string::npos, elevated) << run.output;

    EXPECT_EQ(Text(L"t:Settings/t:Priority"), L"4");
    EXPECT_EQ(Text(L"t:Settings/t:DisallowStartIfOnBatteries"), L"false");
    EXPECT_EQ(Text(L"t:Settings/t:StopIfGoingOnBatteries"), L"false");
    EXPECT_EQ(Text(L"t:Settings/t:MultipleInstancesPolicy"), L"IgnoreNew");
    EXPECT_EQ(Text(L"t:Settings/t:StartWhenAvailable"), L"false");
    const int bound = RunBoundSeconds(s.checks);
    const int written = LimitMinutes(Text(L"t:Settings/t:ExecutionTimeLimit"));
    EXPECT_GT(written * 60, bound) << "the time limit stops the longest run";
    EXPECT_LE(written * 60, bound + 6 * 60) << "the time limit is far above the longest run";

    // What the Task Scheduler registered (Wine's keeps the settings alone).
    const std::optional<RegisteredSettings> registered = ReadRegisteredTask();
    ASSERT_TRUE(registered) << "no task \"Restart Domivane\" is registered\n" << run.output;
    EXPECT_EQ(registered->priority, 4);
    EXPECT_EQ(registered->disallowStartOnBatteries, VARIANT_FALSE);
    EXPECT_EQ(registered->stopOnBatteries, VARIANT_FALSE);
    EXPECT_EQ(registered->instances, TASK_INSTANCES_IGNORE_NEW);
    EXPECT_EQ(registered->startWhenAvailable, VARIANT_FALSE);
    EXPECT_EQ(LimitMinutes(registered->timeLimit), written);

    const ScriptRun removal = RunScript(folder_, L"unschedule.cmd", L"");
    EXPECT_EQ(removal.exitCode, 0u) << removal.output;
    EXPECT_FALSE(ReadRegisteredTask()) << "the task is still registered after unschedule.cmd";
}

INSTANTIATE_TEST_SUITE_P(Schedules, ScheduleRegisters, testing::ValuesIn(kSchedules),
                         [](const testing::TestParamInfo<Schedule>& info) { return std::string(info.param.name); });

struct Refusal {
    const char* name;
    const wchar_t* arguments;
};

// A command after an ampersand would leave this file in the folder.
constexpr wchar_t kInjected[] = L"injected.txt";

const Refusal kRefusals[] = {
    {"Word", L"abc"},
    {"MinutesWithUnit", L"\"5 minutes\""},
    {"Negative", L"-1"},
    {"Exponent", L"1e1"},
    {"TwoSeparators", L"2.5.1"},
    {"NoDigitBeforeSeparator", L".5"},
    {"NoDigitAfterSeparator", L"5."},
    {"AboveTheLongestAllowance", L"547"},
    {"FractionAboveTheLongestAllowance", L"546.5"},
    {"SevenDecimalPlaces", L"0.1234567"},
    {"UnquotedDecimalComma", L"2,5"},
    {"Hour24", L"5 24:00"},
    {"Minute60", L"5 12:60"},
    {"TimeWithoutColon", L"5 1230"},
    {"TimeWithSeconds", L"5 03:30:00"},
    {"ThirdArgument", L"5 03:30 daily"},
    {"CommandInTheMinutes", L"\"5&echo x>injected.txt\""},
    {"CommandInTheTime", L"5 \"03:30&echo x>injected.txt\""},
};

class ScheduleRefuses : public ScheduleScripts, public testing::WithParamInterface<Refusal> {};

TEST_P(ScheduleRefuses, BadArgumentsWithAMessageAndRegistersNothing) {
    const ScriptRun run = RunScript(folder_, L"schedule.cmd", GetParam().arguments);
    EXPECT_EQ(run.exitCode, 2u) << run.output;
    EXPECT_NE(run.output.find("Nothing was registered."), std::string::npos) << run.output;
    EXPECT_FALSE(Exists(kept_)) << "a definition was written";
    EXPECT_FALSE(Exists(folder_ + L"\\" + kInjected)) << "a command in the arguments ran";
    EXPECT_FALSE(ReadRegisteredTask()) << "a task was registered";
}

INSTANTIATE_TEST_SUITE_P(Refusals, ScheduleRefuses, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

}  // namespace
