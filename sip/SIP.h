// The single-account SIP user agent over UDP.
#pragma once

#include "net/UDP.h"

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
// and window-less runners with an event loop of their own.
class TOwnerWindow
{
public:
    virtual ~TOwnerWindow() = default;
    // Runs Work on the owner's thread and returns once Work has returned. Called only
    // from other threads. When the owner is gone, returns without running Work.
    virtual void SendMessage(std::function<void()> Work) = 0;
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

// Frames one received datagram into a SIP message: Head runs through the CR LF of the
// last header line, Body holds exactly the Content-Length characters after the blank
// line. False (and Head, Body unspecified) when the datagram is to be dropped: a
// keep-alive, no blank line, no "Content-Length: " in the head, or a short body.
bool FrameMessage(std::string_view Datagram, std::string& Head, std::string& Body);

// The value of the decimal digits that begin at Position (counted from 1) in Text;
// 0 when no digit stands there. 32 bits, wrapping on overflow.
int32_t NumberAt(std::string_view Text, size_t Position);

// The value of the first header line called Name in Head (exact case, no space before
// the colon, the start line never matches), without the spaces after the colon and up
// to the next CR; empty when there is none.
std::string HeaderValue(std::string_view Head, std::string_view Name);

// The value of the parameter Name in a digest challenge: the first occurrence of Name
// anywhere in Header, directly followed by "=", then a quoted or a plain value.
std::string DigestParam(std::string_view Name, std::string_view Header);

// The request URI of a call to Target (a number, a user name or a SIP URI).
std::string CallURI(std::string_view Target, std::string_view DomainName);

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

    // The millisecond tick source of the tags and the SDP origin; tests replace it.
    static inline uint32_t (*TickSource)() = TickCount;

    // Ports, set before Start: the server's SIP port, and the local one (0 = any free).
    uint16_t ServerPort = 5060;
    uint16_t LocalPort = 5060;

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
    void Start(std::string_view NewDisplayName, std::string_view NewDomainName,
               std::string_view NewAccountId, std::string_view NewUserPassword);
    void Call(std::string_view Target);
    void HangUp();
    void Unregister();
    void HandleWindowMessage(TMessage& Message);

    std::string HeaderValue(std::string_view Name) const { return ::HeaderValue(Head, Name); }
    // Position counted from 1 in Head.
    int32_t NumberAt(size_t Position) const { return ::NumberAt(Head, Position); }
    int StatusCode();
    void SendRequest(std::string_view Method, std::string_view To, std::string_view Extra,
                     std::string_view RequestBody);
    void SendNewRequest(std::string_view Method, std::string_view To, std::string_view Extra,
                        std::string_view RequestBody);
    void SendResponse(std::string_view Status);
    void SendSdpResponse(std::string_view Status);

    void HandleResponse();
    void HandleOwnRequest();
    void HandleForeignRequest();

    std::string DigestHA1(std::string_view UserId, std::string_view Realm,
                          std::string_view Password) const;
    std::string DigestAuthorization(std::string_view Method, std::string_view Uri);
    void Authenticate();

private:
    std::shared_ptr<TReceiveControl> Control;
    int EntryDepth = 0;
    bool ErrorReported = false;

    static void ReceiveLoop(const std::shared_ptr<TReceiveControl>& Control,
                            TCustomSIPClient* Client);
    static void ThreadEntry(std::shared_ptr<TReceiveControl> Control, TCustomSIPClient* Client);
    std::string NewFromLine() const;
    void StopThread();
    void ReportError();
    // Runs one entry point from outside; the first error after a Start that leaves
    // the outermost entry is reported once through DoError, then passed on.
    template <typename F> void Entry(F&& Work);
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
