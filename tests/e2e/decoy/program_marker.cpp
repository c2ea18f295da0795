// Planted as C:\Program.exe: a start of "C:\Program Files\..." that is split at the first blank
// runs this instead. It leaves a line in program-exe-ran.txt next to itself and exits.
#include <string>

#include "../common/fixture_ids.h"
#include "../common/win.h"
#include "../common/text.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    const std::wstring marker = e2e::FolderOf(e2e::ModulePath()) + L"\\" + e2e::kMarkerFile;
    e2e::AppendLine(marker, "ran pid=" + std::to_string(::GetCurrentProcessId()) +
                                " cmdline=" + e2e::ToUtf8(::GetCommandLineW()));
    return 0;
}
