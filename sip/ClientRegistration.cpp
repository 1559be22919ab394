// The client's side of the registration (sip/Registration.h): REGISTER, its challenge,
// the un-REGISTER, and what each of their answers means for the client.
#include "sip/SIP.h"

bool TCustomSIPClient::MayBeRegistered() const
{
    if (Registration.Registered)
        return true;
    // §10.2.4: a REGISTER that carried our credentials may have been accepted even if
    // its answer never reached us.
    if (Transaction == trUnregister)
        return false;
    return std::any_of(Transactions.begin(), Transactions.end(),
                       [](const auto& Each) { return TRegistration::MayRemain(*Each); });
}

void TCustomSIPClient::Abandon()
{
    Registration.Registered = false;
    std::erase_if(Transactions, [](const auto& Each) { return Each->Method == "REGISTER"; });
    Close();
}

void TCustomSIPClient::ReportRegistration(TRegistrationState Value, int Status, int TransportError,
                                          bool MayRemain)
{
    TRegistrationEvent& Event = Registration.Event;
    Event = TRegistrationEvent {};
    Event.State = Value;
    Event.Status = Status;
    Event.Reason = Status ? CurrentReason() : std::string();
    Event.TransportError = TransportError;
    Event.TransportReason = TransportError ? TransportReason : std::string();
    Event.Server = EndpointText(ServerAddress);
    Event.Tried = TargetsTried;
    Event.MayRemain = MayRemain;
    DoRegistration();
}

std::string TCustomSIPClient::RegistrationTo() const
{
    return Concat(
        { DisplayNameText(DisplayName), " <", Scheme(), ":", AccountId, "@", DomainName, ">" });
}

TClientTransaction* TCustomSIPClient::SendRegister(std::string_view Extra, bool Refresh)
{
    // A REGISTER for the binding, outside the owner's flow (a refresh, one after a 423,
    // or the one that moves the binding to our public address): the call's To stays, and
    // a refresh leaves the call's request URI as it is.
    const std::string CallUri = RequestURI;
    const TSocketAddress CallDestination = Destination;
    RequestURI = Concat({ Scheme(), ":", DomainName });
    Destination = ServerAddress;
    SendNewRequest("REGISTER", RegistrationTo(), Extra, "");
    TClientTransaction* Sent = FindTransaction(CSeqCounter, "REGISTER");
    if (Sent) {
        Sent->Refresh = Refresh;
        Sent->Extra = Extra;
    }
    if (Refresh) {
        RequestURI = CallUri;
        Destination = CallDestination;
    }
    return Sent;
}

void TCustomSIPClient::MoveContact(const std::string& Address, uint16_t Port)
{
    const std::string HostPort = HostPortText(Address, Port);
    ContactLine = Concat(
        { "Contact: ", DisplayNameText(DisplayName), " <", OwnContactURI(HostPort), ">\r\n" });
    // The SDP's origin and connection name the public address (RFC 4566 §5.2, §5.7).
    if (!SdpAddress.empty())
        MoveSdpAddress(LocalSdp, SdpAddress, Address);
    SetState(ssRegistering);
}

void TCustomSIPClient::RefreshRegistration()
{
    bool CanSend = Transaction != trUnregister && Socket != -1;
    for (const auto& Each : Transactions)
        if (Each->Method == "REGISTER")
            CanSend = false;
    Registration.RefreshRegistration(CanSend);
}

void TCustomSIPClient::SendUnregister()
{
    RequestURI = Concat({ Scheme(), ":", DomainName });
    ToValue = RegistrationTo();
    Transaction = trUnregister;
    Destination = ServerAddress;
    SendNewRequest("REGISTER", ToValue, "", "");
}

void TCustomSIPClient::Unregister()
{
    Entry([&] {
        if (!MayBeRegistered())
            return;
        // An un-REGISTER already on its way is not sent twice.
        if (Transaction == trUnregister)
            for (const auto& Each : Transactions)
                if (Each->Method == "REGISTER")
                    return;
        // A REGISTER still unanswered is superseded by the un-REGISTER (a higher CSeq):
        // its late answer is then no answer of ours.
        std::erase_if(Transactions, [](const auto& Each) { return Each->Method == "REGISTER"; });
        // A call still unanswered goes with the registration (RFC 3261 §9.1).
        TClientTransaction* Unanswered = nullptr;
        if (Transaction == trInvite && !Outgoing.CancelPending)
            for (const auto& Each : Transactions)
                if (Each->Invite() && !FindTransaction(Each->CSeq, "CANCEL"))
                    Unanswered = Each.get();
        if (Unanswered && Unanswered->Provisional)
            SendCancel(*Unanswered);
        else if (Unanswered)
            Outgoing.CancelPending = true;
        Outgoing.RingTimerAt = TSIPClock::time_point::max();
        Registration.Removing();
        SetState(ssRegistering);
        SendUnregister();
    });
}

void TCustomSIPClient::HandleRegisterResponse(TClientTransaction* Register, int Code)
{
    if (Code < 200) {
        Register->ReceivedProvisional(ClockSource());
        if (Code == 100 && (State == ssRegistering || State == ssAuthenticating)) {
            SetState(ssTrying);
            if (!Body.empty())
                DoRemoteSdp();
        }
        return;
    }
    std::unique_ptr<TClientTransaction> Done = Take(Register);
    bool Removing = Transaction == trUnregister;
    if (Done->Refresh && !Removing) {
        // A refresh: a 2xx arms the next one, a 423 or a challenge is followed; any other
        // answer leaves the binding to run out while the call goes on.
        if (Code < 300)
            Registration.Granted(Head, LocalAddress, LocalSipPort);
        else if (Code == 401 || Code == 407)
            Challenged(Done.get(), Code);
        else if (Code == 423)
            Registration.TooBrief(Head, true);
        return;
    }
    if (Code < 300) {
        if (Removing) {
            ReportRegistration(rgUnregistered, Code);
            EndSend();
        } else if (State == ssRegistering || State == ssAuthenticating || State == ssTrying) {
            if (Registration.LearnedAddress(Head, LocalAddress, LocalSipPort, LearnPublicAddress))
                return;
            Registration.Granted(Head, LocalAddress, LocalSipPort);
            SetState(ssRegistered);
            DoRegistered();
            ReportRegistration(rgRegistered, Code);
        }
        return;
    }
    if (Code == 401 || Code == 407) {
        Challenged(Done.get(), Code);
        return;
    }
    if (Code == 423 && !Removing && Registration.TooBrief(Head, false))
        return;
    if (Code == 503 && !Removing
        && FailOver(*Done, Concat({ std::to_string(Code), " ", CurrentReason() })))
        return;
    // Any other final answer ends the un-REGISTER (there is nothing more to remove) or
    // the registration attempt; 403 and 406 are refused credentials.
    if (Removing) {
        ReportRegistration(rgUnregisterFailed, Code);
        EndSend();
        return;
    }
    SetState(Code >= 500 && Code < 600 ? ssServerError : ssRefused);
    ReportRegistration(rgRefused, Code);
    EndCall(ccRegistration, Code);
    EndSend();
    if (Code == 403 || Code == 406)
        RaiseError(ecAuthentication);
}
