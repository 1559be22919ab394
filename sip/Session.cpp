/*
 * Answers an incoming call with SIP responses and keeps the list that owns its session. The
 * constructor copies the dialog's headers from the request in the client's Head. Respond joins
 * that copy to the Via and CSeq of whatever request Head holds at that moment, so it must run
 * while that request is being dispatched. A BYE, a CANCEL or a 200 then moves the client's state
 * and ends in Finish, if the state fits.
 */
#include "sip/Session.h"

#include "sip/SIP.h"

TSession::TSession(TCustomSIPClient& Owner)
    : Client(Owner)
{
    CallID = Client.HeaderValue("Call-ID");
    Client.Sessions.Add(this);
    try {
        FromText = Client.HeaderValue("From") + "\r\n";
        // The tag is drawn once and stored, so each response of this session carries the same To
        // tag.
        ToText = Concat({ Client.HeaderValue("To"), ";tag=", RandomTag(), "\r\n" });
        HeaderBlock = Concat({ "From: ", FromText, "To: ", ToText, "Call-ID: ", CallID, "\r\n",
                               "Max-Forwards: 70\r\n", "Expires: 1800", "\r\n",
                               "User-Agent: ", UserAgentText, "\r\n" });
        Respond("180 RINGING");
    } catch (...) {
        // A throwing constructor gets no destructor call and new frees the memory, so the list
        // would keep a dangling pointer.
        Client.Sessions.Remove(this);
        throw;
    }
}

TSession* TSession::Create(TCustomSIPClient& Client)
{
    auto* Session = new TSession(Client);
    Client.DoRemoteSdp();
    Client.SetState(ssIncoming);
    return Session;
}

void TSession::Respond(std::string_view Status)
{
    // Unlike the client's own answers, these repeat the session's From, To and Call-ID.
    Client.Destination = Client.ResponseAddress();
    Client.Output
        = Concat({ "SIP/2.0 ", Status, "\r\n", Client.ResponseViaLines(": "), HeaderBlock,
                   "CSeq: ", Client.HeaderValue("CSeq"), "\r\n", "Content-Length: 0\r\n", "\r\n" });
    Client.Transmit();
}

void TSession::HandleRequest()
{
    if (StartsWith(Client.Head, "BYE ")) {
        Respond("200 OK");
        if (Client.State == ssConnected) {
            Client.SetState(ssRemoteHangUp);
            Client.DoCallEnded();
            Finish();
        }
    } else if (StartsWith(Client.Head, "CANCEL ")) {
        Respond("200 OK");
        if (Client.State == ssIncoming) {
            Client.SetState(ssIncomingCancelled);
            Client.DoCallEnded();
            // Finish deletes this object, so it comes last and no member may be used afterwards.
            Finish();
        }
    }
}

void TSession::HandleResponse()
{
    int Code = Client.StatusCode();
    if (Code == 200 && Client.State == ssHangingUp) {
        // Reported while the state is still ssHangingUp, unlike the BYE and CANCEL paths, which
        // set the state first.
        Client.DoCallEnded();
        Client.SetState(ssRegistered);
        Finish();
    }
}

void TSession::Finish()
{
    Client.Sessions.Remove(this);
    if (Client.CurrentSession == this)
        Client.CurrentSession = nullptr;
    delete this;
}

bool TSessionList::Find(std::string_view CallID, TSession*& Session) const
{
    for (TSession* Item : Items)
        if (Item->CallID == CallID) {
            Session = Item;
            return true;
        }
    Session = nullptr;
    return false;
}

void TSessionList::Clear()
{
    std::vector<TSession*> Doomed;
    // Items is already empty when the first session is deleted.
    Doomed.swap(Items);
    for (TSession* Item : Doomed) {
        if (Item->Client.CurrentSession == Item)
            Item->Client.CurrentSession = nullptr;
        delete Item;
    }
}

void TSessionList::Remove(TSession* Session)
{
    for (auto It = Items.begin(); It != Items.end(); ++It)
        if (*It == Session) {
            Items.erase(It);
            // The erase invalidates It, so the loop must not go on.
            return;
        }
}

// ---------------------------------------------------------------------------------------
// TCustomSIPClient: construction, start, thread, close
