// What each area offers the others and the rooms above them (the local API,
// the server's commands, the heartbeat): one narrow interface per area, each
// in a header of its own beside this one, implemented by the area itself. The
// composition root hands them out as one Areas record, so no operation passes
// through a forwarder.
#pragma once

#include "agent/Logic/Shared/AccessOperations.h"
#include "agent/Logic/Shared/ConfigurationOperations.h"
#include "agent/Logic/Shared/DiagnosticsOperations.h"
#include "agent/Logic/Shared/EnrollmentOperations.h"
#include "agent/Logic/Shared/LinkOperations.h"
#include "agent/Logic/Shared/NetworkOperations.h"
#include "agent/Logic/Shared/PanelOperations.h"
#include "agent/Logic/Shared/PrinterOperations.h"
#include "agent/Logic/Shared/ProvisioningOperations.h"
#include "agent/Logic/Shared/RemoteAccessOperations.h"
#include "agent/Logic/Shared/RemoteDesktopOperations.h"
#include "agent/Logic/Shared/SupervisionOperations.h"
#include "agent/Logic/Shared/UpdateOperations.h"

namespace Logic {

// Every area's interface. The composition root fills it once all areas
// stand and before any task starts. An area reaches the areas built before
// it through the references of its own record (ServerLinkAreas,
// PanelAreas, ...), handed at construction; only one that reaches an area
// built after it has a reference to this record among them, and reads that
// area from it once the tasks run. So this header is for the rooms that need
// every area (the controller, the local API, the command table) and for the
// .cpp files that read it; an area's header that keeps it declares
// `struct Areas;`. Tests fill in the areas they use and leave the rest null.
struct Areas {
    AccessOperations* access = nullptr;
    LinkOperations* link = nullptr;
    EnrollmentOperations* enrollment = nullptr;
    PrinterOperations* printing = nullptr;
    UpdateOperations* updates = nullptr;
    PanelOperations* panel = nullptr;
    SupervisionOperations* supervision = nullptr;
    ConfigurationOperations* configuration = nullptr;
    RemoteAccessOperations* remoteAccess = nullptr;
    RemoteDesktopOperations* remoteDesktop = nullptr;
    ProvisioningOperations* provisioning = nullptr;
    NetworkOperations* network = nullptr;
    DiagnosticsOperations* diagnostics = nullptr;
};

}  // namespace Logic
