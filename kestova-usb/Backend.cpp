/*
 * Chooses discovery, printing or a usage message by the number of arguments, and supplies the
 * status helpers, which prefix their text and hand it to message() as their single way out.
 */
#include "kestova-usb/Backend.h"

#include "base/Format.h"

namespace KestovaUSB {

int Backend::Run() {
    switch (Arguments.size()) {
        case 1:
            return Discover();
        case 6:
        case 7:
            return Print();
        default:
            message("Usage: kestova-usb job-id user title copies options [file]");
            return kExitFailed;
    }
}

void Backend::message(std::string_view text) const {
    if (!Messages) return;
    // Folding comes before the line feed is added, so a break inside the text cannot start a
    // second status line.
    std::string line = FoldLine(text) + '\n';
    // The spooler may be gone; a status line never stops the job.
    (void)Messages(line);
}

void Backend::debug(std::string_view text) const { message("DEBUG: " + std::string(text)); }
void Backend::info(std::string_view text) const { message("INFO: " + std::string(text)); }

void Backend::state(char sign, std::string_view reason) const {
    message(fmt::format("STATE: {}{}", sign, reason));
}

void Backend::attribute(std::string_view name, std::string_view value) const {
    message(fmt::format("ATTR: {}={}", name, value));
}

void Backend::reportError(const Error& err) const { message("ERROR: " + err.Text()); }

void Backend::reportFailure(std::string_view text) const {
    state('+', "other-report");
    message("ERROR: kestova-usb: " + std::string(text));
}

int exitCodeFor(const Error& err) {
    // ErrTransferIncomplete is recognised even when wrapped in more text; other errors fail the
    // job without a retry.
    return Is(err, USBFS::ErrTransferIncomplete) ? kExitRetry : kExitFailed;
}

}  // namespace KestovaUSB
