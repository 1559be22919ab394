/*
 * Finds the servers for a SIP host by NAPTR, SRV and A/AAAA look-ups on one background thread that
 * drives c-ares, and hands each result to a callback on that thread. Callers' requests and
 * cancellations cross to it through queues guarded by a lock, with an eventfd to wake it from
 * poll. Each pass of the thread takes the queues, starts and sweeps look-ups, delivers finished
 * results, then polls and lets c-ares process its sockets, whose callbacks move look-ups on to
 * their next phase. Look-ups and channels belong to that thread and are used without the lock,
 * while the set of live ids, which is under the lock, decides whether a callback may still run.
 */
#include "net/Resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <unordered_map>

using TClock = std::chrono::steady_clock;

namespace {

constexpr int DnsClassIn = 1;
constexpr int DnsTypeA = 1;
constexpr int DnsTypeAaaa = 28;
constexpr int DnsTypeSrv = 33;
constexpr int DnsTypeNaptr = 35;

// Each DNS query waits this long for its first answer, doubling on each try (c-ares).
constexpr int QueryTimeoutMs = 1500;
// By the doubling above, one silent server costs 1500 + 3000 = 4500 ms before ARES_ETIMEOUT, which
// leaves room inside the 8000 ms that SetDefaultDeadline falls back to.
constexpr int QueryTries = 2;

// Folds ASCII letters only, whatever the locale, which is how DNS names compare; other bytes pass
// unchanged.
std::string Lower(std::string_view Text)
{
    std::string Result(Text);
    for (char& Letter : Result)
        if (Letter >= 'A' && Letter <= 'Z')
            Letter = static_cast<char>(Letter - 'A' + 'a');
    return Result;
}

// A name as compared between an SRV target and an additional record.
std::string NameKey(std::string_view Name)
{
    // A final dot marks a full name and is not part of the comparison: "SIP.Example.com." and
    // "sip.example.com" give the same key. The root name "." becomes empty, which
    // ReadServiceAnswer relies on.
    if (!Name.empty() && Name.back() == '.')
        Name.remove_suffix(1);
    return Lower(Name);
}

// Reads a big-endian field of a DNS message: bytes 0x13 0xC4 give 0x13 * 256 + 0xC4 = 5060. The
// caller must have checked that two bytes are there.
uint16_t Read16(const unsigned char* Bytes)
{
    return static_cast<uint16_t>((Bytes[0] << 8) | Bytes[1]);
}

// Takes the port in host order and stores it in network order; an address of another family is
// left as it is.
void SetPort(sockaddr_storage& Address, uint16_t Port)
{
    if (Address.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in&>(Address).sin_port = htons(Port);
    else if (Address.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6&>(Address).sin6_port = htons(Port);
}

std::string AddressString(const sockaddr_storage& Address)
{
    // The zeroed buffer, long enough for either family, makes the text empty for an address that
    // is neither IPv4 nor IPv6.
    char Text[INET6_ADDRSTRLEN] = {};
    if (Address.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(Address).sin_addr, Text,
                    sizeof Text);
    else if (Address.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(Address).sin6_addr, Text,
                    sizeof Text);
    return Text;
}

// " 192.0.2.1, 2001:db8::1" for a step's text.
std::string AddressList(const std::vector<sockaddr_storage>& Addresses)
{
    std::string Text;
    for (size_t Index = 0; Index < Addresses.size(); ++Index)
        Text += (Index ? ", " : " ") + AddressString(Addresses[Index]);
    return Text;
}

// Compares the host part alone, so callers that care about ports compare those themselves.
// Anything that is not AF_INET is read as IPv6, so both addresses must already be of one of these
// two families.
bool SameAddress(const sockaddr_storage& A, const sockaddr_storage& B)
{
    if (A.ss_family != B.ss_family)
        return false;
    if (A.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in&>(A).sin_addr.s_addr
            == reinterpret_cast<const sockaddr_in&>(B).sin_addr.s_addr;
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(A).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(B).sin6_addr, sizeof(in6_addr))
        == 0;
}

// A numeric IPv4 or IPv6 address (the latter with or without brackets).
bool ParseLiteral(std::string_view Host, sockaddr_storage& Address)
{
    if (Host.size() >= 2 && Host.front() == '[' && Host.back() == ']')
        Host = Host.substr(1, Host.size() - 2);
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string Text(Host);
    // The port stays 0 here; Begin sets it once it knows which one applies.
    Address = {};
    auto& V4 = reinterpret_cast<sockaddr_in&>(Address);
    auto& V6 = reinterpret_cast<sockaddr_in6&>(Address);
    if (::inet_pton(AF_INET, Text.c_str(), &V4.sin_addr) == 1) {
        V4.sin_family = AF_INET;
        return true;
    }
    if (::inet_pton(AF_INET6, Text.c_str(), &V6.sin6_addr) == 1) {
        V6.sin6_family = AF_INET6;
        return true;
    }
    return false;
}

// AF_UNSPEC as the wanted family lets both through.
bool FamilyAllowed(int Family, int Wanted)
{
    return Wanted == AF_UNSPEC || Family == Wanted;
}

std::string_view FamilyName(int Family)
{
    // The trailing space belongs to the word, so StatusError can write "no IPv6 address for x" or,
    // with no family, "no address for x".
    return Family == AF_INET6 ? "IPv6 " : Family == AF_INET ? "IPv4 " : "";
}

// The one-line error for a failed query of Name.
std::string StatusError(int Status, const std::string& Name, int Family)
{
    // Family shows in the ARES_ENODATA text alone; callers reporting a NAPTR or SRV query pass 0,
    // which adds no family word.
    switch (Status) {
    case ARES_ENOTFOUND:
        return "domain not found: " + Name;
    case ARES_ENODATA:
        return "no " + std::string(FamilyName(Family)) + "address for " + Name;
    case ARES_ETIMEOUT:
        return "DNS server did not answer for " + Name;
    case ARES_ECONNREFUSED:
        return "DNS server unreachable for " + Name;
    case ARES_EREFUSED:
        return "DNS server refused the query for " + Name;
    case ARES_ESERVFAIL:
        return "DNS server failed for " + Name;
    case ARES_EBADNAME:
        return "invalid domain name: " + Name;
    default:
        return "DNS look-up failed for " + Name + ": " + ares_strerror(Status);
    }
}

// The A and AAAA records of an answer's additional section (RFC 2782 lets a server send
// the SRV targets' addresses there), with their lower-case owner names.
std::vector<std::pair<std::string, sockaddr_storage>>
AdditionalAddresses(const unsigned char* Answer, int Length)
{
    std::vector<std::pair<std::string, sockaddr_storage>> Result;
    // A DNS header is 12 bytes, with its four record counts at offsets 4, 6, 8 and 10; a shorter
    // answer holds nothing to read.
    if (!Answer || Length < 12)
        return Result;
    const int Questions = Read16(Answer + 4);
    // Answer and authority records have to be stepped over to reach the additional ones. With 2
    // answers and 1 authority record, the additional section starts at index 3 of the loop below.
    const int Records = Read16(Answer + 6) + Read16(Answer + 8);
    const int Additional = Read16(Answer + 10);
    int Offset = 12;
    // Steps over one name, keeping it if asked. Names may be compressed, so the offset moves by
    // the encoded length, not by the length of the expanded text: a pointer takes 2 bytes however
    // long the name it stands for.
    auto ReadName = [&](std::string* Name) {
        char* Expanded = nullptr;
        long Encoded = 0;
        if (Offset >= Length
            || ares_expand_name(Answer + Offset, Answer, Length, &Expanded, &Encoded)
                != ARES_SUCCESS)
            return false;
        if (Name)
            *Name = NameKey(Expanded);
        ares_free_string(Expanded);
        Offset += static_cast<int>(Encoded);
        return true;
    };
    for (int Index = 0; Index < Questions; ++Index) {
        // After its name a question has 4 bytes, type and class. Whatever runs past the end stops
        // the reading, and the addresses found so far are still returned.
        if (!ReadName(nullptr) || Offset + 4 > Length)
            return Result;
        Offset += 4;
    }
    for (int Index = 0; Index < Records + Additional; ++Index) {
        std::string Name;
        // The fixed part of a record is 10 bytes: type, class, a 4-byte TTL and the data length,
        // which is why the length is read at offset 8.
        if (!ReadName(&Name) || Offset + 10 > Length)
            return Result;
        const int Type = Read16(Answer + Offset);
        const int Class = Read16(Answer + Offset + 2);
        const int DataLength = Read16(Answer + Offset + 8);
        Offset += 10;
        // Checked before the data is copied, since the length comes from the message itself and
        // may claim more than it holds.
        if (Offset + DataLength > Length)
            return Result;
        if (Index >= Records && Class == DnsClassIn) {
            sockaddr_storage Address {};
            // The data length must fit the type exactly, because the copy below takes 4 or 16
            // bytes regardless of what the record says.
            if (Type == DnsTypeA && DataLength == 4) {
                auto& V4 = reinterpret_cast<sockaddr_in&>(Address);
                V4.sin_family = AF_INET;
                std::memcpy(&V4.sin_addr, Answer + Offset, 4);
                Result.emplace_back(Name, Address);
            } else if (Type == DnsTypeAaaa && DataLength == 16) {
                auto& V6 = reinterpret_cast<sockaddr_in6&>(Address);
                V6.sin6_family = AF_INET6;
                std::memcpy(&V6.sin6_addr, Answer + Offset, 16);
                Result.emplace_back(Name, Address);
            }
        }
        // Applies to records of other types and sections too; otherwise the next name would be
        // read from the middle of this record's data.
        Offset += DataLength;
    }
    return Result;
}

// IPv4 addresses first, then IPv6, each family in the order given.
void SortFamilies(std::vector<sockaddr_storage>& Addresses)
{
    std::stable_partition(Addresses.begin(), Addresses.end(), [](const sockaddr_storage& Address) {
        return Address.ss_family == AF_INET;
    });
}

void LibraryInit()
{
    // A function's static is initialised once even when threads arrive together. That matters
    // because Start and SetServers can both get here from different callers' threads, and
    // ares_library_init itself is not thread-safe.
    static const int Status = ares_library_init(ARES_LIB_INIT_ALL);
    (void)Status;
}

} // namespace

std::string_view TransportName(TTransport Transport)
{
    switch (Transport) {
    case TTransport::Tcp:
        return "TCP";
    case TTransport::Tls:
        return "TLS";
    case TTransport::Udp:
        break;
    }
    // UDP is returned after the switch so that a value outside the enumeration also gets a name.
    return "UDP";
}

uint16_t DefaultPort(TTransport Transport)
{
    return Transport == TTransport::Tls ? 5061 : 5060;
}

// Sorts by priority, lowest first, then draws each priority group in a weighted random order, so
// that load spreads by weight while a later priority stays behind all of an earlier one.
std::vector<TServiceRecord> OrderServiceRecords(std::vector<TServiceRecord> Records,
                                                std::mt19937& Random)
{
    std::stable_sort(
        Records.begin(), Records.end(),
        [](const TServiceRecord& A, const TServiceRecord& B) { return A.Priority < B.Priority; });
    std::vector<TServiceRecord> Ordered;
    Ordered.reserve(Records.size());
    auto Group = Records.begin();
    while (Group != Records.end()) {
        auto GroupEnd = std::find_if(Group, Records.end(), [&](const TServiceRecord& Record) {
            return Record.Priority != Group->Priority;
        });
        // The draw works on a copy of the group, because each chosen record is taken out before
        // the next total is formed.
        std::vector<TServiceRecord> Left(Group, GroupEnd);
        // RFC 2782: those of weight 0 first, then a running sum of the weights; the first
        // record whose running sum reaches a random number from 0 to the total is next.
        std::stable_partition(Left.begin(), Left.end(),
                              [](const TServiceRecord& Record) { return Record.Weight == 0; });
        while (!Left.empty()) {
            uint32_t Total = 0;
            for (const TServiceRecord& Record : Left)
                Total += Record.Weight;
            // With weights 0, 10 and 30 the total is 40: a pick of 0 takes the first record, 1 to
            // 10 the second and 11 to 40 the third. The weight-0 record thus keeps a small chance,
            // and comes first only when the pick is 0.
            const uint32_t Pick = std::uniform_int_distribution<uint32_t>(0, Total)(Random);
            uint32_t Sum = 0;
            auto Chosen = Left.begin();
            // The running sum ends at Total, which is at least Pick, so the loop breaks on some
            // record and Chosen can be used below without a test for the end.
            for (; Chosen != Left.end(); ++Chosen) {
                Sum += Chosen->Weight;
                if (Sum >= Pick)
                    break;
            }
            Ordered.push_back(std::move(*Chosen));
            // Erasing keeps the order of the rest, so the weight-0 records stay in front for the
            // next draw.
            Left.erase(Chosen);
        }
        Group = GroupEnd;
    }
    return Ordered;
}

// Turns NAPTR records into the SRV names to ask for, best first, leaving out services, flags and
// transports that cannot be used. An empty result makes OnNaptr build the SRV names itself.
std::vector<TServiceName> SelectNamingRecords(std::vector<TNamingRecord> Records,
                                              TTransportSet Allowed)
{
    std::stable_sort(
        Records.begin(), Records.end(), [](const TNamingRecord& A, const TNamingRecord& B) {
            // The preference counts only between equal orders: order 10 with preference 50 comes
            // before order 20 with preference 10.
            return A.Order != B.Order ? A.Order < B.Order : A.Preference < B.Preference;
        });
    std::vector<TServiceName> Names;
    for (const TNamingRecord& Record : Records) {
        const std::string Service = Lower(Record.Service);
        TTransport Transport;
        if (Service == "sip+d2u")
            Transport = TTransport::Udp;
        else if (Service == "sip+d2t")
            Transport = TTransport::Tcp;
        else if (Service == "sips+d2t")
            Transport = TTransport::Tls;
        else
            continue;
        // Only the "s" flag leads to SRV records; a terminal "a" or "u" is not for us.
        if (Lower(Record.Flags) != "s" || !Allowed.Has(Transport) || Record.Replacement.empty()
            || Record.Replacement == ".")
            continue;
        // The replacement is already the full SRV name, such as "_sip._udp.example.com", and is
        // queried without adding a prefix.
        Names.push_back({ NameKey(Record.Replacement), Transport });
    }
    return Names;
}

// Reads the same message twice: c-ares parses the SRV records, then AdditionalAddresses picks out
// the addresses sent along with them. If the first fails, its status is returned with no records.
TServiceAnswer ReadServiceAnswer(const unsigned char* Answer, int Length)
{
    TServiceAnswer Result;
    ares_srv_reply* Reply = nullptr;
    Result.Status = ares_parse_srv_reply(Answer, Length, &Reply);
    if (Result.Status != ARES_SUCCESS)
        return Result;
    for (ares_srv_reply* Item = Reply; Item; Item = Item->next) {
        // A target of "." says the service is not offered at this domain (RFC 2782).
        const std::string Target = NameKey(Item->host ? Item->host : "");
        if (!Target.empty())
            Result.Records.push_back({ Target, Item->port, Item->priority, Item->weight });
        else
            Result.NotOffered = true;
    }
    ares_free_data(Reply);
    Result.Additional = AdditionalAddresses(Answer, Length);
    return Result;
}

// An answer that cannot be parsed gives the same empty list as one without records, so OnNaptr
// goes on to SRV in both cases.
std::vector<TNamingRecord> ReadNamingAnswer(const unsigned char* Answer, int Length)
{
    std::vector<TNamingRecord> Records;
    ares_naptr_reply* Reply = nullptr;
    if (ares_parse_naptr_reply(Answer, Length, &Reply) != ARES_SUCCESS)
        return Records;
    for (ares_naptr_reply* Item = Reply; Item; Item = Item->next)
        Records.push_back({ Item->order, Item->preference,
                            reinterpret_cast<const char*>(Item->flags),
                            reinterpret_cast<const char*>(Item->service),
                            Item->replacement ? Item->replacement : "" });
    // The list belongs to c-ares and must go back through its own release call, after the last use
    // of Item's strings.
    ares_free_data(Reply);
    return Records;
}

// The c-ares side of the resolver: its channels and the look-ups in progress. Used on the
// resolver thread only.
class TResolverCore
{
public:
    // A look-up that has ended and waits for TResolver::Run to call its callback.
    struct TFinished
    {
        uint64_t Id;
        TLocateDone Done;
        TLocateResult Result;
    };

    explicit TResolverCore(int DefaultDeadline)
        : DefaultDeadlineMs(DefaultDeadline)
    { }
    ~TResolverCore()
    {
        // Destroying a channel calls back its queries with ARES_EDESTRUCTION, which the
        // callbacks ignore.
        Lookups.clear();
        for (auto& Channel : Channels)
            ares_destroy(Channel->Channel);
    }
    // c-ares callbacks hold this object's address in their query tags, so it must stay where it
    // is.
    TResolverCore(const TResolverCore&) = delete;
    TResolverCore& operator=(const TResolverCore&) = delete;

    // Refreshed by Run under the resolver's lock at each pass; Begin uses it for requests that set
    // no deadline of their own.
    int DefaultDeadlineMs;
    // Filled by Finish, often from inside a c-ares callback, and emptied by Run once it is outside
    // those calls.
    std::vector<TFinished> Finished;

    void Begin(uint64_t Id, TLocateRequest Request, TLocateDone Done, const std::string& Servers);
    // Forgets a cancelled look-up without producing a result.
    void Drop(uint64_t Id);
    // Ends look-ups past their deadline and forgets the ended ones and idle channels.
    void Sweep(TClock::time_point Now);
    int NextTimeoutMs(TClock::time_point Now);
    void AddPollSet(std::vector<pollfd>& Set);
    void Process(const std::vector<pollfd>& Set);

private:
    // What c-ares last said it wants to know about one of its sockets; there is at most one entry
    // per socket.
    struct TSocketInterest
    {
        ares_socket_t Socket;
        bool Read;
        bool Write;
    };
    // One c-ares channel for one server list. It lives on the heap because c-ares keeps its
    // address for OnSocketState, and that address must survive growth of the Channels vector.
    struct TChannel
    {
        // The key that look-ups share a channel by; empty means the system's own DNS
        // configuration.
        std::string Servers;
        ares_channel Channel = nullptr;
        std::vector<TSocketInterest> Sockets;
        // Look-ups holding this channel: Begin adds one, Sweep takes it off when it erases the
        // look-up, and at 0 Sweep destroys the channel.
        int Users = 0;
    };
    // The phases run in this order, but a request with a port, or for addresses only, starts at
    // Address.
    enum class TPhase { Naptr, Srv, Address };
    // One SRV query and its outcome. The groups keep the order of preference, whatever order their
    // answers arrive in.
    struct TServiceGroup
    {
        TServiceName Name;
        std::vector<TServiceRecord> Records;
        int Status = -1; // -1 while unanswered
        bool NotOffered = false;
    };
    // One host name whose addresses are wanted. A negative status means it still has to be asked;
    // one filled from the SRV answer is marked done and causes no query.
    struct THostEntry
    {
        std::string Name;
        std::vector<sockaddr_storage> Addresses;
        int Status = -1;
    };
    // A look-up from Begin until Sweep erases it. Ending it just sets a flag, so references held
    // further up the call stack remain valid when a callback ends it.
    struct TLookup
    {
        uint64_t Id = 0;
        TLocateRequest Request;
        TLocateDone Done;
        TChannel* Channel = nullptr;
        TClock::time_point Deadline;
        TLocateResult Result;
        bool Ended = false;
        TPhase Phase = TPhase::Naptr;
        // Queries of the current phase that have not been answered; the phase is over when it
        // reaches 0.
        int Pending = 0;
        // True while a loop is sending queries. c-ares may call back from inside the sending call,
        // and this keeps Advance from changing the lists that the loop is walking.
        bool Issuing = false;
        // With SRV records: the groups in order; without: one host and its port.
        std::vector<TServiceGroup> Services;
        std::vector<THostEntry> Hosts;
        std::vector<std::pair<std::string, sockaddr_storage>> Additional;
        TTransport HostTransport = TTransport::Udp;
        uint16_t HostPort = 0;
        bool FromServices = false;
    };
    enum class TQueryKind { Naptr, Srv, Address };
    // The argument of one query, allocated when it is sent and freed by its callback. It names the
    // look-up by id rather than by pointer, since an answer may come after the look-up has been
    // erased.
    struct TQueryTag
    {
        TResolverCore* Core;
        uint64_t Lookup;
        TQueryKind Kind;
        size_t Index;
    };

    static void OnSocketState(void* Data, ares_socket_t Socket, int Readable, int Writable);
    static void OnQuery(void* Arg, int Status, int Timeouts, unsigned char* Answer, int Length);
    static void OnAddresses(void* Arg, int Status, int Timeouts, ares_addrinfo* Info);

    TChannel* ChannelFor(const std::string& Servers, std::string& Error);
    TLookup* Find(uint64_t Id);
    void Finish(TLookup& Lookup);
    void Fail(TLookup& Lookup, std::string Error);
    void QueryDone(TLookup& Lookup);
    void StartServices(TLookup& Lookup);
    void StartHosts(TLookup& Lookup);
    void OnNaptr(TLookup& Lookup, int Status, const unsigned char* Answer, int Length);
    void OnSrv(TLookup& Lookup, size_t Index, int Status, const unsigned char* Answer, int Length);
    void OnHost(TLookup& Lookup, size_t Index, int Status, const ares_addrinfo* Info);
    void Advance(TLookup& Lookup);
    void Assemble(TLookup& Lookup);
    std::string PendingName(const TLookup& Lookup) const;

    std::vector<std::unique_ptr<TChannel>> Channels;
    std::unordered_map<uint64_t, std::unique_ptr<TLookup>> Lookups;
    std::mt19937 Random { std::random_device {}() };
};

void TResolverCore::OnSocketState(void* Data, ares_socket_t Socket, int Readable, int Writable)
{
    auto& Sockets = static_cast<TChannel*>(Data)->Sockets;
    auto Found = std::find_if(Sockets.begin(), Sockets.end(),
                              [&](const TSocketInterest& Item) { return Item.Socket == Socket; });
    // Neither direction wanted means c-ares is done with the socket. The entry must go, as the
    // descriptor may be closed and its number reused.
    if (!Readable && !Writable) {
        if (Found != Sockets.end())
            Sockets.erase(Found);
    } else if (Found != Sockets.end()) {
        Found->Read = Readable;
        Found->Write = Writable;
    } else {
        Sockets.push_back({ Socket, Readable != 0, Writable != 0 });
    }
}

// Returns the channel for this server list, making it at first use. On failure it returns null
// with the reason in Error and keeps nothing.
TResolverCore::TChannel* TResolverCore::ChannelFor(const std::string& Servers, std::string& Error)
{
    for (auto& Channel : Channels)
        if (Channel->Servers == Servers)
            return Channel.get();
    auto Channel = std::make_unique<TChannel>();
    Channel->Servers = Servers;
    ares_options Options {};
    // The value is in milliseconds because the mask below has ARES_OPT_TIMEOUTMS; with
    // ARES_OPT_TIMEOUT it would be read as seconds.
    Options.timeout = QueryTimeoutMs;
    Options.tries = QueryTries;
    Options.sock_state_cb = &TResolverCore::OnSocketState;
    Options.sock_state_cb_data = Channel.get();
    // A server list of our own is a DNS set-up apart from the system's: names go to it as
    // they are, without the system's search domains.
    Options.flags = Servers.empty() ? 0 : ARES_FLAG_NOSEARCH;
    const int Mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SOCK_STATE_CB;
    int Status = ares_init_options(&Channel->Channel, &Options, Mask);
    if (Status != ARES_SUCCESS) {
        Error = std::string("DNS resolver could not start: ") + ares_strerror(Status);
        return nullptr;
    }
    if (!Servers.empty()
        && (Status = ares_set_servers_ports_csv(Channel->Channel, Servers.c_str()))
            != ARES_SUCCESS) {
        ares_destroy(Channel->Channel);
        Error = "invalid DNS server list: " + Servers;
        return nullptr;
    }
    // The channel starts with no users, so Begin must count itself in before the next Sweep.
    Channels.push_back(std::move(Channel));
    return Channels.back().get();
}

// An ended look-up counts as absent, so late answers, second endings and late cancellations all
// stop here.
TResolverCore::TLookup* TResolverCore::Find(uint64_t Id)
{
    auto Found = Lookups.find(Id);
    return Found == Lookups.end() || Found->second->Ended ? nullptr : Found->second.get();
}

// Moves the callback and result out, so the look-up must not be used for anything but sweeping
// afterwards; callers return at once.
void TResolverCore::Finish(TLookup& Lookup)
{
    Lookup.Ended = true;
    Finished.push_back({ Lookup.Id, std::move(Lookup.Done), std::move(Lookup.Result) });
}

void TResolverCore::Fail(TLookup& Lookup, std::string Error)
{
    // A failed look-up reports no targets, but its steps stay, so the caller can still see how far
    // it came.
    Lookup.Result.Targets.clear();
    Lookup.Result.Error = std::move(Error);
    Finish(Lookup);
}

// Registers the look-up, then either ends it at once or sends its first query. Early endings go
// through Finished like any other, and Run delivers them in the same pass, without waiting in
// poll.
void TResolverCore::Begin(uint64_t Id, TLocateRequest Request, TLocateDone Done,
                          const std::string& Servers)
{
    auto Owned = std::make_unique<TLookup>();
    TLookup& Lookup = *Owned;
    Lookup.Id = Id;
    Lookup.Request = std::move(Request);
    Lookup.Done = std::move(Done);
    const int Deadline
        = Lookup.Request.DeadlineMs > 0 ? Lookup.Request.DeadlineMs : DefaultDeadlineMs;
    Lookup.Deadline = TClock::now() + std::chrono::milliseconds(Deadline);
    // Registered before anything can fail or be sent, because callbacks find the look-up by its
    // id, even those made from inside the sending call.
    Lookups.emplace(Id, std::move(Owned));

    const TLocateRequest& Asked = Lookup.Request;
    std::string Host = Asked.Host;
    if (!Host.empty() && Host.back() == '.')
        Host.pop_back();
    if (Host.empty())
        return Fail(Lookup, "no host name to look up");
    if (Asked.Allowed.Empty())
        return Fail(Lookup, "no transport allowed for " + Host);
    // Without NAPTR the transport is UDP for sip: and TLS over TCP for sips: (RFC 3263
    // §4.1); the caller says which by the transports it allows.
    for (TTransport Transport : { TTransport::Udp, TTransport::Tcp, TTransport::Tls })
        if (Asked.Allowed.Has(Transport)) {
            Lookup.HostTransport = Transport;
            break;
        }
    // With no port given, a request that allows TLS alone gets 5061, and one that allows UDP gets
    // 5060. OnNaptr may replace this if NAPTR names another transport.
    Lookup.HostPort = Asked.Port ? Asked.Port : DefaultPort(Lookup.HostTransport);

    // A numeric address is used as it is, without DNS (RFC 3263 §4.2).
    sockaddr_storage Literal {};
    if (ParseLiteral(Host, Literal)) {
        const std::string Text = AddressString(Literal);
        if (!FamilyAllowed(Literal.ss_family, Asked.Family))
            return Fail(Lookup, "address " + Text + " is not of the IP version asked for");
        TServerTarget Target;
        Target.Host = Text;
        Target.AddressText = Text;
        Target.Address = Literal;
        Target.Port = Lookup.HostPort;
        SetPort(Target.Address, Target.Port);
        Target.Transport = Lookup.HostTransport;
        // Channel is still null on this path, which tells Sweep that there is no user count to
        // lower.
        Target.Family = Literal.ss_family;
        Lookup.Result.Targets.push_back(Target);
        Lookup.Result.Steps.push_back("numeric address " + Text + ": no DNS look-up");
        return Finish(Lookup);
    }

    std::string Error;
    Lookup.Channel = ChannelFor(Servers, Error);
    if (!Lookup.Channel)
        return Fail(Lookup, Error);
    ++Lookup.Channel->Users;
    // Later phases build SRV names and error texts from this form, without the final dot.
    Lookup.Request.Host = Host;

    // A port given, or a host alone: its A/AAAA records only (RFC 3263 §4.2).
    if (Asked.Port != 0 || Asked.AddressOnly) {
        Lookup.Hosts.push_back({ Host, {}, -1 });
        return StartHosts(Lookup);
    }
    Lookup.Phase = TPhase::Naptr;
    Lookup.Pending = 1;
    // Must be the last step: the callback may run inside this call and carry the look-up through
    // several phases, or to its end.
    ares_query(Lookup.Channel->Channel, Host.c_str(), DnsClassIn, DnsTypeNaptr,
               &TResolverCore::OnQuery, new TQueryTag { this, Id, TQueryKind::Naptr, 0 });
}

// Nothing is put in Finished, so no callback follows. Sweep removes the entry and lowers the
// channel's count, and answers still on their way find no look-up.
void TResolverCore::Drop(uint64_t Id)
{
    if (TLookup* Lookup = Find(Id)) {
        Lookup->Ended = true;
        Lookup->Done = nullptr;
    }
}

void TResolverCore::StartServices(TLookup& Lookup)
{
    Lookup.Phase = TPhase::Srv;
    // Set in full before the first query, so that an answer arriving inside ares_query counts down
    // from the right number.
    Lookup.Pending = static_cast<int>(Lookup.Services.size());
    Lookup.Issuing = true;
    const uint64_t Id = Lookup.Id;
    for (size_t Index = 0; Index < Lookup.Services.size(); ++Index)
        ares_query(Lookup.Channel->Channel, Lookup.Services[Index].Name.Name.c_str(), DnsClassIn,
                   DnsTypeSrv, &TResolverCore::OnQuery,
                   new TQueryTag { this, Id, TQueryKind::Srv, Index });
    Lookup.Issuing = false;
    // If all the answers came during the loop, QueryDone left the phase change to this line;
    // otherwise the last answer makes it.
    if (Lookup.Pending == 0 && !Lookup.Ended)
        Advance(Lookup);
}

void TResolverCore::StartHosts(TLookup& Lookup)
{
    Lookup.Phase = TPhase::Address;
    Lookup.Pending = 0;
    // Counts the hosts still to be asked. With three SRV targets, two of them already filled from
    // the SRV answer, Pending is 1; with all three filled it is 0 and the end of this method goes
    // straight on to Assemble.
    for (const THostEntry& Host : Lookup.Hosts)
        Lookup.Pending += Host.Status < 0;
    Lookup.Issuing = true;
    const uint64_t Id = Lookup.Id;
    ares_addrinfo_hints Hints {};
    // The request's family goes to c-ares as it is, AF_UNSPEC asking for both A and AAAA. Its own
    // sorting is switched off because SortFamilies sets the order.
    Hints.ai_family = Lookup.Request.Family;
    Hints.ai_flags = ARES_AI_NOSORT;
    for (size_t Index = 0; Index < Lookup.Hosts.size(); ++Index)
        if (Lookup.Hosts[Index].Status < 0)
            ares_getaddrinfo(Lookup.Channel->Channel, Lookup.Hosts[Index].Name.c_str(), nullptr,
                             &Hints, &TResolverCore::OnAddresses,
                             new TQueryTag { this, Id, TQueryKind::Address, Index });
    Lookup.Issuing = false;
    if (Lookup.Pending == 0 && !Lookup.Ended)
        Advance(Lookup);
}

void TResolverCore::OnQuery(void* Arg, int Status, int, unsigned char* Answer, int Length)
{
    // Takes the tag over first, so it is freed on every path out of here.
    std::unique_ptr<TQueryTag> Tag(static_cast<TQueryTag*>(Arg));
    // These come from ares_destroy, possibly while the core itself is being destroyed, so the core
    // is not touched.
    if (Status == ARES_EDESTRUCTION || Status == ARES_ECANCELLED)
        return;
    TLookup* Lookup = Tag->Core->Find(Tag->Lookup);
    if (!Lookup)
        return;
    if (Tag->Kind == TQueryKind::Naptr)
        Tag->Core->OnNaptr(*Lookup, Status, Answer, Length);
    else
        Tag->Core->OnSrv(*Lookup, Tag->Index, Status, Answer, Length);
}

void TResolverCore::OnAddresses(void* Arg, int Status, int, ares_addrinfo* Info)
{
    std::unique_ptr<TQueryTag> Tag(static_cast<TQueryTag*>(Arg));
    // The address list is handed over to the callback and has to be freed on the early returns as
    // well.
    std::unique_ptr<ares_addrinfo, void (*)(ares_addrinfo*)> Held(Info, &ares_freeaddrinfo);
    if (Status == ARES_EDESTRUCTION || Status == ARES_ECANCELLED)
        return;
    if (TLookup* Lookup = Tag->Core->Find(Tag->Lookup))
        Tag->Core->OnHost(*Lookup, Tag->Index, Status, Info);
}

// Called once for each SRV or address answer, as the last step of handling it, since Advance may
// end the look-up.
void TResolverCore::QueryDone(TLookup& Lookup)
{
    if (--Lookup.Pending == 0 && !Lookup.Issuing)
        Advance(Lookup);
}

void TResolverCore::OnNaptr(TLookup& Lookup, int Status, const unsigned char* Answer, int Length)
{
    const std::string& Host = Lookup.Request.Host;
    std::vector<TNamingRecord> Records;
    if (Status == ARES_SUCCESS)
        Records = ReadNamingAnswer(Answer, Length);
    // A missing domain or a silent server ends here; any other failure (a server that
    // refuses NAPTR, say) still lets SRV and A/AAAA have their turn.
    if (Status == ARES_ENOTFOUND || Status == ARES_ETIMEOUT || Status == ARES_ECONNREFUSED) {
        Lookup.Result.Steps.push_back("NAPTR " + Host + ": " + StatusError(Status, Host, 0));
        return Fail(Lookup, StatusError(Status, Host, 0));
    }
    std::vector<TServiceName> Names = SelectNamingRecords(Records, Lookup.Request.Allowed);
    std::string Step = "NAPTR " + Host + ":";
    // Tells an empty answer from one whose records did not fit; both lead to the default SRV names
    // below.
    if (Names.empty())
        Step += Records.empty() ? " none" : " none for our transports";
    for (size_t Index = 0; Index < Names.size(); ++Index)
        Step += std::string(Index ? ", " : " ") + std::string(TransportName(Names[Index].Transport))
            + " " + Names[Index].Name;
    Lookup.Result.Steps.push_back(Step);
    if (Names.empty()) {
        // No NAPTR: SRV for each transport we may use, in our order (RFC 3263 §4.1).
        if (Lookup.Request.Allowed.Has(TTransport::Udp))
            Names.push_back({ "_sip._udp." + Host, TTransport::Udp });
        if (Lookup.Request.Allowed.Has(TTransport::Tcp))
            Names.push_back({ "_sip._tcp." + Host, TTransport::Tcp });
        if (Lookup.Request.Allowed.Has(TTransport::Tls))
            Names.push_back({ "_sips._tcp." + Host, TTransport::Tls });
    } else {
        // Kept for the case that the SRV queries bring no record: the host's own addresses are
        // then used with the first NAPTR choice, for example TLS on port 5061.
        Lookup.HostTransport = Names.front().Transport;
        Lookup.HostPort = DefaultPort(Lookup.HostTransport);
    }
    for (TServiceName& Name : Names)
        Lookup.Services.push_back({ std::move(Name), {}, -1 });
    Lookup.Pending = 0;
    StartServices(Lookup);
}

// Stores one SRV answer in its group, adds a line to the steps and counts the query off. The
// answers may come in any order.
void TResolverCore::OnSrv(TLookup& Lookup, size_t Index, int Status, const unsigned char* Answer,
                          int Length)
{
    TServiceGroup& Group = Lookup.Services[Index];
    if (Status == ARES_SUCCESS) {
        TServiceAnswer Read = ReadServiceAnswer(Answer, Length);
        // The query can succeed and its content still fail to parse, so the parser's status takes
        // the place of the query's.
        Status = Read.Status;
        // The random order is drawn once, here, so the step text and the targets built by Assemble
        // agree.
        Group.Records = OrderServiceRecords(std::move(Read.Records), Random);
        // A refusal counts only when the answer holds no usable record besides it.
        Group.NotOffered = Read.NotOffered && Group.Records.empty();
        for (auto& Entry : Read.Additional)
            if (FamilyAllowed(Entry.second.ss_family, Lookup.Request.Family))
                Lookup.Additional.push_back(std::move(Entry));
    }
    Group.Status = Status;
    std::string Step = "SRV " + Group.Name.Name + ":";
    if (Status != ARES_SUCCESS && Status != ARES_ENODATA && Status != ARES_ENOTFOUND)
        Step += " " + StatusError(Status, Group.Name.Name, 0);
    else if (Group.NotOffered)
        Step += " \".\" (not offered)";
    else if (Group.Records.empty())
        Step += " none";
    for (size_t Item = 0; Item < Group.Records.size(); ++Item) {
        const TServiceRecord& Record = Group.Records[Item];
        Step += std::string(Item ? ", " : " ") + Record.Target + ":" + std::to_string(Record.Port)
            + " (priority " + std::to_string(Record.Priority) + ", weight "
            + std::to_string(Record.Weight) + ")";
    }
    Lookup.Result.Steps.push_back(Step);
    QueryDone(Lookup);
}

// Collects one host's addresses, without repeats and in the wanted family, IPv4 first, then counts
// the query off.
void TResolverCore::OnHost(TLookup& Lookup, size_t Index, int Status, const ares_addrinfo* Info)
{
    THostEntry& Host = Lookup.Hosts[Index];
    if (Status == ARES_SUCCESS && Info)
        for (const ares_addrinfo_node* Node = Info->nodes; Node; Node = Node->ai_next) {
            if ((Node->ai_family != AF_INET && Node->ai_family != AF_INET6)
                || !FamilyAllowed(Node->ai_family, Lookup.Request.Family))
                continue;
            sockaddr_storage Address {};
            // The copy is bounded by both sizes, and the rest of Address stays zero.
            std::memcpy(&Address, Node->ai_addr,
                        std::min<size_t>(Node->ai_addrlen, sizeof Address));
            const bool Seen = std::any_of(
                Host.Addresses.begin(), Host.Addresses.end(),
                [&](const sockaddr_storage& Other) { return SameAddress(Other, Address); });
            if (!Seen)
                Host.Addresses.push_back(Address);
        }
    SortFamilies(Host.Addresses);
    // An answer whose addresses were all left out becomes a failure, so the caller reads "no IPv4
    // address for ..." and Assemble has an error to report.
    if (Status == ARES_SUCCESS && Host.Addresses.empty())
        Status = ARES_ENODATA;
    Host.Status = Status;
    std::string Step = "A/AAAA " + Host.Name + ":";
    if (Status != ARES_SUCCESS)
        Step += " " + StatusError(Status, Host.Name, Lookup.Request.Family);
    Step += AddressList(Host.Addresses);
    Lookup.Result.Steps.push_back(Step);
    QueryDone(Lookup);
}

// Moves on when a phase has no query left: from SRV to addresses, from addresses to the result.
// The NAPTR phase does not pass through here, since OnNaptr starts the SRV queries itself.
void TResolverCore::Advance(TLookup& Lookup)
{
    if (Lookup.Phase == TPhase::Address)
        return Assemble(Lookup);
    // Every SRV answer is in.
    bool AnyRecord = false, NotOffered = false;
    int Trouble = ARES_SUCCESS;
    std::string TroubleName;
    for (const TServiceGroup& Group : Lookup.Services) {
        AnyRecord = AnyRecord || !Group.Records.empty();
        NotOffered = NotOffered || Group.NotOffered;
        // Remembers the first server that was silent or unreachable. It matters only if no group
        // has a record: one SRV answer with records is enough to go on, whatever happened to the
        // others.
        if (Trouble == ARES_SUCCESS
            && (Group.Status == ARES_ETIMEOUT || Group.Status == ARES_ECONNREFUSED)) {
            Trouble = Group.Status;
            TroubleName = Group.Name.Name;
        }
    }
    if (!AnyRecord) {
        // Tested before NotOffered, so if UDP is refused with "." while the TCP query timed out,
        // the timeout is what gets reported.
        if (Trouble != ARES_SUCCESS)
            return Fail(Lookup, StatusError(Trouble, TroubleName, 0));
        // The domain said it offers no SIP service: its address is not one to try.
        if (NotOffered)
            return Fail(Lookup,
                        "no SIP service at " + Lookup.Request.Host
                            + ": its SRV record says none is offered");
        // No SRV at all: the host's own A/AAAA records with the default port (§4.2).
        Lookup.Services.clear();
        Lookup.Hosts.push_back({ Lookup.Request.Host, {}, -1 });
        return StartHosts(Lookup);
    }
    Lookup.FromServices = true;
    for (const TServiceGroup& Group : Lookup.Services)
        for (const TServiceRecord& Record : Group.Records) {
            // A target named under both UDP and TCP is asked for once; Assemble finds the shared
            // entry by name for each of its records.
            const bool Known
                = std::any_of(Lookup.Hosts.begin(), Lookup.Hosts.end(),
                              [&](const THostEntry& Host) { return Host.Name == Record.Target; });
            if (Known)
                continue;
            THostEntry Host { Record.Target, {}, -1 };
            // The additional section saves a query when it holds the target's addresses.
            for (const auto& [Name, Address] : Lookup.Additional)
                if (Name == Record.Target)
                    Host.Addresses.push_back(Address);
            if (!Host.Addresses.empty()) {
                SortFamilies(Host.Addresses);
                Host.Status = ARES_SUCCESS;
                Lookup.Result.Steps.push_back("A/AAAA " + Host.Name + " (from the SRV answer):"
                                              + AddressList(Host.Addresses));
            }
            Lookup.Hosts.push_back(std::move(Host));
        }
    StartHosts(Lookup);
}

// Builds the target list in the order to try: service by service, record by record, and each
// host's addresses in turn. Ends the look-up either way.
void TResolverCore::Assemble(TLookup& Lookup)
{
    auto Add = [&](const THostEntry& Host, uint16_t Port, TTransport Transport) {
        for (const sockaddr_storage& Address : Host.Addresses) {
            TServerTarget Target;
            Target.Host = Host.Name;
            Target.AddressText = AddressString(Address);
            Target.Address = Address;
            Target.Port = Port;
            SetPort(Target.Address, Port);
            Target.Transport = Transport;
            Target.Family = Address.ss_family;
            const bool Seen
                = std::any_of(Lookup.Result.Targets.begin(), Lookup.Result.Targets.end(),
                              [&](const TServerTarget& Other) {
                                  return Other.Port == Port && Other.Transport == Transport
                                      && SameAddress(Other.Address, Address);
                              });
            if (!Seen)
                Lookup.Result.Targets.push_back(std::move(Target));
        }
    };
    auto HostOf = [&](const std::string& Name) -> const THostEntry& {
        // The search finds an entry because Advance put a host in the list for each record's
        // target; that has to stay so, as the result is used unchecked.
        return *std::find_if(Lookup.Hosts.begin(), Lookup.Hosts.end(),
                             [&](const THostEntry& Host) { return Host.Name == Name; });
    };
    if (Lookup.FromServices) {
        for (const TServiceGroup& Group : Lookup.Services)
            for (const TServiceRecord& Record : Group.Records)
                Add(HostOf(Record.Target), Record.Port, Group.Name.Transport);
    } else {
        Add(Lookup.Hosts.front(), Lookup.HostPort, Lookup.HostTransport);
    }
    if (Lookup.Result.Targets.empty()) {
        // Without targets every host failed, and the first one's error stands for all. Hosts holds
        // at least one entry here, from a record's target or from the fallback to the host itself.
        const THostEntry& First = Lookup.Hosts.front();
        return Fail(Lookup, StatusError(First.Status, First.Name, Lookup.Request.Family));
    }
    Finish(Lookup);
}

// Picks the name to blame when the deadline passes: the first SRV name or host still unanswered,
// or the requested host during NAPTR.
std::string TResolverCore::PendingName(const TLookup& Lookup) const
{
    if (Lookup.Phase == TPhase::Srv)
        for (const TServiceGroup& Group : Lookup.Services)
            if (Group.Status < 0)
                return Group.Name.Name;
    if (Lookup.Phase == TPhase::Address)
        for (const THostEntry& Host : Lookup.Hosts)
            if (Host.Status < 0)
                return Host.Name;
    return Lookup.Request.Host;
}

// Run calls this after starting new look-ups and before delivering, so new channels already have
// their users and deadline failures go out in the same pass.
void TResolverCore::Sweep(TClock::time_point Now)
{
    for (auto Item = Lookups.begin(); Item != Lookups.end();) {
        TLookup& Lookup = *Item->second;
        if (!Lookup.Ended && Now >= Lookup.Deadline) {
            const std::string Name = PendingName(Lookup);
            Lookup.Result.Steps.push_back("no answer for " + Name + " before the deadline");
            Fail(Lookup, "DNS server did not answer for " + Name);
        }
        if (Lookup.Ended) {
            if (Lookup.Channel)
                --Lookup.Channel->Users;
            // Look-ups go before the channels are checked, so a channel whose last user has just
            // gone is destroyed in this same call.
            Item = Lookups.erase(Item);
        } else {
            ++Item;
        }
    }
    // A channel nobody uses goes: the next look-up reads the system's configuration afresh
    // (a window left open across a change of network), from a new socket.
    for (auto Item = Channels.begin(); Item != Channels.end();) {
        if ((*Item)->Users == 0) {
            // Destroyed before the entry is erased, because c-ares reports its closing sockets to
            // OnSocketState, which writes to this TChannel.
            ares_destroy((*Item)->Channel);
            Item = Channels.erase(Item);
        } else {
            ++Item;
        }
    }
}

int TResolverCore::NextTimeoutMs(TClock::time_point Now)
{
    // At most a minute asleep: nothing here needs the thread before then.
    long Millis = 60'000;
    for (const auto& Item : Lookups) {
        // Rounded up: with 0.4 ms left, 0 would make poll return at once again and again until the
        // deadline, while 1 sleeps past it.
        const long Left = static_cast<long>(
            std::chrono::ceil<std::chrono::milliseconds>(Item.second->Deadline - Now).count());
        // A deadline already passed gives 0, since poll takes a negative timeout as no limit.
        Millis = std::min(Millis, std::max(0L, Left));
    }
    for (auto& Channel : Channels) {
        // c-ares returns the earlier of this limit and its own next retry, so the result can only
        // shorten the wait.
        timeval Longest { Millis / 1000, (Millis % 1000) * 1000 };
        timeval Next {};
        const timeval* Wait = ares_timeout(Channel->Channel, &Longest, &Next);
        if (Wait)
            Millis = std::min(
                Millis, static_cast<long>(Wait->tv_sec * 1000 + (Wait->tv_usec + 999) / 1000));
    }
    return static_cast<int>(Millis);
}

// Run asks for the set afresh before each poll, because c-ares opens and closes sockets while it
// works.
void TResolverCore::AddPollSet(std::vector<pollfd>& Set)
{
    for (auto& Channel : Channels)
        for (const TSocketInterest& Socket : Channel->Sockets)
            Set.push_back(
                { Socket.Socket,
                  static_cast<short>((Socket.Read ? POLLIN : 0) | (Socket.Write ? POLLOUT : 0)),
                  0 });
}

void TResolverCore::Process(const std::vector<pollfd>& Set)
{
    for (const pollfd& Item : Set) {
        if (Item.revents == 0)
            continue;
        for (auto& Channel : Channels) {
            // The owner is looked up again for each event, since handling an earlier one may have
            // closed this socket.
            const bool Owned = std::any_of(
                Channel->Sockets.begin(), Channel->Sockets.end(),
                [&](const TSocketInterest& Socket) { return Socket.Socket == Item.fd; });
            if (!Owned)
                continue;
            // An error or hang-up counts as both readable and writable, so that c-ares tries the
            // socket and meets the error itself.
            const bool Readable = Item.revents & (POLLIN | POLLERR | POLLHUP);
            const bool Writable = Item.revents & (POLLOUT | POLLERR | POLLHUP);
            ares_process_fd(Channel->Channel, Readable ? Item.fd : ARES_SOCKET_BAD,
                            Writable ? Item.fd : ARES_SOCKET_BAD);
            break;
        }
    }
    // Both sockets "bad": c-ares only looks at its timeouts (retries, then ARES_ETIMEOUT).
    for (auto& Channel : Channels)
        ares_process_fd(Channel->Channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
}

TResolver::TResolver() = default;

TResolver::~TResolver()
{
    {
        // The flag is set under the lock that Run reads it under, so the thread sees it at the
        // start of its next pass.
        std::lock_guard<std::mutex> Guard(Lock);
        Stopping = true;
    }
    // Without this wake-up a thread asleep in poll could take up to a minute to notice.
    if (WakeFd != -1) {
        const uint64_t One = 1;
        [[maybe_unused]] ssize_t Written = ::write(WakeFd, &One, sizeof One);
    }
    if (Thread.joinable()) {
        if (std::this_thread::get_id() == Thread.get_id())
            Thread.detach();
        else
            Thread.join();
    }
    if (WakeFd != -1)
        ::close(WakeFd);
}

TResolver& TResolver::Shared()
{
    // Made at first use, and destroyed at program exit, which stops its thread.
    static TResolver Instance;
    return Instance;
}

// Starts the thread at the first look-up and does nothing on later calls.
void TResolver::Start()
{
    // Called with Lock held.
    if (Thread.joinable() || Stopping)
        return;
    LibraryInit();
    // The eventfd adds up the writes: three wake-ups before the thread looks make one readable
    // event, and a single read clears them. Non-blocking, so that read cannot stall the thread.
    WakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Core = std::make_unique<TResolverCore>(DefaultDeadlineMs);
    // Run begins by taking the lock, which the caller holds, so Thread and ThreadId are both set
    // before the thread gets any further.
    Thread = std::thread(&TResolver::Run, this);
    ThreadId = Thread.get_id();
}

// Queues a look-up and returns its id for Cancel. The callback runs on the resolver thread and may
// do so before this call has returned.
uint64_t TResolver::Locate(TLocateRequest Request, TLocateDone Done)
{
    uint64_t Id;
    {
        std::lock_guard<std::mutex> Guard(Lock);
        Start();
        Id = NextId++;
        // From here until delivery or cancellation the id is in Live; whoever removes it decides
        // whether the callback runs.
        Live.insert(Id);
        Incoming.push_back({ Id, std::move(Request), std::move(Done) });
    }
    const uint64_t One = 1;
    [[maybe_unused]] ssize_t Written = ::write(WakeFd, &One, sizeof One);
    return Id;
}

// With port 0 the look-up takes the whole way through NAPTR and SRV; any other port leads straight
// to the host's addresses.
uint64_t TResolver::LocateServer(std::string Host, uint16_t Port, TTransportSet Allowed,
                                 int FamilyPreference, TLocateDone Done)
{
    TLocateRequest Request;
    Request.Host = std::move(Host);
    Request.Port = Port;
    Request.Allowed = Allowed;
    Request.Family = FamilyPreference;
    return Locate(std::move(Request), std::move(Done));
}

uint64_t TResolver::ResolveHost(std::string Host, uint16_t Port, int Family, TLocateDone Done)
{
    TLocateRequest Request;
    Request.Host = std::move(Host);
    Request.Port = Port;
    Request.Family = Family;
    // Skips NAPTR and SRV even when the port is 0; the targets then carry the transport's default
    // port.
    Request.AddressOnly = true;
    return Locate(std::move(Request), std::move(Done));
}

// Once this returns on another thread, the callback is not running and will not start. Called from
// within that callback, it returns at once.
void TResolver::Cancel(uint64_t Id)
{
    if (Id == 0)
        return; // no look-up has it; RunningId is 0 whenever no callback runs
    std::unique_lock<std::mutex> Guard(Lock);
    if (Live.erase(Id) != 0) {
        auto Queued = std::find_if(Incoming.begin(), Incoming.end(),
                                   [&](const TCommand& Command) { return Command.Id == Id; });
        if (Queued != Incoming.end()) {
            // The thread has not taken the request yet, so removing it here is enough.
            Incoming.erase(Queued);
        } else {
            // The thread has it already and must drop it itself. Should the look-up finish first,
            // the missing id in Live still stops its callback.
            Cancelled.push_back(Id);
            const uint64_t One = 1;
            [[maybe_unused]] ssize_t Written = ::write(WakeFd, &One, sizeof One);
        }
    }
    // Its callback may be running right now: wait for its end, unless it is the caller.
    if (RunningId == Id && std::this_thread::get_id() != ThreadId)
        CallbackEnded.wait(Guard, [&] { return RunningId != Id; });
}

// Sets the servers for requests that name none; an empty list goes back to the system's
// configuration. A refused list leaves the present one in force, and look-ups already begun keep
// their channel.
bool TResolver::SetServers(std::string_view Csv)
{
    const std::string Text(Csv);
    if (!Text.empty()) {
        // The list is checked by c-ares itself, on a channel of its own.
        LibraryInit();
        ares_channel Probe = nullptr;
        ares_options Options {};
        if (ares_init_options(&Probe, &Options, 0) != ARES_SUCCESS)
            return false;
        const int Status = ares_set_servers_ports_csv(Probe, Text.c_str());
        ares_destroy(Probe);
        if (Status != ARES_SUCCESS)
            return false;
    }
    std::lock_guard<std::mutex> Guard(Lock);
    DefaultServers = Text;
    return true;
}

void TResolver::SetDefaultDeadline(int Milliseconds)
{
    std::lock_guard<std::mutex> Guard(Lock);
    // Zero or less restores 8 seconds. Look-ups already begun keep the deadline they started with.
    DefaultDeadlineMs = Milliseconds > 0 ? Milliseconds : 8000;
}

void TResolver::Run()
{
    std::vector<TCommand> Commands;
    std::vector<uint64_t> Drops;
    std::vector<pollfd> Set;
    std::string Servers;
    for (;;) {
        {
            std::lock_guard<std::mutex> Guard(Lock);
            // Look-ups still in progress when the resolver stops end without a callback.
            if (Stopping)
                break;
            Commands.assign(std::make_move_iterator(Incoming.begin()),
                            std::make_move_iterator(Incoming.end()));
            Incoming.clear();
            // Drops was emptied in the last pass, so the swap also leaves Cancelled empty.
            Drops.swap(Cancelled);
            Servers = DefaultServers;
            Core->DefaultDeadlineMs = DefaultDeadlineMs;
        }
        // Drops come before the new requests: an id in Cancelled was no longer in Incoming when it
        // was cancelled, so its look-up was begun in an earlier pass.
        for (uint64_t Id : Drops)
            Core->Drop(Id);
        Drops.clear();
        for (TCommand& Command : Commands) {
            const std::string Chosen
                = Command.Request.Servers.empty() ? Servers : Command.Request.Servers;
            Core->Begin(Command.Id, std::move(Command.Request), std::move(Command.Done), Chosen);
        }
        Commands.clear();
        Core->Sweep(TClock::now());

        // Results go out outside c-ares's own calls, so a callback may start or cancel
        // look-ups freely.
        for (TResolverCore::TFinished& Item : Core->Finished) {
            std::unique_lock<std::mutex> Guard(Lock);
            // Settles the race with Cancel under the lock: if Cancel has removed the id, the
            // result is thrown away.
            if (!Item.Done || Live.erase(Item.Id) == 0)
                continue;
            // Set before the lock is released, so there is no moment when Cancel finds the id gone
            // from Live and yet misses the running callback.
            RunningId = Item.Id;
            // The callback may call Locate or Cancel, which take this same lock.
            Guard.unlock();
            try {
                Item.Done(std::move(Item.Result));
            } catch (...) {
                // A callback's exception ends here, like any other on a thread's entry.
            }
            Guard.lock();
            RunningId = 0;
            CallbackEnded.notify_all();
        }
        Core->Finished.clear();

        Set.clear();
        // The wake-up descriptor goes first, so it can be checked as the front entry and taken off
        // before c-ares gets the rest.
        Set.push_back({ WakeFd, POLLIN, 0 });
        Core->AddPollSet(Set);
        const int Timeout = Core->NextTimeoutMs(TClock::now());
        // A signal is treated like a timeout: the pass goes on, and Process lets c-ares check its
        // timers.
        if (::poll(Set.data(), Set.size(), Timeout) < 0 && errno != EINTR)
            continue;
        if (Set.front().revents & POLLIN) {
            uint64_t Count = 0;
            // Clears the counter; left as it is, it would make each later poll return at once.
            [[maybe_unused]] ssize_t Read = ::read(WakeFd, &Count, sizeof Count);
        }
        Set.erase(Set.begin());
        Core->Process(Set);
    }
    // The channels are destroyed on the thread that used them, before it ends.
    Core.reset();
}
