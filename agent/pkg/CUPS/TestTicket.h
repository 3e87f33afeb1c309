// The ESC/POS test ticket an operator prints to check a printer and its queue.
#pragma once

#include <string>
#include <string_view>

#include "base/Time.h"

namespace CUPS {

// One byte per character: ASCII as is, the Czech and Slovak letters of the
// ticket as code page 852, "?" for everything else (invalid UTF-8 included).
std::string EncodeCP852(std::string_view text);

// The ticket's raw bytes: names the queue and the terminal, shows the local
// time, prints accented letters, feeds, kicks the cash drawer and cuts.
std::string TestTicket(std::string_view queue, std::string_view terminal, Time time);

}  // namespace CUPS
