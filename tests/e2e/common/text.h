// Text helpers the fixtures share: UTF-8 lines appended to a log, paths of the running module.
#pragma once

#include <string>
#include <string_view>

namespace e2e {

std::string ToUtf8(std::wstring_view text);
std::wstring FromUtf8(std::string_view text);

// The running module's full path, and its folder without a trailing backslash.
std::wstring ModulePath();
std::wstring FolderOf(const std::wstring& path);

// Appends one line (a newline is added) in a single write, so that processes sharing the
// file never interleave within a line. Returns false when the file cannot be written.
bool AppendLine(const std::wstring& file, std::string_view line);

// Replaces the file's content; false on failure.
bool WriteWholeFile(const std::wstring& file, std::string_view content);

// The whole file, or an empty string when it cannot be read.
std::string ReadWholeFile(const std::wstring& file);

}  // namespace e2e
