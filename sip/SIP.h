// The single-account SIP user agent over UDP.
#pragma once

#include "net/UDP.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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

// The text that a server sends to keep its binding alive; it is never a SIP message.
inline constexpr std::string_view KeepAlivePrefix = "Cirpack KeepAlive Packet";
inline constexpr std::string_view UserAgentText = "Talvexine 0.4.9 (2007-08-04)";

// Error codes of the client beyond the transport's table (codes 1 to 7):
// 8: a display name, account, domain or destination holds CR, LF or NUL; it would end
//    or split a header line, so nothing is sent.
inline constexpr int ErrorBadText = 8;

// The clock of the protocol timers; tests replace TCustomSIPClient::ClockSource.
using TSIPClock = std::chrono::steady_clock;

// RFC 3261 §17.1.1.1: round-trip estimate T1 and the longest non-INVITE interval T2.
inline constexpr std::chrono::milliseconds TimerT1 { 500 };
inline constexpr std::chrono::milliseconds TimerT2 { 4000 };

// Frames one received datagram into a SIP message: Head runs through the CR LF of the
// last header line, Body holds exactly the Content-Length characters after the blank
// line (RFC 3261 §18.3: over UDP, the rest of the datagram when there is no
// Content-Length). False (and Head, Body unspecified) when the datagram is to be
// dropped: a keep-alive, no blank line, or a body shorter than its Content-Length.
bool FrameMessage(std::string_view Datagram, std::string& Head, std::string& Body);

// The value of the decimal digits that begin at Position (counted from 1) in Text;
// 0 when no digit stands there. 32 bits, wrapping on overflow.
int32_t NumberAt(std::string_view Text, size_t Position);

// The value of the first header line called Name in Head, without the blanks around it
// and with folded lines joined by a space; empty when there is none. Header names match
// in any letter case and in their compact forms (RFC 3261 §7.3.1, §7.3.3: i, l, v, f,
// t, m, c, k). The start line never matches.
std::string HeaderValue(std::string_view Head, std::string_view Name);
// The values of every header line called Name, in order.
std::vector<std::string> HeaderValues(std::string_view Head, std::string_view Name);
// The elements of a comma-separated header value (Via, Route, Contact, challenges),
// commas inside double quotes or angle brackets not counting; blanks trimmed.
std::vector<std::string> SplitList(std::string_view Value);

// The parameter Name (any letter case) of a digest challenge or credentials, read as
// the list of name=value pairs after the scheme (RFC 7616 §3.3): a quoted value is
// unescaped; empty when absent.
std::string DigestParam(std::string_view Name, std::string_view Header);

// The first challenge in Values (the header lines of WWW-Authenticate or
// Proxy-Authenticate, each possibly a list) whose scheme is Digest and whose algorithm
// is MD5 or not named; empty when there is none.
std::string ChooseChallenge(const std::vector<std::string>& Values);

// The request URI of a call to Target (a number, a user name or a SIP URI).
std::string CallURI(std::string_view Target, std::string_view DomainName);

// True when Text holds no CR, LF or NUL.
bool CheckSipText(std::string_view Text);

// A display name as it goes on the wire: as it is when it is a sequence of tokens,
// otherwise a quoted string with " and \ escaped (RFC 3261 §25.1).
std::string DisplayNameText(std::string_view Name);

// The host and port of a SIP URI (in angle brackets or not); the port is 5060 when the
// URI names none. False when no host can be read.
bool URIHostPort(std::string_view URI, std::string& Host, uint16_t& Port);

// One client transaction over UDP (RFC 3261 §17.1): the request as it was sent, where it
// went, and its timers. INVITE: Timer A from T1, doubling, stopped by a provisional
// response; Timer B at 64*T1 in the Calling state. Others: Timer E from T1, doubling up
// to T2, at T2 after a provisional response; Timer F at 64*T1.
class TClientTransaction
{
public:
    TClientTransaction(std::string_view NewMethod, uint32_t NewCSeq, std::string_view NewBranch,
                       std::string_view NewUri, std::string NewRequest,
                       const TSocketAddress& NewDestination, TSIPClock::time_point Now);

    std::string Method;
    uint32_t CSeq;
    std::string Branch;
    std::string Uri;
    std::string Request;
    TSocketAddress Destination;
    // A provisional response has arrived (Proceeding).
    bool Provisional = false;
    // The request carried credentials; AuthRounds counts the challenges answered so far
    // for the request it repeats.
    bool Authorized = false;
    int AuthRounds = 0;
    TSIPClock::duration Interval;
    TSIPClock::time_point RetransmitAt;
    TSIPClock::time_point TimeoutAt;

    bool Invite() const { return Method == "INVITE"; }
    TSIPClock::time_point Next() const { return std::min(RetransmitAt, TimeoutAt); }
    // A provisional response: the INVITE stops repeating and has no more Timer B; other
    // requests repeat every T2.
    void ReceivedProvisional(TSIPClock::time_point Now);
    // Called when RetransmitAt has come: arms the next repetition.
    void Retransmitted(TSIPClock::time_point Now);
};

class TCustomSIPClient;
struct TReceiveControl;

// One incoming call: an INVITE from another dialog that rings until its caller clears it.
class TSession
{
public:
    // Builds a session from the INVITE that Client is dispatching, adds it to the
    // client's list, answers "180 RINGING", hands the caller's SDP to the client and
    // moves it to ssIncoming. A session whose ringing answer cannot be sent is taken
    // out of the list again and destroyed before the error goes on.
    static TSession* Create(TCustomSIPClient& Client);

    TCustomSIPClient& Client;
    std::string CallID;
    std::string FromText;
    std::string ToText;
    std::string HeaderBlock;

    void Respond(std::string_view Status);
    void HandleRequest();
    void HandleResponse();
    // Removes the session from the client's list and destroys it.
    void Finish();

private:
    explicit TSession(TCustomSIPClient& Owner);
    ~TSession() = default;
    friend class TSessionList;
};

// The incoming sessions of one client, in order of creation; owns them.
class TSessionList
{
public:
    TSessionList() = default;
    ~TSessionList() { Clear(); }
    TSessionList(const TSessionList&) = delete;
    TSessionList& operator=(const TSessionList&) = delete;

    // The first session whose Call-ID equals CallID byte for byte, or null.
    bool Find(std::string_view CallID, TSession*& Session) const;
    // Destroys every session, first to last, then empties the list.
    void Clear();
    void Add(TSession* Session) { Items.push_back(Session); }
    // Takes the first occurrence of Session out of the list without destroying it.
    void Remove(TSession* Session);
    size_t Count() const { return Items.size(); }
    TSession* operator[](size_t Index) const { return Items[Index]; }

private:
    std::vector<TSession*> Items;
};

// The SIP user agent: one account, its registration and one outgoing call at a time,
// a receive thread that hands each message over to the owner's thread.
class TCustomSIPClient : public TCustomUDPClient
{
public:
    TCustomSIPClient(TOwnerWindow* NewWindow, uint32_t NewMessageNumber);
    ~TCustomSIPClient() override;

    // The millisecond tick source of the SDP origin; tests replace it.
    static inline uint32_t (*TickSource)() = TickCount;
    // The clock of the protocol timers; tests replace it to step through a schedule.
    static inline TSIPClock::time_point (*ClockSource)() = TSIPClock::now;

    // Ports, set before Start: the server's SIP port, and the local one (0 = any free).
    uint16_t ServerPort = 5060;
    uint16_t LocalPort = 5060;
    // How long a call may ring unanswered before it is cancelled; 0: no limit.
    std::chrono::milliseconds RingTimeout { std::chrono::seconds(60) };

    TOwnerWindow* Window;
    uint32_t MessageNumber;
    bool Running = false;
    std::thread Thread;
    TSessionList Sessions;
    TSession* CurrentSession = nullptr;
    uint32_t StartTick;
    TSocketAddress ServerAddress {};
    std::string ServerIP;
    std::string ExpiresValue;
    std::string ViaPrefix;
    std::string ContactLine;
    std::string Branch;
    std::string FromLine;
    std::string CallID;
    std::string LastMethod;
    std::string RequestURI;
    std::string ToValue;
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
    bool Registered = false;
    bool AcceptCalls = false;

    // Where Transmit sends Output: the server for requests outside a dialog, the
    // dialog's next hop for the ACK of a 2xx and the BYE, the top Via's address for
    // responses.
    TSocketAddress Destination {};
    // Our own address (the SDP's, else the one that routes to the server) and the
    // local SIP port, as Via and Contact carry them.
    std::string LocalAddress;
    uint16_t LocalSipPort = 0;
    // The dialog of the answered call (RFC 3261 §12.1.2): the far end's Contact URI,
    // the Record-Route values of the 2xx in reverse order, and the next hop.
    std::string RemoteTarget;
    std::vector<std::string> RouteSet;
    TSocketAddress DialogAddress {};
    // The final status of our INVITE (200, or 300 to 699), 0 while there is none.
    int CallStatus = 0;
    // The call was cancelled because it rang longer than RingTimeout.
    bool RingTimedOut = false;
    // A transaction ended without a final response (Timer B or F).
    bool TransactionTimedOut = false;
    // The pending client transactions.
    std::vector<std::unique_ptr<TClientTransaction>> Transactions;
    // When the unanswered call is to be cancelled (max: not armed).
    TSIPClock::time_point RingTimerAt = TSIPClock::time_point::max();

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
    virtual void DoRemoteSdp();
    virtual void DoCallEnded();
    virtual void SetState(TSIPState Value);
    // Reports the first error recorded after a Start; TSIPClient raises OnError.
    virtual void DoError() { }

    void BuildSdpOffer(std::string_view Address, uint16_t Port);
    // Refuses (error 8, nothing sent) texts that hold CR, LF or NUL.
    void Start(std::string_view NewDisplayName, std::string_view NewDomainName,
               std::string_view NewAccountId, std::string_view NewUserPassword);
    void Call(std::string_view Target);
    void HangUp();
    void Unregister();
    void HandleWindowMessage(TMessage& Message);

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
    void SendSdpResponse(std::string_view Status);

    void HandleResponse();
    void HandleOwnRequest();
    void HandleForeignRequest();

    std::string DigestHA1(std::string_view UserId, std::string_view Realm,
                          std::string_view Password) const;
    std::string DigestAuthorization(std::string_view Method, std::string_view Uri);
    void Authenticate();

    // The pending transaction of a CSeq number and method, or null.
    TClientTransaction* FindTransaction(uint32_t Number, std::string_view Method) const;
    // The address a response to the request in Head goes to (RFC 3261 §18.2.2, RFC 3581),
    // and the request's Via lines with received and rport filled in.
    TSocketAddress ResponseAddress() const;
    std::string ResponseViaLines(std::string_view Colon) const;
    // Our To value for a response: the request's, with a tag of ours when it has none.
    std::string ResponseTo() const;

private:
    std::shared_ptr<TReceiveControl> Control;
    int EntryDepth = 0;
    bool ErrorReported = false;
    bool ClosePending = false;
    bool CancelPending = false;
    // Our CANCEL crossed a 2xx: the call was ACKed and BYEd, and ends as unanswered.
    bool CancelledAnswer = false;
    std::string SdpAddress;
    TSIPClock::time_point ReportedTimer = TSIPClock::time_point::max();
    // The ACK last sent for a final response to an INVITE, repeated for its
    // retransmissions (RFC 3261 §13.2.2.4, §17.1.1.2).
    uint32_t AckCSeq = 0;
    bool AckFor2xx = false;
    std::string AckText;
    TSocketAddress AckAddress {};
    // The nonce last answered and its count (RFC 7616 §3.4: nc).
    std::string NonceInUse;
    uint32_t NonceCount = 0;
    std::string LocalTag;

    static void ReceiveLoop(const std::shared_ptr<TReceiveControl>& Control,
                            TCustomSIPClient* Client);
    static void ThreadEntry(std::shared_ptr<TReceiveControl> Control, TCustomSIPClient* Client);
    std::string NewFromLine();
    void StopThread();
    void ReportError();
    void NotifyTimers();
    // Runs one entry point from outside; the first error after a Start that leaves
    // the outermost entry is reported once through DoError, then passed on.
    template <typename F> void Entry(F&& Work);

    std::string ComposeRequest(std::string_view Method, std::string_view Uri,
                               std::string_view RequestBranch, uint32_t Number, std::string_view To,
                               std::string_view Extra, std::string_view RequestBody) const;
    void Send(const std::string& Text, const TSocketAddress& To);
    std::unique_ptr<TClientTransaction> Take(TClientTransaction* Done);
    void ClosePendingDone();
    void SendBye();
    void SendCancel(TClientTransaction& Invite);
    void SendAck(TClientTransaction& Invite, bool For2xx);
    void RepeatAck();
    std::string RouteLines() const;
    void KeepDialog();
    void HandleInviteResponse(TClientTransaction* Invite, int Code);
    void HandleRegisterResponse(TClientTransaction* Register, int Code);
    void HandleByeResponse();
    void Challenged(TClientTransaction* Pending, int Code);
    void CallFailed(TSIPState Value);
    void EndSend();
    void TimedOut(std::unique_ptr<TClientTransaction> Done);
    void RingTimeUp();
    void SendRegister();
};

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
    TSIPEvent OnCallEnded;

    void Close() override;
    void HandleMessage() override;
    void Transmit() override;
    void DoRegistered() override;
    void DoRemoteSdp() override;
    void DoCallEnded() override;
    void SetState(TSIPState Value) override;
    void DoError() override;
};
