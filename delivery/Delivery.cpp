#include "delivery/Delivery.h"
#include "delivery/Settings.h"

#include "delivery/StunBinding.h"
#include "media/Playout.h"
#include "media/Sdp.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

constexpr double FrameSeconds = 0.030;
// Progress during the playout: every second of audio.
constexpr size_t ProgressFrames = 33;

// The client's own address (as its Via and Contact name it) and its socket's port, or
// over TCP and TLS its connection's.
std::string LocalEndpoint(const TSIPClient& Client)
{
    if (Client.ServerTransport != TTransport::Udp)
        return HostPortText(Client.LocalAddress, Client.LocalSipPort);
    TSocketAddress Address;
    socklen_t Size = TSocketAddress::Capacity;
    if (Client.Socket == -1 || ::getsockname(Client.Socket, Address.Data(), &Size) != 0)
        return HostPortText(Client.LocalAddress, 0);
    return Client.LocalAddress.empty() ? Address.Text()
                                       : HostPortText(Client.LocalAddress, Address.Port());
}

// A socket error, or a socket that could not be opened, bound or written: a local error.
bool IsLocalError(int32_t Code)
{
    return Code == ecNothingSent || Code >= SocketErrorBase;
}

// A socket error in words: the system's text for its errno.
std::string SocketErrorText(int32_t Code)
{
    return Code >= SocketErrorBase ? std::strerror(Code - SocketErrorBase)
                                   : "error " + std::to_string(Code);
}

// A transport error (RFC 3261 §18.4) in the words a user expects: "connection refused".
std::string TransportErrorText(int Error)
{
    switch (Error) {
    case ECONNREFUSED:
        return "connection refused";
    case EHOSTUNREACH:
        return "host unreachable";
    case ENETUNREACH:
        return "network unreachable";
    default: {
        std::string Text = std::strerror(Error);
        if (!Text.empty())
            Text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(Text[0])));
        return Text;
    }
    }
}

// The servers left before the last one, for a detail: "; tried before: A (no answer), B
// (503 Service Unavailable)"; empty when only one was tried.
std::string TriedText(const std::vector<std::string>& Tried)
{
    std::string Text;
    for (const std::string& Each : Tried)
        Text += (Text.empty() ? "; tried before: " : ", ") + Each;
    return Text;
}

// "404 Not Found" from a status and its reason phrase.
std::string StatusText(int Status, const std::string& Reason)
{
    return Reason.empty() ? std::to_string(Status) : std::to_string(Status) + " " + Reason;
}

// No event of Client reaches the delivery any more.
void DropHandlers(TSIPClient& Client)
{
    Client.OnError = nullptr;
    Client.OnRegistration = nullptr;
    Client.OnRemoteSdp = nullptr;
    Client.OnCallEnded = nullptr;
    Client.OnDigit = nullptr;
    Client.OnStateChange = nullptr;
    Client.OnClose = nullptr;
    Client.OnSend = nullptr;
    Client.OnReceive = nullptr;
}

// A callee's refusal of our SRTP offer: 488 Not Acceptable Here (RFC 3261), or 415 and 406
// from callees that refuse the profile or the attribute so.
bool RefusesSrtp(int Status)
{
    return Status == 488 || Status == 415 || Status == 406;
}

} // namespace

TSrtpChoice ChooseSrtp(std::optional<TSrtpMode> Asked, bool OverTls)
{
    TSrtpChoice Choice;
    Choice.Mode = Asked.value_or(OverTls ? TSrtpMode::Optional : TSrtpMode::Off);
    Choice.OfferKeys
        = Choice.Mode == TSrtpMode::Required || (Choice.Mode == TSrtpMode::Optional && OverTls);
    return Choice;
}

TDelivery::TDelivery(TDeliveryHost& NewHost, TDeliverySettings NewSettings)
    : Host(NewHost)
    , DeliverySettings(std::move(NewSettings))
    , Message(DeliverySettings.Message)
{ }

TDelivery::~TDelivery()
{
    // The engine runs none of the call's handlers once it is gone.
    Stun.reset();
    Media.reset();
    if (RefusedClient)
        RefusedClient->Abandon();
    if (Client) {
        Host.Detach(*Client);
        DropHandlers(*Client);
        Client->Abandon();
    }
    Client.reset();
}

std::shared_ptr<TThreadExit> TDelivery::ReceiverExit() const
{
    return Client ? Client->ReceiverExit : LastReceiverExit;
}

template <typename TWork> void TDelivery::PostChecked(TWork&& Work)
{
    Host.Post([Alive = std::weak_ptr<int>(Life), Work = std::forward<TWork>(Work)]() mutable {
        if (Alive.lock())
            Work();
    });
}

void TDelivery::Report(TStep Step)
{
    LastStep = Step;
    if (!OnProgress)
        return;
    OnProgress(PlayoutPosition(Step));
}

TProgress TDelivery::PlayoutPosition(TStep Step) const
{
    TProgress Progress;
    Progress.Step = Step;
    Progress.MessageSeconds = DeliveryResult.MessageSeconds;
    if (Counts.FramesPlanned == 0)
        return Progress;
    Progress.MessageSeconds = static_cast<double>(Counts.FramesPlanned) * FrameSeconds;
    Progress.SecondsPlayed = static_cast<double>(Counts.FramesPaced) * FrameSeconds;
    const size_t Frames = Message ? Message->FrameCount() : 0;
    if (Counts.FramesPaced > Plan.LeadInFrames && Frames > 0)
        Progress.Repetition = std::min(
            Plan.Repeat, (Counts.FramesPaced - Plan.LeadInFrames) / (Frames + Plan.GapFrames) + 1);
    return Progress;
}

// The seconds of the message itself among the frames paced: the lead-in and the gaps
// left out.
double TDelivery::MessageSecondsPlayed() const
{
    const size_t Frames = Message ? Message->FrameCount() : 0;
    // Frames whose sends all failed were never heard.
    if (Frames == 0 || Counts.FramesPaced <= Plan.LeadInFrames || Counts.FramesSent == 0)
        return 0;
    const size_t Paced = Counts.FramesPaced - Plan.LeadInFrames;
    const size_t Cycle = Frames + Plan.GapFrames;
    const size_t Played = Paced / Cycle * Frames + std::min(Paced % Cycle, Frames);
    return std::min(static_cast<double>(Played) * FrameSeconds,
                    static_cast<double>(Plan.Repeat) * DeliveryResult.MessageSeconds);
}

void TDelivery::Decide(TOutcome Outcome, std::string Detail)
{
    if (Decided)
        return;
    Decided = Outcome;
    if (!Detail.empty())
        DeliveryResult.Detail = std::move(Detail);
}

void TDelivery::AddDetail(const std::string& Text)
{
    DeliveryResult.Detail += (DeliveryResult.Detail.empty() ? "" : "; ") + Text;
}

void TDelivery::Start()
{
    if (Phase != TPhase::Idle)
        return;
    Report(TStep::Checking);
    if (!Message) {
        try {
            Message = std::make_shared<const TSoundMessage>(
                DeliverySettings.Speech.Text.empty() ? LoadSoundMessage(DeliverySettings.SoundFile)
                                                     : RenderSpeech(DeliverySettings.Speech));
        } catch (const ESoundError& Error) {
            DeliveryResult.Detail = Error.what();
            DeliveryResult.SoundErrorKind = Error.Kind;
            Finish(TOutcome::BadFile);
            return;
        } catch (const std::exception& Error) {
            DeliveryResult.Detail = Error.what();
            Finish(TOutcome::BadFile);
            return;
        }
    }
    DeliveryResult.MessageSeconds = Message->Seconds();
    if (Message->FrameCount() == 0) {
        DeliveryResult.Detail = "the sound file holds no audio";
        Finish(TOutcome::BadFile);
        return;
    }

    DeliveryResult.AckDigit = DeliverySettings.AckDigit;
    if (DeliverySettings.AckDigit)
        DeliveryResult.Acknowledged = false;
    Plan.LeadInFrames = TPlayoutPlan::FramesOf(DeliverySettings.LeadInSeconds);
    Plan.Repeat = DeliverySettings.Plays();
    Plan.GapFrames = TPlayoutPlan::FramesOf(DeliverySettings.GapSeconds);

    // The call's RTP/RTCP pair is bound now and kept until the call ends.
    try {
        Media = std::make_unique<TMediaCall>(TMediaEngine::Process(), DeliverySettings.RtpPort);
    } catch (const EAbort&) {
        DeliveryResult.Detail = DeliverySettings.RtpPort
            ? "RTP port " + std::to_string(DeliverySettings.RtpPort)
                + " or the next one is in use by another program"
            : "no free RTP port pair";
        Finish(TOutcome::LocalError);
        return;
    } catch (const std::exception& Error) {
        DeliveryResult.Detail = std::string("media engine: ") + Error.what();
        Finish(TOutcome::LocalError);
        return;
    }
    Media->StopDigit = DeliverySettings.AckDigit;
    if (!DeliverySettings.Stun.empty())
        AskPublicMediaAddress();
    Connect();
}

void TDelivery::AskPublicMediaAddress()
{
    Stun = std::make_unique<TStunBinding>(Host, *Media, DeliverySettings.Stun);
    if (OnTrace)
        Stun->OnTrace = [this](const TTraceRecord& Record) { OnTrace(Record); };
    Stun->Start([this](const TStunBinding::TResult& Result) {
        PublicMediaAddress(Result.Mapped, Result.Address, Result.Port, Result.Note);
    });
}

void TDelivery::PublicMediaAddress(bool Mapped, const std::string& Address, uint16_t Port,
                                   const std::string& Note)
{
    if (Phase == TPhase::Finished || Phase == TPhase::Ending || !Client)
        return;
    if (Mapped) {
        // RFC 4566 §5.2, §5.7, §5.14: o=, c= and m= name the NAT's mapping of the RTP
        // port. Via and Contact keep the SIP socket's own address (or the one the
        // registrar saw).
        Offer.Address = Address;
        Offer.Port = Port;
        Client->SetSdpOffer(Media->LocalAddress(), BuildSdpOffer(Offer));
    } else {
        AddDetail(Note);
    }
    // A stop asked for meanwhile acts from its own posted work: it finds the call waiting.
    if (CallWaiting && !StopOutcome) {
        CallWaiting = false;
        try {
            PlaceCall();
        } catch (const EAbort&) {
            // Reported through the client's OnError.
        }
    }
}

void TDelivery::ServerChosen()
{
    // RFC 4568 §8.3: keys in the SDP are as safe as the signalling that carries it. The
    // transport is the one in use: asked for, or picked by NAPTR (SIPS+D2T) alone.
    Srtp = ChooseSrtp(DeliverySettings.Srtp,
                      Client->ServerTransport == TTransport::Tls
                          || DeliverySettings.SecureSignalling);
    OfferedKeys = Srtp.OfferKeys ? SrtpKeys : std::vector<TSdpCrypto> {};
    if (Offer.Crypto.empty() && OfferedKeys.empty())
        return;
    Offer.Crypto = OfferedKeys;
    Client->SetSdpOffer(Media->LocalAddress(), BuildSdpOffer(Offer));
}

void TDelivery::PlaceCall()
{
    if (Stun && Stun->Pending()) {
        CallWaiting = true;
        return;
    }
    Client->Call(DeliverySettings.Destination);
}

void TDelivery::Connect()
{
    // The keys are made now, the transport to the server not known yet: whether they are
    // offered is chosen with it (ServerChosen).
    OfferedKeys.clear();
    SrtpKeys.clear();
    if (DeliverySettings.Srtp != TSrtpMode::Off && !SrtpRefused) {
        try {
            SrtpKeys = NewSdpCryptoOffer();
        } catch (const std::exception& Error) {
            DeliveryResult.Detail = std::string("no SRTP keys: ") + Error.what();
            Finish(TOutcome::LocalError);
            return;
        }
    }
    Client = std::make_unique<TSIPClient>(&Host.Window(), DeliveryMessageNumber);
    Client->ServerPort = DeliverySettings.ServerPort;
    Client->Proxy = DeliverySettings.Proxy;
    Client->TransportChoice = DeliverySettings.Transport;
    Client->SecureURI = DeliverySettings.Secure;
    Client->CaFile = DeliverySettings.CaFile;
    Client->RegisterExpires = DeliverySettings.Expires;
    Client->LearnPublicAddress = !DeliverySettings.NoNat;
    Client->ForcedFamily = DeliverySettings.Family;
    Client->UserHeaders = DeliverySettings.Headers;
    Client->LocalPort = DeliverySettings.SipPort;
    Client->AcceptCalls = false;
    Client->RingTimeout = DeliverySettings.RingTimeout;
    Client->OnRegistration
        = [this](TSIPClient*, const TRegistrationEvent& Event) { Registration(Event); };
    Client->OnRemoteSdp = [this](TSIPClient*) { RemoteSdp(); };
    Client->OnStateChange = [this](TSIPClient* Sender_) { StateChanged(Sender_->State); };
    Client->OnCallEnded = [this](TSIPClient*, const TCallEnd& End) { CallEnded(End); };
    Client->OnDigit = [this](TSIPClient*, char Digit) {
        DigitReceived(Digit, std::chrono::system_clock::now());
    };
    Client->OnError = [this](TSIPClient* Sender_) { SipError(Sender_->ErrorCode); };
    Client->OnServerChosen = [this](TSIPClient*) { ServerChosen(); };
    // The client raises this as it closes: nothing more can come from it.
    Client->OnClose = [this](TSIPClient*) { ScheduleSettle(); };
    if (OnTrace) {
        Client->OnSend = [this](TSIPClient* Sender_) {
            OnTrace({ true, std::chrono::system_clock::now(), LocalEndpoint(*Sender_),
                      EndpointText(Sender_->Destination.Valid() ? Sender_->Destination
                                                                : Sender_->ServerAddress),
                      MaskSdpKeys(Sender_->Output) });
        };
        Client->OnReceive = [this](TSIPClient* Sender_) {
            OnTrace({ false, std::chrono::system_clock::now(), LocalEndpoint(*Sender_),
                      EndpointText(Sender_->PeerAddress),
                      MaskSdpKeys(Sender_->Head + "\r\n" + Sender_->Body) });
        };
    }
    Offer = {};
    Offer.Address = Media->LocalAddress();
    Offer.Port = Media->LocalPort();
    Offer.SessionId = Client->StartTick;
    Offer.Version = TCustomSIPClient::TickSource();
    // RFC 4733 §7.1.1: telephone events in a dynamic payload type, offered only when a
    // key is awaited.
    Offer.TelephoneEventType = DeliverySettings.AckDigit ? 101 : -1;
    Client->SetSdpOffer(Offer.Address, BuildSdpOffer(Offer));
    Host.Attach(*Client);

    Phase = TPhase::Registering;
    try {
        Client->Start(DeliverySettings.DisplayName, DeliverySettings.Domain,
                      DeliverySettings.AccountId, DeliverySettings.Password);
    } catch (const EAbort&) {
        const int32_t Code = Client->ErrorCode;
        DeliveryResult.ErrorCode = Code;
        TProxyURI Outbound;
        TSocketAddress Literal;
        if (Code == ecNoAddress && DeliverySettings.Family != AF_UNSPEC
            && TSocketAddress::FromLiteral(DeliverySettings.Domain, 0, Literal)
            && Literal.Family() != DeliverySettings.Family) {
            DeliveryResult.Detail = "the server " + DeliverySettings.Domain + " is not an "
                + (DeliverySettings.Family == AF_INET6 ? "IPv6 address (--ipv6)"
                                                       : "IPv4 address (--ipv4)");
            Finish(TOutcome::Unreachable);
        } else if (Code == ecNoAddress) {
            DeliveryResult.Detail = "domain not found: " + DeliverySettings.Domain;
            Finish(TOutcome::Unreachable);
        } else if (Code == SocketErrorBase + EADDRINUSE) {
            DeliveryResult.Detail = "local SIP port " + std::to_string(DeliverySettings.SipPort)
                + " is in use by another program";
            Finish(TOutcome::LocalError);
        } else if (IsLocalError(Code)) {
            DeliveryResult.Detail = "SIP socket: " + SocketErrorText(Code);
            Finish(TOutcome::LocalError);
        } else if (Code == ecBadText && !DeliverySettings.Proxy.empty()
                   && !ReadProxyURI(DeliverySettings.Proxy, Outbound)) {
            DeliveryResult.Detail = "the proxy is not a sip: URI: " + DeliverySettings.Proxy;
            Finish(TOutcome::Usage);
        } else if (Code == ecBadText) {
            DeliveryResult.Detail = "a setting holds a line break or a NUL";
            Finish(TOutcome::Usage);
        } else {
            DeliveryResult.Detail = "SIP error " + std::to_string(Code);
            Finish(TOutcome::LocalError);
        }
    }
}

void TDelivery::Stop(bool ForTimeout)
{
    if (Phase == TPhase::Finished || StopOutcome)
        return;
    if (!ForTimeout)
        StopOutcome = TOutcome::Interrupted;
    else if (Phase == TPhase::Idle || Phase == TPhase::Registering)
        StopOutcome = TOutcome::Unreachable;
    else if (Phase == TPhase::Calling)
        StopOutcome = TOutcome::NoAnswer;
    else
        StopOutcome = TOutcome::Interrupted;
    if (Phase == TPhase::Idle) {
        Finish(*StopOutcome);
        return;
    }
    // From posted work: a stop asked for inside one of our own events acts after it.
    PostChecked([this] { StopNow(); });
}

void TDelivery::StopNow()
{
    if (Phase == TPhase::Finished)
        return;
    Decide(*StopOutcome);
    switch (Phase) {
    case TPhase::Registering:
        // A REGISTER that carried our credentials may have been accepted unseen: its
        // binding is removed like any other. Without one there is nothing to remove.
        if (Client->MayBeRegistered())
            Unregister();
        else
            CloseClient();
        break;
    case TPhase::Calling:
        if (CallWaiting) {
            // Registered, the INVITE not sent yet: only the registration is left.
            CallWaiting = false;
            Unregister();
            break;
        }
        Report(TStep::Ending);
        try {
            Client->HangUp(); // CANCEL; the client un-registers once the call has ended
        } catch (const EAbort&) { }
        break;
    case TPhase::Answered:
        EndCall();
        break;
    case TPhase::Playing:
        Media->Stop(); // the engine stops within a frame; the playout's end sends the BYEs
        break;
    default:
        break;
    }
    // Whatever the peers do, the delivery ends within the grace.
    Host.PostAfter(StopGrace, [Alive = std::weak_ptr<int>(Life), this] {
        if (!Alive.lock() || Phase == TPhase::Finished)
            return;
        if (Media)
            Media->Stop();
        if (Phase == TPhase::Playing)
            return; // its end closes
        if (DeliveryResult.Unregistered == false
            || (Client && Client->MayBeRegistered() && !DeliveryResult.Unregistered)) {
            DeliveryResult.Unregistered = false;
            AddDetail("the un-REGISTER went unanswered; the registration may remain until it "
                      "expires");
        }
        CloseClient();
        Finish(Decided.value_or(*StopOutcome));
    });
    ScheduleSettle();
}

void TDelivery::Registration(const TRegistrationEvent& Event)
{
    const std::string Registrar = "the registrar " + Event.Server;
    if (Client)
        DeliveryResult.Transport = TransportOptionName(Client->ServerTransport);
    switch (Event.State) {
    case rgRegistered:
        DeliveryResult.Unregistered = false;
        if (Phase != TPhase::Registering)
            break;
        if (!Event.Tried.empty())
            AddDetail("registered at " + Event.Server + TriedText(Event.Tried));
        Phase = TPhase::Calling;
        if (StopOutcome) {
            Unregister();
            break;
        }
        PlaceCall();
        break;
    case rgRefused: {
        const TOutcome Outcome = OutcomeOf(ccRegistration, Event.Status);
        std::string Detail
            = Registrar + " refused the registration: " + StatusText(Event.Status, Event.Reason);
        if (Outcome == TOutcome::AuthFailed)
            Detail
                += " (check the account \"" + DeliverySettings.AccountId + "\" and its password)";
        Phase = TPhase::Ending;
        Decide(StopOutcome.value_or(Outcome), Detail + TriedText(Event.Tried));
        break;
    }
    case rgNotFound: {
        // RFC 3263: no server could be located for the domain.
        std::string Detail = "domain not found: " + DeliverySettings.Domain;
        if (Event.Reason.rfind("domain not found", 0) != 0)
            Detail += " (" + Event.Reason + ")";
        DeliveryResult.ErrorCode = ecNoAddress;
        Phase = TPhase::Ending;
        Decide(StopOutcome.value_or(TOutcome::Unreachable), Detail);
        break;
    }
    case rgNoAnswer:
        Phase = TPhase::Ending;
        Decide(StopOutcome.value_or(TOutcome::Unreachable),
               "no answer from " + Registrar + " (domain " + DeliverySettings.Domain + ")"
                   + TriedText(Event.Tried));
        if (Event.MayRemain) {
            // The client removes the binding the unanswered REGISTER may have made; the
            // wait for that is bounded like a stop's.
            DeliveryResult.Unregistered = false;
            Host.PostAfter(StopGrace, [Alive = std::weak_ptr<int>(Life), this] {
                if (!Alive.lock() || Phase == TPhase::Finished)
                    return;
                AddDetail("the registration may remain until it expires");
                CloseClient();
                Finish(Decided.value_or(TOutcome::Unreachable));
            });
        }
        break;
    case rgTransportError:
        Phase = TPhase::Ending;
        Decide(StopOutcome.value_or(TOutcome::Unreachable),
               Event.TransportReason.empty()
                   ? TransportErrorText(Event.TransportError) + " by " + Registrar + " (domain "
                       + DeliverySettings.Domain + ")" + TriedText(Event.Tried)
                   : Registrar + " (domain " + DeliverySettings.Domain
                       + "): " + Event.TransportReason + TriedText(Event.Tried));
        break;
    case rgUnregistered:
        DeliveryResult.Unregistered = true;
        break;
    case rgUnregisterFailed:
        DeliveryResult.Unregistered = false;
        if (Event.Status)
            AddDetail(Registrar + " refused the un-REGISTER ("
                      + StatusText(Event.Status, Event.Reason)
                      + "); the registration may remain until it expires");
        else
            EndUnanswered = true;
        break;
    }
    ScheduleSettle();
}

void TDelivery::RemoteSdp()
{
    if (MediaPayload)
        return;
    TSdpAnswer Answer;
    const bool Usable = ReadSdpAnswer(Client->RemoteSdp, Answer);
    const int Payload = Usable ? ChooseAudioPayload(Answer) : -1;
    if (Payload < 0) {
        // No media set up for this call; the answer decides once it comes.
        if (!Answer.Address.empty() && !NonCalleeReason(Answer.Address).empty())
            NoMediaDetail = "the answer's audio address " + Answer.Address + " is "
                + std::string(NonCalleeReason(Answer.Address))
                + ", never where a callee receives audio";
        else if (Usable)
            NoMediaDetail = "the answer offers neither A-law nor µ-law audio";
        return;
    }
    // With SRTP required and no key agreed, nothing is set up: not a packet in clear.
    const TMediaKeying Keying
        = ChooseMediaKeying(Answer, OfferedKeys, Srtp.Mode == TSrtpMode::Required);
    if (!Keying.Usable) {
        NoMediaDetail = Keying.Why;
        DeliveryResult.SrtpRefused = !OfferedKeys.empty();
        return;
    }
    try {
        Media->Start(Client->AccountId, Answer, static_cast<uint8_t>(Payload),
                     Keying.Keys ? &*Keying.Keys : nullptr);
        DeliveryResult.MediaEncrypted = Media->Encrypted();
        // The empty packet already carries the call's payload type: a PCMU-only peer
        // must never see a PCMA packet (RFC 3264 §5.1: send only what the answer lists).
        // A send that fails here fails for the message too: the playout counts it.
        Media->SendEmptyPacket();
        MediaPayload = static_cast<uint8_t>(Payload);
        MediaError.clear();
        NoMediaDetail.clear();
    } catch (const EAbort&) {
        DeliveryResult.ErrorCode = Media->ErrorCode();
        MediaError = "media set-up failed towards " + HostPortText(Answer.Address, Answer.AudioPort)
            + " (" + SocketErrorText(Media->ErrorCode()) + ")";
    } catch (const std::runtime_error& Error) {
        MediaError = std::string("SRTP set-up failed: ") + Error.what();
    }
}

void TDelivery::StateChanged(TSIPState State)
{
    LastState = State;
    switch (State) {
    case ssRegistering:
        if (LastStep == TStep::Checking)
            Report(TStep::Registering);
        break;
    case ssInviting:
        if (LastStep != TStep::Calling)
            Report(TStep::Calling);
        break;
    case ssRinging:
        Report(TStep::Ringing);
        break;
    case ssConnected:
        Answered();
        break;
    default:
        break;
    }
}

void TDelivery::Answered()
{
    if (Phase != TPhase::Calling)
        return;
    Phase = TPhase::Answered;
    DeliveryResult.SipStatus = 200;
    DeliveryResult.AnswerTime = std::chrono::system_clock::now();
    Report(TStep::Answered);
    // The client finishes handling the 200 first; the call goes on from posted work.
    PostChecked([this] {
        if (Phase != TPhase::Answered)
            return;
        if (StopOutcome) {
            EndCall();
            return;
        }
        if (!MediaPayload) {
            if (MediaError.empty())
                Decide(TOutcome::NoMedia,
                       NoMediaDetail.empty() ? "the answer had no usable media" : NoMediaDetail);
            else
                Decide(TOutcome::LocalError, MediaError);
            EndCall();
            return;
        }
        BeginPlayout();
    });
}

void TDelivery::CallEnded(const TCallEnd& End)
{
    switch (Phase) {
    case TPhase::Calling: {
        // The attempt failed: the client un-registers and closes by itself.
        Phase = TPhase::Ending;
        DeliveryResult.SipStatus = End.Status;
        if (End.Cause == ccRejected && RefusesSrtp(End.Status) && !OfferedKeys.empty()
            && !StopOutcome) {
            // A callee that cannot take SRTP: in clear once more, or no media at all.
            if (Srtp.Mode == TSrtpMode::Optional) {
                FallbackPending = true;
            } else {
                DeliveryResult.SrtpRefused = true;
                Decide(TOutcome::NoMedia,
                       "the callee refused SRTP (" + StatusText(End.Status, End.Reason)
                           + "), which is required");
            }
            break;
        }
        const std::string Status = StatusText(End.Status, End.Reason);
        const std::string& To = DeliverySettings.Destination;
        std::string Detail;
        switch (End.Cause) {
        case ccRejected:
            Detail = "the call to " + To + " was answered " + Status;
            break;
        case ccAuthRefused:
            Detail = "the server " + End.Server + " refused our credentials for the call (" + Status
                + "): check the account \"" + DeliverySettings.AccountId + "\" and its password";
            break;
        case ccRingTimeout:
            Detail = "no answer from " + To + " within "
                + std::to_string(DeliverySettings.RingTimeout.count() / 1000) + " s";
            break;
        case ccNoAnswer:
            Detail = "the server " + End.Server + " did not answer the INVITE";
            break;
        case ccTransportError:
            Detail = End.TransportReason.empty()
                ? TransportErrorText(End.TransportError) + " by the server " + End.Server
                : "the server " + End.Server + ": " + End.TransportReason;
            break;
        default:
            break;
        }
        DeliveryResult.RetryAfter = End.RetryAfter;
        Decide(StopOutcome.value_or(OutcomeOf(End.Cause, End.Status)),
               Detail.empty() ? Detail : Detail + TriedText(End.Tried));
        break;
    }
    case TPhase::Answered:
        if (End.Cause == ccRemoteHangUp || End.Cause == ccSessionExpired) {
            // Hung up before the playout began.
            Decide(StopOutcome.value_or(TOutcome::HungUpEarly));
            PostChecked([this] { EndCall(); });
        }
        break;
    case TPhase::Playing:
        if (End.Cause == ccSessionExpired)
            AddDetail("the session expired: the far end, its refresher, did not refresh it "
                      "(RFC 4028); we hung up");
        if (End.Cause == ccRemoteHangUp || End.Cause == ccSessionExpired)
            Media->Stop(); // PlayoutEnded sends the RTCP BYE and the un-REGISTER
        break;
    default:
        if (End.Cause == ccByeUnanswered)
            EndUnanswered = true;
        break;
    }
    ScheduleSettle();
}

void TDelivery::SipError(int32_t Code)
{
    if (!IsLocalError(Code))
        return; // refused credentials and failed attempts come as their own events
    DeliveryResult.ErrorCode = Code;
    if (Phase == TPhase::Registering || Phase == TPhase::Calling)
        Decide(TOutcome::LocalError, "SIP socket: " + SocketErrorText(Code));
    ScheduleSettle();
}

void TDelivery::BeginPlayout()
{
    Phase = TPhase::Playing;
    Report(TStep::Playing);
    // The handlers run on the engine's threads: they only post to the host, which finds
    // the delivery gone when it has gone.
    auto Alive = std::weak_ptr<int>(Life);
    TMediaCall::THandlers Handlers;
    Handlers.Progress = [this, Alive](const TPlayoutCounts& Now) {
        if (Now.FramesPaced % ProgressFrames == 0)
            Host.Post([this, Alive, Now] {
                if (Alive.lock())
                    PlayoutProgress(Now);
            });
    };
    Handlers.Ended = [this, Alive](const TPlayoutCounts& Last) {
        Host.Post([this, Alive, Last] {
            if (Alive.lock())
                PlayoutEnded(Last);
        });
    };
    Handlers.Digit = [this, Alive](const TDtmfDigit& Key) {
        Host.Post([this, Alive, Key] {
            if (Alive.lock())
                DigitReceived(Key.Digit, Key.Time);
        });
    };
    Media->Play(Message, Plan, std::move(Handlers));
}

void TDelivery::PlayoutProgress(const TPlayoutCounts& Now)
{
    if (Phase != TPhase::Playing)
        return;
    Counts = Now;
    Report(TStep::Playing);
}

void TDelivery::DigitReceived(char Digit, std::chrono::system_clock::time_point Time)
{
    if (Phase == TPhase::Finished)
        return;
    DeliveryResult.Digits += Digit;
    if (DeliverySettings.AckDigit == 0 || Digit != DeliverySettings.AckDigit
        || DeliveryResult.Acknowledged == true)
        return;
    // Heard and confirmed: the playout stops (an RFC 4733 key has stopped it already on
    // the receive loop), and its end ends the call.
    DeliveryResult.Acknowledged = true;
    DeliveryResult.AckTime = Time;
    if (Media)
        Media->Stop();
}

void TDelivery::PlayoutEnded(const TPlayoutCounts& Last)
{
    Counts = Last;
    DeliveryResult.FramesSent = Last.FramesSent;
    DeliveryResult.FramesFailed = Last.FramesFailed;
    DeliveryResult.RepetitionsPlayed = Last.RepetitionsPlayed;
    DeliveryResult.SecondsPlayed = MessageSecondsPlayed();
    if (Last.NoneLeft())
        Decide(StopOutcome.value_or(TOutcome::NoMedia), Last.FailureText());
    else if (DeliveryResult.Acknowledged == true)
        Decide(StopOutcome.value_or(TOutcome::Delivered));
    else if (StopOutcome)
        Decide(*StopOutcome);
    else if (DeliverySettings.AckDigit && (Last.Whole() || Last.RepetitionsPlayed > 0))
        // Heard at least once, never confirmed.
        Decide(TOutcome::NotAcknowledged,
               "the key " + std::string(1, DeliverySettings.AckDigit) + " never came after "
                   + std::to_string(Last.RepetitionsPlayed) + " plays of the message");
    else if (Last.Whole())
        Decide(TOutcome::Delivered); // without evidence it may yet end unconfirmed
    else
        Decide(TOutcome::HungUpEarly);
    EndCall();
}

// What came back, up to now.
void TDelivery::ReadEvidence()
{
    if (!Media)
        return;
    const TCallEvidence::TSnapshot Heard = Media->Evidence();
    DeliveryResult.ReceiverReport = Heard.Report;
    DeliveryResult.CalleeMedia = Heard.CalleeMedia;
    DeliveryResult.Evidence = std::string(Heard.Kind());
}

void TDelivery::EndCall()
{
    if (Phase == TPhase::Ending || Phase == TPhase::Finished)
        return;
    Phase = TPhase::Ending;
    Report(TStep::Ending);
    // In order: the RTCP BYE, the SIP BYE unless the callee hung up, the un-REGISTER.
    if (MediaPayload)
        Media->SendBye();
    try {
        if (LastState == ssConnected)
            Client->HangUp();
    } catch (const EAbort&) { }
    Unregister();
    ScheduleSettle();
}

void TDelivery::Unregister()
{
    if (!Client)
        return;
    try {
        Client->Unregister();
    } catch (const EAbort&) {
        // A send that fails leaves nothing to wait for.
        CloseClient();
    }
}

void TDelivery::CloseClient()
{
    if (Client)
        Client->Abandon();
}

void TDelivery::ScheduleSettle()
{
    if (SettlePosted)
        return;
    SettlePosted = true;
    PostChecked([this] {
        SettlePosted = false;
        Settle();
    });
}

// Ends the delivery once the client has closed: nothing more can come from it.
void TDelivery::Settle()
{
    if (Phase == TPhase::Finished || Phase == TPhase::Playing || !Client || Client->Running)
        return;
    if (FallbackPending && !StopOutcome && !Decided) {
        CallAgainInClear();
        return;
    }
    Finish(Decided.value_or(TOutcome::Unreachable));
}

void TDelivery::CallAgainInClear()
{
    FallbackPending = false;
    SrtpRefused = true;
    AddDetail("the callee refused SRTP ("
              + StatusText(Client->CallEnd.Status, Client->CallEnd.Reason)
              + "); called again without it");
    Host.Detach(*Client);
    DropHandlers(*Client);
    RefusedClient = std::move(Client);
    MediaPayload.reset();
    MediaError.clear();
    NoMediaDetail.clear();
    DeliveryResult.MediaEncrypted = false;
    LastState = ssIdle;
    // The new offer keeps the public address and port that STUN gave the media, if any.
    const std::string Address = Offer.Address;
    const uint16_t Port = Offer.Port;
    Connect();
    if (Client && Phase == TPhase::Registering
        && (Offer.Address != Address || Offer.Port != Port)) {
        Offer.Address = Address;
        Offer.Port = Port;
        Client->SetSdpOffer(Media->LocalAddress(), BuildSdpOffer(Offer));
    }
}

void TDelivery::Finish(TOutcome Outcome)
{
    if (Phase == TPhase::Finished)
        return;
    Phase = TPhase::Finished;
    if (Client) {
        Host.Detach(*Client);
        LastReceiverExit = Client->ReceiverExit;
    }
    // Delivered means the call and the registration were ended too. A BYE or un-REGISTER
    // that went unanswered until its Timer F leaves the callee's line or our binding
    // behind: the server stopped answering, and a script must learn of it.
    if (Outcome == TOutcome::Delivered && EndUnanswered) {
        Outcome = TOutcome::Unreachable;
        DeliveryResult.Detail = "the message was played, but the server answered neither the "
                                "BYE nor the un-REGISTER; the registration may remain until "
                                "it expires";
    }
    // Reports that came during the BYE and the un-REGISTER count too: the far end sends
    // one every few seconds (RFC 3550 §6.2).
    ReadEvidence();
    if (Outcome == TOutcome::Delivered && DeliverySettings.RequireEvidence
        && DeliveryResult.Evidence == "none" && DeliveryResult.Acknowledged != true) {
        Outcome = TOutcome::Unconfirmed;
        AddDetail("the message was played, but neither a receiver report nor RTP came back "
                  "from the callee");
    }
    DeliveryResult.Outcome = Outcome;
    DeliveryResult.SecondsPlayed = MessageSecondsPlayed();
    DeliveryResult.EndTime = std::chrono::system_clock::now();
    // The pair is kept until the end of the call, and no longer.
    if (Stun)
        Stun->Stop();
    Media.reset();
    PostChecked([this] {
        if (OnFinished)
            OnFinished(DeliveryResult);
    });
}
