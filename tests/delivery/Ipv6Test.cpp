// Deliveries over IPv6 alone: a network namespace of the test's own joined to this one by
// a veth pair that carries only ULA addresses. In it SIPp is registrar and callee on the
// namespace's IPv6 address, a socket of the test takes the audio there, and dnsmasq
// serves a domain that has AAAA records and no A record. Needs root.

#include "CalleeAnswer.h"
#include "DeliveryRun.h"
#include "Process.h"
#include "WaveFile.h"
#include "delivery/Delivery.h"
#include "net/DnsServer.h"
#include "net/Resolver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <thread>

using namespace TestProcess;

namespace {

bool Shell(const std::string& Command)
{
    return std::system((Command + " >/dev/null 2>&1").c_str()) == 0;
}

// The namespace and its veth pair, made once for the suite and removed after it. Our end
// holds Prefix + "1", the namespace's end Prefix + "2"; no IPv4 address on either.
class TIpv6Space
{
public:
    // A /64 of the ULA block fd00::/8 of this process's own (RFC 4193), so that tests run
    // side by side never share one.
    static std::string PrefixOf(pid_t Pid)
    {
        char Text[32];
        std::snprintf(Text, sizeof Text, "fd00:7c:%x:%x::", static_cast<unsigned>(Pid) >> 16,
                      static_cast<unsigned>(Pid) & 0xFFFF);
        return Text;
    }

    TIpv6Space()
        : Id(std::to_string(::getpid()))
        , Name("tc-ip6-" + Id)
        , Here("tc6" + Id + "a")
        , There("tc6" + Id + "b")
        , Prefix(PrefixOf(::getpid()))
    {
        // nodad: the addresses are usable at once, without duplicate address detection.
        Ready = Shell("ip netns add " + Name)
            && Shell("ip link add " + Here + " type veth peer name " + There + " netns " + Name)
            && Shell("ip -6 addr add " + Ours() + "/64 dev " + Here + " nodad")
            && Shell("ip link set " + Here + " up")
            && Shell(In() + "ip -6 addr add " + Theirs() + "/64 dev " + There + " nodad")
            && Shell(In() + "ip link set " + There + " up") && Shell(In() + "ip link set lo up");
        // The link itself comes up a moment later.
        for (int Try = 0; Ready && Try < 50 && !Shell("ping -6 -c 1 -W 1 " + Theirs()); ++Try)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ~TIpv6Space()
    {
        Shell("ip link del " + Here);
        Shell("ip netns del " + Name);
    }
    TIpv6Space(const TIpv6Space&) = delete;
    TIpv6Space& operator=(const TIpv6Space&) = delete;

    std::string Ours() const { return Prefix + "1"; }
    std::string Theirs() const { return Prefix + "2"; }
    std::string In() const { return "ip netns exec " + Name + " "; }
    std::vector<std::string> Prefixed() const { return { "ip", "netns", "exec", Name }; }

    // A UDP socket bound inside the namespace to its address (Port 0: a free one, written
    // back); -1 when refused. The socket stays in the namespace it was made in.
    int BindInside(uint16_t& Port) const
    {
        int Result = -1;
        std::thread Maker([&] {
            const int Space = ::open(("/var/run/netns/" + Name).c_str(), O_RDONLY | O_CLOEXEC);
            if (Space == -1 || ::setns(Space, CLONE_NEWNET) != 0) {
                if (Space != -1)
                    ::close(Space);
                return;
            }
            ::close(Space);
            const int Socket = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in6 Address {};
            Address.sin6_family = AF_INET6;
            Address.sin6_port = htons(Port);
            ::inet_pton(AF_INET6, Theirs().c_str(), &Address.sin6_addr);
            socklen_t Size = sizeof Address;
            if (::bind(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0
                || ::getsockname(Socket, reinterpret_cast<sockaddr*>(&Address), &Size) != 0) {
                ::close(Socket);
                return;
            }
            Port = ntohs(Address.sin6_port);
            Result = Socket;
        });
        Maker.join();
        return Result;
    }

    bool Ready = false;

private:
    std::string Id, Name, Here, There, Prefix;
};

// SIPp as registrar and callee (tests/delivery/scenarios/callee.xml) on the namespace's
// address, its SDP answer and Contact naming that address, and the audio taken by a
// socket of the test there.
struct TSippCallee6
{
    TTempDir Dir;
    uint16_t AudioPort = 0;
    int Audio = -1;
    uint16_t Port = 0;
    std::optional<TProcess> Sipp;

    explicit TSippCallee6(const TIpv6Space& Space)
    {
        Audio = Space.BindInside(AudioPort);
        // A free port there: the namespace is ours, so any port is.
        Port = static_cast<uint16_t>(20000 + ::getpid() % 20000);
        std::string Scenario = CalleeScenario(AnsweringCallee(30000), AudioPort);
        // SIPp writes [local_ip] in brackets for IPv6, [media_ip] without.
        Scenario = std::regex_replace(Scenario, std::regex("IN IP4 127\\.0\\.0\\.1"),
                                      "IN IP[media_ip_type] [media_ip]");
        Scenario = std::regex_replace(Scenario, std::regex("127\\.0\\.0\\.1"), "[local_ip]");
        WriteFile(Dir / "scenario.xml", Scenario);
        std::vector<std::string> Arguments = Space.Prefixed();
        for (std::string Argument :
             { std::string("sipp"), std::string("-timeout"), std::string("60"), std::string("-sf"),
               std::string(Dir / "scenario.xml"), std::string("-i"), Space.Theirs(),
               std::string("-p"), std::to_string(Port), std::string("-m"), std::string("1"),
               std::string("-nostdin"), std::string("-trace_err"), std::string("-error_file"),
               std::string(Dir / "sipp.errors") })
            Arguments.push_back(std::move(Argument));
        Sipp.emplace(Arguments, Dir / "sipp");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ~TSippCallee6()
    {
        if (Audio != -1)
            ::close(Audio);
    }
    std::string Errors() const { return ReadFile(Dir / "sipp.errors"); }

    // The RTP packets that reached the audio socket so far.
    size_t AudioPackets() const { return WaitingDatagrams(Audio); }
};

// How long a delivery may take before it is stopped.
constexpr std::chrono::seconds DeliveryLimit(40);

class Ipv6 : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (::geteuid() != 0 || !Shell("command -v ip") || !Shell("command -v sipp"))
            return;
        Space = new TIpv6Space();
    }
    static void TearDownTestSuite()
    {
        delete Space;
        Space = nullptr;
    }
    void SetUp() override
    {
        if (!Space)
            GTEST_SKIP() << "needs root, ip and sipp for a network namespace";
        ASSERT_TRUE(Space->Ready) << "the namespace could not be set up";
    }
    static TIpv6Space* Space;
};
TIpv6Space* Ipv6::Space = nullptr;

// The domain given as a bracketed IPv6 address and port: the REGISTER, the INVITE and
// the audio all go over IPv6; Via and Contact write our address in brackets, the offer
// is "IN IP6", and the callee's "IN IP6" answer is where the audio goes.
TEST_F(Ipv6, LiteralDomainRegisteredCalledAndDelivered)
{
    TSippCallee6 Callee(*Space);
    ASSERT_NE(Callee.Audio, -1);
    ASSERT_TRUE(Callee.Sipp->Started());
    std::vector<TTraceRecord> Trace;
    const std::string Server = "[" + Space->Theirs() + "]:" + std::to_string(Callee.Port);
    const TDeliveryResult Result = Deliver(Settings(Server, Callee.Dir), DeliveryLimit, &Trace);
    EXPECT_EQ(Result.Outcome, TOutcome::Delivered) << Result.Detail;
    EXPECT_GT(Callee.AudioPackets(), 30u) << "a second of audio in 30 ms packets";

    const std::string Ours = "[" + Space->Ours() + "]";
    bool Invite = false;
    for (const TTraceRecord& Record : Trace) {
        EXPECT_EQ(Record.Remote, Server) << Record.Text;
        if (!Record.Sent || Record.Text.rfind("SIP/2.0 ", 0) == 0)
            continue;
        EXPECT_NE(Record.Text.find("\r\nVia: SIP/2.0/UDP " + Ours + ":"), std::string::npos)
            << Record.Text;
        if (Record.Text.rfind("INVITE ", 0) == 0) {
            Invite = true;
            EXPECT_NE(Record.Text.find("\r\nContact: Anonymous <sip:095@" + Ours + ":"),
                      std::string::npos)
                << Record.Text;
            EXPECT_NE(Record.Text.find("\r\nc=IN IP6 " + Space->Ours() + "\r\n"), std::string::npos)
                << Record.Text;
            EXPECT_NE(Record.Text.find(" IN IP6 " + Space->Ours() + "\r\ns="), std::string::npos)
                << Record.Text;
        }
    }
    EXPECT_TRUE(Invite);
    EXPECT_EQ(Callee.Sipp->Wait(10000), 0) << Callee.Errors();
}

// RFC 3261 §18.4 over IPv6: the ICMPv6 port unreachable for the REGISTER ends it at once
// (the kernel reports it with IPV6_RECVERR), naming the address and the port.
TEST_F(Ipv6, ClosedPortIsUnreachableAtOnce)
{
    TTempDir Dir;
    uint16_t Closed = 0;
    const int Probe = Space->BindInside(Closed);
    ASSERT_NE(Probe, -1);
    ::close(Probe);
    const std::string Server = "[" + Space->Theirs() + "]:" + std::to_string(Closed);
    const auto Begin = std::chrono::steady_clock::now();
    const TDeliveryResult Result = Deliver(Settings(Server, Dir), DeliveryLimit);
    const auto Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Begin);
    EXPECT_EQ(Result.Outcome, TOutcome::Unreachable) << Result.Detail;
    EXPECT_NE(Result.Detail.find("connection refused"), std::string::npos) << Result.Detail;
    EXPECT_NE(Result.Detail.find(Server), std::string::npos) << Result.Detail;
    EXPECT_LT(Seconds.count(), 10.0);
}

// RFC 3263 over IPv6: the domain's SRV target has only an AAAA record; the server is
// located and the message delivered there. Forced to IPv4, the same domain has no server.
TEST_F(Ipv6, DomainWithOnlyAaaaRecordsLocatedOverIPv6)
{
    TSippCallee6 Callee(*Space);
    ASSERT_NE(Callee.Audio, -1);
    ASSERT_TRUE(Callee.Sipp->Started());
    TDnsServer Dns(
        {
            "--srv-host=_sip._udp.v6.tonecast.test,sip.v6.tonecast.test,"
                + std::to_string(Callee.Port) + ",10,1",
            "--host-record=sip.v6.tonecast.test," + Space->Theirs(),
        },
        "tonecast.test", Space->Theirs(), 5353, Space->Prefixed());
    ASSERT_TRUE(Dns.Ready) << Dns.Log();
    ASSERT_TRUE(TResolver::Shared().SetServers(Dns.Servers()));

    TDeliverySettings Only4 = Settings("v6.tonecast.test", Callee.Dir);
    Only4.Family = AF_INET;
    const TDeliveryResult Refused = Deliver(Only4, DeliveryLimit);
    EXPECT_EQ(Refused.Outcome, TOutcome::Unreachable) << Refused.Detail;
    EXPECT_NE(Refused.Detail.find("no IPv4 address for sip.v6.tonecast.test"), std::string::npos)
        << Refused.Detail;

    std::vector<TTraceRecord> Trace;
    const TDeliveryResult Result
        = Deliver(Settings("v6.tonecast.test", Callee.Dir), DeliveryLimit, &Trace);
    TResolver::Shared().SetServers("");
    EXPECT_EQ(Result.Outcome, TOutcome::Delivered) << Result.Detail << "\n" << Dns.Log();
    ASSERT_FALSE(Trace.empty());
    for (const TTraceRecord& Record : Trace)
        EXPECT_EQ(Record.Remote, "[" + Space->Theirs() + "]:" + std::to_string(Callee.Port));
    EXPECT_GT(Callee.AudioPackets(), 30u);
    EXPECT_EQ(Callee.Sipp->Wait(10000), 0) << Callee.Errors();
}

} // namespace
