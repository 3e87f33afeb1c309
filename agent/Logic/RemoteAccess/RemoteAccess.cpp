#include "agent/Logic/RemoteAccess/RemoteAccess.h"

#include "base/Trace.h"

namespace Logic {

RemoteAccess::RemoteAccess(Runtime&, RemoteAccessOptions opts)
    : opts_(std::move(opts)), sshKeys_(opts_.authorizedKeysPath) {}

Error RemoteAccess::ApplySSHKeys(const Context& ctx, const std::vector<std::string>& keys) {
    auto span = Trace::Start(ctx, "Logic/ApplySSHKeys");
    Error err = sshKeys_.Write(keys);
    span.RecordError(err);
    return err;
}

Result<std::vector<std::string>> RemoteAccess::AppliedSSHKeyFingerprints(const Context& ctx) {
    auto span = Trace::Start(ctx, "Logic/AppliedSSHKeyFingerprints");
    auto fps = sshKeys_.Fingerprints();
    if (!fps) span.RecordError(fps.error());
    return fps;
}

bool RemoteAccess::sshKeysMatch(const Context&, const std::vector<std::string>& keys) {
    return SSHKeys::sshKeysMatch(sshKeys_, keys);
}

}  // namespace Logic
