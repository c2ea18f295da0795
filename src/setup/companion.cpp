/*
 * Carries out one verb of the command line: registers, prints, checks or removes the daily task
 * that restarts the server. Run picks the verb and returns its handler's exit code. Schedule
 * gathers the arguments, the program's path and the prompt's user into a TaskPlan, turns that into
 * XML, and registers it only after comparing the running server's rights with the prompt's. Check
 * goes the other way: it reads the registered task back, collects facts of the machine, and leaves
 * the verdict to JudgeTask and CheckExitCode. Processes are reached through Platform; the Task
 * Scheduler, drives and console through SetupPlatform.
 */
#include "setup/companion.h"

#include <optional>
#include <string>
#include <vector>

#include "app/server_names.h"
#include "processes/process_list.h"
#include "setup/task_check.h"
#include "setup/task_plan.h"

namespace rd::setup {

namespace {

// Where the class of a server registered for the machine is found, as this program's bitness sees it.
const std::wstring kServerClassKey = L"SOFTWARE\\Classes\\" + std::wstring(kServerClass) + L"\\CLSID";

const wchar_t kUsage[] =
    L"usage: RestartDomivaneTask.exe schedule [minutes] [HH:MM]\r\n"
    L"       RestartDomivaneTask.exe check\r\n"
    L"       RestartDomivaneTask.exe unschedule\r\n"
    L"       RestartDomivaneTask.exe xml [minutes] [HH:MM]\r\n"
    L"  schedule    registers the task \"Restart Domivane\" for you: RestartDomivane.exe of this folder,\r\n"
    L"              every day, while you are logged on\r\n"
    L"  check       says whether tonight's restart will work, a line per promise\r\n"
    L"  unschedule  removes the task\r\n"
    L"  xml         prints the definition schedule would register\r\n"
    L"  minutes     what the server is given to exit on its own, 0 to 546 (5 unless given), such as 2.5\r\n"
    L"  HH:MM       the time of day of the restart, 00:00 to 23:59 (03:30 unless given)\r\n";

// Keeps references alone, so both platforms must outlive it; RunCompanion builds one for a single
// Run.
class Companion {
public:
    Companion(Platform& platform, SetupPlatform& setup) : platform_(platform), setup_(setup) {}

    int Run() {
        std::vector<std::wstring> words = setup_.CommandLineToArgvW();
        // The first word is taken as the verb, so the list must come without the program's own
        // name. No word at all counts as bad input and shows the usage without a problem line.
        if (words.empty()) return Usage(L"");
        std::wstring verb = words.front();
        words.erase(words.begin());
        // Lowered so that CHECK and check are one verb; the messages below quote the lowered form.
        platform_.CharLowerBuffW(verb);
        if (verb == L"help" || verb == L"/?" || verb == L"-h" || verb == L"--help") {
            Say(Stream::Out, kUsage);
            return kCompanionOk;
        }
        if (verb == L"schedule") return Schedule(words, true);
        if (verb == L"xml") return Schedule(words, false);
        if (verb == L"check" || verb == L"unschedule") {
            // Extra words stop the verb before it acts: "unschedule 5" removes nothing.
            if (!words.empty()) return Usage(L"\"" + verb + L"\" takes no more words: \"" + words.front() + L"\".");
            return verb == L"check" ? Check() : Unschedule();
        }
        return Usage(L"\"" + verb + L"\" is no verb of this program.");
    }

private:
    void Say(Stream stream, const std::wstring& text) { setup_.WriteConsoleW(stream, text); }

    // Writes to the error stream, so that output of xml redirected to a file does not receive the
    // usage text.
    int Usage(const std::wstring& problem) {
        if (!problem.empty()) Say(Stream::Err, L"RestartDomivaneTask: " + problem + L"\r\n");
        Say(Stream::Err, kUsage);
        Say(Stream::Err, L"Nothing was registered.\r\n");
        return kCompanionBadInput;
    }

    bool IsFile(const std::wstring& path) {
        const std::uint32_t attributes = setup_.GetFileAttributesW(path);
        return attributes != kInvalidFileAttributes && (attributes & kFileAttributeDirectory) == 0;
    }

    int Refuse(const std::wstring& why) {
        Say(Stream::Err, L"RestartDomivaneTask: " + why + L"\r\nNothing was registered.\r\n");
        return kCompanionFailed;
    }

    std::wstring Failure(std::uint32_t hresult) {
        wchar_t number[16];
        const wchar_t* digits = L"0123456789ABCDEF";
        // Eight hex digits, highest four bits first: for 0x80070005 the shifts run from 28 down to
        // 0 and give 8, 0, 0, 7, 0, 0, 0, 5. The terminator then goes to place 8.
        for (int i = 0; i < 8; ++i) number[i] = digits[(hresult >> (28 - 4 * i)) & 0xF];
        number[8] = 0;
        const std::wstring text = setup_.FormatMessageW(hresult);
        return L"0x" + std::wstring(number) + (text.empty() ? L"" : L", " + text);
    }

    // The program the task is to start: RestartDomivane.exe beside this one, on a path that the
    // task's own logon and an elevated token can see too.
    std::optional<std::wstring> ProgramPath(std::wstring* problem) {
        const std::wstring self = setup_.GetModuleFileNameW();
        std::wstring program = FolderOf(self);
        if (program.empty()) {
            *problem = L"the folder of this program cannot be read.";
            return std::nullopt;
        }
        if (program.back() != L'\\') program += L'\\';
        program += kProgramFile;
        // Looked for under the path as this prompt sees it, before a drive letter is replaced
        // below.
        if (!IsFile(program)) {
            *problem = L"there is no " + std::wstring(kProgramFile) + L" in " + FolderOf(program) +
                       L". Keep this program beside it: unpack the whole release zip into one folder.";
            return std::nullopt;
        }
        if (program.size() < 3 || program[1] != L':') return program;  // a UNC path already
        const std::wstring drive = program.substr(0, 2);
        // A mapped drive or a pushd letter belongs to this logon alone: neither an elevated token
        // nor the task's own logon may see it.
        if (setup_.GetDriveTypeW(drive + L"\\") == kDriveRemote) {
            std::wstring remote;
            if (!setup_.WNetGetConnectionW(drive, &remote) || remote.empty()) {
                *problem = L"the folder is on the network drive " + drive + L", whose network path cannot be read. Copy the "
                           L"files to a folder of this computer (say C:\\Tools) and run schedule.cmd there.";
                return std::nullopt;
            }
            while (!remote.empty() && remote.back() == L'\\') remote.pop_back();
            // With Z: on \\server\share, Z:\tools\a.exe becomes \\server\share\tools\a.exe. What
            // substr(2) keeps starts with the backslash after the colon, so those at the end of
            // remote had to go first.
            return remote + program.substr(2);
        }
        // A SUBST drive is of this logon alone as well; its target is a folder of a real drive.
        std::wstring target;
        if (setup_.QueryDosDeviceW(drive, &target) && target.rfind(L"\\??\\", 0) == 0 && target.size() >= 6 &&
            target[5] == L':') {
            std::wstring folder = target.substr(4);
            while (!folder.empty() && folder.back() == L'\\') folder.pop_back();
            return folder + program.substr(2);
        }
        return program;
    }

    // The Domivane.exe processes of this session, by the process list.
    std::vector<ProcessId> ServersInThisSession() {
        // Up to three snapshots, then one list of IDs. When neither can be had the result is
        // empty, just as with no server running, and callers cannot tell the two apart.
        return processes::InThisSession(platform_, kServerImage, {.snapshotTries = 3, .idsTries = 1, .keep = {}, .firstOnly = false});
    }

    // The refusals come before RegisterTask, so each of them leaves the Task Scheduler untouched.
    // With registering false it stops once the XML is printed and does not look at the running
    // server.
    int Schedule(const std::vector<std::wstring>& words, bool registering) {
        const ArgumentsRead read = ReadPlanArguments(words);
        if (!read.arguments) return Usage(read.error);
        std::wstring problem;
        const std::optional<std::wstring> program = ProgramPath(&problem);
        if (!program) return Refuse(problem);
        // ID 0 asks for this process's own token. Its SID goes into the plan and its elevation
        // picks the run level, so the task matches the prompt that registers it.
        const std::optional<processes::ProcessToken> own = processes::ReadProcessToken(platform_, 0);
        const std::wstring ownSid = own ? SidText(own->user.sid) : std::wstring();
        // An unreadable token leaves ownSid empty too, so past this line own holds a value and may
        // be dereferenced.
        if (ownSid.empty()) return Refuse(L"the user of this prompt cannot be read.");
        TaskPlan plan{*program, *read.arguments, ownSid, own->elevated ? RunLevel::Highest : RunLevel::Least};
        const std::wstring xml = TaskXml(plan);
        if (!registering) {
            setup_.WriteConsoleW(Stream::Out, xml, true);
            return kCompanionOk;
        }
        // A task whose run level differs from the server's fails every night: say so now. What
        // this prompt may not end, the task's run at its rights may not either (exit code 2).
        if (processes::RunsBeyondReach(platform_, kServerImage))
            return Refuse(L"Domivane runs elevated, and this prompt does not: the task would end every night with "
                          L"exit code 2. Run schedule.cmd from a prompt opened with \"Run as administrator\" "
                          L"(right-click it, \"Run as administrator\").");
        // The opposite mismatch to the one above: an elevated prompt and a server that is not
        // elevated.
        for (const ProcessId pid : ServersInThisSession()) {
            const std::optional<processes::ProcessToken> server = processes::ReadProcessToken(platform_, pid);
            // A server whose token cannot be read, or that runs as another user, does not stop the
            // registration.
            if (!server || server->user != own->user) continue;
            if (!server->elevated && own->elevated)
                return Refuse(L"this prompt runs elevated, and Domivane does not: an elevated run would not reach the "
                              L"running server. Run schedule.cmd from an ordinary prompt, or double-click it.");
        }
        const std::uint32_t hr = setup_.RegisterTask(kTaskName, xml);
        if (hr != 0) {
            std::wstring why = L"the Task Scheduler did not register the task \"" + std::wstring(kTaskName) + L"\" (" +
                               Failure(hr) + L").";
            if (hr == kHresultAccessDenied)
                why += L" A task of that name may belong to another user, or be protected: remove it in Task Scheduler first.";
            return Refuse(why);
        }
        const PlanArguments& a = plan.arguments;
        Say(Stream::Out, L"The task \"" + std::wstring(kTaskName) + L"\" runs \"" + plan.program + L"\" " +
                             a.allowance.argument + L" every day at " + TimeText(a.at) +
                             L" while you are logged on; it is stopped if it runs "
                             L"longer than " + std::to_wstring(TimeLimitMinutes(a.allowance.checks)) + L" minutes.\r\n");
        Say(Stream::Out, own->elevated
                             ? L"This prompt runs elevated, so the task runs with highest privileges: right when Domivane "
                               L"runs elevated.\r\n"
                             : L"This prompt does not run elevated, so the task runs with your ordinary rights: right "
                               L"when Domivane does not run elevated.\r\n");
        Say(Stream::Out, L"Run check.cmd to see whether tonight's restart will work.\r\n");
        return kCompanionOk;
    }

    MachineFacts ReadFacts(const RegisteredTask& task) {
        MachineFacts facts;
        facts.decimalSeparator = platform_.LocaleDecimalSeparator();
        // programExists asks for more than a file: its name must also be kProgramFile, letter case
        // aside, so a task that starts some other existing program does not pass. The quotes come
        // off first, since they are no part of the file's path.
        if (task.action && !task.action->path.empty()) {
            const std::wstring path = Unquoted(task.action->path);
            facts.programExists =
                IsFile(path) && processes::SameFileName(platform_, processes::FileNameOf(path), kProgramFile);
        }
        const std::vector<ProcessId> servers = ServersInThisSession();
        facts.serverRuns = !servers.empty();
        // With several servers, the first one listed speaks for all. Without one, or when its
        // token cannot be read, serverElevated and serverUserSid keep their defaults.
        const std::optional<processes::ProcessToken> server =
            facts.serverRuns ? processes::ReadProcessToken(platform_, servers.front()) : std::nullopt;
        if (server) {
            facts.serverElevated = server->elevated;
            facts.serverUserSid = SidText(server->user.sid);
        }
        facts.classRegisteredForMachine = setup_.RegOpenKeyExW(kServerClassKey);
        if (task.userId && !task.userId->empty()) {
            std::wstring sid;
            // A text that starts with S-1- is taken as a SID already, anything else as an account
            // name to look up. A failed lookup leaves taskUserSid at its default.
            if (task.userId->rfind(L"S-1-", 0) == 0) facts.taskUserSid = *task.userId;
            else if (setup_.LookupAccountNameW(*task.userId, &sid)) facts.taskUserSid = sid;
        }
        return facts;
    }

    int Check() {
        RegisteredTask task;
        const std::uint32_t hr = setup_.GetTask(kTaskName, &task);
        std::vector<CheckLine> lines;
        if (hr == kHresultFileNotFound) {
            // With no task the machine is not read at all; JudgeTask gets default facts.
            lines = JudgeTask(std::nullopt, MachineFacts{});
        } else if (hr != 0) {
            // Any other error becomes a single line of verdict Unknown, because whether the task
            // exists is not settled then.
            lines.push_back({Verdict::Unknown, L"the task \"" + std::wstring(kTaskName) + L"\" can be read",
                             L"the Task Scheduler answers " + Failure(hr)});
        } else {
            lines = JudgeTask(task, ReadFacts(task));
        }
        for (const CheckLine& line : lines) Say(Stream::Out, LineText(line) + L"\r\n");
        return CheckExitCode(lines);
    }

    int Unschedule() {
        const std::uint32_t hr = setup_.DeleteTask(kTaskName);
        // A task that is already gone counts as a failure: after a successful unschedule, a second
        // one returns kCompanionFailed.
        if (hr == kHresultFileNotFound) {
            Say(Stream::Err, L"RestartDomivaneTask: there is no task \"" + std::wstring(kTaskName) + L"\" to remove.\r\n");
            return kCompanionFailed;
        }
        if (hr != 0) {
            Say(Stream::Err, L"RestartDomivaneTask: the task \"" + std::wstring(kTaskName) + L"\" could not be removed (" +
                                 Failure(hr) + L").\r\n");
            return kCompanionFailed;
        }
        Say(Stream::Out, L"The task \"" + std::wstring(kTaskName) + L"\" is removed.\r\n");
        return kCompanionOk;
    }

    Platform& platform_;
    SetupPlatform& setup_;
};

}  // namespace

int RunCompanion(Platform& platform, SetupPlatform& setup) { return Companion(platform, setup).Run(); }

}  // namespace rd::setup
