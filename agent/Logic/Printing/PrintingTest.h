// The printer area with what its tests drive beside its interface: the
// hot-plug handling, the list compared as read, the reconciliation at start
// and the wait for its tasks.
#pragma once

#include "agent/Logic/Printing/Printing.h"

namespace Logic {

struct PrintingTestPeer : Printing {
    using Printing::AddUSBPrinter;
    using Printing::HandlePrinterEvent;
    using Printing::Join;
    using Printing::PrinterListChanged;
    using Printing::Printing;
    using Printing::reconcilePrintersAtStart;
    using Printing::RemoveUSBPrinter;
};

}  // namespace Logic
