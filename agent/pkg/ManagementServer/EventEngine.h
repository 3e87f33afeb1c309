// The RPC library's event engine for an agent that holds one channel.
//
// The library's own engine starts a pool of one thread per configured CPU
// (16 on a 16-core machine, whatever the affinity) and a timer thread of its
// own; the library has no setting for that pool but the engine itself. This
// one runs every closure and timer on a single thread, started with its first
// task. It neither listens nor connects nor resolves names: the transports of
// the library do that themselves, and a call to them fails at once.
#pragma once

#include <grpc/event_engine/event_engine.h>

#include <memory>

namespace ManagementServer {

std::unique_ptr<grpc_event_engine::experimental::EventEngine> NewOneThreadEventEngine();

// Makes the engine every later use of the library gets this one; before the
// library starts (the first channel or server), so that its own is never made.
void UseOneThreadEventEngine();

}  // namespace ManagementServer
