#include "app/run_time.h"

#include "app/allowance.h"
#include "winctl/escalation.h"

namespace rd {

std::int16_t ChecksOfArgument(const std::wstring& text, const std::wstring& decimalSeparator) {
    const std::wstring read = IsNumericArgument(text, decimalSeparator) ? text : std::wstring(kDefaultAllowance);
    return CheckCount(LeadingValue(read, decimalSeparator));
}

std::int64_t LongestRunSeconds(std::int16_t checks) {
    constexpr std::int64_t kGraceMilliseconds = std::int64_t{winctl::kGracePauses} * winctl::kGracePauseMilliseconds;
    constexpr std::int64_t kStartMilliseconds = 1000;
    const std::int64_t perCheck = std::int64_t{kCensusLimitMilliseconds} + kCheckPauseMilliseconds;
    const std::int64_t checksMade = checks > 0 ? checks : 0;
    const std::int64_t ms = checksMade * perCheck + kServerCallLimitMilliseconds + 4 * kGraceMilliseconds + kStartMilliseconds;
    return (ms + 999) / 1000;
}

}  // namespace rd
