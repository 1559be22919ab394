// The outgoing call's own state: the dialogs that 2xx answers make, each acknowledged,
// every one but the kept one ended; the PRACK of reliable provisional answers.
#include "sip/Call.h"

#include "sip/Message.h"

#include <algorithm>

void TCall::Begin(std::chrono::milliseconds RingTimeout)
{
    Dialog = {};
    OtherDialogs.clear();
    CallStatus = 0;
    RingTimedOut = false;
    CancelPending = CancelledAnswer = false;
    RingTimerAt
        = RingTimeout.count() > 0 ? Link.CallClock() + RingTimeout : TSIPClock::time_point::max();
    LastRSeq = 0;
    RSeqTag.clear();
    SessionTimer.Reset();
}

void TCall::Clear()
{
    Dialog = {};
    OtherDialogs.clear();
    OtherByes.clear();
    CallStatus = 0;
    RingTimedOut = false;
    CancelPending = CancelledAnswer = false;
    InviteCSeq = 0;
    InviteUri.clear();
}

void TCall::Invited(uint32_t Number, std::string_view Uri)
{
    InviteCSeq = Number;
    InviteUri = Uri;
}

void TCall::Restarted()
{
    CallStatus = 0;
    LastRSeq = 0;
    RSeqTag.clear();
}

bool TCall::AcknowledgeProvisional(std::string_view Head, const TClientTransaction& Invite,
                                   bool Live)
{
    bool Reliable = false;
    for (const std::string& Value : HeaderValues(Head, "Require"))
        for (const std::string& Option : SplitList(Value))
            Reliable = Reliable || SameText(Trim(Option), "100rel");
    const std::string RSeqText(Trim(HeaderValue(Head, "RSeq")));
    if (!Reliable || RSeqText.empty()
        || RSeqText.find_first_not_of("0123456789") != std::string::npos || RSeqText.size() > 10)
        return true;
    const unsigned long long RSeq = std::stoull(RSeqText);
    if (RSeq == 0 || RSeq > 0xFFFFFFFFull)
        return true;
    const std::string Tag = TagOf(HeaderValue(Head, "To"));
    // §4: within one early dialog, only the next RSeq is acknowledged and handled; a
    // repeat (or one out of order) is absorbed. The PRACK's own transaction repeats it
    // until it is answered.
    if (LastRSeq != 0 && Tag == RSeqTag && RSeq != LastRSeq + 1ull)
        return false;
    LastRSeq = static_cast<uint32_t>(RSeq);
    RSeqTag = Tag;
    if (!Live)
        return true;
    // §7.2: the PRACK is a request of the early dialog: its remote target, route set and
    // tags, and RAck naming the answer and the INVITE it belongs to.
    TDialog Early = TDialog::FromAnswer(Head, Invite.Uri, Link.CallLocalTag(), Invite.CSeq);
    const TSocketAddress Hop = Link.CallHop(Early, false);
    Link.SendInDialog("PRACK", Early.RemoteTarget, Hop, Early.RemoteTo,
                      Concat({ Early.RouteLines(), "RAck: ", RSeqText, " ",
                               std::to_string(Invite.CSeq), " INVITE\r\n" }));
    return true;
}

void TCall::KeepDialog(std::string_view Head, const TClientTransaction& Invite)
{
    Dialog = TDialog::FromAnswer(Head, Invite.Uri, Link.CallLocalTag(), Invite.CSeq);
    Dialog.NextHop = Link.CallHop(Dialog, true);
}

void TCall::AcknowledgeAnswer(uint32_t Number)
{
    // RFC 3261 §13.2.2.4: the ACK of a 2xx is a request of the dialog, with a branch of
    // its own, sent along the route set.
    Link.SendDialogAck(Dialog, Number);
}

void TCall::EndOtherDialog(std::string_view Head, uint32_t Number)
{
    // RFC 3261 §13.2.2.4: every 2xx makes a dialog and is acknowledged; a dialog we do
    // not keep (a second callee of a forked INVITE, or an answer after we gave up) is
    // ended with a BYE of its own.
    TDialog Other = TDialog::FromAnswer(Head, InviteUri, Link.CallLocalTag(), Number);
    Other.NextHop = Link.CallHop(Other, false);
    Link.SendDialogAck(Other, Number);
    OtherByes.push_back(Link.SendInDialog("BYE", Other.RemoteTarget, Other.NextHop, Other.RemoteTo,
                                          Other.RouteLines()));
    OtherDialogs.push_back(std::move(Other));
}

bool TCall::RepeatedAnswer(std::string_view Head, uint32_t Number)
{
    // §13.2.2.4: a repeated 2xx gets its dialog's ACK again; a 2xx with a To tag of its
    // own makes a dialog of its own.
    std::string Tag = TagOf(HeaderValue(Head, "To"));
    if (Dialog.Established() && Dialog.InviteCSeq == Number && Dialog.RemoteTag == Tag) {
        Link.SendAgain(Dialog.Ack, Dialog.NextHop);
        return true;
    }
    for (const TDialog& Other : OtherDialogs)
        if (Other.InviteCSeq == Number && Other.RemoteTag == Tag) {
            Link.SendAgain(Other.Ack, Other.NextHop);
            return true;
        }
    if (Number != InviteCSeq || InviteCSeq == 0)
        return false;
    EndOtherDialog(Head, Number);
    return true;
}

bool TCall::IsOtherBye(uint32_t Number) const
{
    return std::find(OtherByes.begin(), OtherByes.end(), Number) != OtherByes.end();
}
