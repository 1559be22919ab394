// The registration of the account (RFC 3261 §10): REGISTER, its challenge, the
// un-REGISTER, and what each of their answers means for the client.
#include "sip/SIP.h"

bool TCustomSIPClient::MayBeRegistered() const
{
    if (Registered)
        return true;
    // §10.2.4: a REGISTER that carried our credentials may have been accepted even if
    // its answer never reached us.
    if (Transaction == trUnregister)
        return false;
    return std::any_of(Transactions.begin(), Transactions.end(), [](const auto& Each) {
        return Each->Method == "REGISTER" && Each->Authorized;
    });
}

void TCustomSIPClient::Abandon()
{
    Registered = false;
    std::erase_if(Transactions, [](const auto& Each) { return Each->Method == "REGISTER"; });
    Close();
}

void TCustomSIPClient::Registration(TRegistrationState Value, int Status, int TransportError)
{
    RegistrationEvent = TRegistrationEvent {};
    RegistrationEvent.State = Value;
    RegistrationEvent.Status = Status;
    RegistrationEvent.Reason = Status ? CurrentReason() : std::string();
    RegistrationEvent.TransportError = TransportError;
    RegistrationEvent.Server = EndpointText(ServerAddress);
    RegistrationEvent.Tried = TargetsTried;
    DoRegistration();
}

void TCustomSIPClient::SendRegister()
{
    RequestURI = Concat({ "sip:", DomainName });
    ToValue = Concat({ DisplayNameText(DisplayName), " <sip:", AccountId, "@", DomainName, ">" });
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
        if (Transaction == trInvite && !CancelPending)
            for (const auto& Each : Transactions)
                if (Each->Invite() && !FindTransaction(Each->CSeq, "CANCEL"))
                    Unanswered = Each.get();
        if (Unanswered && Unanswered->Provisional)
            SendCancel(*Unanswered);
        else if (Unanswered)
            CancelPending = true;
        ExpiresValue = std::to_string(0);
        RingTimerAt = TSIPClock::time_point::max();
        Registered = true; // until the un-REGISTER is answered
        SetState(ssRegistering);
        SendRegister();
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
    if (Code < 300) {
        if (Removing) {
            Registration(rgUnregistered, Code);
            EndSend();
        } else if (State == ssRegistering || State == ssAuthenticating || State == ssTrying) {
            SetState(ssRegistered);
            DoRegistered();
            Registration(rgRegistered, Code);
        }
        return;
    }
    if (Code == 401 || Code == 407) {
        Challenged(Done.get(), Code);
        return;
    }
    if (Code == 503 && !Removing
        && FailOver(*Done, Concat({ std::to_string(Code), " ", CurrentReason() })))
        return;
    // Any other final answer ends the un-REGISTER (there is nothing more to remove) or
    // the registration attempt; 403 and 406 are refused credentials.
    if (Removing) {
        Registration(rgUnregisterFailed, Code);
        EndSend();
        return;
    }
    SetState(Code >= 500 && Code < 600 ? ssServerError : ssRefused);
    Registration(rgRefused, Code);
    EndCall(ccRegistration, Code);
    EndSend();
    if (Code == 403 || Code == 406)
        RaiseError(ecAuthentication);
}
