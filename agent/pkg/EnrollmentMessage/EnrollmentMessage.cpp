/*
 * Reduces the terminal's state to one code and turns a code into its sentence through a fixed
 * table. Classify returns at the first rule that applies, so the order of its tests is the
 * precedence between problems.
 */
#include "agent/pkg/EnrollmentMessage/EnrollmentMessage.h"

#include <array>
#include <utility>

namespace EnrollmentMessage {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kSentences = {{
    {kDecommissioned, "This terminal was decommissioned. Contact Kestova support."},
    {kRefused, "Server refused this terminal \u2014 contact support."},
    {kUnreachable, "Cannot reach server."},
    {kNoNetwork, "Waiting for network."},
    {kStepFailed, "Setup step failed \u2014 retrying."},
}};

}  // namespace

std::string Classify(std::string_view state, bool linkUp, bool backendReachable,
                     std::string_view lastError, bool stepFailed) {
    if (state == "rejected") return std::string(kRefused);
    if (state == "decommissioned") return std::string(kDecommissioned);
    if (stepFailed) return std::string(kStepFailed);
    // Tested before the link, since a refusal is an answer from the server: "Unauthenticated" with
    // the link down still gives "refused".
    if (refusalText(lastError)) return std::string(kRefused);
    if (!linkUp) return std::string(kNoNetwork);
    // Being unreachable is reported only along with an error, so a first attempt still under way
    // shows nothing.
    if (backendReachable || lastError.empty()) return "";
    return std::string(kUnreachable);
}

bool refusalText(std::string_view text) {
    return text.find("PermissionDenied") != std::string_view::npos ||
           text.find("Unauthenticated") != std::string_view::npos;
}

std::string Text(std::string_view code) {
    if (code.empty()) return "";
    for (const auto& [c, sentence] : kSentences)
        if (c == code) return std::string(sentence);
    return "";
}

}  // namespace EnrollmentMessage
