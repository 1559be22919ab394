// One dialog of our call (RFC 3261 §12): the value a 2xx to our INVITE makes. A forked
// INVITE may be answered by several callees, each 2xx with a To tag of its own; each
// makes its own dialog, with its own ACK and, unless it is the one we keep, its own BYE.
#pragma once

#include "net/UDP.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct TDialog
{
    std::string CallID;
    // Our tag (in our From) and the far end's (in the 2xx's To).
    std::string LocalTag;
    std::string RemoteTag;
    // The To value of the 2xx, far end's tag included, as our requests repeat it.
    std::string RemoteTo;
    // §12.1.2: the 2xx's Contact URI, and its Record-Route values in reverse order.
    std::string RemoteTarget;
    std::vector<std::string> RouteSet;
    // Where the dialog's requests go: the first route (loose routing), else the remote
    // target; its family is 0 while the host is still being looked up.
    TSocketAddress NextHop {};
    // The CSeq number of the INVITE that this dialog answers, and the ACK sent for its
    // 2xx (repeated for each repetition of that 2xx, §13.2.2.4).
    uint32_t InviteCSeq = 0;
    std::string Ack;

    // The dialog of a 2xx (Head) to our INVITE to RequestURI. A 2xx without Contact
    // (which §13.3.1.4 requires) keeps the request URI as the target.
    static TDialog FromAnswer(std::string_view Head, std::string_view RequestURI,
                              std::string_view LocalTag, uint32_t InviteCSeq);

    bool Established() const { return !CallID.empty(); }
    // The request of the far end in Head belongs to this dialog: same Call-ID, its From
    // tag is the far end's and its To tag ours (§12.2.2).
    bool Matches(std::string_view Head) const;
    // The host and port that the dialog's requests go to (the first route, else the
    // remote target), DefaultPort when that URI names none. False when none can be read.
    bool NextHopHostPort(std::string& Host, uint16_t& Port, uint16_t DefaultPort) const;
    // The Route header lines of a request in this dialog.
    std::string RouteLines() const;
};
