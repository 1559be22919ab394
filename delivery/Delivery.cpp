#include "delivery/Delivery.h"

#include "media/Playout.h"
#include "media/Sdp.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>

namespace {

constexpr double FrameSeconds = 0.030;
// Progress during the playout: every second of audio.
constexpr size_t ProgressFrames = 33;

// The SIP client's error codes that are ours to read (net/UDP.h, sip/SIP.h).
constexpr int32_t DomainNotFound = 1;
constexpr int32_t CredentialsRefused = 6;

std::string EndpointText(const TSocketAddress& Address)
{
    return AddressText(Address.sin_addr.s_addr) + ":" + std::to_string(ntohs(Address.sin_port));
}

// The client's own address (as its Via and Contact name it) and its socket's port.
std::string LocalEndpoint(const TSIPClient& Client)
{
    TSocketAddress Address {};
    socklen_t Size = sizeof Address;
    if (Client.Socket == -1
        || ::getsockname(Client.Socket, reinterpret_cast<sockaddr*>(&Address), &Size) != 0)
        return Client.LocalAddress + ":0";
    return (Client.LocalAddress.empty() ? AddressText(Address.sin_addr.s_addr)
                                        : Client.LocalAddress)
        + ":" + std::to_string(ntohs(Address.sin_port));
}

// A socket error, or a socket that could not be opened, bound or written: a local error.
bool IsLocalError(int32_t Code)
{
    return Code == 2 || Code == 3 || Code >= SocketErrorBase;
}

std::mutex ReservedLock;
std::set<uint16_t> ReservedPorts;

// Whether Port and Port + 1 can both be bound now.
bool PairIsFree(uint16_t Port)
{
    int Sockets[2] = { -1, -1 };
    bool Free = true;
    for (int Index = 0; Index < 2 && Free; ++Index) {
        Sockets[Index] = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        TSocketAddress Address {};
        Address.sin_family = AF_INET;
        Address.sin_port = htons(static_cast<uint16_t>(Port + Index));
        Free = Sockets[Index] != -1
            && ::bind(Sockets[Index], reinterpret_cast<sockaddr*>(&Address), sizeof Address) == 0;
    }
    for (int Socket : Sockets)
        if (Socket != -1)
            ::close(Socket);
    return Free;
}

// An even port the kernel would hand out now (from its ephemeral range), or 0.
uint16_t EphemeralEvenPort()
{
    int Socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (Socket == -1)
        return 0;
    TSocketAddress Address {};
    Address.sin_family = AF_INET;
    socklen_t Size = sizeof Address;
    uint16_t Port = 0;
    if (::bind(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof Address) == 0
        && ::getsockname(Socket, reinterpret_cast<sockaddr*>(&Address), &Size) == 0)
        Port = static_cast<uint16_t>(ntohs(Address.sin_port) & ~1u);
    ::close(Socket);
    return Port;
}

} // namespace

uint16_t ReserveRtpPair(uint16_t Wanted)
{
    std::lock_guard Guard(ReservedLock);
    if (Wanted != 0) {
        if (Wanted == 65535 || ReservedPorts.count(Wanted) || ReservedPorts.count(Wanted + 1)
            || !PairIsFree(Wanted))
            return 0;
        ReservedPorts.insert(Wanted);
        return Wanted;
    }
    for (int Attempt = 0; Attempt < 200; ++Attempt) {
        uint16_t Port = EphemeralEvenPort();
        if (Port < 1024 || ReservedPorts.count(Port) || !PairIsFree(Port))
            continue;
        ReservedPorts.insert(Port);
        return Port;
    }
    return 0;
}

void ReleaseRtpPair(uint16_t Port)
{
    std::lock_guard Guard(ReservedLock);
    ReservedPorts.erase(Port);
}

TDelivery::TDelivery(TDeliveryHost& NewHost, TDeliverySettings NewSettings)
    : Host(NewHost)
    , DeliverySettings(std::move(NewSettings))
    , Message(DeliverySettings.Message)
{ }

TDelivery::~TDelivery()
{
    StopPlayout = true;
    if (MediaThread.joinable())
        MediaThread.join();
    if (Client) {
        Host.Detach(*Client);
        Client->OnError = nullptr;
        Client->OnRegistered = nullptr;
        Client->OnRemoteSdp = nullptr;
        Client->OnCallEnded = nullptr;
        Client->OnStateChange = nullptr;
        Client->OnClose = nullptr;
        Client->OnSend = nullptr;
        Client->OnReceive = nullptr;
        Client->Registered = false;
        Client->Close();
    }
    Client.reset();
    Reporter.reset();
    Sender.reset();
    if (ReservedRtpPort)
        ReleaseRtpPair(ReservedRtpPort);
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
    TProgress Progress;
    Progress.Step = Step;
    Progress.SecondsPlayed
        = std::min(static_cast<double>(FramesPlayed) * FrameSeconds, DeliveryResult.MessageSeconds);
    Progress.MessageSeconds = DeliveryResult.MessageSeconds;
    OnProgress(Progress);
}

void TDelivery::Decide(TOutcome Outcome)
{
    if (Decided)
        return;
    Decided = Outcome;
    // The final status of the INVITE, read while the call is still the client's concern.
    if (!Answered && Client)
        DeliveryResult.SipStatus = Client->CallStatus;
}

void TDelivery::Start()
{
    if (Started)
        return;
    Started = true;
    Report(TStep::Checking);
    if (!Message) {
        try {
            Message = std::make_shared<const TSoundMessage>(
                LoadSoundMessage(DeliverySettings.SoundFile));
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

    ReservedRtpPort = ReserveRtpPair(DeliverySettings.RtpPort);
    if (ReservedRtpPort == 0) {
        DeliveryResult.Detail = DeliverySettings.RtpPort
            ? "RTP port " + std::to_string(DeliverySettings.RtpPort) + " or the next one is in use"
            : "no free RTP port pair";
        Finish(TOutcome::LocalError);
        return;
    }
    try {
        Sender = std::make_unique<TRTPClient>(ReservedRtpPort);
    } catch (const EAbort&) {
        DeliveryResult.Detail = "no own IPv4 address";
        Finish(TOutcome::LocalError);
        return;
    }
    Reporter = std::make_unique<TRTCPClient>(*Sender);

    Client = std::make_unique<TSIPClient>(&Host.Window(), DeliveryMessageNumber);
    Client->ServerPort = DeliverySettings.ServerPort;
    Client->LocalPort = DeliverySettings.SipPort;
    Client->AcceptCalls = false;
    Client->RingTimeout = DeliverySettings.RingTimeout;
    Client->OnRegistered = [this](TSIPClient* Sender_) { SipRegistered(Sender_); };
    Client->OnRemoteSdp = [this](TSIPClient* Sender_) { SipRemoteSdp(Sender_); };
    Client->OnStateChange = [this](TSIPClient* Sender_) { SipStateChange(Sender_); };
    Client->OnCallEnded = [this](TSIPClient* Sender_, const TCallEnd&) { SipCallEnded(Sender_); };
    Client->OnError = [this](TSIPClient* Sender_) { SipError(Sender_); };
    Client->OnClose = [this](TSIPClient* Sender_) { SipClose(Sender_); };
    if (OnTrace) {
        Client->OnSend = [this](TSIPClient* Sender_) {
            OnTrace(
                { true, std::chrono::system_clock::now(), LocalEndpoint(*Sender_),
                  EndpointText(Sender_->Destination.sin_family == AF_INET ? Sender_->Destination
                                                                          : Sender_->ServerAddress),
                  Sender_->Output });
        };
        Client->OnReceive = [this](TSIPClient* Sender_) {
            OnTrace({ false, std::chrono::system_clock::now(), LocalEndpoint(*Sender_),
                      EndpointText(Sender_->PeerAddress), Sender_->Head + "\r\n" + Sender_->Body });
        };
    }
    Client->BuildSdpOffer(Sender->LocalAddress, Sender->LocalPort);
    Host.Attach(*Client);

    Starting = true;
    try {
        Client->Start(DeliverySettings.DisplayName, DeliverySettings.Domain,
                      DeliverySettings.AccountId, DeliverySettings.Password);
    } catch (const EAbort&) {
        Starting = false;
        const int32_t Code = Client->ErrorCode;
        DeliveryResult.ErrorCode = Code;
        if (Code == DomainNotFound) {
            DeliveryResult.Detail = "domain not found: " + DeliverySettings.Domain;
            Finish(TOutcome::Unreachable);
        } else if (IsLocalError(Code)) {
            DeliveryResult.Detail = "SIP socket error " + std::to_string(Code);
            Finish(TOutcome::LocalError);
        } else if (Code == ErrorBadText) {
            DeliveryResult.Detail = "a setting holds a line break or a NUL";
            Finish(TOutcome::Usage);
        } else {
            DeliveryResult.Detail = "SIP error " + std::to_string(Code);
            Finish(TOutcome::LocalError);
        }
        return;
    }
    Starting = false;
    if (StopOutcome)
        Stop();
}

void TDelivery::Stop(bool ForTimeout)
{
    if (IsFinished || StopOutcome)
        return;
    if (ForTimeout)
        StopOutcome = Answered ? TOutcome::Interrupted
            : EverRegistered   ? TOutcome::NoAnswer
                               : TOutcome::Unreachable;
    else
        StopOutcome = TOutcome::Interrupted;
    if (!Started) {
        Started = true;
        Finish(*StopOutcome);
        return;
    }
    if (!Client || Starting)
        return; // Start finishes or stops by itself
    Decide(*StopOutcome);
    if (Playing) {
        // The media thread stops within a frame; its end sends the BYEs.
        StopPlayout = true;
    } else if (Client->State == ssConnected) {
        EndCall();
    } else if (Client->Transaction == trInvite
               && (Client->State == ssInviting || Client->State == ssAuthenticating
                   || Client->State == ssTrying || Client->State == ssRinging)) {
        Report(TStep::Ending);
        try {
            Client->HangUp(); // CANCEL
        } catch (const EAbort&) { }
    } else if (Client->Registered) {
        UnregisterOnce();
    } else if (Client->Transaction == trRegister) {
        // Not registered yet: nothing to remove.
        CloseClient();
    }
    // Whatever the peers do, the delivery ends within the grace.
    Host.PostAfter(StopGrace, [Alive = std::weak_ptr<int>(Life), this] {
        if (!Alive.lock() || IsFinished)
            return;
        StopPlayout = true;
        if (Playing)
            return; // its end closes
        CloseClient();
        Finish(Decided.value_or(*StopOutcome));
    });
    ScheduleSettle();
}

void TDelivery::SipRegistered(TSIPClient*)
{
    EverRegistered = true;
    if (StopOutcome) {
        UnregisterOnce();
        return;
    }
    Client->Call(DeliverySettings.Destination);
}

void TDelivery::SipRemoteSdp(TSIPClient*)
{
    if (MediaReady)
        return;
    TSdpAnswer Answer;
    const bool Usable = ReadSdpAnswer(Client->RemoteSdp, Answer);
    const int Payload = Usable ? ChooseAudioPayload(Answer) : -1;
    if (Payload < 0)
        return; // no media set up for this call; the answer decides at ssConnected
    try {
        Reporter->Start(Client->AccountId, Answer.Address, Answer.AudioPort, Answer.RtcpPort);
        PayloadType = static_cast<uint8_t>(Payload);
        // The empty packet already carries the call's payload type: a PCMU-only peer
        // must never see a PCMA packet (RFC 3264 §5.1: send only what the answer lists).
        Reporter->SendEmptyPacket(PayloadType);
        MediaReady = true;
    } catch (const EAbort&) {
        MediaFailed = true;
        DeliveryResult.ErrorCode = Reporter->ErrorCode;
        DeliveryResult.Detail
            = "media set-up failed (error " + std::to_string(Reporter->ErrorCode) + ")";
    }
}

void TDelivery::SipStateChange(TSIPClient*)
{
    switch (Client->State) {
    case ssRegistering:
        if (!EverRegistered && LastStep == TStep::Checking)
            Report(TStep::Registering);
        break;
    case ssInviting:
        if (LastStep != TStep::Calling)
            Report(TStep::Calling);
        break;
    case ssRinging:
        Report(TStep::Ringing);
        break;
    case ssRefused:
        AuthRefused = true;
        break;
    case ssConnected:
        if (Answered)
            break;
        Answered = true;
        DeliveryResult.SipStatus = 200;
        DeliveryResult.AnswerTime = std::chrono::system_clock::now();
        Report(TStep::Answered);
        // The client finishes handling the 200 first; the call goes on from posted work.
        PostChecked([this] {
            if (IsFinished || CallEnding)
                return;
            if (StopOutcome || Client->State != ssConnected) {
                if (Client->State == ssConnected)
                    EndCall();
                return;
            }
            if (!MediaReady) {
                Decide(MediaFailed ? TOutcome::LocalError : TOutcome::NoMedia);
                if (!MediaFailed)
                    DeliveryResult.Detail = "the answer had no usable media";
                EndCall();
                return;
            }
            BeginPlayout();
        });
        break;
    default:
        break;
    }
    ScheduleSettle();
}

void TDelivery::SipCallEnded(TSIPClient*)
{
    if (Client->State == ssRemoteHangUp) {
        RemoteHungUp = true;
        if (Playing) {
            StopPlayout = true; // PlayoutEnded sends the RTCP BYE and the un-REGISTER
            return;
        }
        if (!CallEnding && Answered) {
            // Hung up before the playout began.
            Decide(StopOutcome.value_or(TOutcome::HungUpEarly));
            PostChecked([this] { EndCall(); });
        }
        return;
    }
    if (!Answered && !Decided)
        Decide(FailedAttemptOutcome());
    ScheduleSettle();
}

void TDelivery::SipError(TSIPClient*)
{
    const int32_t Code = Client->ErrorCode;
    if (Code == CredentialsRefused) {
        AuthRefused = true;
        DeliveryResult.ErrorCode = Code;
        if (!Decided && !Answered)
            Decide(TOutcome::AuthFailed);
    } else if (IsLocalError(Code) && !Starting) {
        DeliveryResult.ErrorCode = Code;
        DeliveryResult.Detail = "SIP socket error " + std::to_string(Code);
        if (!Answered)
            Decide(TOutcome::LocalError);
    }
    ScheduleSettle();
}

void TDelivery::SipClose(TSIPClient*)
{
    if (Starting)
        return; // Start's own Close of an earlier registration
    // The client raises this before it closes: the rest runs once it has.
    ScheduleSettle();
}

TOutcome TDelivery::FailedAttemptOutcome() const
{
    if (StopOutcome)
        return *StopOutcome;
    if (AuthRefused)
        return TOutcome::AuthFailed;
    if (!EverRegistered)
        return TOutcome::Unreachable;
    if (Client->RingTimedOut)
        return TOutcome::NoAnswer;
    switch (const int Status = Client->CallStatus) {
    case 486:
    case 600:
        return TOutcome::Busy;
    case 408:
    case 480:
    case 487:
        return TOutcome::NoAnswer;
    default:
        if (Status >= 300 && Status <= 699)
            return TOutcome::Rejected;
        return TOutcome::Unreachable; // the INVITE was never answered
    }
}

void TDelivery::BeginPlayout()
{
    Playing = true;
    FramesPlayed = 0;
    StopPlayout = false;
    Report(TStep::Playing);
    MediaThread = std::thread([this, Alive = std::weak_ptr<int>(Life), Played = Message,
                               Reporter_ = Reporter.get(), Type = PayloadType] {
        RequestRealtimePriority();
        size_t Frames = 0;
        try {
            Frames = PlayMessage(*Played, *Reporter_, Type, StopPlayout, [&](size_t Sent) {
                if (Sent % ProgressFrames == 0)
                    Host.Post([Alive, this, Sent] {
                        if (Alive.lock())
                            PlayoutProgress(Sent);
                    });
            });
        } catch (...) {
            // Nothing of the message is read from a file any more; a send that fails
            // ends the playout like its end.
        }
        Host.Post([Alive, this, Frames] {
            if (Alive.lock())
                PlayoutEnded(Frames);
        });
    });
}

void TDelivery::PlayoutProgress(size_t Frames)
{
    if (!Playing)
        return;
    FramesPlayed = Frames;
    Report(TStep::Playing);
}

void TDelivery::PlayoutEnded(size_t Frames)
{
    if (MediaThread.joinable())
        MediaThread.join();
    Playing = false;
    FramesPlayed = Frames;
    DeliveryResult.SecondsPlayed
        = std::min(static_cast<double>(Frames) * FrameSeconds, DeliveryResult.MessageSeconds);
    const bool Whole = Frames >= Message->FrameCount();
    if (Whole)
        Decide(TOutcome::Delivered);
    else if (StopOutcome)
        Decide(*StopOutcome);
    else
        Decide(TOutcome::HungUpEarly);
    EndCall();
}

void TDelivery::EndCall()
{
    if (CallEnding)
        return;
    CallEnding = true;
    Report(TStep::Ending);
    // In order: the RTCP BYE, the SIP BYE unless the callee hung up, the un-REGISTER.
    if (MediaReady)
        Reporter->SendBye();
    try {
        if (Client->State == ssConnected)
            Client->HangUp();
    } catch (const EAbort&) { }
    UnregisterOnce();
    ScheduleSettle();
}

void TDelivery::UnregisterOnce()
{
    if (!Client || !Client->Registered
        || (Client->Transaction == trUnregister && Client->State == ssRegistering))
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
    if (!Client)
        return;
    Client->Registered = false;
    Client->Close();
}

bool TDelivery::AttemptPending() const
{
    if (Client->Transaction != trInvite)
        return false;
    switch (Client->State) {
    case ssInviting:
    case ssAuthenticating:
    case ssTrying:
    case ssRinging:
    case ssCancelling:
        return true;
    default:
        return false;
    }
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

// Looks at where the delivery stands after each event, and ends it when nothing more
// can come: the client has closed, or a failed attempt leaves only the un-REGISTER.
void TDelivery::Settle()
{
    if (IsFinished || !Client || Starting)
        return;
    if (Playing)
        return;
    const bool Closed = Client->Socket == -1;
    if (Closed) {
        if (!Decided && Answered)
            Decide(
                StopOutcome.value_or(RemoteHungUp ? TOutcome::HungUpEarly : TOutcome::Delivered));
        Finish(Decided.value_or(FailedAttemptOutcome()));
        return;
    }
    // A failed attempt, or refused credentials: the registration goes, then the client
    // closes. A client that un-registers by itself has already begun.
    if (Decided && !Answered) {
        // A CANCEL waits for its 487 (which the client acknowledges) before the
        // un-REGISTER; the grace of a stop request bounds the wait.
        if (AttemptPending())
            return;
        if (Client->Registered)
            UnregisterOnce();
        else if (Client->Transaction != trUnregister)
            CloseClient(); // never registered: nothing to remove
        if (Client->Socket == -1)
            ScheduleSettle();
        return;
    }
    if (!Answered && !Decided
        && (Client->State == ssDeclined || Client->State == ssServerError
            || Client->State == ssNoAnswer || Client->State == ssRefused)) {
        Decide(FailedAttemptOutcome());
        ScheduleSettle();
    }
}

void TDelivery::Finish(TOutcome Outcome)
{
    if (IsFinished)
        return;
    IsFinished = true;
    if (Client) {
        Host.Detach(*Client);
        LastReceiverExit = Client->ReceiverExit;
    }
    // Delivered means the call and the registration were ended too. A BYE or un-REGISTER
    // that went unanswered until its Timer F leaves the callee's line or our binding
    // behind: the server stopped answering, and a script must learn of it.
    if (Outcome == TOutcome::Delivered && Client && Client->TransactionTimedOut) {
        Outcome = TOutcome::Unreachable;
        DeliveryResult.Detail = "the message was played, but the server answered neither the "
                                "BYE nor the un-REGISTER; the registration may remain until "
                                "it expires";
    }
    DeliveryResult.Outcome = Outcome;
    if (!Answered && DeliveryResult.SipStatus == 0 && Client)
        DeliveryResult.SipStatus = Client->CallStatus;
    DeliveryResult.SecondsPlayed
        = std::min(static_cast<double>(FramesPlayed) * FrameSeconds, DeliveryResult.MessageSeconds);
    DeliveryResult.EndTime = std::chrono::system_clock::now();
    if (ReservedRtpPort) {
        ReleaseRtpPair(ReservedRtpPort);
        ReservedRtpPort = 0;
    }
    PostChecked([this] {
        if (OnFinished)
            OnFinished(DeliveryResult);
    });
}
