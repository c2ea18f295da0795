// Sets up, reports on and tears down one run of the test server for scripts/restart.sh:
//   DomivaneLab setup [behaviour]   install, register and start the server (show code 1)
//   DomivaneLab report              what became of the servers since setup
//   DomivaneLab teardown            end every server, unregister, remove C:\Program.exe
#include <cstdio>
#include <string>

#include "lab.h"

namespace {

using e2e::Lab;


int Setup(const Lab& lab, const std::string& behaviour) {
    Lab::TerminateServers();
    if (!lab.PlantProgramExe()) std::printf("warning: could not plant C:\\Program.exe\n");
    if (!lab.Install() || !lab.Register() || !lab.SetBehaviour(behaviour)) {
        std::printf("could not install the server into %s\n", e2e::ToUtf8(Lab::kFolder).c_str());
        return 1;
    }
    const e2e::Process server = lab.StartServer(SW_SHOWNORMAL);
    if (!server || !lab.ServerEvents().Has("ready", server.pid())) {
        std::printf("the server did not come up\n");
        return 1;
    }
    std::printf("server running: pid %lu, folder %s, behaviour %s\n", static_cast<unsigned long>(server.pid()),
                e2e::ToUtf8(Lab::kFolder).c_str(), behaviour.c_str());
    return 0;
}

const char* Outcome(const e2e::Events& events, DWORD pid) {
    if (e2e::Process::Open(pid).Running()) return "still running";
    return events.Has("exit", pid) ? "exited by itself" : "ended without exiting itself (terminated)";
}

int Report(const Lab& lab) {
    const e2e::Events events = Lab::ServerEventsOnceStarted(e2e::ProcessesNamed(Lab::kServerImage), 30000);
    if (events.starts.empty()) {
        std::printf("no server was ever started\n");
        return 1;
    }
    const e2e::ServerStart& old = events.starts.front();
    std::printf("old server: pid %lu, %s%s%s\n", static_cast<unsigned long>(old.pid), Outcome(events, old.pid),
                events.Has("shutdown", old.pid) ? ", was told to shut down" : "",
                events.Has("wmclose", old.pid) ? ", was asked to close its window" : "");
    int fresh = 0;
    for (size_t i = 1; i < events.starts.size(); ++i) {
        const e2e::ServerStart& s = events.starts[i];
        std::printf("%s server: pid %lu, folder %s, show code %u (%s), %s\n", s.StartedByCom() ? "COM-started" : "new",
                    static_cast<unsigned long>(s.pid), e2e::ToUtf8(e2e::FolderOf(s.exe)).c_str(), s.show,
                    (s.flags & STARTF_USESHOWWINDOW) != 0 ? "STARTF_USESHOWWINDOW" : "no show flag",
                    Outcome(events, s.pid));
        if (!s.StartedByCom()) ++fresh;
    }
    if (fresh == 0) std::printf("no new server was started\n");
    std::printf("C:\\Program.exe ran: %s\n", lab.ProgramExeRan() ? "YES" : "no");
    return 0;
}

int Teardown(const Lab& lab) {
    Lab::TerminateLeftovers();
    lab.Unregister();
    lab.RemoveProgramExe();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    const Lab lab(e2e::FolderOf(e2e::ModulePath()));
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "setup") {
        std::string behaviour;
        for (int i = 2; i < argc; ++i) {
            if (!behaviour.empty()) behaviour += ' ';
            behaviour += argv[i];
        }
        return Setup(lab, behaviour.empty() ? "orderly" : behaviour);
    }
    if (command == "report") return Report(lab);
    if (command == "teardown") return Teardown(lab);
    std::printf("usage: DomivaneLab setup [orderly|close|stubborn|late <ms>|hang] | report | teardown\n");
    return 2;
}
