// The far end's requests: those of our own call's dialog, and those of strangers.
#include "sip/SIP.h"

namespace {

const std::string_view AllowLine = "Allow: INVITE, ACK, CANCEL, BYE, OPTIONS\r\n";
const std::string_view NoDialog = "481 Call/Transaction Does Not Exist";

} // namespace

void TCustomSIPClient::HandleOwnRequest()
{
    std::string_view Method = RequestMethod(Head);
    // RFC 3261 §12.2.2: a request within a dialog is known by its Call-ID and both tags;
    // our Call-ID alone (it is also the registration's) makes no dialog.
    bool InDialog = Dialog.Matches(Head);
    bool InOther = std::any_of(OtherDialogs.begin(), OtherDialogs.end(),
                               [this](const TDialog& Each) { return Each.Matches(Head); });
    if (Method == "INVITE") {
        // A re-INVITE keeps the session as it is: our offer again. Its ACK is absorbed.
        // As a session refresh (RFC 4028 §9) it restarts the session timer.
        if (InDialog) {
            SendSdpResponse("200 OK", SessionAnswerLines());
            if (State == ssConnected)
                ArmSessionTimer(true);
        } else {
            SendResponse(NoDialog);
        }
    } else if (Method == "UPDATE" && InDialog) {
        SendResponse("200 OK", SessionAnswerLines());
        if (State == ssConnected)
            ArmSessionTimer(true);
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
