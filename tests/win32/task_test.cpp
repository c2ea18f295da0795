// The nightly task as a user sets it up: schedule.cmd, check.cmd and unschedule.cmd of the
// staged package, run by the system's command processor from folders named with characters a
// batch file trips over, and the task the Task Scheduler registered, read back through its own
// interface. What Wine's Task Scheduler does not keep (the action, the trigger, the principal)
// is checked in the definition the xml verb prints.
#include <gtest/gtest.h>

#include <taskschd.h>

#include <optional>
#include <string>

#include "platform/win32/win32_platform.h"
#include "setup/task_plan.h"
#include "test_support.h"

namespace {

using rd::Variant;
using rd::win32::ComPtr;
using rd::win32::UniqueBstr;
using rd::win32::UniqueHandle;

const std::wstring kTaskName = rd::setup::kTaskName;
const wchar_t* const kPackageFiles[] = {L"schedule.cmd", L"check.cmd", L"unschedule.cmd"};
const wchar_t* const kPrograms[] = {L"RestartDomivane.exe", L"RestartDomivaneTask.exe"};

std::wstring SelfFolder() {
    const std::wstring self = rdtest::SelfPath();
    return self.substr(0, self.find_last_of(L"\\/"));
}

std::wstring SystemFolder() {
    wchar_t buffer[MAX_PATH] = {};
    const UINT n = ::GetSystemDirectoryW(buffer, MAX_PATH);
    return std::wstring(buffer, n);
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

struct Ran {
    DWORD exitCode = 0;
    std::string output;  // standard output and error, as the bytes written
};

// Runs a command line from the folder, its input empty, its output and errors to a file.
Ran RunLine(const std::wstring& folder, const std::wstring& application, std::wstring line) {
    const std::wstring outputPath = folder + L"\\..\\output.txt";
    Ran ran;
    {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        const UniqueHandle output(::CreateFileW(outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        const UniqueHandle input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                               OPEN_EXISTING, 0, nullptr));
        if (!output || !input) {
            ADD_FAILURE() << "cannot redirect: " << ::GetLastError();
            return ran;
        }
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = input.get();
        startup.hStdOutput = output.get();
        startup.hStdError = output.get();
        PROCESS_INFORMATION info{};
        if (!::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                              folder.c_str(), &startup, &info)) {
            ADD_FAILURE() << "CreateProcessW failed: " << ::GetLastError();
            return ran;
        }
        const UniqueHandle process(info.hProcess);
        const UniqueHandle thread(info.hThread);
        if (::WaitForSingleObject(process.get(), 120000) != WAIT_OBJECT_0) {
            ::TerminateProcess(process.get(), 99);
            ADD_FAILURE() << "the command did not end within two minutes";
        }
        ::GetExitCodeProcess(process.get(), &ran.exitCode);
    }
    ran.output = ReadBytes(outputPath);
    ::DeleteFileW(outputPath.c_str());
    return ran;
}

// A script as a user types it at a prompt: cmd /c with its path in quotes and the arguments.
Ran RunScript(const std::wstring& folder, const std::wstring& script, const std::wstring& arguments) {
    const std::wstring cmd = SystemFolder() + L"\\cmd.exe";
    return RunLine(folder, cmd, L"\"" + cmd + L"\" /d /c \"\"" + folder + L"\\" + script + L"\" " + arguments + L"\"");
}

// A script as Explorer runs it when it is double-clicked.
Ran DoubleClick(const std::wstring& folder, const std::wstring& script) {
    const std::wstring cmd = SystemFolder() + L"\\cmd.exe";
    return RunLine(folder, cmd, L"\"" + cmd + L"\" /c \"\"" + folder + L"\\" + script + L"\" \"");
}

Ran RunCompanion(const std::wstring& folder, const std::wstring& arguments) {
    const std::wstring program = folder + L"\\RestartDomivaneTask.exe";
    return RunLine(folder, program, L"\"" + program + L"\" " + arguments);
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

// A folder with the package and both programs; the task is removed at the end.
class TaskSetup : public testing::Test {
protected:
    void SetUp() override {
        // On a computer of its own the test would replace a task of the user's and remove it.
        registeredBefore_ = ReadRegisteredTask().has_value();
        ASSERT_FALSE(registeredBefore_) << "a task \"Restart Domivane\" is registered on this computer already";
    }
    void TearDown() override {
        if (!registeredBefore_) DeleteTaskIfAny();
    }

    void Stage(const std::wstring& name) {
        folder_ = temp_ / name;
        rdtest::MakeFolder(folder_);
        for (const wchar_t* file : kPackageFiles) Copy(SelfFolder() + L"\\package\\" + file, folder_ + L"\\" + file);
        for (const wchar_t* file : kPrograms) Copy(SelfFolder() + L"\\" + file, folder_ + L"\\" + file);
    }

    static void Copy(const std::wstring& from, const std::wstring& to) {
        ASSERT_TRUE(::CopyFileW(from.c_str(), to.c_str(), FALSE))
            << "cannot copy " << testing::PrintToString(from) << ": " << ::GetLastError();
    }

    // The definition the xml verb prints to a file, as XML: UTF-16 after its byte order mark.
    void LoadDefinition(const std::wstring& arguments) {
        const Ran ran = RunCompanion(folder_, L"xml " + arguments);
        ASSERT_EQ(ran.exitCode, 0u) << ran.output;
        const std::wstring text(reinterpret_cast<const wchar_t*>(ran.output.data()), ran.output.size() / sizeof(wchar_t));
        ASSERT_FALSE(text.empty()) << "xml printed nothing";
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
    std::wstring folder_;
    rd::win32::Win32Platform platform_;
    std::unique_ptr<rd::AutomationObject> document_;
    bool registeredBefore_ = true;
};

struct Folder {
    const char* name;
    const wchar_t* folder;
    // Through the scripts, or the companion alone where the command processor itself would
    // change the path: cmd /c expands a % of its command line before any script runs (Wine's
    // even a lone one), so no script can be started there by its path.
    bool scripts;
};

const Folder kFolders[] = {
    {"Blanks", L"Nacht lauf", true},
    {"ExclamationAtTheEnd", L"Tools!", true},
    {"ExclamationInside", L"Nacht!lauf", true},
    {"Ampersand", L"Haus & Hof", true},
    {"Parentheses", L"Tools (x86)", true},
    {"Caret", L"A^B", true},
    {"NonAscii", L"\x00DC" L"ber \x0422\x0435\x0441\x0442 \x03A9", true},
    {"Everything", L"Nacht!lauf & (x86) \x00DC^", true},
    {"Percent", L"100% sicher", false},
    {"PercentPair", L"a%PATH%b!", false},
};

class ScheduleFrom : public TaskSetup, public testing::WithParamInterface<Folder> {
protected:
    Ran Verb(const std::wstring& verb, const std::wstring& arguments) {
        if (GetParam().scripts) return RunScript(folder_, verb + L".cmd", arguments);
        return RunCompanion(folder_, verb + L" " + arguments);
    }
};

TEST_P(ScheduleFrom, TheFolderRegistersChecksAndRemovesTheTask) {
    ASSERT_NO_FATAL_FAILURE(Stage(GetParam().folder));
    const Ran scheduled = Verb(L"schedule", L"2.5 04:15");
    ASSERT_EQ(scheduled.exitCode, 0u) << scheduled.output;

    // What the Task Scheduler registered (Wine's keeps the settings alone).
    const std::optional<RegisteredSettings> registered = ReadRegisteredTask();
    ASSERT_TRUE(registered) << "no task \"Restart Domivane\" is registered\n" << scheduled.output;
    EXPECT_EQ(registered->priority, 4);
    EXPECT_EQ(registered->disallowStartOnBatteries, VARIANT_FALSE);
    EXPECT_EQ(registered->stopOnBatteries, VARIANT_FALSE);
    EXPECT_EQ(registered->instances, TASK_INSTANCES_IGNORE_NEW);
    EXPECT_EQ(registered->startWhenAvailable, VARIANT_FALSE);
    EXPECT_EQ(registered->timeLimit, L"PT" + std::to_wstring(rd::setup::TimeLimitMinutes(150)) + L"M");

    // No promise fails; where Wine drops what a line needs, that line is unknown (exit 2).
    const Ran checked = Verb(L"check", L"");
    EXPECT_TRUE(checked.exitCode == 0 || checked.exitCode == 2) << checked.exitCode << "\n" << checked.output;
    EXPECT_EQ(checked.output.find("fail"), std::string::npos) << checked.output;
    EXPECT_NE(checked.output.find("ok       the task \"Restart Domivane\" is registered"), std::string::npos)
        << checked.output;
    EXPECT_NE(checked.output.find("ok       it runs at priority 4"), std::string::npos) << checked.output;

    // The definition itself, with what Wine's Task Scheduler does not keep.
    ASSERT_NO_FATAL_FAILURE(LoadDefinition(L"2.5 04:15"));
    EXPECT_EQ(Text(L"t:Actions/t:Exec/t:Command"), L"\"" + folder_ + L"\\RestartDomivane.exe\"");
    EXPECT_EQ(Text(L"t:Actions/t:Exec/t:Arguments"), L"25E-1");
    EXPECT_EQ(Text(L"t:Actions/t:Exec/t:WorkingDirectory"), folder_);
    EXPECT_EQ(Text(L"t:Triggers/t:CalendarTrigger/t:StartBoundary"), L"2000-01-01T04:15:00");
    EXPECT_EQ(Text(L"t:Triggers/t:CalendarTrigger/t:ScheduleByDay/t:DaysInterval"), L"1");
    EXPECT_EQ(Text(L"t:Principals/t:Principal/t:LogonType"), L"InteractiveToken");
    EXPECT_EQ(Text(L"t:Principals/t:Principal/t:UserId").rfind(L"S-1-5-", 0), 0u) << "the user is named by its SID";

    const Ran removed = Verb(L"unschedule", L"");
    EXPECT_EQ(removed.exitCode, 0u) << removed.output;
    EXPECT_FALSE(ReadRegisteredTask()) << "the task is still registered after unschedule";
}

INSTANTIATE_TEST_SUITE_P(Folders, ScheduleFrom, testing::ValuesIn(kFolders),
                         [](const testing::TestParamInfo<Folder>& info) { return std::string(info.param.name); });

// A task registered by hand with the settings a task gets by default, and a limit that stops
// the longest allowance: check says so, a line each, and exits with 1.
TEST_F(TaskSetup, CheckFailsATaskRegisteredByHandWithTheDefaults) {
    ASSERT_NO_FATAL_FAILURE(Stage(L"By hand"));
    const std::wstring xml =
        L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>"
        L"<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">"
        L"<Triggers><CalendarTrigger><StartBoundary>2000-01-01T03:30:00</StartBoundary>"
        L"<ScheduleByDay><DaysInterval>1</DaysInterval></ScheduleByDay></CalendarTrigger></Triggers>"
        L"<Settings><MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>"
        L"<DisallowStartIfOnBatteries>true</DisallowStartIfOnBatteries>"
        L"<StopIfGoingOnBatteries>true</StopIfGoingOnBatteries>"
        L"<ExecutionTimeLimit>PT1H</ExecutionTimeLimit><Priority>7</Priority></Settings>"
        L"<Actions><Exec><Command>\"" + folder_ + L"\\RestartDomivane.exe\"</Command><Arguments>546</Arguments></Exec>"
        L"</Actions></Task>";
    const ComPtr<ITaskFolder> root = RootFolder();
    ASSERT_TRUE(root);
    const UniqueBstr name(::SysAllocString(kTaskName.c_str()));
    const UniqueBstr text(::SysAllocString(xml.c_str()));
    VARIANT none;
    ::VariantInit(&none);
    ComPtr<IRegisteredTask> registered;
    ASSERT_HRESULT_SUCCEEDED(root->RegisterTask(name.get(), text.get(), TASK_CREATE_OR_UPDATE, none, none,
                                                TASK_LOGON_INTERACTIVE_TOKEN, none, registered.put()));

    const Ran checked = RunScript(folder_, L"check.cmd", L"");
    EXPECT_EQ(checked.exitCode, 1u) << checked.output;
    EXPECT_NE(checked.output.find("fail     it runs at priority 4 or higher"), std::string::npos) << checked.output;
    EXPECT_NE(checked.output.find("fail     it starts, and goes on, on battery power"), std::string::npos)
        << checked.output;
    // Where the Task Scheduler keeps the action, the limit fails against 546 minutes too.
    EXPECT_EQ(checked.output.find("ok       its time limit"), std::string::npos) << checked.output;
}

// Windows keeps a double-clicked script's window open by its command line (%CMDCMDLINE%); Wine's
// command processor has none, so here both ways of starting it must say the message and end,
// with the companion's exit code, neither waiting nor tripping over the folder's name.
TEST_F(TaskSetup, ADoubleClickedScriptAndOneRunFromAPromptSayTheMessageAndEnd) {
    ASSERT_NO_FATAL_FAILURE(Stage(L"Doppel!klick & (Co)"));
    for (const Ran& ran : {DoubleClick(folder_, L"check.cmd"), RunScript(folder_, L"check.cmd", L"")}) {
        EXPECT_EQ(ran.exitCode, 1u) << "no task is registered\n" << ran.output;
        EXPECT_EQ(ran.output.find("fail     the task \"Restart Domivane\" is registered: run schedule.cmd\r\n"), 0u)
            << "the companion's line, and before it nothing of the script\n" << ran.output;
    }
}

struct Refusal {
    const char* name;
    const wchar_t* arguments;
};

// A command after an ampersand would leave this file in the folder.
constexpr wchar_t kInjected[] = L"injected.txt";

const Refusal kRefusals[] = {
    {"Word", L"abc"},
    {"AboveTheLongestAllowance", L"547"},
    {"Hour24", L"5 24:00"},
    {"ThirdArgument", L"5 03:30 daily"},
    {"CommandInTheMinutes", L"\"5&echo x>injected.txt\""},
    {"CommandInTheTime", L"5 \"03:30&echo x>injected.txt\""},
};

class ScheduleRefuses : public TaskSetup, public testing::WithParamInterface<Refusal> {};

TEST_P(ScheduleRefuses, BadArgumentsWithAMessageAndRegistersNothing) {
    ASSERT_NO_FATAL_FAILURE(Stage(L"Nacht!lauf & (x86)"));
    const Ran ran = RunScript(folder_, L"schedule.cmd", GetParam().arguments);
    EXPECT_EQ(ran.exitCode, 2u) << ran.output;
    EXPECT_NE(ran.output.find("Nothing was registered."), std::string::npos) << ran.output;
    EXPECT_FALSE(Exists(folder_ + L"\\" + kInjected)) << "a command in the arguments ran";
    EXPECT_FALSE(ReadRegisteredTask()) << "a task was registered";
}

INSTANTIATE_TEST_SUITE_P(Refusals, ScheduleRefuses, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST_F(TaskSetup, TheCompanionAloneRefusesAnUnknownVerbAndRemovesNoTaskThatIsNotThere) {
    ASSERT_NO_FATAL_FAILURE(Stage(L"Allein"));
    const Ran unknown = RunCompanion(folder_, L"frob");
    EXPECT_EQ(unknown.exitCode, 2u) << unknown.output;
    EXPECT_NE(unknown.output.find("\"frob\" is no verb"), std::string::npos) << unknown.output;
    const Ran none = RunCompanion(folder_, L"unschedule");
    EXPECT_EQ(none.exitCode, 1u) << none.output;
    EXPECT_NE(none.output.find("there is no task"), std::string::npos) << none.output;
}

}  // namespace
