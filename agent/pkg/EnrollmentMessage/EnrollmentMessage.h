// The enrollment screen's one message: a code for the problem the terminal
// has, and the English sentence the kiosk page shows for it, so the page
// never reads a raw server error.
#pragma once

#include <string>
#include <string_view>

namespace EnrollmentMessage {

inline constexpr std::string_view kDecommissioned = "decommissioned";
inline constexpr std::string_view kRefused = "refused";
inline constexpr std::string_view kUnreachable = "unreachable";
inline constexpr std::string_view kNoNetwork = "no_network";
inline constexpr std::string_view kStepFailed = "step_failed";

// The code for a view state; empty when there is nothing to say.
std::string Classify(std::string_view state, bool linkUp, bool backendReachable,
                     std::string_view lastError, bool stepFailed);
// Whether an error text is a refusal by the server (a PermissionDenied or
// Unauthenticated status).
bool refusalText(std::string_view text);
// The sentence of a code; empty for the empty code and for unknown ones.
std::string Text(std::string_view code);

}  // namespace EnrollmentMessage
