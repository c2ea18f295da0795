// How long the steps of one run may take. The form waits by these, and the nightly task's
// time limit is reckoned from them, so that the two cannot disagree.
#pragma once

#include <cstdint>
#include <string>

namespace rd {

// The allowance, in minutes, of an argument that is not numeric.
inline constexpr wchar_t kDefaultAllowance[] = L"5";
// The longest allowance in whole minutes whose checks a signed 16-bit count holds (32,760).
inline constexpr int kLongestAllowanceMinutes = 546;

inline constexpr std::int32_t kCheckPauseMilliseconds = 1000;
// What creating the server's object, GetAppPath and shutdown get together. A hung server
// would otherwise hold the program in its first call for good, and nothing would restart it.
inline constexpr std::uint32_t kServerCallLimitMilliseconds = 30000;
// What one census through the management service may take before the process list answers
// instead. It normally answers in well under a second; a service that is just starting may
// take a few.
inline constexpr std::uint32_t kCensusLimitMilliseconds = 10000;

// The checks a run makes for its argument text, read as the form reads it: by the decimal
// separator given, and the default's when the text is not numeric.
std::int16_t ChecksOfArgument(const std::wstring& text, const std::wstring& decimalSeparator);

// The longest a run with this many checks may take, in seconds: each check a census that
// runs into its limit and its pause, the calls to the server, four graces (the close
// request's, the termination's, and the two of the look before the start) and the start.
std::int64_t LongestRunSeconds(std::int16_t checks);

}  // namespace rd
