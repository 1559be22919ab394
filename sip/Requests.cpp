// The far end's requests: those of our own call's dialog, and those of strangers.
#include "sip/SIP.h"

namespace {

const std::string_view AllowLine = "Allow: INVITE, ACK, CANCEL, BYE, OPTIONS, INFO\r\n";
const std::string_view NoDialog = "481 Call/Transaction Does Not Exist";
const std::string_view DtmfAccept = "Accept: application/dtmf-relay, application/dtmf\r\n";

// Whether Content-Type names one of the two DTMF bodies of INFO: application/dtmf-relay
// ("Signal=1" on a line of its own, "Duration=160" beside it) or application/dtmf (the
// key alone).
bool IsDtmfBody(std::string_view ContentType, bool& Relay)
{
    ContentType = Trim(ContentType.substr(0, ContentType.find(';')));
    Relay = SameText(ContentType, "application/dtmf-relay");
    return Relay || SameText(ContentType, "application/dtmf");
}

// The key of a DTMF INFO body, 0 when it names none. Keys are 0-9, *, # and A-D in
// either letter case; 10 and 11 (the event codes of * and #, RFC 4733 §3.2) are taken too.
char InfoDigit(bool Relay, std::string_view Body)
{
    std::string_view Value;
    while (!Body.empty()) {
        const size_t End = std::min(Body.find('\n'), Body.size());
        std::string_view Line = Body.substr(0, End);
        Body.remove_prefix(std::min(End + 1, Body.size()));
        if (!Line.empty() && Line.back() == '\r')
            Line.remove_suffix(1);
        Line = Trim(Line);
        const size_t Equals = Line.find('=');
        if (!Relay) {
            Value = Line;
            break;
        }
        if (Equals != std::string_view::npos && SameText(Trim(Line.substr(0, Equals)), "Signal")) {
            Value = Trim(Line.substr(Equals + 1));
            break;
        }
    }
    if (Value == "10")
        return '*';
    if (Value == "11")
        return '#';
    if (Value.size() != 1)
        return 0;
    const char Key = Value[0];
    if ((Key >= '0' && Key <= '9') || Key == '*' || Key == '#')
        return Key;
    if ((Key >= 'A' && Key <= 'D') || (Key >= 'a' && Key <= 'd'))
        return static_cast<char>(Key & ~0x20);
    return 0;
}

} // namespace

void TCustomSIPClient::HandleOwnRequest()
{
    std::string_view Method = RequestMethod(Head);
    // RFC 3261 §12.2.2: a request within a dialog is known by its Call-ID and both tags;
    // our Call-ID alone (it is also the registration's) makes no dialog.
    bool InDialog = Outgoing.Dialog.Matches(Head);
    bool InOther = std::any_of(Outgoing.OtherDialogs.begin(), Outgoing.OtherDialogs.end(),
                               [this](const TDialog& Each) { return Each.Matches(Head); });
    if (Method == "INVITE") {
        // A re-INVITE keeps the session as it is: our offer again. Its ACK is absorbed.
        // As a session refresh (RFC 4028 §9) it restarts the session timer.
        if (InDialog) {
            SendSdpResponse("200 OK", TSessionTimer::AnswerLines(Head));
            if (State == ssConnected)
                Outgoing.SessionTimer.Arm(Head, true, ClockSource());
        } else {
            SendResponse(NoDialog);
        }
    } else if (Method == "UPDATE" && InDialog) {
        SendResponse("200 OK", TSessionTimer::AnswerLines(Head));
        if (State == ssConnected)
            Outgoing.SessionTimer.Arm(Head, true, ClockSource());
    } else if (Method == "BYE") {
        if (!InDialog && !InOther) {
            SendResponse(NoDialog);
            return;
        }
        SendResponse("200 OK");
        if (InDialog && State == ssConnected) {
            SetState(ssRemoteHangUp);
            EndCall(ccRemoteHangUp);
        }
    } else if (Method == "OPTIONS") {
        SendResponse("200 OK", AllowLine);
    } else if (Method == "INFO") {
        // Keys sent as INFO (the application/dtmf-relay and application/dtmf bodies that
        // phones and gateways send in place of RFC 4733 events): answered 200 at once.
        if (!InDialog) {
            SendResponse(NoDialog);
            return;
        }
        // An empty INFO only asks whether the dialog lives (200); a body of another kind
        // is refused with the kinds we read (RFC 3261 §21.4.13).
        bool Relay = false;
        const bool Dtmf = IsDtmfBody(HeaderValue("Content-Type"), Relay);
        if (!Body.empty() && !Dtmf) {
            SendResponse("415 Unsupported Media Type", DtmfAccept);
            return;
        }
        const char Key = Dtmf ? InfoDigit(Relay, Body) : 0;
        SendResponse("200 OK");
        if (Key != 0 && State == ssConnected)
            DoDigit(Key);
    } else if (Method == "ACK") {
        // Never answered.
    } else if (Method == "CANCEL") {
        SendResponse(NoDialog);
    } else {
        SendResponse("405 Method Not Allowed", AllowLine);
    }
}

void TCustomSIPClient::HandleForeignRequest()
{
    std::string_view Method = RequestMethod(Head);
    if (Method == "INVITE") {
        if (AcceptCalls
            && (State == ssRegistered || State == ssNoAnswer || State == ssRemoteHangUp
                || State == ssIncomingCancelled))
            CurrentSession = TSession::Create(*this);
        else
            // RFC 3261 §8.2, §21.4.7: every INVITE gets a final answer; we take no call
            // now, so the caller hears busy instead of waiting for Timer B.
            SendResponse("486 Busy Here");
    } else if (Method == "OPTIONS") {
        // RFC 3261 §11.2: what we can do, to anyone who asks.
        SendResponse("200 OK", AllowLine);
    } else if (Method == "ACK") {
        // Never answered.
    } else if (Method == "BYE" || Method == "CANCEL" || Method == "PRACK" || Method == "UPDATE"
               || Method == "INFO") {
        // Requests that only live inside a dialog or transaction we do not have.
        SendResponse(NoDialog);
    } else {
        SendResponse("405 Method Not Allowed", AllowLine);
    }
}
