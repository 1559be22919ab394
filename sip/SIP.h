// The single-account SIP user agent: one account, its registration and one outgoing call
// at a time. It ties the units of the stack together: the transport (sip/Transport.h),
// client and server transactions (sip/Transaction.h), dialogs (sip/Dialog.h), digest
// credentials (sip/Digest.h) and incoming sessions (sip/Session.h), and composes the
// registration (sip/Registration.h) and the outgoing call (sip/Call.h), each an object
// with its own state. The owner's flow of each lives in sip/ClientRegistration.cpp and
// sip/ClientCall.cpp, the far end's requests in sip/Requests.cpp.
#pragma once

#include "net/Resolver.h"
#include "net/UDP.h"
#include "sip/Call.h"
#include "sip/Dialog.h"
#include "sip/Digest.h"
#include "sip/Events.h"
#include "sip/Message.h"
#include "sip/Registration.h"
#include "sip/Session.h"
#include "sip/StreamTransport.h"
#include "sip/Transaction.h"
#include "sip/Transport.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// The window message record of the hand-over: number, two parameters, result.
struct TMessage
{
    uint32_t Msg = 0;
    intptr_t WParam = 0;
    intptr_t LParam = 0;
    intptr_t Result = 0;
};

// The owner's window as the SIP client sees it: a synchronous call onto the owner's
// thread. The window program implements it with Qt (a blocking queued call); tests
// and window-less runners with an event loop of their own (sip/OwnerLoop.h).
class TOwnerWindow
{
public:
    virtual ~TOwnerWindow() = default;
    // Runs Work on the owner's thread and returns once Work has returned. Called only
    // from other threads. When the owner is gone, returns without running Work.
    virtual void SendMessage(std::function<void()> Work) = 0;
    // Queues Work for the owner's thread and returns at once; any thread may call it.
    // The resolver's results come this way: its thread never waits for the owner's.
    virtual void Post(std::function<void()> Work) = 0;
    // Called by a client on the owner's thread whenever it armed or cancelled a timer:
    // the owner reads the client's NextTimer() again and calls RunTimers() by then.
    virtual void TimersChanged() { }
};

// The registration and call state, one byte. 16 and 17 are not used.
enum TSIPState : uint8_t {
    ssIdle = 0,
    ssRegistering = 1,
    ssRegistered = 2,
    ssInviting = 3,
    ssAuthenticating = 4,
    ssTrying = 5,
    ssRefused = 6,
    ssRinging = 7,
    ssCancelling = 8,
    ssNoAnswer = 9,
    ssDeclined = 10,
    ssServerError = 11,
    ssConnected = 12,
    ssHangingUp = 13,
    ssRemoteHangUp = 14,
    ssIncoming = 15,
    ssIncomingCancelled = 18,
};

// The kind of the pending client transaction. 2 is not used.
enum TSIPTransaction : uint8_t {
    trRegister = 0,
    trInvite = 1,
    trUnregister = 3,
};

// Kept for the callers that name the code of a refused text.
inline constexpr int ErrorBadText = ecBadText;

class TCustomSIPClient : public TCustomUDPClient, private TCallLink, private TRegistrationLink
{
public:
    TCustomSIPClient(TOwnerWindow* NewWindow, uint32_t NewMessageNumber);
    ~TCustomSIPClient() override;

    // The millisecond tick source of the SDP origin; tests replace it.
    static inline uint32_t (*TickSource)() = TickCount;
    // The clock of the protocol timers; tests replace it to step through a schedule.
    static inline TSIPClock::time_point (*ClockSource)() = TSIPClock::now;

    // Ports, set before Start: the server's SIP port, and the local one (0 = any free).
    // A server port of 0 is none given: the domain's NAPTR and SRV records decide
    // (RFC 3263 §4.2), and 5060 without them.
    uint16_t ServerPort = 5060;
    uint16_t LocalPort = 5060;
    // An outbound proxy ("sip:proxy.example.net:5070;lr"), set before Start: every
    // request goes there with a loose Route to it (RFC 3261 §8.1.2); the domain stays
    // registrar and address of record. Empty: requests go to the domain's server.
    std::string Proxy;
    // Learn our public address from the received and rport of the REGISTER's 2xx (RFC
    // 3581) and register it in Contact; false: the interface's address stays.
    bool LearnPublicAddress = true;
    // AF_INET or AF_INET6: only servers of that IP version are used; AF_UNSPEC: either,
    // IPv4 first where a name has both (set before Start).
    int ForcedFamily = AF_UNSPEC;
    // The transport asked for, set before Start: none lets the domain's (or proxy's) URI
    // and then its NAPTR and SRV records decide (RFC 3263 §4.1). A domain in a sips: URI
    // is reached over TLS whatever is asked.
    std::optional<TTransport> TransportChoice;
    // The domain was given as a sips: URI (RFC 3261 §19.1): TLS, and sips: in our URIs.
    bool SecureURI = false;
    // The CA certificates a TLS server's certificate is checked against; empty: the
    // system's store.
    std::string CaFile;
    // Header lines of the user's own for the INVITE ("Name: value", checked by
    // ReadUserHeader), set before Start.
    std::vector<std::string> UserHeaders;
    // The registration's lifetime asked for, in seconds (the Expires of our requests).
    uint32_t RegisterExpires = 1800;
    // How long a call may ring unanswered before it is cancelled; 0: no limit.
    std::chrono::milliseconds RingTimeout { std::chrono::seconds(60) };

    TOwnerWindow* Window;
    uint32_t MessageNumber;
    bool Running = false;
    std::unique_ptr<TSIPTransport> Transport;
    // TCP or TLS, opened when a server is reached over it or a request is too large for
    // UDP (RFC 3261 §18.1.1); null until then.
    std::unique_ptr<TStreamTransport> Stream;
    // The transport of the server in use, and the one the message in Head came over.
    TTransport ServerTransport = TTransport::Udp;
    TTransport PeerTransport = TTransport::Udp;
    // Why the last transport error happened, when errno does not say it (TLS); empty else.
    std::string TransportReason;
    TSessionList Sessions;
    TSession* CurrentSession = nullptr;
    uint32_t StartTick;
    TSocketAddress ServerAddress {};
    std::string ServerIP;
    std::string ViaPrefix;
    std::string ContactLine;
    std::string Branch;
    std::string FromLine;
    std::string CallID;
    std::string LastMethod;
    std::string RequestURI;
    std::string ToValue;
    // The To of the last response to our INVITE: the ACK of a final answer repeats it.
    std::string RemoteTo;
    uint32_t CSeqCounter = 0;
    TSIPState State = ssIdle;
    TSIPTransaction Transaction = trRegister;
    std::string DisplayName;
    std::string AccountId;
    std::string UserPassword;
    std::string Callee;
    std::string DomainName;
    std::string Body;
    std::string Output;
    std::string Head;
    int32_t LastStatus = 0;
    std::string LocalSdp;
    std::string RemoteSdp;
    bool AcceptCalls = false;

    // Where Transmit sends Output: the server for requests outside a dialog, the
    // dialog's next hop for the ACK of a 2xx and the BYE, the top Via's address for
    // responses.
    TSocketAddress Destination {};
    // Our own address (the SDP's, else the one that routes to the server) and the
    // local SIP port, as Via and Contact carry them.
    std::string LocalAddress;
    uint16_t LocalSipPort = 0;
    // The outgoing call: its INVITE, its dialogs, ring time, CANCEL rules, PRACK and
    // session timer.
    TCall Outgoing { *this };
    // A transaction ended without a final response (Timer B or F).
    bool TransactionTimedOut = false;
    // The pending client transactions.
    std::vector<std::unique_ptr<TClientTransaction>> Transactions;
    // INVITEs answered with 300 to 699 whose ACK a repeated answer gets again.
    std::vector<TCompletedInvite> CompletedInvites;
    // Our answers to the far end's requests, repeated for their repetitions.
    TServerTransactions Answers;
    // The credentials and the nonces of their realms.
    TDigest Digest;
    // How the last call attempt ended, as OnCallEnded carried it.
    TCallEnd CallEnd;
    // The registration: the lifetime asked for and granted, its refresh, 423, the
    // public address learned and its keep-alives, the last registration event.
    TRegistration Registration { *this };
    // The servers the domain located to, in the order to try them (RFC 3263 §4.3), the
    // one in use, and each one left so far with the reason ("192.0.2.1:5060 (503)").
    struct TTarget
    {
        TSocketAddress Address {};
        TTransport Transport = TTransport::Udp;
    };
    std::vector<TTarget> Targets;
    size_t TargetIndex = 0;
    std::vector<std::string> TargetsTried;

    // The end of the receive thread stopped last. A thread that Close left to finish
    // alone may still be on its way into Window->SendMessage; an owner that goes away
    // waits for this (releasing any hand-over it has pending) before it is destroyed.
    std::shared_ptr<TThreadExit> ReceiverExit;

    // Ends registration, thread and socket. Returns within about 10 ms, also inside the
    // hand-over of the thread it stops; no message is handed over after it returned.
    void Close() override;
    virtual void HandleMessage();
    virtual void Transmit();
    virtual void DoRegistered();
    virtual void DoRegistration();
    virtual void DoRemoteSdp();
    virtual void DoCallEnded();
    // A key pressed at the far end, sent as a SIP INFO within our call's dialog:
    // '0' to '9', '*', '#' or 'A' to 'D'.
    virtual void DoDigit(char /*Digit*/) { }
    virtual void SetState(TSIPState Value);
    // Reports the first error recorded after a Start; TSIPClient raises OnError.
    virtual void DoError() { }
    // The server to use is chosen (located, or the next one after a failure):
    // ServerAddress and ServerTransport name it, and no request has gone to it yet. The
    // owner may set another offer (SetSdpOffer) for the transport it goes over.
    virtual void DoServerChosen() { }

    void BuildSdpOffer(std::string_view Address, uint16_t Port);
    // An offer built by the owner in place of BuildSdpOffer's: Text is sent as it is, and
    // Address (the one its c= line names) is our own address in Via and Contact.
    void SetSdpOffer(std::string_view Address, std::string Text);
    // Refuses (ecBadText, nothing sent) texts that hold CR, LF or NUL.
    void Start(std::string_view NewDisplayName, std::string_view NewDomainName,
               std::string_view NewAccountId, std::string_view NewUserPassword);
    void Call(std::string_view Target);
    void HangUp();
    void Unregister();
    void HandleWindowMessage(TMessage& Message);
    // A registration may exist at the registrar: accepted, or a REGISTER with our
    // credentials is still unanswered (RFC 3261 §10.2.4 lets it succeed unseen).
    bool MayBeRegistered() const;
    // Closes at once without an un-REGISTER, for an owner whose wait for the registrar
    // has run out: a binding that may exist stays until it expires.
    void Abandon();

    // The earliest armed timer, time_point::max() when none. Owner's thread only.
    TSIPClock::time_point NextTimer() const;
    // Fires every timer that is due by ClockSource(): retransmissions, time-outs, the
    // ring time. Errors are recorded and reported as in a dispatch. Owner's thread only.
    void RunTimers();

    std::string HeaderValue(std::string_view Name) const { return ::HeaderValue(Head, Name); }
    // Position counted from 1 in Head.
    int32_t NumberAt(size_t Position) const { return ::NumberAt(Head, Position); }
    int StatusCode();
    void SendRequest(std::string_view Method, std::string_view To, std::string_view Extra,
                     std::string_view RequestBody);
    void SendNewRequest(std::string_view Method, std::string_view To, std::string_view Extra,
                        std::string_view RequestBody);
    void SendResponse(std::string_view Status, std::string_view Extra = {});
    void SendSdpResponse(std::string_view Status, std::string_view Extra = {});

    void HandleResponse();
    void HandleOwnRequest();
    void HandleForeignRequest();

    static std::string DigestHA1(std::string_view UserId, std::string_view Realm,
                                 std::string_view Password)
    {
        return TDigest::HA1(UserId, Realm, Password);
    }

    // The pending transaction of a CSeq number and method, or null.
    TClientTransaction* FindTransaction(uint32_t Number, std::string_view Method) const;
    // The address a response to the request in Head goes to (RFC 3261 §18.2.2, RFC 3581),
    // and the request's Via lines with received and rport filled in.
    TSocketAddress ResponseAddress() const;
    std::string ResponseViaLines(std::string_view Colon) const;
    // Our To value for a response: the request's, with a tag of ours when it has none.
    std::string ResponseTo() const;

private:
    int EntryDepth = 0;
    bool ErrorReported = false;
    bool ClosePending = false;
    std::string SdpAddress;
    // "Route: <proxy;lr>\r\n" with an outbound proxy, else empty.
    std::string OutboundRoute;
    // The name a TLS server's certificate must carry: the host located (RFC 5922 §4.1).
    std::string TlsServerName;
    // The local address and port of the stream connection that ViaPrefixOver last named.
    std::string StreamAddress;
    uint16_t StreamPort = 0;
    TSIPClock::time_point ReportedTimer = TSIPClock::time_point::max();
    std::string LocalTag;

    // The look-ups under way (0: none), and the token their results check on the owner's
    // thread: a new one for each Start, dropped by Close.
    uint64_t LocateId = 0;
    uint64_t HopLookupId = 0;
    std::shared_ptr<TCustomSIPClient*> LookupLife;

    void StopThread();
    // Opens the socket in Family, binds it to LocalPort and starts its transport.
    void OpenTransport();
    void ReportError();
    void CancelLookups();
    // Runs Work on the owner's thread with the result of a look-up, unless this client
    // was closed or destroyed meanwhile.
    TLocateDone OnOwnerThread(std::function<void(TCustomSIPClient&, TLocateResult)> Work);
    void Located(TLocateResult Result);
    // Turns to Targets[TargetIndex]: our address towards it, Via and Contact.
    void UseTarget();
    // A REGISTER or an unanswered INVITE failed at the current target (no answer, a
    // transport error, 503): sends it again to the next target. False when none is left.
    bool FailOver(const TClientTransaction& Failed, const std::string& Why);
    void HopResolved(uint32_t InviteNumber, const std::string& RemoteTag, TLocateResult Result);
    void NotifyTimers();
    // Runs one entry point from outside; the first error after a Start that leaves
    // the outermost entry is reported once through DoError, then passed on.
    template <typename F> void Entry(F&& Work);
    void Received(TReceivedMessage& Message);
    void TransportFailed(const TTransportError& Failure);

    // Via: the prefix of the top Via; empty: ViaPrefix, the one of the server's transport.
    std::string ComposeRequest(std::string_view Method, std::string_view Uri,
                               std::string_view RequestBranch, uint32_t Number, std::string_view To,
                               std::string_view Extra, std::string_view RequestBody,
                               std::string_view Via = {}) const;
    // "sip" or "sips": the scheme of our URIs.
    std::string_view Scheme() const { return SecureURI ? "sips" : "sip"; }
    // Our Contact URI at HostPort ("sip:1001@192.0.2.5:5060;transport=tcp").
    std::string OwnContactURI(std::string_view HostPort) const;
    // "Via: SIP/2.0/TCP 192.0.2.5:40312;rport;branch=z9hG4bK" for a request to To over
    // Over; opens the stream transport (and its connection to To) when it needs one.
    std::string ViaPrefixOver(TTransport Over, const TSocketAddress& To);
    // The stream transport of Kind, started; an error is raised when it cannot start.
    TStreamTransport& StreamOf(TTransport Kind);
    // The transport Text goes over: a request over the one its top Via names, a response
    // over the one its request came by, anything else over the server's.
    TTransport TransportOf(std::string_view Text) const;
    void Send(const std::string& Text, const TSocketAddress& To);
    std::unique_ptr<TClientTransaction> Take(TClientTransaction* Done);
    void ClosePendingDone();
    void SendBye();
    void SendCancel(TClientTransaction& Invite);
    void SendAck(TClientTransaction& Invite, bool For2xx);
    // The next hop of a dialog's requests; Keep: a name is resolved for the dialog kept.
    TSocketAddress DialogHop(const TDialog& Of, bool Keep);
    bool RepeatAck(uint32_t Number, int Code);
    void HandleInviteResponse(TClientTransaction* Invite, int Code);
    // The header lines of every INVITE of ours before its body: the extensions we
    // support, the session timer asked for, the user's own lines, the body's type.
    // Initial: the call's INVITE, with the session interval asked for after a 422.
    std::string InviteHeaders(bool Initial = true) const;
    void SessionTimerFired();
    void SendSessionRefresh();
    // A 422 to our INVITE: asks again with its Min-SE; false when that is not possible.
    bool SessionTooSmall(const TClientTransaction& Invite);
    void HandleRefreshResponse(TClientTransaction* Refresh, int Code);
    // RFC 3261 §8.2.2.3: the extensions a request requires that we do not know.
    std::string UnsupportedRequired() const;
    void HandleRegisterResponse(TClientTransaction* Register, int Code);
    void HandleByeResponse();
    void Challenged(TClientTransaction* Pending, int Code);
    void CallFailed(TSIPState Value, TCallCause Cause, int Status = 0, int TransportError = 0);
    void EndCall(TCallCause Cause, int Status = 0, int TransportError = 0);
    void ReportRegistration(TRegistrationState Value, int Status = 0, int TransportError = 0,
                            bool MayRemain = false);
    void EndSend();
    void TimedOut(std::unique_ptr<TClientTransaction> Done, int TransportError = 0);
    void RingTimeUp();
    // The un-REGISTER of the owner's flow.
    void SendUnregister();
    // The To of our REGISTER requests: the address of record.
    std::string RegistrationTo() const;
    void RefreshRegistration();
    void Answer(std::string_view Status, std::string_view Extra = {});
    bool RepeatAnswer();
    std::string CurrentReason() const;

    // What the call asks of the client.
    TSIPClock::time_point CallClock() const override { return ClockSource(); }
    std::string CallLocalTag() const override;
    TSocketAddress CallHop(const TDialog& Of, bool Keep) override { return DialogHop(Of, Keep); }
    uint32_t SendInDialog(std::string_view Method, std::string_view Uri, const TSocketAddress& Hop,
                          std::string_view To, std::string_view Extra) override;
    void SendDialogAck(TDialog& Of, uint32_t Number) override;
    void SendAgain(const std::string& Text, const TSocketAddress& To) override { Send(Text, To); }

    // What the registration asks of the client.
    TSIPClock::time_point RegistrationClock() const override { return ClockSource(); }
    TClientTransaction* SendRegister(std::string_view Extra, bool Refresh) override;
    void SendKeepAlive() override { Send("\r\n\r\n", ServerAddress); }
    std::string ContactUri(const std::string& HostPort) const override
    {
        return OwnContactURI(HostPort);
    }
    void MoveContact(const std::string& Address, uint16_t Port) override;
};

template <typename F> void TCustomSIPClient::Entry(F&& Work)
{
    struct TDepth
    {
        TCustomSIPClient& Client;
        ~TDepth()
        {
            if (--Client.EntryDepth == 0)
                Client.NotifyTimers();
        }
    } Depth { *this };
    ++EntryDepth;
    try {
        Work();
    } catch (const EAbort&) {
        if (EntryDepth == 1)
            ReportError();
        throw;
    }
}

// The client whose hooks are events for its owner.
class TSIPClient : public TCustomSIPClient
{
public:
    using TSIPEvent = std::function<void(TSIPClient* Sender)>;

    TSIPClient(TOwnerWindow* NewWindow, uint32_t NewMessageNumber)
        : TCustomSIPClient(NewWindow, NewMessageNumber)
    { }
    ~TSIPClient() override;

    TSIPEvent OnSend;
    TSIPEvent OnReceive;
    TSIPEvent OnStateChange;
    TSIPEvent OnRegistered;
    TSIPEvent OnClose;
    TSIPEvent OnError;
    TSIPEvent OnRemoteSdp;
    // Each call attempt ends once, with its cause and the status that ended it.
    std::function<void(TSIPClient* Sender, const TCallEnd& End)> OnCallEnded;
    // Every change of the registration: accepted, refused, unanswered, removed.
    std::function<void(TSIPClient* Sender, const TRegistrationEvent& Event)> OnRegistration;
    // Each key of a SIP INFO in our call's dialog (answered 200 before this is raised).
    std::function<void(TSIPClient* Sender, char Digit)> OnDigit;
    // The server and the transport to it are chosen, before any request goes there.
    TSIPEvent OnServerChosen;

    void Close() override;
    void HandleMessage() override;
    void Transmit() override;
    void DoRegistered() override;
    void DoRegistration() override;
    void DoRemoteSdp() override;
    void DoCallEnded() override;
    void DoDigit(char Digit) override;
    void SetState(TSIPState Value) override;
    void DoError() override;
    void DoServerChosen() override;
};
