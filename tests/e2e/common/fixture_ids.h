// Names shared by the test server and the code that drives it.
#pragma once

namespace e2e {

inline constexpr wchar_t kProgId[] = L"domivane.application";
inline constexpr wchar_t kClsidText[] = L"{6B1F3C2A-9D4E-4F7A-B8C1-2E5D7A9F0C31}";
inline constexpr wchar_t kServerTitle[] = L"Domivane Test Server";
inline constexpr wchar_t kServerClass[] = L"DomivaneTestServerWindow";
// The server's title when it is told not to begin its title with "Domivane".
inline constexpr wchar_t kOtherServerTitle[] = L"Home Automation Test Server";
inline constexpr wchar_t kDecoyTitle[] = L"Domivane notes.txt - Notepad";
inline constexpr wchar_t kDecoyClass[] = L"Notepad";
// The window of a second copy of the server, installed in another folder.
inline constexpr wchar_t kBackupTitle[] = L"DOMIVANE backup";
inline constexpr wchar_t kEventsFile[] = L"events.log";
inline constexpr wchar_t kBehaviourFile[] = L"behaviour.txt";
// Written next to the Program.exe marker if anything ever runs it.
inline constexpr wchar_t kMarkerFile[] = L"program-exe-ran.txt";

}  // namespace e2e
