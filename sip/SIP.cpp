#include "sip/SIP.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace {

constexpr auto Never = TSIPClock::time_point::max();

// "host:port" or "[IPv6 address]:port" into its parts; a bare host (or an IPv6 address
// alone) keeps port 0.
void SplitHostPort(std::string_view Text, std::string& Host, uint16_t& Port)
{
    Host = Text;
    Port = 0;
    const size_t Colon = Text.rfind(':');
    const bool Bracketed = Text.starts_with('[') && Colon != std::string_view::npos && Colon > 0
        && Text[Colon - 1] == ']';
    if (Colon == std::string_view::npos || (Text.find(':') != Colon && !Bracketed))
        return;
    const std::string_view Digits = Text.substr(Colon + 1);
    if (Digits.empty() || Digits.size() > 5
        || !std::all_of(Digits.begin(), Digits.end(), [](char C) { return C >= '0' && C <= '9'; }))
        return;
    const unsigned long Value = std::stoul(std::string(Digits));
    if (Value == 0 || Value > 65535)
        return;
    Host = Text.substr(0, Colon);
    Port = static_cast<uint16_t>(Value);
}

} // namespace

// ---------------------------------------------------------------------------------------
// Construction, start, close

TCustomSIPClient::TCustomSIPClient(TOwnerWindow* NewWindow, uint32_t NewMessageNumber)
    : Window(NewWindow)
    , MessageNumber(NewMessageNumber)
    , StartTick(TickSource())
    , LocalTag(RandomTag())
{ }

TCustomSIPClient::~TCustomSIPClient()
{
    Sessions.Clear();
    TCustomSIPClient::Close();
}

void TCustomSIPClient::ReportError()
{
    if (!ErrorReported) {
        ErrorReported = true;
        DoError();
    }
}

void TCustomSIPClient::NotifyTimers()
{
    TSIPClock::time_point Next = NextTimer();
    if (Next == ReportedTimer)
        return;
    ReportedTimer = Next;
    if (Window) {
        try {
            Window->TimersChanged();
        } catch (...) {
            // The owner only re-reads NextTimer; nothing of ours depends on it.
        }
    }
}

void TCustomSIPClient::Start(std::string_view NewDisplayName, std::string_view NewDomainName,
                             std::string_view NewAccountId, std::string_view NewUserPassword)
{
    ErrorReported = false;
    Entry([&] {
        // A CR, LF or NUL would end or split a header line: such texts are refused
        // before anything is sent.
        if (!CheckSipText(NewDisplayName) || !CheckSipText(NewDomainName)
            || !CheckSipText(NewAccountId))
            RaiseError(ecBadText);
        for (const std::string& Header : UserHeaders) {
            std::string Line, Error;
            if (!ReadUserHeader(Header, Line, Error))
                RaiseError(ecBadText);
        }
        Close();
        DisplayName = NewDisplayName;
        DomainName = NewDomainName;
        AccountId = NewAccountId;
        UserPassword = NewUserPassword;
        Digest.Reset(AccountId, UserPassword);
        CallID = Concat({ RandomHexTag(), "@", DomainName });
        Head.clear();
        Body.clear();

        // RFC 3263 §4.2: a port given (with the domain, or as ServerPort) means the
        // host's addresses alone; without one, NAPTR and SRV decide.
        std::string Host;
        uint16_t Port = 0;
        OutboundRoute.clear();
        // The transport: TLS for a sips: domain, else the one the proxy's URI names, else
        // the one asked for; none of them: NAPTR and SRV decide (RFC 3263 §4.1).
        std::optional<TTransport> Chosen = TransportChoice;
        if (!Proxy.empty()) {
            // With an outbound proxy, the proxy is located in place of the domain.
            TProxyURI Outbound;
            if (!ReadProxyURI(Proxy, Outbound))
                RaiseError(ecBadText);
            OutboundRoute = Concat({ "Route: ", Outbound.Route, "\r\n" });
            Host = Outbound.Host;
            Port = Outbound.Port;
            if (Outbound.Transport)
                Chosen = Outbound.Transport;
        } else {
            SplitHostPort(DomainName, Host, Port);
            if (Port == 0)
                Port = ServerPort;
        }
        if (SecureURI)
            Chosen = TTransport::Tls;
        // RFC 5922 §4.1: a TLS server must prove the name we located it by.
        TlsServerName = Host;
        Targets.clear();
        TargetIndex = 0;
        TargetsTried.clear();
        // A name is located on the resolver's thread whenever an owner can take the
        // result; without one (and for an address) it is resolved here.
        TSocketAddress Literal;
        const bool Locate = Window && !TSocketAddress::FromLiteral(Host, 0, Literal);
        if (!Locate) {
            const TTransport Over = Chosen.value_or(TTransport::Udp);
            const TSocketAddress Address
                = ResolveAddress(Host, Port ? Port : DefaultPort(Over), ForcedFamily);
            if (!Address.Valid()) {
                // The code that reaches the owner is the domain's, whatever HangUp met.
                try {
                    HangUp();
                } catch (const EAbort&) { }
                RaiseError(ecNoAddress);
            }
            Targets.push_back({ Address, Over });
        }

        // The socket speaks the server's IP version; until a name is located, IPv4
        // unless IPv6 is asked for (UseTarget turns it when the server is of the other).
        Family = !Targets.empty()      ? Targets.front().Address.Family()
            : ForcedFamily == AF_INET6 ? AF_INET6
                                       : AF_INET;
        OpenTransport();
        TransportReason.clear();
        PeerTransport = TTransport::Udp;
        if (Window)
            LookupLife = std::make_shared<TCustomSIPClient*>(this);

        Registration.Start(RegisterExpires);
        FromLine = Concat({ "From: ", DisplayNameText(DisplayName), " <", Scheme(), ":", AccountId,
                            "@", DomainName, ">;tag=", RandomTag(), "\r\n" });
        RemoteTo.clear();
        Outgoing.Clear();
        CompletedInvites.clear();
        Answers.Clear();
        TransactionTimedOut = false;
        ClosePending = false;
        CallEnd = {};
        LocalTag = RandomTag();
        State = ssIdle;
        Transaction = trRegister;
        SetState(ssRegistering);
        RequestURI = Concat({ Scheme(), ":", DomainName });
        ToValue = Concat(
            { DisplayNameText(DisplayName), " <", Scheme(), ":", AccountId, "@", DomainName, ">" });
        if (Locate) {
            LocateId = TResolver::Shared().LocateServer(
                Host, Port, Chosen ? TTransportSet(*Chosen) : TTransportSet::All(), ForcedFamily,
                OnOwnerThread([](TCustomSIPClient& Client, TLocateResult Result) {
                    Client.Located(std::move(Result));
                }));
            return;
        }
        UseTarget();
        SendNewRequest("REGISTER", ToValue, "", "");
    });
}

void TCustomSIPClient::OpenTransport()
{
    Open();
    Bind(LocalPort);
    LocalSipPort = BoundPort(Socket);

    auto Udp = std::make_unique<TUdpTransport>(
        Socket, Window,
        TTransportHandlers {
            [this](TReceivedMessage& Message) { Received(Message); },
            [this](const TTransportError& Failure) { TransportFailed(Failure); } });
    if (int Error = Udp->Start())
        RaiseError(Error);
    Transport = std::move(Udp);
    Running = true;
}

void TCustomSIPClient::UseTarget()
{
    ServerAddress = Targets[TargetIndex].Address;
    ServerTransport = Targets[TargetIndex].Transport;
    // The owner's offer may depend on the transport (SRTP keys only over TLS); our
    // address in it is settled below.
    DoServerChosen();
    ServerIP = ServerAddress.HostText();
    Destination = ServerAddress;
    if (ServerAddress.Family() != Family) {
        // A server of the other IP version (located, or the next one after a failure):
        // the socket is opened again in its version, on the same local port if one was
        // asked for.
        StopThread();
        Family = ServerAddress.Family();
        OpenTransport();
    }
    // RFC 3261 §8.1.1.8, §18.1.1: Contact and Via name where we can be reached: the
    // address of our SDP (else the one that routes to the server) and our SIP port.
    LocalAddress = SdpAddress;
    const TSocketAddress Own = ResolveAddress(LocalAddress, 0, ServerAddress.Family());
    if (!Own.Valid() || Own.Unspecified()) {
        const TSocketAddress Source = SourceAddressTowards(ServerAddress);
        LocalAddress = Source.Valid() ? Source.HostText() : AddressText(NoAddress);
        // An offer in the other IP version than the server's cannot be answered on this
        // path: it names our address of the server's version (RFC 4566 §5.7).
        TSocketAddress Offered;
        if (Source.Valid() && TSocketAddress::FromLiteral(SdpAddress, 0, Offered)
            && Offered.Family() != Source.Family()) {
            MoveSdpAddress(LocalSdp, SdpAddress, LocalAddress);
            SdpAddress = LocalAddress;
        }
    }
    // Over TCP and TLS, the address and port of our connection to the server: the server
    // sends its requests for us over that connection (RFC 3261 §18.2.2).
    ViaPrefix = ViaPrefixOver(ServerTransport, ServerAddress);
    LocalSipPort = BoundPort(Socket);
    if (ServerTransport != TTransport::Udp) {
        LocalAddress = StreamAddress;
        LocalSipPort = StreamPort;
    }
    std::string HostPort = HostPortText(LocalAddress, LocalSipPort);
    ContactLine = Concat(
        { "Contact: ", DisplayNameText(DisplayName), " <", OwnContactURI(HostPort), ">\r\n" });
}

TLocateDone
TCustomSIPClient::OnOwnerThread(std::function<void(TCustomSIPClient&, TLocateResult)> Work)
{
    // The resolver's thread only queues the result: Close cancels the look-up and waits
    // for a callback under way, so that callback must never wait for the owner.
    return [Owner = Window, Life = std::weak_ptr<TCustomSIPClient*>(LookupLife),
            Work = std::move(Work)](TLocateResult Result) mutable {
        Owner->Post([Life, Work = std::move(Work), Result = std::move(Result)]() mutable {
            if (std::shared_ptr<TCustomSIPClient*> Alive = Life.lock())
                Work(**Alive, std::move(Result));
        });
    };
}

void TCustomSIPClient::CancelLookups()
{
    LookupLife.reset();
    for (uint64_t* Id : { &LocateId, &HopLookupId })
        if (*Id != 0) {
            TResolver::Shared().Cancel(*Id);
            *Id = 0;
        }
}

void TCustomSIPClient::Located(TLocateResult Result)
{
    LocateId = 0;
    try {
        Entry([&] {
            if (!Running || Transaction != trRegister || State != ssRegistering)
                return;
            // Either IP version, over any transport (the look-up asked only for the
            // version and the transport forced, if any).
            for (const TServerTarget& Each : Result.Targets)
                Targets.push_back({ Each.Endpoint(), Each.Transport });
            if (Targets.empty()) {
                const char* Version = ForcedFamily == AF_INET6 ? "IPv6 "
                    : ForcedFamily == AF_INET                  ? "IPv4 "
                                                               : "";
                Registration.Event = TRegistrationEvent {};
                Registration.Event.State = rgNotFound;
                Registration.Event.Reason = Result.Ok()
                    ? Concat({ "no ", Version, "address for ", DomainName })
                    : Result.Error;
                DoRegistration();
                EndCall(ccRegistration);
                EndSend();
                return;
            }
            UseTarget();
            SendNewRequest("REGISTER", ToValue, "", "");
        });
    } catch (const EAbort&) {
        // Recorded in ErrorCode and reported once, as in a dispatch.
    }
}

bool TCustomSIPClient::FailOver(const TClientTransaction& Failed, const std::string& Why)
{
    // RFC 3263 §4.3: a server that does not answer, cannot be reached or answers 503 is
    // left for the next one located.
    if (TargetIndex + 1 >= Targets.size() || Socket == -1)
        return false;
    TargetsTried.push_back(Concat({ EndpointText(ServerAddress), " (", Why, ")" }));
    ++TargetIndex;
    UseTarget();
    RequestURI = Failed.Uri;
    if (Failed.Invite()) {
        Outgoing.Restarted();
        SendNewRequest("INVITE", Failed.To, InviteHeaders(), LocalSdp);
        Outgoing.InviteCSeq = CSeqCounter;
    } else {
        SendNewRequest(Failed.Method, Failed.To, "", "");
    }
    return true;
}

void TCustomSIPClient::StopThread()
{
    Running = false;
    std::shared_ptr<TThreadExit> StreamExit;
    if (Stream) {
        Stream->Stop();
        StreamExit = Stream->ReceiverExit();
        Stream.reset();
    }
    if (!Transport) {
        if (StreamExit)
            ReceiverExit = StreamExit;
        return;
    }
    Transport->Stop();
    ReceiverExit = Transport->ReceiverExit();
    // The owner waits for both threads before it goes away.
    if (ReceiverExit && StreamExit)
        ReceiverExit->Also(StreamExit);
    Transport.reset();
}

void TCustomSIPClient::Close()
{
    // Only an open socket can carry the un-REGISTER; a failed send of it is recorded,
    // and the closing goes on.
    if (MayBeRegistered() && Socket != -1) {
        try {
            Unregister();
        } catch (const EAbort&) {
            ReportError();
        }
    }
    CancelLookups();
    StopThread();
    TCustomUDPClient::Close();
    Transactions.clear();
    Outgoing.RingTimerAt = Never;
    Registration.Stop();
    Outgoing.SessionTimer.Stop();
    ClosePending = Outgoing.CancelPending = false;
}

// ---------------------------------------------------------------------------------------
// Dispatch, timers and sending

void TCustomSIPClient::Received(TReceivedMessage& Message)
{
    Head = std::move(Message.Head);
    Body = std::move(Message.Body);
    PeerAddress = Message.Peer;
    PeerTransport = Message.Transport;
    TMessage Hand { MessageNumber, 1, 0, 0 };
    HandleWindowMessage(Hand);
}

void TCustomSIPClient::TransportFailed(const TTransportError& Failure)
{
    Entry([&] {
        // RFC 3261 §18.4, §17.1.1.2: a transport error ends each pending transaction
        // whose request went there, as its time-out would, but at once.
        TransportReason = Failure.Reason;
        const auto WentThere = [&](const TClientTransaction& Each) {
            return Each.Destination == Failure.To && TransportOf(Each.Request) == Failure.Transport;
        };
        // §18.1.1: a request that went over TCP only for its size is sent over UDP after
        // all when the connection is refused or reset.
        if (Failure.Transport == TTransport::Tcp
            && (Failure.Error == ECONNREFUSED || Failure.Error == ECONNRESET))
            for (const auto& Each : Transactions)
                if (!Each->ViaPrefix.empty() && WentThere(*Each)
                    && StartsWith(Each->Request.substr(Each->Request.find("\r\n") + 2),
                                  Each->ViaPrefix)) {
                    Each->Request.replace(Each->Request.find("\r\n") + 2, Each->ViaPrefix.size(),
                                          ViaPrefix);
                    Each->ViaPrefix.clear();
                    Each->Reliable = false;
                    Each->Interval = TimerT1;
                    Each->RetransmitAt = ClockSource() + TimerT1;
                    Send(Each->Request, Each->Destination);
                }
        for (;;) {
            auto Hit = std::find_if(Transactions.begin(), Transactions.end(),
                                    [&](const auto& Each) { return WentThere(*Each); });
            if (Hit == Transactions.end())
                break;
            std::unique_ptr<TClientTransaction> Done = std::move(*Hit);
            Transactions.erase(Hit);
            TimedOut(std::move(Done), Failure.Error);
        }
        ClosePendingDone();
    });
}

void TCustomSIPClient::HandleWindowMessage(TMessage& Message)
{
    Entry([&] {
        if (Message.WParam == 1)
            HandleMessage();
    });
}

std::string TCustomSIPClient::UnsupportedRequired() const
{
    std::string Unknown;
    for (const std::string& Value : HeaderValues(Head, "Require"))
        for (const std::string& Option : SplitList(Value)) {
            const std::string_view Name = Trim(Option);
            if (!Name.empty() && !SameText(Name, "100rel") && !SameText(Name, "timer"))
                Unknown += Concat({ Unknown.empty() ? "" : ", ", Name });
        }
    return Unknown;
}

void TCustomSIPClient::HandleMessage()
{
    bool IsResponse = StartsWith(Head, "SIP/2.0 ");
    if (!IsResponse) {
        // RFC 3261 §8.2.2.3: a request that requires an extension we do not know is
        // refused with 420, naming it (a repeat gets the same answer); an ACK or a
        // CANCEL is never refused so.
        const std::string_view Method = RequestMethod(Head);
        if (Method != "ACK" && Method != "CANCEL") {
            const std::string Unknown = UnsupportedRequired();
            if (!Unknown.empty()) {
                SendResponse("420 Bad Extension", Concat({ "Unsupported: ", Unknown, "\r\n" }));
                return;
            }
        }
    }
    std::string Id = HeaderValue("Call-ID");
    Sessions.Find(Id, CurrentSession);
    if (CurrentSession) {
        if (IsResponse)
            CurrentSession->HandleResponse();
        else
            CurrentSession->HandleRequest();
        return;
    }
    if (IsResponse) {
        // RFC 3261 §8.1.3.2, §17.1.3: a response that belongs to none of our
        // transactions is dropped; a response is never answered.
        if (Id == CallID)
            HandleResponse();
    } else if (RepeatAnswer()) {
        // §17.2: a repeated request gets our answer again and is not handled twice.
    } else if (Id == CallID) {
        HandleOwnRequest();
    } else {
        HandleForeignRequest();
    }
}

TSIPClock::time_point TCustomSIPClient::NextTimer() const
{
    TSIPClock::time_point Next
        = std::min({ Outgoing.RingTimerAt, Registration.NextTimer(), Outgoing.SessionTimer.At });
    for (const auto& Each : Transactions)
        Next = std::min(Next, Each->Next());
    return Next;
}

void TCustomSIPClient::RunTimers()
{
    try {
        Entry([&] {
            // Each timer that fires may change the list: look again after each one.
            for (int Fired = 0; Fired < 1000; ++Fired) {
                TSIPClock::time_point Now = ClockSource();
                if (Outgoing.RingTimerAt <= Now) {
                    Outgoing.RingTimerAt = Never;
                    RingTimeUp();
                    continue;
                }
                if (Registration.RefreshAt <= Now) {
                    RefreshRegistration();
                    continue;
                }
                if (Registration.KeepAliveAt <= Now) {
                    Registration.KeepAlive(Socket != -1 && Transport);
                    continue;
                }
                if (Outgoing.SessionTimer.At <= Now) {
                    Outgoing.SessionTimer.Stop();
                    SessionTimerFired();
                    continue;
                }
                auto Due = std::find_if(Transactions.begin(), Transactions.end(),
                                        [&](const auto& Each) { return Each->Next() <= Now; });
                if (Due == Transactions.end())
                    break;
                TClientTransaction& Each = **Due;
                if (Each.TimeoutAt <= Now) {
                    std::unique_ptr<TClientTransaction> Done = std::move(*Due);
                    Transactions.erase(Due);
                    TimedOut(std::move(Done));
                    continue;
                }
                // RFC 3261 §17.1.1.2, §17.1.2.2: a retransmission repeats the same bytes.
                Each.Retransmitted(Now);
                Send(Each.Request, Each.Destination);
            }
            ClosePendingDone();
        });
    } catch (const EAbort&) {
        // Recorded in ErrorCode and reported once, as in a dispatch.
    }
}

void TCustomSIPClient::Transmit()
{
    if (Socket == -1 || !Transport)
        RaiseError(ecNotOpen);
    if (Output.empty())
        return;
    const TSocketAddress& To = Destination.Valid() ? Destination : ServerAddress;
    const TTransport Over = TransportOf(Output);
    TSIPTransport& Carrier = Over == TTransport::Udp ? *Transport : StreamOf(Over);
    if (int Error = Carrier.Send(Output, To))
        RaiseError(Error);
    Output.clear();
}

TTransport TCustomSIPClient::TransportOf(std::string_view Text) const
{
    if (StartsWith(Text, "SIP/2.0 "))
        return PeerTransport;
    // Our requests are composed with their Via as the second line.
    static constexpr std::string_view Via = "\r\nVia: SIP/2.0/";
    const size_t At = Text.find(Via);
    if (At == std::string_view::npos || At > Text.find("\r\n"))
        return ServerTransport;
    const std::string_view Name = Text.substr(At + Via.size(), 3);
    if (Name == "TCP")
        return TTransport::Tcp;
    if (Name == "TLS")
        return TTransport::Tls;
    return TTransport::Udp;
}

TStreamTransport& TCustomSIPClient::StreamOf(TTransport Kind)
{
    if (Stream && Stream->Kind() == Kind)
        return *Stream;
    if (Stream) {
        Stream->Stop();
        Stream.reset();
    }
    auto Opened = std::make_unique<TStreamTransport>(
        Kind, Window,
        TTransportHandlers { [this](TReceivedMessage& Message) { Received(Message); },
                             [this](const TTransportError& Failure) { TransportFailed(Failure); } },
        TTlsSettings { TlsServerName, CaFile });
    if (int Error = Opened->Start())
        RaiseError(Error);
    Stream = std::move(Opened);
    return *Stream;
}

std::string TCustomSIPClient::ViaPrefixOver(TTransport Over, const TSocketAddress& To)
{
    uint16_t Port = BoundPort(Socket);
    std::string Host = LocalAddress;
    if (Over != TTransport::Udp) {
        // Over a connection, its own address and port: the server finds the connection
        // by them when it sends us a request (RFC 3261 §18.2.2).
        if (int Error = StreamOf(Over).Connect(To, Host, Port))
            RaiseError(Error);
        StreamPort = Port;
        StreamAddress = Host.empty() ? LocalAddress : Host;
        Host = StreamAddress;
    }
    return Concat({ "Via: SIP/2.0/", TransportName(Over), " ", HostPortText(Host, Port),
                    ";rport;branch=z9hG4bK" });
}

std::string TCustomSIPClient::OwnContactURI(std::string_view HostPort) const
{
    // RFC 3261 §19.1.4: a sips: URI means TLS already; a sip: URI names its transport
    // when it is not UDP, so that requests for us come over our connection.
    std::string_view Parameter;
    if (ServerTransport == TTransport::Tcp)
        Parameter = ";transport=tcp";
    else if (ServerTransport == TTransport::Tls && !SecureURI)
        Parameter = ";transport=tls";
    return Concat({ Scheme(), ":", AccountId, "@", HostPort, Parameter });
}

void TCustomSIPClient::Send(const std::string& Text, const TSocketAddress& To)
{
    Output = Text;
    Destination = To;
    Transmit();
}

void TCustomSIPClient::DoRegistered()
{
    Registration.Registered = true;
}

void TCustomSIPClient::DoRegistration() { }

void TCustomSIPClient::DoRemoteSdp()
{
    RemoteSdp = Body;
}

void TCustomSIPClient::DoCallEnded() { }

void TCustomSIPClient::SetState(TSIPState Value)
{
    State = Value;
}

void TCustomSIPClient::BuildSdpOffer(std::string_view Address, uint16_t Port)
{
    SdpAddress = Address;
    // A-law first, µ-law offered beside it (RFC 3551: payload types 8 and 0).
    LocalSdp = Concat({ "v=0\r\no=Talvexine ", std::to_string(StartTick), " ",
                        std::to_string(TickSource()), " ", SdpNetworkAddress(Address), "\r\n",
                        "s=SIP Call\r\n", "c=", SdpNetworkAddress(Address), "\r\n", "t=0 0\r\n",
                        "m=audio ", std::to_string(Port), " RTP/AVP 8 0\r\n", "b=AS:64\r\n",
                        "a=rtpmap:8 PCMA/8000\r\n", "a=rtpmap:0 PCMU/8000\r\n", "a=ptime:30\r\n" });
}

void TCustomSIPClient::SetSdpOffer(std::string_view Address, std::string Text)
{
    SdpAddress = Address;
    LocalSdp = std::move(Text);
}

int TCustomSIPClient::StatusCode()
{
    if (!StartsWith(Head, "SIP/2.0 "))
        RaiseError(ecBadResponse);
    int Code = NumberAt(9);
    LastStatus = Code;
    if (Code < 100 || Code > 699)
        RaiseError(ecBadResponse);
    return Code;
}

std::string TCustomSIPClient::CurrentReason() const
{
    return ReasonPhrase(Head);
}

// clang-format off
std::string TCustomSIPClient::ComposeRequest(std::string_view Method, std::string_view Uri,
                                             std::string_view RequestBranch, uint32_t Number,
                                             std::string_view To, std::string_view Extra,
                                             std::string_view RequestBody,
                                             std::string_view Via) const
{
    return Concat({ Method, " ", Uri, " SIP/2.0\r\n",
                    Via.empty() ? ViaPrefix : Via, RequestBranch, "\r\n",
                    FromLine,
                    "To: ", To, "\r\n",
                    "Call-ID: ", CallID, "\r\n",
                    "CSeq: ", std::to_string(Number), " ", Method, "\r\n",
                    "Max-Forwards: 70\r\n",
                    OutboundRoute,
                    Extra,
                    "Content-Length: ", std::to_string(RequestBody.size()), "\r\n",
                    "\r\n",
                    RequestBody });
}

void TCustomSIPClient::SendRequest(std::string_view Method, std::string_view To,
                                   std::string_view Extra, std::string_view RequestBody)
{
    LastMethod = Method;
    Output = ComposeRequest(Method, RequestURI, Branch, CSeqCounter, To, Extra, RequestBody);
    // RFC 3261 §18.1.1: a request larger than 1300 bytes, which UDP would fragment, goes
    // over TCP to the same server, with a Via that says so.
    std::string SizeVia;
    if (ServerTransport == TTransport::Udp && Method != "ACK" && Output.size() > 1300) {
        SizeVia = ViaPrefixOver(TTransport::Tcp, Destination.Valid()
                                                     ? Destination
                                                     : ServerAddress);
        Output = ComposeRequest(Method, RequestURI, Branch, CSeqCounter, To, Extra, RequestBody,
                                SizeVia);
    }
    // Every request but the ACK opens a client transaction that repeats it until answered
    // (over UDP; over TCP and TLS it is only timed).
    if (Method != "ACK") {
        if (TClientTransaction* Old = FindTransaction(CSeqCounter, Method))
            std::erase_if(Transactions, [Old](const auto& Each) { return Each.get() == Old; });
        Transactions.push_back(std::make_unique<TClientTransaction>(
            Method, CSeqCounter, Branch, RequestURI, Output, Destination, ClockSource()));
        Transactions.back()->ViaPrefix = SizeVia;
        Transactions.back()->To = To;
        if (TransportOf(Output) != TTransport::Udp)
            Transactions.back()->SentReliably();
    }
    Transmit();
}

void TCustomSIPClient::SendNewRequest(std::string_view Method, std::string_view To,
                                      std::string_view Extra, std::string_view RequestBody)
{
    Branch = RandomHexTag();
    ++CSeqCounter;
    std::string Extra2 = Concat({ ContactLine, "Expires: ", Registration.ExpiresValue, "\r\n",
                                  "User-Agent: ", UserAgentText, "\r\n", Extra });
    SendRequest(Method, To, Extra2, RequestBody);
}

void TCustomSIPClient::SendResponse(std::string_view Status, std::string_view Extra)
{
    Destination = ResponseAddress();
    Output = Concat({ "SIP/2.0 ", Status, "\r\n",
                      ResponseViaLines(": "),
                      "From: ", HeaderValue("From"), "\r\n",
                      "To: ", ResponseTo(), "\r\n",
                      "Call-ID: ", HeaderValue("Call-ID"), "\r\n",
                      "CSeq: ", HeaderValue("CSeq"), "\r\n",
                      Extra,
                      "Content-Length: 0\r\n",
                      "\r\n" });
    Answers.Answered(ReadTopVia(Head).Branch, HeaderValue("CSeq"), Output, ClockSource());
    Transmit();
}

void TCustomSIPClient::SendSdpResponse(std::string_view Status, std::string_view Extra)
{
    // The copied header lines of this answer have no space after the colon.
    Destination = ResponseAddress();
    Output = Concat({ "SIP/2.0 ", Status, "\r\n",
                      ResponseViaLines(":"),
                      "From:", HeaderValue("From"), "\r\n",
                      "To:", ResponseTo(), "\r\n",
                      "Call-ID:", HeaderValue("Call-ID"), "\r\n",
                      "CSeq:", HeaderValue("CSeq"), "\r\n",
                      ContactLine,
                      Extra,
                      "Content-Type: application/sdp\r\n",
                      "Content-Length: ", std::to_string(LocalSdp.size()), "\r\n",
                      "\r\n",
                      LocalSdp });
    Answers.Answered(ReadTopVia(Head).Branch, HeaderValue("CSeq"), Output, ClockSource());
    Transmit();
}
// clang-format on

bool TCustomSIPClient::RepeatAnswer()
{
    // An ACK or a CANCEL is never a repetition of the request it refers to.
    std::string_view Method = RequestMethod(Head);
    if (Method == "ACK" || Method == "CANCEL")
        return false;
    const std::string* Again
        = Answers.Find(ReadTopVia(Head).Branch, HeaderValue("CSeq"), ClockSource());
    if (!Again)
        return false;
    Send(*Again, ResponseAddress());
    return true;
}

TClientTransaction* TCustomSIPClient::FindTransaction(uint32_t Number,
                                                      std::string_view Method) const
{
    for (const auto& Each : Transactions)
        if (Each->CSeq == Number && Each->Method == Method)
            return Each.get();
    return nullptr;
}

std::unique_ptr<TClientTransaction> TCustomSIPClient::Take(TClientTransaction* Done)
{
    for (auto It = Transactions.begin(); It != Transactions.end(); ++It)
        if (It->get() == Done) {
            std::unique_ptr<TClientTransaction> Result = std::move(*It);
            Transactions.erase(It);
            return Result;
        }
    return nullptr;
}

void TCustomSIPClient::ClosePendingDone()
{
    if (!ClosePending)
        return;
    // An INVITE left without timers (answered provisionally, never cancelled) is not
    // waited for.
    for (const auto& Each : Transactions)
        if (!Each->Invite() || Each->TimeoutAt != Never)
            return;
    ClosePending = false;
    Close();
}

TSocketAddress TCustomSIPClient::ResponseAddress() const
{
    if (!PeerAddress.Valid() || PeerAddress.Unspecified())
        return ServerAddress;
    // RFC 3261 §18.2.2: over a connection, the answer goes back on that connection.
    if (PeerTransport != TTransport::Udp)
        return PeerAddress;
    // RFC 3261 §18.2.2: to the received address (the datagram's source), at the sent-by
    // port or 5060; RFC 3581 §4: with rport, at the source port.
    TTopVia Via = ReadTopVia(Head);
    if (!Via.Valid || Via.RPort)
        return PeerAddress;
    TSocketAddress To = PeerAddress;
    To.SetPort(Via.Port ? Via.Port : 5060);
    return To;
}

std::string TCustomSIPClient::ResponseViaLines(std::string_view Colon) const
{
    std::string Lines;
    bool Top = true;
    for (const std::string& Value : HeaderValues(Head, "Via"))
        for (std::string Item : SplitList(Value)) {
            if (Top && PeerAddress.Valid() && !PeerAddress.Unspecified()) {
                // RFC 3261 §18.2.1: received= when sent-by is not the source address;
                // RFC 3581 §4: with rport, received= always and the source port.
                TTopVia Via = ReadTopVia(Head);
                std::string Source = PeerAddress.HostText();
                if (Via.RPort) {
                    size_t At = 0;
                    while ((At = Item.find(';', At)) != std::string::npos) {
                        ++At;
                        size_t End = Item.find_first_of(";=", At);
                        if (SameText(Trim(std::string_view(Item).substr(At, End - At)), "rport")
                            && (End == std::string::npos || Item[End] == ';')) {
                            Item.insert(End == std::string::npos ? Item.size() : End,
                                        "=" + std::to_string(PeerAddress.Port()));
                            break;
                        }
                    }
                }
                // An IPv6 sent-by may spell the source's address another way.
                TSocketAddress SentBy;
                const bool Same = PeerAddress.IsV6()
                    ? TSocketAddress::FromLiteral(Via.Host, 0, SentBy)
                        && SentBy.SameHost(PeerAddress)
                    : Via.Host == Source;
                if (Via.RPort || !Same)
                    Item += ";received=" + Source;
            }
            Top = false;
            Lines += Concat({ "Via", Colon, Item, "\r\n" });
        }
    return Lines;
}

std::string TCustomSIPClient::ResponseTo() const
{
    std::string To = HeaderValue("To");
    // RFC 3261 §8.2.6.2: a To without a tag gets ours.
    if (!TagOf(To).empty())
        return To;
    return Concat({ To, ";tag=", LocalTag });
}

// ---------------------------------------------------------------------------------------
// TSIPClient: each hook raises its event

TSIPClient::~TSIPClient()
{
    Close();
}

void TSIPClient::Close()
{
    if (Socket != -1 && OnClose)
        OnClose(this);
    TCustomSIPClient::Close();
}

void TSIPClient::HandleMessage()
{
    if (OnReceive)
        OnReceive(this);
    TCustomSIPClient::HandleMessage();
}

void TSIPClient::Transmit()
{
    if (OnSend)
        OnSend(this);
    TCustomSIPClient::Transmit();
}

void TSIPClient::DoRegistered()
{
    TCustomSIPClient::DoRegistered();
    if (OnRegistered)
        OnRegistered(this);
}

void TSIPClient::DoRegistration()
{
    TCustomSIPClient::DoRegistration();
    if (OnRegistration)
        OnRegistration(this, Registration.Event);
}

void TSIPClient::DoRemoteSdp()
{
    TCustomSIPClient::DoRemoteSdp();
    if (OnRemoteSdp)
        OnRemoteSdp(this);
}

void TSIPClient::DoCallEnded()
{
    TCustomSIPClient::DoCallEnded();
    if (OnCallEnded)
        OnCallEnded(this, CallEnd);
}

void TSIPClient::DoDigit(char Digit)
{
    if (OnDigit)
        OnDigit(this, Digit);
}

void TSIPClient::SetState(TSIPState Value)
{
    TCustomSIPClient::SetState(Value);
    if (OnStateChange)
        OnStateChange(this);
}

void TSIPClient::DoError()
{
    if (OnError)
        OnError(this);
}

void TSIPClient::DoServerChosen()
{
    if (OnServerChosen)
        OnServerChosen(this);
}
