// Every shared record of the agent.
#pragma once

#include "agent/DataStructures/Backup.h"
#include "agent/DataStructures/Calibration.h"
#include "agent/DataStructures/Enrollment.h"
#include "agent/DataStructures/Local.h"
#include "agent/DataStructures/Network.h"
#include "agent/DataStructures/Printing.h"
#include "agent/DataStructures/Provisioning.h"
#include "agent/DataStructures/Store.h"
#include "agent/DataStructures/System.h"
#include "agent/DataStructures/Telemetry.h"
#include "agent/DataStructures/Update.h"
