// Session timers as the caller (RFC 4028): the interval and refresher that the 2xx names,
// our refresh at half the interval (UPDATE when the far end allows it, else a re-INVITE
// with the same session description), the far end's refreshes, 422 retried with its
// Min-SE, and the BYE when the far end should refresh and does not.
#include "sip/SIP.h"

#include <cstdlib>

namespace {

// "1800;refresher=uac" into its interval and refresher ("" when not named); false when
// the value is no interval.
bool ReadSessionExpires(std::string_view Value, uint32_t& Interval, std::string& Refresher)
{
    Value = Trim(Value);
    const size_t ParamsAt = Value.find(';');
    const std::string Number(Trim(Value.substr(0, ParamsAt)));
    if (Number.empty() || Number.size() > 9
        || Number.find_first_not_of("0123456789") != std::string::npos)
        return false;
    Interval = static_cast<uint32_t>(std::strtoul(Number.c_str(), nullptr, 10));
    Refresher.clear();
    for (size_t At = ParamsAt; At != std::string_view::npos && At < Value.size();) {
        const size_t End = Value.find(';', At + 1);
        const std::string_view Param
            = Trim(Value.substr(At + 1, End == std::string_view::npos ? End : End - At - 1));
        const size_t Equals = Param.find('=');
        if (Equals != std::string_view::npos
            && SameText(Trim(Param.substr(0, Equals)), "refresher"))
            Refresher = Trim(Param.substr(Equals + 1));
        At = End;
    }
    return Interval > 0;
}

} // namespace

bool TCustomSIPClient::ArmSessionTimer(bool Incoming)
{
    SessionTimerAt = TSIPClock::time_point::max();
    RefreshPending = false;
    uint32_t Interval = 0;
    std::string Refresher;
    if (!ReadSessionExpires(HeaderValue("Session-Expires"), Interval, Refresher)) {
        // §7.2: a 2xx without Session-Expires means no session timer.
        SessionInterval = 0;
        return false;
    }
    SessionInterval = Interval;
    // In a 2xx to our request "uac" is us; in the far end's refresh "uac" is the far
    // end. Without a refresher, the one who sent the request refreshes (§7.2, §9).
    const bool ByRequester = Refresher.empty() || SameText(Refresher, "uac");
    WeRefresh = Incoming ? !ByRequester : ByRequester;
    for (const std::string& Value : HeaderValues(Head, "Allow"))
        for (const std::string& Method : SplitList(Value))
            if (SameText(Trim(Method), "UPDATE"))
                RefreshByUpdate = true;
    const auto Seconds = [](double Value) {
        return std::chrono::duration_cast<TSIPClock::duration>(
            std::chrono::duration<double>(Value));
    };
    // §10: the refresher at half the interval; the other side sends BYE shortly before
    // the interval ends, min(32 s, a third) before.
    SessionTimerAt = ClockSource()
        + (WeRefresh ? Seconds(Interval / 2.0)
                     : Seconds(Interval - std::min(32.0, Interval / 3.0)));
    return true;
}

std::string TCustomSIPClient::SessionAnswerLines()
{
    uint32_t Interval = 0;
    std::string Refresher;
    if (!ReadSessionExpires(HeaderValue("Session-Expires"), Interval, Refresher))
        return {};
    // §9: the answer names the refresher; a request that named none leaves it to its
    // sender.
    return Concat({ "Require: timer\r\nSession-Expires: ", std::to_string(Interval),
                    ";refresher=", Refresher.empty() ? "uac" : Refresher, "\r\n" });
}

void TCustomSIPClient::SessionTimerFired()
{
    if (State != ssConnected || !Dialog.Established() || SessionInterval == 0)
        return;
    if (WeRefresh && !RefreshPending) {
        SendSessionRefresh();
        return;
    }
    // §10: no refresh came (or ours went unanswered) before the session's end.
    SetState(ssHangingUp);
    SendBye();
    EndCall(ccSessionExpired);
}

void TCustomSIPClient::SendSessionRefresh()
{
    const std::string CallUri = RequestURI;
    RequestURI = Dialog.RemoteTarget;
    Destination = Dialog.NextHop.Valid() ? Dialog.NextHop : ServerAddress;
    const std::string Lines
        = Concat({ Dialog.RouteLines(), "Session-Expires: ", std::to_string(SessionInterval),
                   ";refresher=uac\r\n" });
    if (RefreshByUpdate) {
        SendNewRequest("UPDATE", Dialog.RemoteTo, Concat({ Lines, "Supported: timer\r\n" }), "");
    } else {
        // §7.4: a re-INVITE with the same session, its origin's version one higher
        // (RFC 3264 §8).
        const size_t Origin = LocalSdp.find("o=");
        if (Origin != std::string::npos) {
            const size_t Id = LocalSdp.find(' ', Origin);
            const size_t Version = Id == std::string::npos ? Id : LocalSdp.find(' ', Id + 1);
            const size_t End
                = Version == std::string::npos ? Version : LocalSdp.find(' ', Version + 1);
            if (End != std::string::npos) {
                const unsigned long long Old
                    = std::strtoull(LocalSdp.c_str() + Version + 1, nullptr, 10);
                LocalSdp.replace(Version + 1, End - Version - 1, std::to_string(Old + 1));
            }
        }
        SendNewRequest("INVITE", Dialog.RemoteTo, Concat({ Lines, InviteHeaders(false) }),
                       LocalSdp);
        RefreshCSeq = CSeqCounter;
    }
    RequestURI = CallUri;
    // Unanswered until shortly before the interval's end, the session ends with BYE.
    RefreshPending = true;
    const double Left = SessionInterval / 2.0 - std::min(32.0, SessionInterval / 3.0);
    SessionTimerAt = ClockSource()
        + std::chrono::duration_cast<TSIPClock::duration>(
                         std::chrono::duration<double>(std::max(Left, 1.0)));
}

void TCustomSIPClient::HandleRefreshResponse(TClientTransaction* Refresh, int Code)
{
    if (Code < 200) {
        Refresh->ReceivedProvisional(ClockSource());
        return;
    }
    std::unique_ptr<TClientTransaction> Done = Take(Refresh);
    const bool Invite = Done->Invite();
    if (Invite && Code < 300) {
        // RFC 3261 §13.2.2.4: the ACK of a 2xx is a request of the dialog.
        LastMethod = "ACK";
        Send(ComposeRequest("ACK", Dialog.RemoteTarget, RandomHexTag(), Done->CSeq, Dialog.RemoteTo,
                            Dialog.RouteLines(), ""),
             Dialog.NextHop.Valid() ? Dialog.NextHop : ServerAddress);
    } else if (Invite) {
        SendAck(*Done, false);
    }
    if (Invite)
        RefreshCSeq = 0;
    if (Code < 300 && State == ssConnected && !ArmSessionTimer(false))
        SessionInterval = 0; // §7.2: the far end turned the timer off
    // Any other answer leaves the session to end with BYE if no refresh succeeds.
}

bool TCustomSIPClient::SessionTooSmall(const TClientTransaction& Invite)
{
    // §7.3: 422 names the smallest interval the far end takes: the INVITE goes again
    // asking for it, once for each value.
    const std::string Text(Trim(HeaderValue("Min-SE")));
    const std::string Number = Text.substr(0, Text.find(';'));
    if (Number.empty() || Number.size() > 9
        || Number.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const uint32_t Value = static_cast<uint32_t>(std::strtoul(Number.c_str(), nullptr, 10));
    if (Value == 0 || Value <= SessionAsked
        || std::find(MinSETried.begin(), MinSETried.end(), Value) != MinSETried.end())
        return false;
    MinSETried.push_back(Value);
    SessionAsked = Value;
    RequestURI = Invite.Uri;
    Destination = ServerAddress;
    SendNewRequest("INVITE", ToValue, InviteHeaders(), LocalSdp);
    InviteCSeq = CSeqCounter;
    return true;
}
