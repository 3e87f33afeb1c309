// Single-use tickets: the server announces a ticket's SHA-256, the portal
// hands the ticket itself to the technician's browser.
#include "agent/Logic/Access/TechnicianAccess.h"
#include "agent/pkg/enums/error.h"
#include "base/Format.h"
#include "base/Sha256.h"
#include "base/Trace.h"

namespace Logic {

namespace {

bool hexDecode(std::string_view text, std::string& out) {
    if (text.size() % 2) return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        // For "4a" hi is 4 and lo is 10, which gives 4 * 16 + 10 = 74.
        out.push_back(char(hi << 4 | lo));
    }
    return true;
}

void purge(std::map<std::string, Time>& tickets, Time now) {
    // A ticket that expires exactly now goes too, so its expiry is the first moment at which it no
    // longer works.
    std::erase_if(tickets, [&](const auto& e) { return !e.second.After(now); });
}

}  // namespace

Error TechnicianAccess::AcceptMaintenanceTicket(const Context& ctx, const std::string& ticketHash,
                                                Time expiresAt) {
    auto span = Trace::Start(ctx, "Logic/AcceptMaintenanceTicket");
    std::string hash;
    if (!hexDecode(ticketHash, hash) || hash.size() != Sha256::kSize) {
        span.RecordError(error::kInvalidData);
        return error::kInvalidData;
    }
    Time t = now();
    if (!expiresAt.After(t)) {
        span.RecordError(error::kCommandExpired);
        return error::kCommandExpired;
    }
    // An expiry far ahead is cut to the limit, counted from acceptance; a nearer one is kept as
    // sent.
    Time stored = std::min(expiresAt, t.Add(kTicketLifetimeLimit));
    MutexLock lock(ticketMutex_);
    purge(tickets_, t);
    // Encoding the decoded bytes again gives one spelling whatever case was sent, so the key
    // matches the Sha256::Hex of LoginWithTicket. Announcing a hash again replaces its expiry.
    tickets_[HexEncode(hash)] = stored;
    return {};
}

Result<std::string> TechnicianAccess::LoginWithTicket(const Context& ctx, const std::string& ticket,
                                                      const std::string& clientAddr) {
    auto span = Trace::Start(ctx, "Logic/LoginWithTicket");
    // Checked before hashing, which bounds the work an unauthenticated caller can cause.
    if (ticket.size() < kTicketMinBytes || ticket.size() > kTicketMaxBytes) {
        span.RecordError(error::kInvalidData);
        return std::unexpected(error::kInvalidData);
    }
    std::string hash = Sha256::Hex(ticket);
    Time t = now();
    bool found;
    {
        MutexLock lock(ticketMutex_);
        purge(tickets_, t);
        // The erase is both lookup and use. Under the lock only one of several simultaneous logins
        // gets a count of 1.
        found = tickets_.erase(hash) > 0;
    }
    if (!found) {
        span.RecordError(error::kUnauthorized);
        return std::unexpected(error::kUnauthorized);
    }
    // The ticket is spent by now, so a failure here does not bring it back.
    auto token = issueSession(clientAddr);
    if (!token) span.RecordError(token.error());
    return token;
}

}  // namespace Logic
