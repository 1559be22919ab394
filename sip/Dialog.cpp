/*
 * Captures the caller's view of a SIP dialog from the answer to its INVITE. FromAnswer fills the
 * state by which Matches recognises the peer's requests and the other methods route our own.
 */
#include "sip/Dialog.h"

#include "sip/Message.h"

#include <algorithm>

TDialog TDialog::FromAnswer(std::string_view Head, std::string_view RequestURI,
                            std::string_view LocalTag, uint32_t InviteCSeq)
{
    TDialog Dialog;
    Dialog.CallID = HeaderValue(Head, "Call-ID");
    Dialog.LocalTag = LocalTag;
    Dialog.RemoteTo = HeaderValue(Head, "To");
    Dialog.RemoteTag = TagOf(Dialog.RemoteTo);
    Dialog.InviteCSeq = InviteCSeq;
    std::vector<std::string> Contacts = SplitList(HeaderValue(Head, "Contact"));
    Dialog.RemoteTarget = Contacts.empty() ? std::string(RequestURI)
                                           : std::string(Trim(AddressURI(Contacts.front())));
    // Also covers a Contact that is present but yields no URI.
    if (Dialog.RemoteTarget.empty())
        Dialog.RemoteTarget = RequestURI;
    for (const std::string& Value : HeaderValues(Head, "Record-Route"))
        for (const std::string& Item : SplitList(Value))
            Dialog.RouteSet.push_back(Item);
    // Record-Route lists the proxy nearest the callee first; the caller needs its own nearest
    // first, so p2, p1 becomes p1, p2.
    std::reverse(Dialog.RouteSet.begin(), Dialog.RouteSet.end());
    return Dialog;
}

bool TDialog::Matches(std::string_view Head) const
{
    // The tags are crossed because the peer sent this head: its From is our remote side.
    return Established() && HeaderValue(Head, "Call-ID") == CallID
        && TagOf(HeaderValue(Head, "From")) == RemoteTag
        && TagOf(HeaderValue(Head, "To")) == LocalTag;
}

bool TDialog::NextHopHostPort(std::string& Host, uint16_t& Port, uint16_t DefaultPort) const
{
    return URIHostPort(RouteSet.empty() ? RemoteTarget : RouteSet.front(), Host, Port, DefaultPort);
}

std::string TDialog::RouteLines() const
{
    std::string Lines;
    for (const std::string& Route : RouteSet)
        Lines += Concat({ "Route: ", Route, "\r\n" });
    return Lines;
}
