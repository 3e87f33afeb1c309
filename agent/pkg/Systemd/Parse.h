// Name checks and the readers of the tools' text output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/Systemd/Systemd.h"

namespace Systemd {

// Each gives success or the error of its kind: a unit name is refused as
// "invalid systemd unit name: \"<name>\"", the others bare. Names that begin
// with "-" are refused too, since the tools would read them as options.
Error ValidateUnit(std::string_view unit);
Error ValidateUser(std::string_view user);
Error ValidateSessionID(std::string_view id);
// A process name for the journal's _COMM= match (refused as an invalid user name).
Error ValidateProcessName(std::string_view name);

// The pieces between line feeds that are not blank, untrimmed.
std::vector<std::string> splitNonEmpty(std::string_view text);

// systemctl show output for the properties LoadState, ActiveState, SubState,
// NRestarts and ActiveEnterTimestamp.
UnitStatus parseUnitStatus(const std::string& unit, std::string_view text);

// systemd's timestamp, "Tue 2025-03-04 10:20:30 CET", in UTC. An abbreviation
// of the local time zone takes that zone's offset, any other counts as UTC.
// The zero time for an empty or malformed value.
Time parseTimestamp(std::string_view value);

// loginctl show-session output.
SessionInfo parseSessionInfo(const std::string& id, std::string_view text);

// The session ids of loginctl list-sessions output, in order.
std::vector<std::string> parseSessionIDs(std::string_view text);

// What systemctl is-active printed: running or not, or kUnknownUnitState.
Result<bool> classifyUnitState(std::string_view output);
// "systemctl show -p Job": a job id above 0 ("Job=42") is a queued job,
// "Job=" none; an answer without that line, or with no id, is kNoAnswer.
Result<bool> parseJobQueued(std::string_view output);

}  // namespace Systemd
