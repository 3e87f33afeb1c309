#include "base/Format.h"
#include "agent/pkg/CUPS/TestTicket.h"

#include <fmt/format.h>

#include <cstdint>

namespace CUPS {
namespace {

using namespace std::string_literals;

struct CP852Letter {
    uint32_t codePoint;
    unsigned char byte;
};
constexpr CP852Letter kCP852[] = {
    {0x010D, 0x9F},  // č
    {0x0161, 0xE7},  // š
    {0x017E, 0xA7},  // ž
    {0x010C, 0xAC},  // Č
    {0x0160, 0xE6},  // Š
    {0x017D, 0xA6},  // Ž
    {0x00E1, 0xA0},  // á
    {0x00E9, 0x82},  // é
    {0x00ED, 0xA1},  // í
    {0x00F3, 0xA2},  // ó
    {0x00FA, 0xA3},  // ú
};

}  // namespace

std::string EncodeCP852(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        size_t n = DecodeRune(text, i, cp);
        if (n == 0) {
            out += '?';
            i++;
            continue;
        }
        i += n;
        if (cp < 0x80) {
            out += char(cp);
            continue;
        }
        char b = '?';
        for (const auto& l : kCP852)
            if (l.codePoint == cp) b = char(l.byte);
        out += b;
    }
    return out;
}

std::string TestTicket(std::string_view queue, std::string_view terminal, Time time) {
    const std::string rule = std::string(32, '-') + "\n";
    Civil t = time.Local();
    std::string when = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", t.year, t.month,
                                   t.day, t.hour, t.minute, t.second);
    std::string out;
    out += "\x1b\x40";      // ESC @: initialise
    out += "\x1b\x74\x12";  // ESC t 18: code page 852
    out += "\x1b\x61\x01";  // ESC a 1: centre
    out += "\x1b\x45\x01";  // ESC E 1: emphasis on
    out += EncodeCP852("KESTOVA PoS\n");
    out += "\x1b\x45\x00"s;  // ESC E 0: emphasis off
    out += EncodeCP852("test print\n\n");
    out += "\x1b\x61\x00"s;  // ESC a 0: flush left
    out += EncodeCP852("Queue:    " + std::string(queue) + "\n");
    out += EncodeCP852("Terminal: " + std::string(terminal) + "\n");
    out += EncodeCP852("Time:     " + when + "\n");
    out += rule;
    out += EncodeCP852("Carons:   č š ž  Č Š Ž\n");
    out += EncodeCP852("Sample:   čevapčiči, žolna, šopek\n");
    out += rule;
    out += "\x1b\x64\x04";           // ESC d 4: print and feed four lines
    out += "\x1b\x70\x00\x19\xfa"s;  // ESC p 0 25 250: cash-drawer kick on pin 2
    out += "\x1d\x56\x00"s;          // GS V 0: full cut
    return out;
}

}  // namespace CUPS
