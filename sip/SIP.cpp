#include "sip/SIP.h"

#include "sip/md5.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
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

char Lower(char C)
{
    return C >= 'A' && C <= 'Z' ? static_cast<char>(C - 'A' + 'a') : C;
}

bool SameText(std::string_view A, std::string_view B)
{
    if (A.size() != B.size())
        return false;
    for (size_t At = 0; At < A.size(); ++At)
        if (Lower(A[At]) != Lower(B[At]))
            return false;
    return true;
}

bool IsBlank(char C)
{
    return C == ' ' || C == '\t';
}

std::string_view Trim(std::string_view Text)
{
    while (!Text.empty() && IsBlank(Text.front()))
        Text.remove_prefix(1);
    while (!Text.empty() && IsBlank(Text.back()))
        Text.remove_suffix(1);
    return Text;
}

// The full name of a header in its compact form (RFC 3261 §7.3.3), or Name itself.
std::string_view LongName(std::string_view Name)
{
    if (Name.size() != 1)
        return Name;
    switch (Lower(Name[0])) {
    case 'i':
        return "Call-ID";
    case 'l':
        return "Content-Length";
    case 'v':
        return "Via";
    case 'f':
        return "From";
    case 't':
        return "To";
    case 'm':
        return "Contact";
    case 'c':
        return "Content-Type";
    case 'k':
        return "Supported";
    default:
        return Name;
    }
}

// Calls Visit(Name, Value) for each header line of Head after the start line, until it
// returns false. Blanks around the colon and the value are dropped; folded lines
// (RFC 3261 §7.3.1: a line that begins with a blank) are joined with one space.
template <typename F> void ForEachHeader(std::string_view Head, F&& Visit)
{
    size_t At = Head.find("\r\n");
    if (At == std::string_view::npos)
        return;
    At += 2;
    auto LineEnd = [&](size_t From) {
        size_t End = Head.find("\r\n", From);
        return End == std::string_view::npos ? Head.size() : End;
    };
    while (At < Head.size()) {
        size_t End = LineEnd(At);
        std::string_view Line = Head.substr(At, End - At);
        size_t Next = std::min(Head.size(), End + 2);
        size_t Colon = Line.find(':');
        if (Colon == std::string_view::npos || Line.empty() || IsBlank(Line[0])) {
            At = Next;
            continue;
        }
        std::string Value(Trim(Line.substr(Colon + 1)));
        while (Next < Head.size() && IsBlank(Head[Next])) {
            size_t FoldEnd = LineEnd(Next);
            std::string_view Fold = Trim(Head.substr(Next, FoldEnd - Next));
            if (!Fold.empty())
                Value += Value.empty() ? std::string(Fold) : " " + std::string(Fold);
            Next = std::min(Head.size(), FoldEnd + 2);
        }
        if (!Visit(Trim(Line.substr(0, Colon)), Value))
            return;
        At = Next;
    }
}

// The number and method of a CSeq value.
bool ReadCSeq(std::string_view Value, uint32_t& Number, std::string& Method)
{
    Value = Trim(Value);
    size_t At = 0;
    uint64_t Result = 0;
    while (At < Value.size() && Value[At] >= '0' && Value[At] <= '9' && At < 10)
        Result = Result * 10 + static_cast<uint64_t>(Value[At++] - '0');
    if (At == 0 || Result > 0xFFFFFFFFu)
        return false;
    Number = static_cast<uint32_t>(Result);
    Method = std::string(Trim(Value.substr(At)));
    return !Method.empty();
}

// The first word of a request's start line.
std::string_view RequestMethod(std::string_view Head)
{
    return Head.substr(0, std::min(Head.find(' '), Head.size()));
}

bool IsTokenChar(char C)
{
    return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9')
        || std::string_view("-.!%*_+`'~").find(C) != std::string_view::npos;
}

// A quoted string with " and \ escaped.
std::string Quoted(std::string_view Text)
{
    std::string Result = "\"";
    for (char C : Text) {
        if (C == '"' || C == '\\')
            Result += '\\';
        Result += C;
    }
    return Result + "\"";
}

// The name=value pairs of a challenge or credentials after the scheme word; quoted
// values unescaped. Blanks around "=" are allowed (RFC 3261 §25.1: EQUAL).
std::vector<std::pair<std::string, std::string>> DigestParams(std::string_view Header)
{
    std::vector<std::pair<std::string, std::string>> Result;
    Header = Trim(Header);
    // A leading scheme word is one that a blank, not "=", follows.
    size_t Word = 0;
    while (Word < Header.size() && !IsBlank(Header[Word]) && Header[Word] != '='
           && Header[Word] != ',')
        ++Word;
    if (Word < Header.size() && IsBlank(Header[Word])
        && Trim(Header.substr(Word)).substr(0, 1) != "=")
        Header = Header.substr(Word);
    for (const std::string& Item : SplitList(Header)) {
        size_t Equals = Item.find('=');
        if (Equals == std::string::npos)
            continue;
        std::string Name(Trim(std::string_view(Item).substr(0, Equals)));
        std::string_view Raw = Trim(std::string_view(Item).substr(Equals + 1));
        std::string Value;
        if (!Raw.empty() && Raw.front() == '"') {
            for (size_t At = 1; At < Raw.size() && Raw[At] != '"'; ++At) {
                if (Raw[At] == '\\' && At + 1 < Raw.size())
                    ++At;
                Value += Raw[At];
            }
        } else {
            Value = Raw;
        }
        Result.emplace_back(std::move(Name), std::move(Value));
    }
    return Result;
}

bool HasDigestParam(std::string_view Name, std::string_view Header)
{
    for (const auto& [Key, Value] : DigestParams(Header))
        if (SameText(Key, Name))
            return true;
    return false;
}

// 16 hexadecimal digits (64 bits) from the kernel's random source: tags and cnonce.
std::string RandomTag()
{
    return RandomHexTag().substr(0, 16);
}

// The URI of a From, To or Contact value (RFC 3261 §20.10): inside its angle
// brackets, else up to its first parameter.
std::string_view AddressURI(std::string_view Value)
{
    size_t Open = Value.find('<');
    if (Open != std::string_view::npos) {
        size_t Close = Value.find('>', Open);
        return Value.substr(Open + 1, Close == std::string_view::npos ? Close : Close - Open - 1);
    }
    return Trim(Value.substr(0, Value.find(';')));
}

TSocketAddress SocketAddress(uint32_t Address, uint16_t Port)
{
    TSocketAddress Result {};
    Result.sin_family = AF_INET;
    Result.sin_port = htons(Port);
    Result.sin_addr.s_addr = Address;
    return Result;
}

constexpr auto Never = TSIPClock::time_point::max();
const std::string_view AllowLine = "Allow: INVITE, ACK, CANCEL, BYE, OPTIONS\r\n";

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
    // No blank line, or nothing before it (a keep-alive of bare CR LFs).
    if (Blank == std::string_view::npos || Blank == 0)
        return false;
    std::string_view HeadText = Datagram.substr(0, Blank + 2);
    size_t Rest = Datagram.size() - (Blank + 4);
    size_t Length = Rest;
    bool Found = false, Valid = true;
    ForEachHeader(HeadText, [&](std::string_view Name, const std::string& Value) {
        if (!SameText(LongName(Name), "Content-Length"))
            return true;
        Found = true;
        uint64_t Number = 0;
        for (size_t At = 0; At < Value.size() && Value[At] >= '0' && Value[At] <= '9'; ++At) {
            Number = Number * 10 + static_cast<uint64_t>(Value[At] - '0');
            if (Number > Rest) {
                Valid = false;
                break;
            }
        }
        Length = static_cast<size_t>(Number);
        return false;
    });
    // RFC 3261 §18.3: over UDP a missing Content-Length means the rest of the datagram;
    // a body shorter than its Content-Length drops the message.
    if (!Valid || (Found && Length > Rest))
        return false;
    Head.assign(HeadText);
    Body.assign(Datagram.substr(Blank + 4, Length));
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
    std::string Result;
    std::string_view Wanted = LongName(Name);
    ForEachHeader(Head, [&](std::string_view Each, const std::string& Value) {
        if (!SameText(LongName(Each), Wanted))
            return true;
        Result = Value;
        return false;
    });
    return Result;
}

std::vector<std::string> HeaderValues(std::string_view Head, std::string_view Name)
{
    std::vector<std::string> Result;
    std::string_view Wanted = LongName(Name);
    ForEachHeader(Head, [&](std::string_view Each, const std::string& Value) {
        if (SameText(LongName(Each), Wanted))
            Result.push_back(Value);
        return true;
    });
    return Result;
}

std::vector<std::string> SplitList(std::string_view Value)
{
    std::vector<std::string> Result;
    bool InQuotes = false;
    int Angles = 0;
    size_t From = 0;
    auto Piece = [&](size_t To) {
        std::string_view Item = Trim(Value.substr(From, To - From));
        if (!Item.empty())
            Result.emplace_back(Item);
        From = To + 1;
    };
    for (size_t At = 0; At < Value.size(); ++At) {
        char C = Value[At];
        if (InQuotes) {
            if (C == '\\')
                ++At;
            else if (C == '"')
                InQuotes = false;
        } else if (C == '"') {
            InQuotes = true;
        } else if (C == '<') {
            ++Angles;
        } else if (C == '>' && Angles > 0) {
            --Angles;
        } else if (C == ',' && Angles == 0) {
            Piece(At);
        }
    }
    Piece(Value.size());
    return Result;
}

std::string DigestParam(std::string_view Name, std::string_view Header)
{
    for (auto& [Key, Value] : DigestParams(Header))
        if (SameText(Key, Name))
            return Value;
    return {};
}

std::string ChooseChallenge(const std::vector<std::string>& Values)
{
    for (const std::string& Value : Values) {
        // A header may hold several challenges: an element that begins with a scheme
        // word starts the next one.
        std::vector<std::string> Challenges;
        for (const std::string& Item : SplitList(Value)) {
            size_t Word = 0;
            while (Word < Item.size() && !IsBlank(Item[Word]) && Item[Word] != '=')
                ++Word;
            bool Scheme = Word == Item.size()
                || (IsBlank(Item[Word])
                    && Trim(std::string_view(Item).substr(Word)).front() != '=');
            if (Scheme || Challenges.empty())
                Challenges.push_back(Item);
            else
                Challenges.back() += ", " + Item;
        }
        for (const std::string& Challenge : Challenges) {
            std::string_view Text = Challenge;
            if (!SameText(Text.substr(0, std::min(Text.find(' '), Text.size())), "Digest"))
                continue;
            std::string Algorithm = DigestParam("algorithm", Challenge);
            if (Algorithm.empty() || SameText(Algorithm, "MD5"))
                return Challenge;
        }
    }
    return {};
}

std::string CallURI(std::string_view Target, std::string_view DomainName)
{
    if (Target.find('@') == std::string_view::npos)
        return Concat({ "sip:", Target, "@", DomainName });
    if (StartsWith(Target, "sip:"))
        return std::string(Target);
    return Concat({ "sip:", Target });
}

bool CheckSipText(std::string_view Text)
{
    return Text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string DisplayNameText(std::string_view Name)
{
    bool Plain = !Name.empty() && Name.front() != ' ' && Name.back() != ' ';
    for (size_t At = 0; Plain && At < Name.size(); ++At)
        Plain = IsTokenChar(Name[At]) || (Name[At] == ' ' && Name[At - 1] != ' ');
    return Plain || Name.empty() ? std::string(Name) : Quoted(Name);
}

bool URIHostPort(std::string_view URI, std::string& Host, uint16_t& Port)
{
    URI = Trim(AddressURI(URI));
    size_t Colon = URI.find(':');
    if (Colon == std::string_view::npos)
        return false;
    URI = URI.substr(Colon + 1);
    size_t End = URI.find_first_of(";?");
    URI = URI.substr(0, End);
    size_t At = URI.rfind('@');
    if (At != std::string_view::npos)
        URI = URI.substr(At + 1);
    if (URI.empty() || URI.front() == '[')
        return false;
    size_t PortAt = URI.find(':');
    Host = std::string(URI.substr(0, PortAt));
    Port = 5060;
    if (PortAt != std::string_view::npos) {
        uint32_t Number = 0;
        std::string_view Digits = URI.substr(PortAt + 1);
        if (Digits.empty() || Digits.size() > 5)
            return false;
        for (char Digit : Digits) {
            if (Digit < '0' || Digit > '9')
                return false;
            Number = Number * 10 + static_cast<uint32_t>(Digit - '0');
        }
        if (Number == 0 || Number > 65535)
            return false;
        Port = static_cast<uint16_t>(Number);
    }
    return !Host.empty();
}

// ---------------------------------------------------------------------------------------
// TClientTransaction

TClientTransaction::TClientTransaction(std::string_view NewMethod, uint32_t NewCSeq,
                                       std::string_view NewBranch, std::string_view NewUri,
                                       std::string NewRequest, const TSocketAddress& NewDestination,
                                       TSIPClock::time_point Now)
    : Method(NewMethod)
    , CSeq(NewCSeq)
    , Branch(NewBranch)
    , Uri(NewUri)
    , Request(std::move(NewRequest))
    , Destination(NewDestination)
    , Interval(TimerT1)
    , RetransmitAt(Now + TimerT1)
    , TimeoutAt(Now + 64 * TimerT1)
{ }

void TClientTransaction::ReceivedProvisional(TSIPClock::time_point)
{
    if (Provisional)
        return;
    Provisional = true;
    // RFC 3261 §17.1.1.2: in Proceeding an INVITE is not repeated, and Timer B only
    // applies to Calling. §17.1.2.2: Timer E goes on, reset to T2 when it next fires.
    if (Invite())
        RetransmitAt = TimeoutAt = TSIPClock::time_point::max();
}

void TClientTransaction::Retransmitted(TSIPClock::time_point Now)
{
    if (Invite())
        Interval *= 2;
    else
        Interval = Provisional ? TSIPClock::duration(TimerT2)
                               : std::min<TSIPClock::duration>(Interval * 2, TimerT2);
    RetransmitAt = Now + Interval;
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
        ToText = Concat({ Client.HeaderValue("To"), ";tag=", RandomTag(), "\r\n" });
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
    // Unlike the client's own answers, these repeat the session's From, To and Call-ID.
    Client.Destination = Client.ResponseAddress();
    Client.Output
        = Concat({ "SIP/2.0 ", Status, "\r\n", Client.ResponseViaLines(": "), HeaderBlock,
                   "CSeq: ", Client.HeaderValue("CSeq"), "\r\n", "Content-Length: 0\r\n", "\r\n" });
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
    , LocalTag(RandomTag())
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

std::string TCustomSIPClient::NewFromLine()
{
    // RFC 3261 §19.3: the tag carries at least 32 random bits.
    return Concat({ "From: ", DisplayNameText(DisplayName), " <sip:", AccountId, "@", DomainName,
                    ">;tag=", RandomTag(), "\r\n" });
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
            RaiseError(ErrorBadText);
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
        LocalSipPort = BoundPort(Socket);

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

        ServerAddress = SocketAddress(Address, ServerPort);
        Destination = ServerAddress;
        // RFC 3261 §8.1.1.8, §18.1.1: Contact and Via name where we can be reached: the
        // address of our SDP (else the one that routes to the server) and our SIP port.
        LocalAddress = SdpAddress;
        if (LocalAddress.empty() || ResolveHost(LocalAddress) == NoAddress
            || ResolveHost(LocalAddress) == 0)
            LocalAddress = AddressText(SourceAddressTowards(ServerAddress));
        std::string HostPort = Concat({ LocalAddress, ":", std::to_string(LocalSipPort) });
        ExpiresValue = "1800";
        ViaPrefix = Concat({ "Via: SIP/2.0/UDP ", HostPort, ";rport;branch=z9hG4bK" });
        FromLine = NewFromLine();
        ContactLine = Concat({ "Contact: ", DisplayNameText(DisplayName), " <sip:", AccountId, "@",
                               HostPort, ">\r\n" });
        Registered = false;
        RemoteTo.clear();
        RemoteTarget.clear();
        RouteSet.clear();
        DialogAddress = {};
        CallStatus = 0;
        RingTimedOut = false;
        TransactionTimedOut = false;
        ClosePending = CancelPending = CancelledAnswer = false;
        AckCSeq = 0;
        AckText.clear();
        NonceInUse.clear();
        NonceCount = 0;
        LocalTag = RandomTag();
        State = ssIdle;
        Transaction = trRegister;
        SetState(ssRegistering);
        RequestURI = Concat({ "sip:", DomainName });
        ToValue
            = Concat({ DisplayNameText(DisplayName), " <sip:", AccountId, "@", DomainName, ">" });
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
    Transactions.clear();
    RingTimerAt = Never;
    ClosePending = CancelPending = false;
}

// ---------------------------------------------------------------------------------------
// Dispatch, timers and sending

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
        // RFC 3261 §8.1.3.2, §17.1.3: a response that belongs to none of our
        // transactions is dropped; a response is never answered.
        if (Id == CallID)
            HandleResponse();
    } else if (Id == CallID) {
        HandleOwnRequest();
    } else {
        HandleForeignRequest();
    }
}

TSIPClock::time_point TCustomSIPClient::NextTimer() const
{
    TSIPClock::time_point Next = RingTimerAt;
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
                if (RingTimerAt <= Now) {
                    RingTimerAt = Never;
                    RingTimeUp();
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
    if (Socket == -1)
        RaiseError(7);
    if (Output.empty())
        return;
    const TSocketAddress& To = Destination.sin_family == AF_INET ? Destination : ServerAddress;
    ssize_t Sent = ::sendto(Socket, Output.data(), Output.size(), 0,
                            reinterpret_cast<const sockaddr*>(&To), sizeof To);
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

void TCustomSIPClient::Send(const std::string& Text, const TSocketAddress& To)
{
    Output = Text;
    Destination = To;
    Transmit();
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
    SdpAddress = Address;
    // A-law first, µ-law offered beside it (RFC 3551: payload types 8 and 0).
    LocalSdp = Concat({ "v=0\r\no=Talvexine ", std::to_string(StartTick), " ",
                        std::to_string(TickSource()), " IN IP4 ", Address, "\r\n", "s=SIP Call\r\n",
                        "c=IN IP4 ", Address, "\r\n", "t=0 0\r\n", "m=audio ", std::to_string(Port),
                        " RTP/AVP 8 0\r\n", "b=AS:64\r\n", "a=rtpmap:8 PCMA/8000\r\n",
                        "a=rtpmap:0 PCMU/8000\r\n", "a=ptime:30\r\n" });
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
std::string TCustomSIPClient::ComposeRequest(std::string_view Method, std::string_view Uri,
                                             std::string_view RequestBranch, uint32_t Number,
                                             std::string_view To, std::string_view Extra,
                                             std::string_view RequestBody) const
{
    return Concat({ Method, " ", Uri, " SIP/2.0\r\n",
                    ViaPrefix, RequestBranch, "\r\n",
                    FromLine,
                    "To: ", To, "\r\n",
                    "Call-ID: ", CallID, "\r\n",
                    "CSeq: ", std::to_string(Number), " ", Method, "\r\n",
                    "Max-Forwards: 70\r\n",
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
    // Every request but the ACK opens a client transaction that repeats it until answered.
    if (Method != "ACK") {
        if (TClientTransaction* Old = FindTransaction(CSeqCounter, Method))
            std::erase_if(Transactions, [Old](const auto& Each) { return Each.get() == Old; });
        Transactions.push_back(std::make_unique<TClientTransaction>(
            Method, CSeqCounter, Branch, RequestURI, Output, Destination, ClockSource()));
    }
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
    Transmit();
}

void TCustomSIPClient::SendSdpResponse(std::string_view Status)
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
                      "Content-Type: application/sdp\r\n",
                      "Content-Length: ", std::to_string(LocalSdp.size()), "\r\n",
                      "\r\n",
                      LocalSdp });
    Transmit();
}
// clang-format on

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

namespace {

// The top Via of a request: its text and where its sent-by and parameters stand.
struct TTopVia
{
    std::string Text;
    std::string Host;
    uint16_t Port = 0;
    bool RPort = false;
    bool Valid = false;
};

TTopVia ReadTopVia(std::string_view Head)
{
    TTopVia Via;
    std::vector<std::string> Values = HeaderValues(Head, "Via");
    if (Values.empty())
        return Via;
    std::vector<std::string> Items = SplitList(Values.front());
    if (Items.empty())
        return Via;
    Via.Text = Items.front();
    std::string_view Text = Via.Text;
    size_t Blank = Text.find_first_of(" \t");
    if (Blank == std::string_view::npos)
        return Via;
    std::string_view SentBy = Trim(Text.substr(Blank));
    size_t ParamsAt = SentBy.find(';');
    std::string_view Params
        = ParamsAt == std::string_view::npos ? std::string_view() : SentBy.substr(ParamsAt);
    SentBy = Trim(SentBy.substr(0, ParamsAt));
    size_t Colon = SentBy.find(':');
    Via.Host = std::string(SentBy.substr(0, Colon));
    if (Colon != std::string_view::npos)
        Via.Port = static_cast<uint16_t>(NumberAt(SentBy, Colon + 2));
    size_t At = 0;
    while ((At = Params.find(';', At)) != std::string_view::npos) {
        ++At;
        std::string_view Name = Params.substr(At, Params.find_first_of(";=", At) - At);
        if (SameText(Trim(Name), "rport"))
            Via.RPort = true;
    }
    Via.Valid = !Via.Host.empty();
    return Via;
}

} // namespace

TSocketAddress TCustomSIPClient::ResponseAddress() const
{
    if (PeerAddress.sin_family != AF_INET || PeerAddress.sin_addr.s_addr == 0)
        return ServerAddress;
    // RFC 3261 §18.2.2: to the received address (the datagram's source), at the sent-by
    // port or 5060; RFC 3581 §4: with rport, at the source port.
    TTopVia Via = ReadTopVia(Head);
    if (!Via.Valid || Via.RPort)
        return PeerAddress;
    return SocketAddress(PeerAddress.sin_addr.s_addr, Via.Port ? Via.Port : 5060);
}

std::string TCustomSIPClient::ResponseViaLines(std::string_view Colon) const
{
    std::string Lines;
    bool Top = true;
    for (const std::string& Value : HeaderValues(Head, "Via"))
        for (std::string Item : SplitList(Value)) {
            if (Top && PeerAddress.sin_family == AF_INET && PeerAddress.sin_addr.s_addr != 0) {
                // RFC 3261 §18.2.1: received= when sent-by is not the source address;
                // RFC 3581 §4: with rport, received= always and the source port.
                TTopVia Via = ReadTopVia(Head);
                std::string Source = AddressText(PeerAddress.sin_addr.s_addr);
                if (Via.RPort) {
                    size_t At = 0;
                    while ((At = Item.find(';', At)) != std::string::npos) {
                        ++At;
                        size_t End = Item.find_first_of(";=", At);
                        if (SameText(Trim(std::string_view(Item).substr(At, End - At)), "rport")
                            && (End == std::string::npos || Item[End] == ';')) {
                            Item.insert(End == std::string::npos ? Item.size() : End,
                                        "=" + std::to_string(ntohs(PeerAddress.sin_port)));
                            break;
                        }
                    }
                }
                if (Via.RPort || Via.Host != Source)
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
    std::string_view Params = To;
    size_t Close = Params.find('>');
    if (Close != std::string_view::npos)
        Params = Params.substr(Close);
    // RFC 3261 §8.2.6.2: a To without a tag gets ours.
    std::string Lowered;
    for (char C : Params)
        Lowered += Lower(C);
    if (Lowered.find(";tag=") != std::string::npos)
        return To;
    return Concat({ To, ";tag=", LocalTag });
}

// ---------------------------------------------------------------------------------------
// Registration and call state machine

void TCustomSIPClient::Call(std::string_view Target)
{
    Entry([&] {
        if (!CheckSipText(Target))
            RaiseError(ErrorBadText);
        if (State != ssRegistered && State != ssNoAnswer && State != ssRemoteHangUp)
            return;
        Callee = Target;
        RequestURI = CallURI(Target, DomainName);
        FromLine = NewFromLine();
        ToValue = Concat({ "<", RequestURI, ">" });
        RemoteTo.clear();
        RemoteTarget.clear();
        RouteSet.clear();
        DialogAddress = {};
        CallStatus = 0;
        RingTimedOut = false;
        CancelPending = CancelledAnswer = false;
        SetState(ssInviting);
        Transaction = trInvite;
        RemoteSdp.clear();
        RingTimerAt = RingTimeout.count() > 0 ? ClockSource() + RingTimeout : Never;
        Destination = ServerAddress;
        SendNewRequest("INVITE", ToValue, "Content-Type: application/sdp\r\n", LocalSdp);
    });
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
        if (!Registered)
            return;
        // An un-REGISTER already on its way is not sent twice.
        if (Transaction == trUnregister)
            for (const auto& Each : Transactions)
                if (Each->Method == "REGISTER")
                    return;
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
        ExpiresValue = "0";
        RingTimerAt = Never;
        SetState(ssRegistering);
        SendRegister();
    });
}

void TCustomSIPClient::SendCancel(TClientTransaction& Invite)
{
    // RFC 3261 §9.1: the INVITE's request URI, branch, CSeq number and To; a transaction
    // of its own. Without a final response 64*T1 later the INVITE is given up.
    std::string Text
        = ComposeRequest("CANCEL", Invite.Uri, Invite.Branch, Invite.CSeq, ToValue, "", "");
    Invite.TimeoutAt = ClockSource() + 64 * TimerT1;
    LastMethod = "CANCEL";
    Transactions.push_back(std::make_unique<TClientTransaction>(
        "CANCEL", Invite.CSeq, Invite.Branch, Invite.Uri, Text, Invite.Destination, ClockSource()));
    Send(Text, Invite.Destination);
}

std::string TCustomSIPClient::RouteLines() const
{
    std::string Lines;
    for (const std::string& Route : RouteSet)
        Lines += Concat({ "Route: ", Route, "\r\n" });
    return Lines;
}

void TCustomSIPClient::SendAck(TClientTransaction& Invite, bool For2xx)
{
    // RFC 3261 §13.2.2.4: the ACK of a 2xx is a request of the dialog, with a branch of
    // its own, sent along the route set. §17.1.1.3: the ACK of any other final response
    // belongs to the INVITE's transaction and goes where the INVITE went.
    AckCSeq = Invite.CSeq;
    AckFor2xx = For2xx;
    if (For2xx) {
        AckText = ComposeRequest("ACK", RemoteTarget, RandomHexTag(), Invite.CSeq, RemoteTo,
                                 RouteLines(), "");
        AckAddress = DialogAddress;
    } else {
        AckText = ComposeRequest("ACK", Invite.Uri, Invite.Branch, Invite.CSeq, RemoteTo, "", "");
        AckAddress = Invite.Destination;
    }
    LastMethod = "ACK";
    Send(AckText, AckAddress);
}

void TCustomSIPClient::SendBye()
{
    RequestURI = RemoteTarget.empty() ? RequestURI : RemoteTarget;
    Destination = DialogAddress.sin_family == AF_INET ? DialogAddress : ServerAddress;
    SendNewRequest("BYE", RemoteTo, RouteLines(), "");
}

void TCustomSIPClient::KeepDialog()
{
    // RFC 3261 §12.1.2: the remote target is the 2xx's Contact URI, the route set its
    // Record-Route values in reverse order; requests go to the first route (loose
    // routing), or to the remote target without a route set.
    std::vector<std::string> Contacts = SplitList(HeaderValue("Contact"));
    RemoteTarget = Contacts.empty() ? RequestURI : std::string(Trim(AddressURI(Contacts.front())));
    if (RemoteTarget.empty())
        RemoteTarget = RequestURI;
    RouteSet.clear();
    for (const std::string& Value : HeaderValues(Head, "Record-Route"))
        for (const std::string& Item : SplitList(Value))
            RouteSet.push_back(Item);
    std::reverse(RouteSet.begin(), RouteSet.end());
    // A 2xx without Contact (RFC 3261 §13.3.1.4 requires one) leaves the request URI as
    // target; its requests then go where the INVITE went.
    std::string Host;
    uint16_t Port = 5060;
    uint32_t Address = NoAddress;
    if ((!Contacts.empty() || !RouteSet.empty())
        && URIHostPort(RouteSet.empty() ? RemoteTarget : RouteSet.front(), Host, Port))
        Address = ResolveHost(Host);
    DialogAddress
        = Address == NoAddress || Address == 0 ? ServerAddress : SocketAddress(Address, Port);
}

void TCustomSIPClient::RepeatAck()
{
    Send(AckText, AckAddress);
}

void TCustomSIPClient::HangUp()
{
    Entry([&] {
        auto PendingInvite = [this]() -> TClientTransaction* {
            for (const auto& Each : Transactions)
                if (Each->Invite())
                    return Each.get();
            return nullptr;
        };
        switch (State) {
        case ssIdle:
        case ssRegistering:
            SetState(ssNoAnswer);
            DoCallEnded();
            break;
        case ssRegistered:
            Unregister();
            break;
        case ssInviting:
        case ssAuthenticating:
        case ssTrying:
        case ssRinging:
            if (TClientTransaction* Invite = Transaction == trInvite ? PendingInvite() : nullptr) {
                SetState(ssCancelling);
                // RFC 3261 §9.1: a CANCEL waits for the first provisional response.
                if (Invite->Provisional)
                    SendCancel(*Invite);
                else
                    CancelPending = true;
            } else {
                SetState(ssNoAnswer);
                DoCallEnded();
            }
            break;
        case ssDeclined:
        case ssIncomingCancelled:
            SetState(ssRegistered);
            break;
        case ssConnected:
            SetState(ssHangingUp);
            SendBye();
            break;
        default:
            DoCallEnded();
        }
    });
}

void TCustomSIPClient::CallFailed(TSIPState Value)
{
    RingTimerAt = Never;
    CancelPending = CancelledAnswer = false;
    SetState(Value);
    DoCallEnded();
    // The attempt is over: the registration goes with it, unless the owner has seen to
    // it already.
    if (Socket == -1)
        return;
    if (Registered)
        Unregister();
    else if (Transaction != trUnregister)
        EndSend();
}

void TCustomSIPClient::EndSend()
{
    Registered = false;
    RingTimerAt = Never;
    SetState(ssIdle);
    // Answers still awaited (a BYE, a CANCEL) are waited for before the socket goes.
    ClosePending = true;
    ClosePendingDone();
}

void TCustomSIPClient::HandleResponse()
{
    int Code = StatusCode();
    uint32_t Number = 0;
    std::string Method;
    if (!ReadCSeq(HeaderValue("CSeq"), Number, Method))
        return;
    TClientTransaction* Pending = FindTransaction(Number, Method);
    if (!Pending) {
        // RFC 3261 §13.2.2.4, §17.1.1.2: a repeated final answer to an INVITE already
        // answered gets the same ACK again; anything else is dropped.
        if (Method == "INVITE" && Code >= 200 && Number == AckCSeq && !AckText.empty()
            && (Code < 300) == AckFor2xx && Socket != -1)
            RepeatAck();
        return;
    }
    if (Pending->Invite()) {
        RemoteTo = HeaderValue("To");
        if (RemoteTo.empty())
            RemoteTo = ToValue;
        HandleInviteResponse(Pending, Code);
    } else if (Method == "REGISTER") {
        HandleRegisterResponse(Pending, Code);
    } else if (Code >= 200) {
        Take(Pending);
        if (Method == "BYE")
            HandleByeResponse();
    } else {
        Pending->ReceivedProvisional(ClockSource());
    }
    ClosePendingDone();
}

void TCustomSIPClient::HandleInviteResponse(TClientTransaction* Invite, int Code)
{
    auto StateIn = [this](std::initializer_list<TSIPState> States) {
        return std::find(States.begin(), States.end(), State) != States.end();
    };
    if (Code < 200) {
        Invite->ReceivedProvisional(ClockSource());
        if (CancelPending) {
            CancelPending = false;
            SendCancel(*Invite);
        }
        // Once the owner has gone on to the un-REGISTER, the call's progress is no state.
        if (Transaction != trInvite)
            return;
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
        } else if (RemoteSdp.empty() && !Body.empty()) {
            DoRemoteSdp();
        }
        return;
    }

    std::unique_ptr<TClientTransaction> Done = Take(Invite);
    if (Transaction == trInvite)
        CallStatus = Code;
    if (Code < 300) {
        KeepDialog();
        RingTimerAt = Never;
        if (StateIn({ ssInviting, ssAuthenticating, ssTrying, ssRinging })) {
            if (RemoteSdp.empty())
                DoRemoteSdp();
            SendAck(*Done, true);
            SetState(ssConnected);
        } else {
            SendAck(*Done, true);
            // RFC 3261 §15: an answer that crossed our CANCEL, or one that comes when
            // the owner has given up the call, is ended at once with a BYE.
            if (State == ssCancelling) {
                CancelledAnswer = true;
                SetState(ssHangingUp);
            }
            SendBye();
        }
        return;
    }

    // RFC 3261 §17.1.1.3: every final response of 300 to 699 is acknowledged.
    SendAck(*Done, false);
    if (Transaction != trInvite)
        return;
    if (Code == 401 || Code == 407) {
        Challenged(Done.get(), Code);
        return;
    }
    if (Code == 487 || Code == 408)
        CallFailed(ssNoAnswer);
    else if (Code >= 500 && Code < 600)
        CallFailed(ssServerError);
    else
        CallFailed(ssDeclined);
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
            EndSend();
        } else if (State == ssRegistering || State == ssAuthenticating || State == ssTrying) {
            SetState(ssRegistered);
            DoRegistered();
        }
        return;
    }
    if (Code == 401 || Code == 407) {
        Challenged(Done.get(), Code);
        return;
    }
    // Any other final answer ends the un-REGISTER (there is nothing more to remove) or
    // the registration attempt; 403 and 406 are refused credentials.
    if (Removing) {
        EndSend();
        return;
    }
    SetState(Code >= 500 && Code < 600 ? ssServerError : ssRefused);
    DoCallEnded();
    EndSend();
    if (Code == 403 || Code == 406)
        RaiseError(6);
}

void TCustomSIPClient::HandleByeResponse()
{
    if (State != ssHangingUp)
        return;
    if (CancelledAnswer) {
        CallFailed(ssNoAnswer);
        return;
    }
    DoCallEnded();
    SetState(ssRegistered);
}

void TCustomSIPClient::Challenged(TClientTransaction* Pending, int Code)
{
    // RFC 7616 §3.3: stale=true asks for the same credentials with the new nonce; any
    // other challenge to credentials just sent means they were refused.
    LastStatus = Code;
    std::string Challenge = ChooseChallenge(
        HeaderValues(Head, Code == 407 ? "Proxy-Authenticate" : "WWW-Authenticate"));
    bool Stale = SameText(DigestParam("stale", Challenge), "true");
    bool Refused = (Pending->Authorized && !Stale) || Pending->AuthRounds >= 3;
    std::string Line;
    if (!Refused) {
        try {
            Line = DigestAuthorization(Pending->Method, Pending->Uri);
        } catch (const EAbort&) {
            Refused = true;
        }
    }
    if (Refused) {
        if (Pending->Invite()) {
            CallFailed(ssDeclined);
        } else if (Transaction == trRegister) {
            SetState(ssRefused);
            DoCallEnded();
            EndSend();
        } else {
            EndSend();
        }
        RaiseError(6);
    }
    SetState(ssAuthenticating);
    LastMethod = Pending->Method;
    RequestURI = Pending->Uri;
    Destination = ServerAddress;
    if (Pending->Invite())
        SendNewRequest("INVITE", ToValue, Line + "Content-Type: application/sdp\r\n", LocalSdp);
    else
        SendNewRequest(Pending->Method, ToValue, Line, "");
    if (TClientTransaction* Again = FindTransaction(CSeqCounter, Pending->Method)) {
        Again->Authorized = true;
        Again->AuthRounds = Pending->AuthRounds + 1;
    }
}

void TCustomSIPClient::TimedOut(std::unique_ptr<TClientTransaction> Done)
{
    TransactionTimedOut = true;
    if (Done->Invite()) {
        if (Transaction == trInvite
            && (State == ssInviting || State == ssAuthenticating || State == ssTrying
                || State == ssRinging || State == ssCancelling))
            CallFailed(ssNoAnswer);
    } else if (Done->Method == "REGISTER") {
        // No answer from the server: the registration attempt, or the un-REGISTER, ends.
        if (Transaction != trUnregister) {
            SetState(ssNoAnswer);
            DoCallEnded();
        }
        EndSend();
    } else if (Done->Method == "BYE" && State == ssHangingUp) {
        if (CancelledAnswer) {
            CallFailed(ssNoAnswer);
        } else {
            DoCallEnded();
            SetState(ssNoAnswer);
        }
    }
}

void TCustomSIPClient::RingTimeUp()
{
    if (Transaction == trInvite
        && (State == ssInviting || State == ssAuthenticating || State == ssTrying
            || State == ssRinging)) {
        RingTimedOut = true;
        HangUp();
    }
}

void TCustomSIPClient::HandleOwnRequest()
{
    std::string_view Method = RequestMethod(Head);
    if (Method == "INVITE") {
        // A re-INVITE keeps the session as it is: our offer again. Its ACK is absorbed.
        SendSdpResponse("200 OK");
    } else if (Method == "BYE") {
        SendResponse("200 OK");
        if (State == ssConnected) {
            SetState(ssRemoteHangUp);
            DoCallEnded();
        }
    } else if (Method == "OPTIONS") {
        SendResponse("200 OK", AllowLine);
    } else if (Method == "ACK") {
        // Never answered.
    } else if (Method == "CANCEL") {
        SendResponse("481 Call/Transaction Does Not Exist");
    } else {
        SendResponse("405 Method Not Allowed", AllowLine);
    }
}

void TCustomSIPClient::HandleForeignRequest()
{
    std::string_view Method = RequestMethod(Head);
    if (Method == "INVITE") {
        if (AcceptCalls
            && (State == ssRegistered || State == ssNoAnswer || State == ssRemoteHangUp
                || State == ssIncomingCancelled))
            CurrentSession = TSession::Create(*this);
    } else if (Method == "OPTIONS") {
        // RFC 3261 §11.2: what we can do, to anyone who asks.
        SendResponse("200 OK", AllowLine);
    } else if (Method == "ACK") {
        // Never answered.
    } else if (Method == "BYE" || Method == "CANCEL" || Method == "PRACK" || Method == "UPDATE"
               || Method == "INFO") {
        // Requests that only live inside a dialog or transaction we do not have.
        SendResponse("481 Call/Transaction Does Not Exist");
    } else {
        SendResponse("405 Method Not Allowed", AllowLine);
    }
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
    std::string Challenge
        = ChooseChallenge(HeaderValues(Head, Proxy ? "Proxy-Authenticate" : "WWW-Authenticate"));
    if (Challenge.empty())
        RaiseError(6);
    std::string Realm = DigestParam("realm", Challenge);
    std::string Nonce = DigestParam("nonce", Challenge);
    std::string Opaque = DigestParam("opaque", Challenge);
    std::string Qop;
    if (HasDigestParam("qop", Challenge)) {
        // RFC 7616 §3.4: qop=auth needs a client nonce and a count per nonce.
        for (const std::string& Option : SplitList(DigestParam("qop", Challenge)))
            if (SameText(Option, "auth"))
                Qop = "auth";
        if (Qop.empty())
            RaiseError(6);
    }
    std::string HA1 = DigestHA1(AccountId, Realm, UserPassword);
    std::string HA2 = MD5Hex(Concat({ Method, ":", Uri }));
    std::string QopPart, Response;
    if (Qop.empty()) {
        Response = MD5Hex(Concat({ HA1, ":", Nonce, ":", HA2 }));
    } else {
        if (Nonce != NonceInUse) {
            NonceInUse = Nonce;
            NonceCount = 0;
        }
        char Count[9];
        std::snprintf(Count, sizeof Count, "%08x", ++NonceCount);
        std::string ClientNonce = RandomTag();
        Response
            = MD5Hex(Concat({ HA1, ":", Nonce, ":", Count, ":", ClientNonce, ":", Qop, ":", HA2 }));
        QopPart = Concat({ ",qop=", Qop, ",nc=", Count, ",cnonce=\"", ClientNonce, "\"" });
    }
    // RFC 7616 §3.4: opaque goes back only when the server sent one.
    std::string OpaquePart = HasDigestParam("opaque", Challenge) ? ",opaque=" + Quoted(Opaque) : "";
    return Concat({ Proxy ? "Proxy-" : "", "Authorization: Digest username=", Quoted(AccountId),
                    ",realm=", Quoted(Realm), ",nonce=", Quoted(Nonce), ",response=\"", Response,
                    "\",uri=", Quoted(Uri), ",algorithm=MD5", OpaquePart, QopPart, "\r\n" });
}

void TCustomSIPClient::Authenticate()
{
    // Re-sends the challenged request (LastMethod, RequestURI) with credentials; the
    // ACK of a challenged INVITE has gone with the challenge.
    std::string Method = LastMethod;
    std::string Line = DigestAuthorization(Method, RequestURI);
    Destination = ServerAddress;
    if (Method == "INVITE")
        SendNewRequest("INVITE", ToValue, Line + "Content-Type: application/sdp\r\n", LocalSdp);
    else
        SendNewRequest(Method, ToValue, Line, "");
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
