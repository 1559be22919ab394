#include "sip/SIP.h"

#include "sip/md5.h"

#include <arpa/inet.h>
#include <cerrno>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace {

bool StartsWith(std::string_view Text, std::string_view Prefix)
{
    return Text.substr(0, Prefix.size()) == Prefix;
}

std::string Concat(std::initializer_list<std::string_view> Pieces)
{
    size_t Size = 0;
    for (auto Piece : Pieces)
        Size += Piece.size();
    std::string Result;
    Result.reserve(Size);
    for (auto Piece : Pieces)
        Result += Piece;
    return Result;
}

// The method that a CSeq value names: the word after its number.
std::string_view CSeqMethod(std::string_view Value)
{
    size_t At = 0;
    while (At < Value.size() && Value[At] >= '0' && Value[At] <= '9')
        ++At;
    while (At < Value.size() && (Value[At] == ' ' || Value[At] == '\t'))
        ++At;
    size_t End = At;
    while (End < Value.size() && Value[End] != ' ' && Value[End] != '\t')
        ++End;
    return Value.substr(At, End - At);
}

} // namespace

// What the receive thread and its client share. The thread co-owns it, so it outlives
// a client that has abandoned the thread. Stopped and the socket are guarded by Lock:
// the thread receives only while holding it and after finding Stopped clear, so a
// closed (and perhaps reused) descriptor is never read.
struct TReceiveControl
{
    std::mutex Lock;
    bool Stopped = false;
    int Socket = -1;
    int WakeFd = -1;
    TOwnerWindow* Window = nullptr;
    uint32_t MessageNumber = 0;
    // Set on the owner's thread while a message of this thread is being dispatched.
    bool InHandOver = false;
    std::shared_ptr<TThreadExit> Exit = std::make_shared<TThreadExit>();

    TReceiveControl() = default;
    TReceiveControl(const TReceiveControl&) = delete;
    TReceiveControl& operator=(const TReceiveControl&) = delete;
    ~TReceiveControl()
    {
        if (WakeFd != -1)
            ::close(WakeFd);
    }

    bool IsStopped()
    {
        std::lock_guard Guard(Lock);
        return Stopped;
    }
};

bool FrameMessage(std::string_view Datagram, std::string& Head, std::string& Body)
{
    if (StartsWith(Datagram, KeepAlivePrefix))
        return false;
    size_t Blank = Datagram.find("\r\n\r\n");
    if (Blank == std::string_view::npos)
        return false;
    std::string_view HeadText = Datagram.substr(0, Blank + 2);
    static constexpr std::string_view LengthName = "Content-Length: ";
    size_t LengthAt = HeadText.find(LengthName);
    if (LengthAt == std::string_view::npos)
        return false;
    // Servers may pad the value with further blanks (SIPp's [len] does): they are
    // skipped, so that such a message keeps its body. NumberAt counts from 1.
    size_t DigitsAt = LengthAt + LengthName.size();
    while (DigitsAt < HeadText.size() && HeadText[DigitsAt] == ' ')
        ++DigitsAt;
    int32_t Length = NumberAt(HeadText, DigitsAt + 1);
    // A length that wrapped below zero cannot be satisfied by any datagram.
    if (Length < 0 || Datagram.size() - (Blank + 4) < static_cast<size_t>(Length))
        return false;
    Head.assign(HeadText);
    Body.assign(Datagram.substr(Blank + 4, static_cast<size_t>(Length)));
    return true;
}

int32_t NumberAt(std::string_view Text, size_t Position)
{
    uint32_t Value = 0;
    for (size_t At = Position; At >= 1 && At <= Text.size(); ++At) {
        char Digit = Text[At - 1];
        if (Digit < '0' || Digit > '9')
            break;
        Value = Value * 10 + static_cast<uint32_t>(Digit - '0');
    }
    return static_cast<int32_t>(Value);
}

std::string HeaderValue(std::string_view Head, std::string_view Name)
{
    std::string Search = Concat({ "\r\n", Name, ":" });
    size_t At = Head.find(Search);
    if (At == std::string_view::npos)
        return {};
    At += Search.size();
    while (At < Head.size() && Head[At] == ' ')
        ++At;
    size_t End = Head.find('\r', At);
    return std::string(Head.substr(At, End == std::string_view::npos ? End : End - At));
}

std::string DigestParam(std::string_view Name, std::string_view Header)
{
    size_t At = Header.find(Name);
    if (At == std::string_view::npos)
        return {};
    size_t Equals = At + Name.size();
    // At least two characters must follow the name: the "=" and one of the value.
    if (Header.size() < Equals + 3 || Header[Equals] != '=')
        return {};
    if (Header[Equals + 1] == '"') {
        size_t From = Equals + 2;
        size_t To = Header.find('"', From);
        return std::string(Header.substr(From, To == std::string_view::npos ? To : To - From));
    }
    size_t From = Equals + 1;
    size_t To = Header.find_first_of(" ,", From);
    return std::string(Header.substr(From, To == std::string_view::npos ? To : To - From));
}

std::string CallURI(std::string_view Target, std::string_view DomainName)
{
    if (Target.find('@') == std::string_view::npos)
        return Concat({ "sip:", Target, "@", DomainName });
    if (StartsWith(Target, "sip:"))
        return std::string(Target);
    return Concat({ "sip:", Target });
}

// ---------------------------------------------------------------------------------------
// TSession, TSessionList

TSession::TSession(TCustomSIPClient& Owner)
    : Client(Owner)
{
    CallID = Client.HeaderValue("Call-ID");
    Client.Sessions.Add(this);
    try {
        FromText = Client.HeaderValue("From") + "\r\n";
        ToText = Concat({ Client.HeaderValue("To"),
                          ";tag=", std::to_string(TCustomSIPClient::TickSource()), "\r\n" });
        HeaderBlock = Concat({ "From: ", FromText, "To: ", ToText, "Call-ID: ", CallID, "\r\n",
                               "Max-Forwards: 70\r\n", "Expires: 1800", "\r\n",
                               "User-Agent: ", UserAgentText, "\r\n" });
        Respond("180 RINGING");
    } catch (...) {
        Client.Sessions.Remove(this);
        throw;
    }
}

TSession* TSession::Create(TCustomSIPClient& Client)
{
    auto* Session = new TSession(Client);
    Client.DoRemoteSdp();
    Client.SetState(ssIncoming);
    return Session;
}

void TSession::Respond(std::string_view Status)
{
    // Unlike the client's own answers, these name the datagram's real sender.
    Client.Output = Concat({ "SIP/2.0 ", Status, "\r\n", "Via: ", Client.HeaderValue("Via"),
                             ";received=", AddressText(Client.PeerAddress.sin_addr.s_addr), "\r\n",
                             HeaderBlock, "CSeq: ", Client.HeaderValue("CSeq"), "\r\n",
                             "Content-Length: 0\r\n", "\r\n" });
    Client.Transmit();
}

void TSession::HandleRequest()
{
    if (StartsWith(Client.Head, "BYE ")) {
        Respond("200 OK");
        if (Client.State == ssConnected) {
            Client.SetState(ssRemoteHangUp);
            Client.DoCallEnded();
            Finish();
        }
    } else if (StartsWith(Client.Head, "CANCEL ")) {
        Respond("200 OK");
        if (Client.State == ssIncoming) {
            Client.SetState(ssIncomingCancelled);
            Client.DoCallEnded();
            Finish();
        }
    }
}

void TSession::HandleResponse()
{
    int Code = Client.StatusCode();
    if (Code == 200 && Client.State == ssHangingUp) {
        Client.DoCallEnded();
        Client.SetState(ssRegistered);
        Finish();
    }
}

void TSession::Finish()
{
    Client.Sessions.Remove(this);
    if (Client.CurrentSession == this)
        Client.CurrentSession = nullptr;
    delete this;
}

bool TSessionList::Find(std::string_view CallID, TSession*& Session) const
{
    for (TSession* Item : Items)
        if (Item->CallID == CallID) {
            Session = Item;
            return true;
        }
    Session = nullptr;
    return false;
}

void TSessionList::Clear()
{
    std::vector<TSession*> Doomed;
    Doomed.swap(Items);
    for (TSession* Item : Doomed) {
        if (Item->Client.CurrentSession == Item)
            Item->Client.CurrentSession = nullptr;
        delete Item;
    }
}

void TSessionList::Remove(TSession* Session)
{
    for (auto It = Items.begin(); It != Items.end(); ++It)
        if (*It == Session) {
            Items.erase(It);
            return;
        }
}

// ---------------------------------------------------------------------------------------
// TCustomSIPClient: construction, start, thread, close

TCustomSIPClient::TCustomSIPClient(TOwnerWindow* NewWindow, uint32_t NewMessageNumber)
    : Window(NewWindow)
    , MessageNumber(NewMessageNumber)
    , StartTick(TickSource())
{ }

TCustomSIPClient::~TCustomSIPClient()
{
    Sessions.Clear();
    TCustomSIPClient::Close();
}

template <typename F> void TCustomSIPClient::Entry(F&& Work)
{
    struct TDepth
    {
        int& Depth;
        ~TDepth() { --Depth; }
    } Depth { ++EntryDepth };
    try {
        Work();
    } catch (const EAbort&) {
        if (EntryDepth == 1)
            ReportError();
        throw;
    }
}

void TCustomSIPClient::ReportError()
{
    if (!ErrorReported) {
        ErrorReported = true;
        DoError();
    }
}

std::string TCustomSIPClient::NewFromLine() const
{
    return Concat({ "From: ", DisplayName, " <sip:", AccountId, "@", DomainName,
                    ">;tag=", std::to_string(TickSource()), "\r\n" });
}

void TCustomSIPClient::Start(std::string_view NewDisplayName, std::string_view NewDomainName,
                             std::string_view NewAccountId, std::string_view NewUserPassword)
{
    ErrorReported = false;
    Entry([&] {
        Close();
        DisplayName = NewDisplayName;
        DomainName = NewDomainName;
        AccountId = NewAccountId;
        UserPassword = NewUserPassword;
        CallID = Concat({ RandomHexTag(), "@", DomainName });
        Head.clear();
        Body.clear();

        uint32_t Address = ResolveHost(DomainName);
        if (Address == NoAddress) {
            // The code that reaches the owner is the domain's, whatever HangUp met.
            try {
                HangUp();
            } catch (const EAbort&) { }
            RaiseError(1);
        }
        ServerIP = AddressText(Address);

        Open();
        Bind(LocalPort);

        auto NewControl = std::make_shared<TReceiveControl>();
        NewControl->Socket = Socket;
        NewControl->Window = Window;
        NewControl->MessageNumber = MessageNumber;
        NewControl->WakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (NewControl->WakeFd == -1)
            RaiseError(LastSocketError());
        Control = NewControl;
        Running = true;
        try {
            Thread = std::thread(ThreadEntry, Control, this);
        } catch (const std::system_error& Error) {
            RaiseError(SocketErrorBase + Error.code().value());
        }

        ServerAddress = TSocketAddress {};
        ServerAddress.sin_family = AF_INET;
        ServerAddress.sin_port = htons(ServerPort);
        ServerAddress.sin_addr.s_addr = Address;
        ExpiresValue = "1800";
        ViaPrefix = Concat({ "Via: SIP/2.0/UDP ", DomainName, ";rport;branch=z9hG4bK" });
        FromLine = NewFromLine();
        ContactLine
            = Concat({ "Contact: ", DisplayName, " <sip:", AccountId, "@", DomainName, ">\r\n" });
        Registered = false;
        RemoteTo.clear();
        State = ssIdle;
        Transaction = trRegister;
        SetState(ssRegistering);
        RequestURI = Concat({ "sip:", DomainName });
        ToValue = Concat({ DisplayName, " <sip:", AccountId, "@", DomainName, ">" });
        SendNewRequest("REGISTER", ToValue, "", "");
    });
}

void TCustomSIPClient::ThreadEntry(std::shared_ptr<TReceiveControl> Control,
                                   TCustomSIPClient* Client)
{
    try {
        ReceiveLoop(Control, Client);
    } catch (...) {
        // The thread ends; nothing is left locked and the client is not touched.
    }
    Control->Exit->Signal();
}

void TCustomSIPClient::ReceiveLoop(const std::shared_ptr<TReceiveControl>& Control,
                                   TCustomSIPClient* Client)
{
    std::string Datagram, NewHead, NewBody;
    TSocketAddress Peer {};
    for (;;) {
        pollfd Waits[2] = { { Control->Socket, POLLIN, 0 }, { Control->WakeFd, POLLIN, 0 } };
        int Ready = ::poll(Waits, 2, -1);
        int PollError = Ready < 0 ? errno : 0;
        {
            std::lock_guard Guard(Control->Lock);
            if (Control->Stopped)
                return;
            if (Ready < 0 && PollError != EINTR)
                return;
            if (Ready <= 0 || !(Waits[0].revents & (POLLIN | POLLERR)))
                continue;
            ReceiveDatagramFrom(Control->Socket, Datagram, Peer, MSG_DONTWAIT);
        }
        if (!FrameMessage(Datagram, NewHead, NewBody) || !Control->Window)
            continue;
        // The owner's thread copies the message into the client and dispatches it,
        // unless the client has been closed since: the client may be gone by then.
        Control->Window->SendMessage([Control, Client, MessageHead = std::move(NewHead),
                                      MessageBody = std::move(NewBody), Peer]() mutable {
            if (Control->IsStopped())
                return;
            Client->Head = std::move(MessageHead);
            Client->Body = std::move(MessageBody);
            Client->PeerAddress = Peer;
            struct TInside
            {
                TReceiveControl& Block;
                ~TInside() { Block.InHandOver = false; }
            } Inside { *Control };
            Control->InHandOver = true;
            TMessage Message { Control->MessageNumber, 1, 0, 0 };
            try {
                Client->HandleWindowMessage(Message);
            } catch (const EAbort&) {
                // Recorded in ErrorCode (and reported once); the thread goes on receiving.
            }
        });
        NewHead.clear();
        NewBody.clear();
    }
}

void TCustomSIPClient::StopThread()
{
    Running = false;
    if (!Control)
        return;
    // Inside the hand-over of this very thread, waiting for it is pointless: it cannot
    // end before the dispatch that runs this Close has returned.
    bool Inside = Control->InHandOver;
    {
        std::lock_guard Guard(Control->Lock);
        Control->Stopped = true;
        if (Socket != -1) {
            ::close(Socket);
            Socket = -1;
        }
    }
    uint64_t One = 1;
    [[maybe_unused]] ssize_t Written = ::write(Control->WakeFd, &One, sizeof One);
    WaitOrKillThread(Thread, Control->Exit, Inside ? 0 : 10);
    ReceiverExit = Control->Exit;
    Control.reset();
}

void TCustomSIPClient::Close()
{
    // Only an open socket can carry the un-REGISTER; a failed send of it is recorded,
    // and the closing goes on.
    if (Registered && Socket != -1) {
        try {
            Unregister();
        } catch (const EAbort&) {
            ReportError();
        }
    }
    StopThread();
    TCustomUDPClient::Close();
}

// ---------------------------------------------------------------------------------------
// Dispatch and sending

void TCustomSIPClient::HandleWindowMessage(TMessage& Message)
{
    Entry([&] {
        if (Message.WParam == 1)
            HandleMessage();
    });
}

void TCustomSIPClient::HandleMessage()
{
    bool IsResponse = StartsWith(Head, "SIP/2.0 ");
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
        if (Id == CallID)
            HandleResponse();
        else
            SendResponse("481 Call/Transaction Does Not Exist");
    } else if (Id == CallID) {
        HandleOwnRequest();
    } else {
        HandleForeignRequest();
    }
}

void TCustomSIPClient::Transmit()
{
    if (Socket == -1)
        RaiseError(7);
    if (Output.empty())
        return;
    ssize_t Sent
        = ::sendto(Socket, Output.data(), Output.size(), 0,
                   reinterpret_cast<const sockaddr*>(&ServerAddress), sizeof ServerAddress);
    if (Sent == 0)
        RaiseError(3);
    if (Sent < 0) {
        int Error = errno;
        if (Error == EAGAIN || Error == EWOULDBLOCK)
            return;
        RaiseError(SocketErrorBase + Error);
    }
    if (static_cast<size_t>(Sent) == Output.size())
        Output.clear();
}

void TCustomSIPClient::DoRegistered()
{
    Registered = true;
}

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
    LocalSdp = Concat({ "v=0\r\no=Talvexine ", std::to_string(StartTick), " ",
                        std::to_string(TickSource()), " IN IP4 ", Address, "\r\n", "s=SIP Call\r\n",
                        "c=IN IP4 ", Address, "\r\n", "t=0 0\r\n", "m=audio ", std::to_string(Port),
                        " RTP/AVP 8\r\n", "b=AS:64\r\n", "a=rtpmap:8 PCMA/8000/1\r\n",
                        "a=ptime:30\r\n" });
}

int TCustomSIPClient::StatusCode()
{
    if (!StartsWith(Head, "SIP/2.0 "))
        RaiseError(5);
    int Code = NumberAt(9);
    LastStatus = Code;
    if (Code < 100 || Code > 699)
        RaiseError(5);
    return Code;
}

// clang-format off
void TCustomSIPClient::SendRequest(std::string_view Method, std::string_view To,
                                   std::string_view Extra, std::string_view RequestBody)
{
    LastMethod = Method;
    Output = Concat({ Method, " ", RequestURI, " SIP/2.0\r\n",
                      ViaPrefix, Branch, "\r\n",
                      FromLine,
                      "To: ", To, "\r\n",
                      "Call-ID: ", CallID, "\r\n",
                      "CSeq: ", std::to_string(CSeqCounter), " ", Method, "\r\n",
                      "Max-Forwards: 70\r\n",
                      Extra,
                      "Content-Length: ", std::to_string(RequestBody.size()), "\r\n",
                      "\r\n",
                      RequestBody });
    Transmit();
}

void TCustomSIPClient::SendNewRequest(std::string_view Method, std::string_view To,
                                      std::string_view Extra, std::string_view RequestBody)
{
    Branch = RandomHexTag();
    ++CSeqCounter;
    std::string Extra2 = Concat({ ContactLine, "Expires: ", ExpiresValue, "\r\n",
                                  "User-Agent: ", UserAgentText, "\r\n", Extra });
    SendRequest(Method, To, Extra2, RequestBody);
}

void TCustomSIPClient::SendResponse(std::string_view Status)
{
    Output = Concat({ "SIP/2.0 ", Status, "\r\n",
                      "Via: ", HeaderValue("Via"), ";received=", ServerIP, "\r\n",
                      "From: ", HeaderValue("From"), "\r\n",
                      "To: ", HeaderValue("To"), "\r\n",
                      "Call-ID: ", HeaderValue("Call-ID"), "\r\n",
                      "CSeq: ", HeaderValue("CSeq"), "\r\n",
                      "Content-Length: 0\r\n",
                      "\r\n" });
    Transmit();
}

void TCustomSIPClient::SendSdpResponse(std::string_view Status)
{
    // The copied header lines of this answer have no space after the colon.
    Output = Concat({ "SIP/2.0 ", Status, "\r\n",
                      "Via:", HeaderValue("Via"), ";received=", ServerIP, "\r\n",
                      "From:", HeaderValue("From"), "\r\n",
                      "To:", HeaderValue("To"), "\r\n",
                      "Call-ID:", HeaderValue("Call-ID"), "\r\n",
                      "CSeq:", HeaderValue("CSeq"), "\r\n",
                      ContactLine,
                      "Content-Type: application/sdp\r\n",
                      "Content-Length: ", std::to_string(LocalSdp.size()), "\r\n",
                      "\r\n",
                      LocalSdp });
    Transmit();
}
// clang-format on

// ---------------------------------------------------------------------------------------
// Registration and call state machine

void TCustomSIPClient::Call(std::string_view Target)
{
    Entry([&] {
        if (State != ssRegistered && State != ssNoAnswer && State != ssRemoteHangUp)
            return;
        Callee = Target;
        RequestURI = CallURI(Target, DomainName);
        FromLine = NewFromLine();
        ToValue = Concat({ "<", RequestURI, ">" });
        RemoteTo.clear();
        SetState(ssInviting);
        Transaction = trInvite;
        RemoteSdp.clear();
        SendNewRequest("INVITE", ToValue, "Content-Type: application/sdp\r\n", LocalSdp);
    });
}

void TCustomSIPClient::Unregister()
{
    Entry([&] {
        if (!Registered)
            return;
        ExpiresValue = "0";
        SetState(ssRegistering);
        RequestURI = Concat({ "sip:", DomainName });
        ToValue = Concat({ DisplayName, " <sip:", AccountId, "@", DomainName, ">" });
        Transaction = trUnregister;
        SendNewRequest("REGISTER", ToValue, "", "");
    });
}

void TCustomSIPClient::HangUp()
{
    Entry([&] {
        switch (State) {
        case ssIdle:
        case ssRegistering:
        case ssInviting:
            SetState(ssNoAnswer);
            DoCallEnded();
            break;
        case ssRegistered:
            Unregister();
            break;
        case ssAuthenticating:
        case ssTrying:
        case ssRinging:
            SetState(ssCancelling);
            SendRequest("CANCEL", ToValue, "", "");
            break;
        case ssDeclined:
        case ssIncomingCancelled:
            SetState(ssRegistered);
            break;
        case ssConnected:
            SetState(ssHangingUp);
            SendNewRequest("BYE", RemoteTo, "", "");
            break;
        default:
            DoCallEnded();
        }
    });
}

void TCustomSIPClient::HandleResponse()
{
    // While the un-REGISTER is pending, only its own answer may complete it: a late
    // answer to the INVITE or to the BYE must not end (or challenge) the registration.
    if (Transaction == trUnregister && CSeqMethod(HeaderValue("CSeq")) != "REGISTER")
        return;

    RemoteTo = HeaderValue("To");
    if (RemoteTo.empty())
        RemoteTo = ToValue;
    int Code = StatusCode();

    auto StateIn = [this](std::initializer_list<TSIPState> States) {
        for (TSIPState Each : States)
            if (State == Each)
                return true;
        return false;
    };
    auto Ack = [this] { SendRequest("ACK", RemoteTo, "", ""); };

    if (Code == 100) {
        if (StateIn({ ssRegistering, ssInviting, ssAuthenticating })) {
            SetState(ssTrying);
            if (!Body.empty())
                DoRemoteSdp();
        }
    } else if (Code == 180) {
        if (StateIn({ ssInviting, ssAuthenticating, ssTrying })) {
            SetState(ssRinging);
            if (RemoteSdp.empty() && !Body.empty())
                DoRemoteSdp();
        }
    } else if (Code >= 181 && Code <= 189) {
        if (RemoteSdp.empty() && !Body.empty())
            DoRemoteSdp();
    } else if (Code == 200) {
        if (StateIn({ ssRegistering, ssInviting, ssAuthenticating, ssTrying, ssRinging })) {
            switch (Transaction) {
            case trRegister:
                SetState(ssRegistered);
                DoRegistered();
                break;
            case trInvite:
                if (RemoteSdp.empty())
                    DoRemoteSdp();
                Ack();
                SetState(ssConnected);
                break;
            case trUnregister:
                Registered = false;
                SetState(ssIdle);
                Close();
                break;
            }
        } else if (State == ssHangingUp) {
            DoCallEnded();
            SetState(ssRegistered);
        }
    } else if (Code == 401 || Code == 407) {
        if (StateIn({ ssRegistering, ssInviting, ssTrying })) {
            SetState(ssAuthenticating);
            Authenticate();
        } else if (State == ssAuthenticating) {
            // The credentials just sent were refused: nothing more is sent, but the
            // owner learns of it.
            RaiseError(6);
        }
    } else if (Code == 403 || Code == 406) {
        Ack();
        if (Transaction == trRegister) {
            SetState(ssRefused);
            DoCallEnded();
            RaiseError(6); // the registration was refused: the owner learns of it
        } else {
            SetState(ssDeclined);
        }
    } else if (Code == 404) {
        if (Transaction == trUnregister) {
            Registered = false;
            SetState(ssIdle);
            Close();
        }
    } else if (Code == 480 || Code == 486) {
        SetState(ssDeclined);
        Ack();
    } else if (Code == 487) {
        if (StateIn({ ssTrying, ssCancelling })) {
            SetState(ssNoAnswer);
            Ack();
            DoCallEnded();
        }
    } else if (Code == 500) {
        SetState(ssServerError);
        Ack();
        DoCallEnded();
    }
}

void TCustomSIPClient::HandleOwnRequest()
{
    if (StartsWith(Head, "INVITE ")) {
        SendSdpResponse("200 OK");
    } else if (StartsWith(Head, "BYE ")) {
        SendResponse("200 OK");
        if (State == ssConnected) {
            SetState(ssRemoteHangUp);
            DoCallEnded();
        }
    }
}

void TCustomSIPClient::HandleForeignRequest()
{
    if (!StartsWith(Head, "INVITE ")) {
        SendResponse("481 Call/Transaction Does Not Exist");
        return;
    }
    if (AcceptCalls
        && (State == ssRegistered || State == ssNoAnswer || State == ssRemoteHangUp
            || State == ssIncomingCancelled))
        CurrentSession = TSession::Create(*this);
}

// ---------------------------------------------------------------------------------------
// Digest authentication

std::string TCustomSIPClient::DigestHA1(std::string_view UserId, std::string_view Realm,
                                        std::string_view Password) const
{
    // A stored HA1 in braces stands for the password and is used as it is.
    if (Password.size() == 34 && Password.front() == '{' && Password.back() == '}')
        return std::string(Password.substr(1, 32));
    return MD5Hex(Concat({ UserId, ":", Realm, ":", Password }));
}

std::string TCustomSIPClient::DigestAuthorization(std::string_view Method, std::string_view Uri)
{
    bool Proxy = LastStatus == 407;
    std::string Challenge = HeaderValue(Proxy ? "Proxy-Authenticate" : "WWW-Authenticate");
    if (Challenge.empty())
        RaiseError(6);
    std::string Algorithm = DigestParam("algorithm", Challenge);
    if (!Algorithm.empty() && Algorithm != "MD5")
        RaiseError(6);
    std::string Realm = DigestParam("realm", Challenge);
    std::string Nonce = DigestParam("nonce", Challenge);
    std::string Opaque = DigestParam("opaque", Challenge);
    std::string HA1 = DigestHA1(AccountId, Realm, UserPassword);
    std::string HA2 = MD5Hex(Concat({ Method, ":", Uri }));
    std::string Response = MD5Hex(Concat({ HA1, ":", Nonce, ":", HA2 }));
    return Concat({ Proxy ? "Proxy-" : "", "Authorization: Digest username=\"", AccountId,
                    "\",realm=\"", Realm, "\",nonce=\"", Nonce, "\",response=\"", Response,
                    "\",uri=\"", Uri, "\",algorithm=MD5,opaque=\"", Opaque, "\"\r\n" });
}

void TCustomSIPClient::Authenticate()
{
    std::string Method = LastMethod;
    std::string Line = DigestAuthorization(Method, RequestURI);
    if (Method == "INVITE") {
        SendRequest("ACK", RemoteTo, "", "");
        SendNewRequest("INVITE", ToValue, Line + "Content-Type: application/sdp\r\n", LocalSdp);
    } else {
        SendNewRequest(Method, ToValue, Line, "");
    }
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
        OnCallEnded(this);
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
