// The registration of the account (RFC 3261 §10): REGISTER, its challenge, the
// un-REGISTER, and what each of their answers means for the client.
#include "sip/SIP.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>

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

void TCustomSIPClient::Registration(TRegistrationState Value, int Status, int TransportError,
                                    bool MayRemain)
{
    RegistrationEvent = TRegistrationEvent {};
    RegistrationEvent.State = Value;
    RegistrationEvent.Status = Status;
    RegistrationEvent.Reason = Status ? CurrentReason() : std::string();
    RegistrationEvent.TransportError = TransportError;
    RegistrationEvent.TransportReason = TransportError ? TransportReason : std::string();
    RegistrationEvent.Server = EndpointText(ServerAddress);
    RegistrationEvent.Tried = TargetsTried;
    RegistrationEvent.MayRemain = MayRemain;
    DoRegistration();
}

std::string TCustomSIPClient::RegistrationTo() const
{
    return Concat(
        { DisplayNameText(DisplayName), " <", Scheme(), ":", AccountId, "@", DomainName, ">" });
}

void TCustomSIPClient::SendBindingRegister(bool Refresh)
{
    const std::string CallUri = RequestURI;
    const TSocketAddress CallDestination = Destination;
    RequestURI = Concat({ Scheme(), ":", DomainName });
    Destination = ServerAddress;
    SendNewRequest("REGISTER", RegistrationTo(), "", "");
    if (TClientTransaction* Sent = FindTransaction(CSeqCounter, "REGISTER"))
        Sent->Refresh = Refresh;
    if (Refresh) {
        RequestURI = CallUri;
        Destination = CallDestination;
    }
}

void TCustomSIPClient::Granted()
{
    // RFC 3261 §10.2.4: the registrar names the lifetime of each binding in the Contact
    // values of its 2xx; without ours there, the Expires header; else what we asked.
    const std::string Ours = OwnContactURI(HostPortText(LocalAddress, LocalSipPort));
    long Seconds = -1;
    for (const std::string& Value : HeaderValues(Head, "Contact"))
        for (const std::string& Item : SplitList(Value)) {
            if (!SameText(Trim(AddressURI(Item)), Ours))
                continue;
            std::string Lower = Item;
            std::transform(Lower.begin(), Lower.end(), Lower.begin(),
                           [](unsigned char C) { return static_cast<char>(std::tolower(C)); });
            const size_t At = Lower.find(";expires=");
            if (At != std::string::npos)
                Seconds = std::strtol(Item.c_str() + At + 9, nullptr, 10);
        }
    if (Seconds < 0 && !HeaderValue("Expires").empty())
        Seconds = std::strtol(HeaderValue("Expires").c_str(), nullptr, 10);
    if (Seconds < 0)
        Seconds = std::strtol(ExpiresValue.c_str(), nullptr, 10);
    GrantedExpires = static_cast<uint32_t>(std::clamp(Seconds, 0L, 0x7FFFFFFFL));
    // Refreshed before it runs out: a minute early, or at half of a short lifetime.
    RefreshAt = GrantedExpires == 0 ? TSIPClock::time_point::max()
                                    : ClockSource()
            + std::chrono::seconds(std::max<long>(GrantedExpires / 2, GrantedExpires - 60L));
}

void TCustomSIPClient::RefreshRegistration()
{
    RefreshAt = TSIPClock::time_point::max();
    if (!Registered || Transaction == trUnregister || Socket == -1)
        return;
    for (const auto& Each : Transactions)
        if (Each->Method == "REGISTER")
            return;
    SendBindingRegister(true);
}

void TCustomSIPClient::SendRegister()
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
        RefreshAt = TSIPClock::time_point::max();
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
    if (Done->Refresh && !Removing) {
        // A refresh: a 2xx arms the next one, a 423 or a challenge is followed; any other
        // answer leaves the binding to run out while the call goes on.
        if (Code < 300)
            Granted();
        else if (Code == 401 || Code == 407)
            Challenged(Done.get(), Code);
        else if (Code == 423)
            TooBrief(true);
        return;
    }
    if (Code < 300) {
        if (Removing) {
            Registration(rgUnregistered, Code);
            EndSend();
        } else if (State == ssRegistering || State == ssAuthenticating || State == ssTrying) {
            if (LearnedAddress())
                return;
            Granted();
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
    if (Code == 423 && !Removing && TooBrief(false))
        return;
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

bool TCustomSIPClient::TooBrief(bool Refresh)
{
    // RFC 3261 §10.2.8: 423 names the shortest lifetime the registrar accepts; the
    // REGISTER goes again with it, once for each distinct value.
    const std::string Text(Trim(HeaderValue("Min-Expires")));
    char* End = nullptr;
    const unsigned long Value = std::strtoul(Text.c_str(), &End, 10);
    if (Text.empty() || *End != '\0' || Text[0] == '-' || Value == 0 || Value > 0x7FFFFFFFul
        || std::find(MinExpiresTried.begin(), MinExpiresTried.end(), Value)
            != MinExpiresTried.end())
        return false;
    MinExpiresTried.push_back(static_cast<uint32_t>(Value));
    ExpiresValue = std::to_string(Value);
    SendBindingRegister(Refresh);
    return true;
}

bool TCustomSIPClient::LearnedAddress()
{
    if (!LearnPublicAddress || !PublicAddress.empty())
        return false;
    const TTopVia Via = ReadTopVia(Head);
    TSocketAddress Seen;
    if (Via.Received.empty() || !TSocketAddress::FromLiteral(Via.Received, 0, Seen)
        || Seen.IsV6() != ServerAddress.IsV6())
        return false;
    const uint16_t SeenPort = Via.RPortValue ? Via.RPortValue : LocalSipPort;
    TSocketAddress Own;
    if ((Via.Received == LocalAddress
         || (TSocketAddress::FromLiteral(LocalAddress, 0, Own) && Own.SameHost(Seen)))
        && SeenPort == LocalSipPort)
        return false;
    // The registrar holds a binding to our private Contact: this REGISTER removes it
    // and binds the public one (RFC 3261 §10.2.2: an expires parameter per Contact).
    const std::string Old = OwnContactURI(HostPortText(LocalAddress, LocalSipPort));
    PublicAddress = Seen.IsV6() ? Seen.HostText() : Via.Received;
    PublicPort = SeenPort;
    const std::string HostPort = HostPortText(PublicAddress, PublicPort);
    ContactLine = Concat(
        { "Contact: ", DisplayNameText(DisplayName), " <", OwnContactURI(HostPort), ">\r\n" });
    // The SDP's origin and connection name the public address (RFC 4566 §5.2, §5.7).
    if (!SdpAddress.empty())
        MoveSdpAddress(LocalSdp, SdpAddress, PublicAddress);
    Registered = true; // the private binding exists until this REGISTER is answered
    SetState(ssRegistering);
    RequestURI = Concat({ Scheme(), ":", DomainName });
    Destination = ServerAddress;
    const std::string Removal = Concat({ "Contact: <", Old, ">;expires=0\r\n" });
    SendNewRequest("REGISTER", RegistrationTo(), Removal, "");
    if (TClientTransaction* Rebind = FindTransaction(CSeqCounter, "REGISTER"))
        Rebind->Extra = Removal;
    KeepAliveAt = ClockSource() + std::chrono::seconds(25);
    return true;
}

void TCustomSIPClient::KeepAlive()
{
    // RFC 5626 §3.5.1: a CR LF pair keeps the NAT's mapping towards the server.
    KeepAliveAt = TSIPClock::time_point::max();
    if (Socket == -1 || !Transport || PublicAddress.empty())
        return;
    Send("\r\n\r\n", ServerAddress);
    KeepAliveAt = ClockSource() + std::chrono::seconds(25);
}
