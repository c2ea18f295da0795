// The server as the program and its companion name it: its automation class and its image.
#pragma once

namespace rd {

inline constexpr wchar_t kServerClass[] = L"domivane.application";
inline constexpr wchar_t kServerImage[] = L"domivane.exe";  // compared letter case aside
inline constexpr wchar_t kServerFile[] = L"\\Domivane.exe";  // after the installation folder

}  // namespace rd
