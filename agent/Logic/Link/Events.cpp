// Single events to the server.
#include <string>

#include "agent/Logic/Link/ServerLink.h"
#include "agent/pkg/enums/EventType.h"
#include "base/Format.h"
#include "proto/device.pb.h"

namespace Logic {

// A null payload leaves that field unset. A serialisation failure returns before any call is made;
// after the call, success marks the backend reachable and failure marks it unanswered in the
// telemetry.
Error ServerLink::ReportEvent(const Context& ctx, std::string_view name,
                              const google::protobuf::Message* payload) {
    device::ReportEventRequest req;
    req.set_schema_version(device::SCHEMA_VERSION_V1);
    req.set_event_type(std::string(name));
    req.set_occurred_at(runtime_.now().Unix());
    // A name outside the table gets the unspecified number, so the name sent beside it still tells
    // such events apart.
    req.set_event_type_enum(static_cast<device::EventType>(EventType::ToProto(name)));
    if (payload) {
        std::string bytes;
        if (!payload->SerializeToString(&bytes))
            return Errorf("the payload of the event {} could not be serialised", name);
        req.set_payload(std::move(bytes));
    }
    Error err = opts_.managementServer->ReportEvent(ctx, req);
    if (!err)
        markBackendReachable();
    else
        telemetry_.MarkUnanswered(runtime_.now());
    return err;
}

}  // namespace Logic
