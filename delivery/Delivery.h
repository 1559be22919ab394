// The delivery of one recorded message to one destination: check the file (or render the
// text to speak), register, call, set the media up from this call's answer, play the
// message on the process's media engine (repeated, with silence around it), listen for
// what comes back (receiver reports, the callee's RTP, the key that acknowledges it),
// then RTCP BYE, SIP BYE and un-REGISTER. Settings go in, progress events come out, and
// one outcome ends it. No Qt: the window and tonecast-send both use it.
#pragma once

#include "delivery/Outcome.h"
#include "media/Engine.h"
#include "media/Evidence.h"
#include "media/Sound.h"
#include "media/Speech.h"
#include "media/Srtp.h"
#include "sip/SIP.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The thread that runs deliveries (the window's, or the loop of tonecast-send). The SIP
// clients hand their messages over to it, it runs their timers, and it takes work posted
// from other threads. Every method of TDelivery runs on it.
class TDeliveryHost
{
public:
    virtual ~TDeliveryHost() = default;
    // The owner's window given to the SIP clients.
    virtual TOwnerWindow& Window() = 0;
    // The host runs Client's timers from Attach until Detach.
    virtual void Attach(TCustomSIPClient& Client) = 0;
    virtual void Detach(TCustomSIPClient& Client) = 0;
    // Queues Work to run on the host's thread and returns at once; any thread may call it.
    virtual void Post(std::function<void()> Work) = 0;
    // Runs Work on the host's thread once Delay has passed. Called on the host's thread.
    virtual void PostAfter(std::chrono::milliseconds Delay, std::function<void()> Work) = 0;
};

// What one delivery needs.
struct TDeliverySettings
{
    std::string DisplayName = "Anonymous";
    std::string AccountId;
    std::string Password; // the clear password, or "{" + HA1 + "}"
    std::string Domain;
    // The server's port; 0 when none was given: the domain's NAPTR and SRV records
    // decide (RFC 3263), 5060 without them.
    uint16_t ServerPort = 0;
    // An outbound proxy's URI ("sip:proxy.example.net:5070;lr"); empty: none.
    std::string Proxy;
    // The SIP transport asked for; none: the domain's (or proxy's) URI, then its NAPTR
    // and SRV records decide (RFC 3263).
    std::optional<TTransport> Transport;
    // The domain was given as a sips: URI: TLS, and sips: URIs (RFC 3261 §19.1).
    bool Secure = false;
    // The CA certificates to check a TLS server against; empty: the system's store.
    std::string CaFile;
    uint16_t SipPort = 0; // local SIP port, 0 for any free port
    uint32_t Expires = 1800; // the registration's lifetime asked for, in seconds
    // Header lines of the user's own for the INVITE ("Name: value").
    std::vector<std::string> Headers;
    // Keep the interface's address in Contact and SDP, whatever the registrar saw.
    bool NoNat = false;
    // AF_INET or AF_INET6: servers of that IP version alone; AF_UNSPEC: either.
    int Family = AF_UNSPEC;
    // A STUN server ("host[:port]") that tells the RTP socket's public address and port
    // for the offer; empty: none asked.
    std::string Stun;
    uint16_t RtpPort = 0; // local RTP port (RTCP the next one), 0 for any free pair
    // SRTP for the media; none: by the transport (ChooseSrtp).
    std::optional<TSrtpMode> Srtp;
    // The signalling counts as TLS whatever transport reaches the server (ChooseSrtp):
    // for a peer that speaks UDP only, as a test's scripted callee.
    bool SecureSignalling = false;
    std::chrono::milliseconds RingTimeout { 60000 }; // 0: ring for as long as it takes
    std::string Destination;
    std::string SoundFile;
    // A text to speak in place of SoundFile, when Speech.Text is not empty: rendered by
    // the speech program (media/Speech.h) before anything is sent.
    TSpeechSettings Speech;
    // The message already read and checked from SoundFile (or rendered from the text);
    // when null, Start reads or renders it (on the host's thread) before anything is sent.
    std::shared_ptr<const TSoundMessage> Message;

    // The key that acknowledges the message ('0'-'9', '*', '#'), 0 for none. With a key
    // the offer adds telephone events (RFC 4733) and the message repeats until it comes.
    char AckDigit = 0;
    // Plays of the message; 0 for the default: 1, or 3 with AckDigit.
    size_t Repeat = 0;
    double GapSeconds = 1; // silence between two plays
    double LeadInSeconds = 0; // silence before the first
    // A message played whole with no evidence from the far end ends unconfirmed.
    bool RequireEvidence = false;

    // The plays that Repeat stands for.
    size_t Plays() const { return Repeat ? Repeat : (AckDigit ? 3 : 1); }
};

// The SRTP of a call: the mode in force and whether the offer carries keys.
struct TSrtpChoice
{
    TSrtpMode Mode = TSrtpMode::Off;
    bool OfferKeys = false;
};
// The one SRTP decision, made once the server is located and the transport to it known
// (by the settings, by NAPTR and SRV, or by a sips: URI): Asked as given, else optional
// when SIP goes over TLS and off otherwise; keys are offered under optional over TLS
// only, never over SIP in clear where anyone on the path would read them, unless SRTP is
// required.
TSrtpChoice ChooseSrtp(std::optional<TSrtpMode> Asked, bool OverTls);

// Whether Key can acknowledge a message: '0' to '9', '*' or '#'.
constexpr bool IsAckDigit(char Key)
{
    return (Key >= '0' && Key <= '9') || Key == '*' || Key == '#';
}

// A step on the way, reported as it is reached; Playing again every second of audio.
struct TProgress
{
    TStep Step = TStep::Checking;
    // While playing: the seconds of the whole playout (lead-in, plays and gaps) so far and
    // in all.
    double SecondsPlayed = 0;
    double MessageSeconds = 0;
    size_t Repetition = 0; // the play under way, from 1; 0 during the lead-in
    int Attempt = 1; // set by a caller that retries
};

// How a delivery ended.
struct TDeliveryResult
{
    TOutcome Outcome = TOutcome::InternalError;
    int SipStatus = 0; // the final status of our INVITE (200 when answered); 0 when none
    double SecondsPlayed = 0;
    double MessageSeconds = 0;
    std::optional<std::chrono::system_clock::time_point> AnswerTime;
    std::chrono::system_clock::time_point EndTime {};
    int32_t ErrorCode = 0; // the SIP client's error code where it decided the outcome
    std::string Detail; // English: what happened and where (address:port, status, reason)
    std::optional<TSoundErrorKind> SoundErrorKind; // for bad-file
    // The seconds of a 503's (or any refusal's) Retry-After, -1 when it had none.
    int RetryAfter = -1;

    // What left: frames the socket took and frames whose send failed.
    size_t FramesSent = 0;
    size_t FramesFailed = 0;
    size_t RepetitionsPlayed = 0;
    // What came back (media/Evidence.h): the last report block about our stream, whether
    // the callee's RTP reached us, and the strongest of the two ("receiver-report",
    // "callee-media" or "none"; empty when no delivery has read it).
    std::optional<TReceiverReport> ReceiverReport;
    bool CalleeMedia = false;
    std::string Evidence;
    // The media went as SRTP (RFC 3711) both ways.
    bool MediaEncrypted = false;
    // SRTP was required, and the callee refused it or answered without a usable key.
    bool SrtpRefused = false;
    // With an acknowledgement key: whether it came, the key and when. Every key received
    // (RFC 4733 events and SIP INFO), in order, in Digits.
    std::optional<bool> Acknowledged;
    char AckDigit = 0;
    std::optional<std::chrono::system_clock::time_point> AckTime;
    std::string Digits;
    int Attempts = 1; // calls placed to this destination (set by a caller that retries)
    // The transport our requests went over ("udp", "tcp", "tls"); empty when nothing was
    // sent.
    std::string Transport;
    // Whether our registration was removed: true once the registrar accepted the
    // un-REGISTER, false when it refused it or never answered; none when no registration
    // was ever made.
    std::optional<bool> Unregistered;
};

// One SIP datagram sent or received, for a trace.
struct TTraceRecord
{
    bool Sent = false;
    std::chrono::system_clock::time_point Time {};
    std::string Local; // address:port
    std::string Remote;
    std::string Text;
};

// The window message number of the SIP hand-over.
inline constexpr uint32_t DeliveryMessageNumber = 1024;

class TStunBinding;

class TDelivery
{
public:
    TDelivery(TDeliveryHost& NewHost, TDeliverySettings NewSettings);
    // A delivery still running is dropped without a word: its client is closed without
    // un-REGISTER and its media thread stopped and joined. On the host's thread.
    ~TDelivery();
    TDelivery(const TDelivery&) = delete;
    TDelivery& operator=(const TDelivery&) = delete;

    // Raised on the host's thread. OnFinished is raised once, from posted work, so its
    // handler may destroy the delivery; the other handlers must not.
    std::function<void(const TProgress&)> OnProgress;
    std::function<void(const TDeliveryResult&)> OnFinished;
    std::function<void(const TTraceRecord&)> OnTrace;

    // Checks the message (unless given), then registers. Returns at once; the outcome
    // follows through OnFinished.
    void Start();
    // A stop request: CANCEL while ringing, BYE in a call (after the media has stopped),
    // then the un-REGISTER; the outcome is interrupted. With ForTimeout the outcome is
    // no-answer before the answer (unreachable before the registration).
    void Stop(bool ForTimeout = false);
    bool Finished() const { return Phase == TPhase::Finished; }
    const TDeliveryResult& Result() const { return DeliveryResult; }
    const TDeliverySettings& Settings() const { return DeliverySettings; }
    // The message once read from the file or rendered from the text; null before.
    std::shared_ptr<const TSoundMessage> LoadedMessage() const { return Message; }

    // The end of the last SIP receive thread stopped, for an owner that must wait for it
    // before it goes away (see TCustomSIPClient::ReceiverExit).
    std::shared_ptr<TThreadExit> ReceiverExit() const;

    // The objects of this delivery, for tests.
    TSIPClient* SIPClient() const { return Client.get(); }
    TMediaCall* MediaCall() const { return Media.get(); }
    // The local RTP port of this delivery (RTCP is the next one); 0 before Start.
    uint16_t RtpPort() const { return Media ? Media->LocalPort() : 0; }

    // How long a stop request waits for the un-REGISTER's answer before it closes anyway.
    static inline std::chrono::milliseconds StopGrace { 1500 };

private:
    // Where the delivery stands; one value, moved forward by the client's events.
    enum class TPhase : uint8_t {
        Idle, // Start not called yet
        Registering, // the REGISTER is on its way
        Calling, // registered, the INVITE is on its way
        Answered, // a 2xx came; the playout begins from posted work
        Playing, // the media engine plays the message
        Ending, // RTCP BYE, BYE and un-REGISTER on their way, or a failed attempt closing
        Finished, // the outcome has been reported (or is about to be, from posted work)
    };

    TDeliveryHost& Host;
    TDeliverySettings DeliverySettings;
    TDeliveryResult DeliveryResult;
    std::shared_ptr<const TSoundMessage> Message;
    std::unique_ptr<TMediaCall> Media;
    // The STUN transaction on Media's RTP socket, while the offer waits for it.
    std::unique_ptr<TStunBinding> Stun;
    std::unique_ptr<TSIPClient> Client;
    // The client of a call refused for its SRTP offer, kept until the end.
    std::unique_ptr<TSIPClient> RefusedClient;
    std::shared_ptr<TThreadExit> LastReceiverExit;

    // Lives as long as the delivery: work posted from other threads or for later checks
    // it on the host's thread before touching the delivery.
    std::shared_ptr<int> Life = std::make_shared<int>(0);

    TSdpOffer Offer;
    // Registered while the STUN answer was still awaited: the INVITE goes once it is in.
    bool CallWaiting = false;

    TPlayoutPlan Plan;
    TPlayoutCounts Counts; // as the engine last reported them

    TPhase Phase = TPhase::Idle;
    // Keys made for the offer before the transport is known (RFC 4568), and the SRTP
    // chosen once it is: the keys of our offer, none when it offers RTP in clear.
    std::vector<TSdpCrypto> SrtpKeys;
    TSrtpChoice Srtp;
    std::vector<TSdpCrypto> OfferedKeys;
    // The callee refused our SRTP offer (488, 415 or 406) with SRTP optional: once the
    // attempt has closed, it is called again in clear (SrtpRefused).
    bool FallbackPending = false;
    bool SrtpRefused = false;
    // The media of this call, once set up from its answer: the payload type it plays.
    std::optional<uint8_t> MediaPayload;
    std::string MediaError; // why the answer's media could not be set up here
    std::string NoMediaDetail; // why the answer's media was unusable
    // The client's state as its last state change reported it.
    TSIPState LastState = ssIdle;
    // The server stopped answering after the call: our BYE or un-REGISTER timed out.
    bool EndUnanswered = false;
    std::optional<TOutcome> StopOutcome;
    std::optional<TOutcome> Decided; // the outcome once known, reported when closed
    bool SettlePosted = false;
    TStep LastStep = TStep::Checking;

    template <typename TWork> void PostChecked(TWork&& Work);
    void Report(TStep Step);
    void Decide(TOutcome Outcome, std::string Detail = {});
    void AddDetail(const std::string& Text);
    void Connect();
    // Calls again without SRTP, on a new client, once the refused attempt has closed.
    void CallAgainInClear();
    // RFC 5389 from the RTP socket, beside the registration: the offer gets the media's
    // public address and port when the server gives them.
    void AskPublicMediaAddress();
    void PublicMediaAddress(bool Mapped, const std::string& Address, uint16_t Port,
                            const std::string& Note);
    void PlaceCall();
    // The client has chosen its server: SRTP by the transport to it, and the offer.
    void ServerChosen();
    void StopNow();
    void Registration(const TRegistrationEvent& Event);
    void RemoteSdp();
    void StateChanged(TSIPState State);
    void CallEnded(const TCallEnd& End);
    void SipError(int32_t Code);
    void Answered();
    void BeginPlayout();
    void PlayoutProgress(const TPlayoutCounts& Now);
    void PlayoutEnded(const TPlayoutCounts& Last);
    void DigitReceived(char Digit, std::chrono::system_clock::time_point Time);
    TProgress PlayoutPosition(TStep Step) const;
    double MessageSecondsPlayed() const;
    void ReadEvidence();
    void EndCall();
    void Unregister();
    void Settle();
    // Settles from posted work: never inside the client's handling of a message.
    void ScheduleSettle();
    void Finish(TOutcome Outcome);
    void CloseClient();
};
