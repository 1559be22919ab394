// Test DNS servers on loopback: dnsmasq serving the zone tonecast.test, and one that never
// answers. Shared by the resolver's tests and its benchmark.
#pragma once

#include "Process.h"

#include <signal.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

// The zone tonecast.test of the resolver's tests, as dnsmasq options.
inline std::vector<std::string> ResolverTestZone()
{
    return {
        // Only SRV, no A: two targets by priority (listed the wrong way round), and one
        // over TCP.
        "--srv-host=_sip._udp.srv.tonecast.test,b.srv.tonecast.test,5080,20,1",
        "--srv-host=_sip._udp.srv.tonecast.test,a.srv.tonecast.test,5070,10,1",
        "--srv-host=_sip._tcp.srv.tonecast.test,c.srv.tonecast.test,5090,0,1",
        "--host-record=a.srv.tonecast.test,127.0.0.11",
        "--host-record=b.srv.tonecast.test,127.0.0.12",
        "--host-record=c.srv.tonecast.test,127.0.0.13",
        // NAPTR whose order puts TCP before UDP, a TLS one last, and an ENUM record that
        // is not ours.
        "--naptr-record=naptr.tonecast.test,20,10,s,SIP+D2U,,_sip._udp.naptr.tonecast.test",
        "--naptr-record=naptr.tonecast.test,10,10,S,SIP+D2T,,_sip._tcp.naptr.tonecast.test",
        "--naptr-record=naptr.tonecast.test,30,10,s,SIPS+D2T,,_sips._tcp.naptr.tonecast.test",
        "--naptr-record=naptr.tonecast.test,5,10,u,E2U+sip,!^.*$!sip:a@b!,",
        "--srv-host=_sip._udp.naptr.tonecast.test,u.naptr.tonecast.test,5091,0,0",
        "--srv-host=_sip._tcp.naptr.tonecast.test,t.naptr.tonecast.test,5090,0,0",
        "--srv-host=_sips._tcp.naptr.tonecast.test,s.naptr.tonecast.test,5061,0,0",
        "--host-record=u.naptr.tonecast.test,127.0.0.21",
        "--host-record=t.naptr.tonecast.test,127.0.0.22",
        "--host-record=s.naptr.tonecast.test,127.0.0.23",
        // NAPTR, but none for SIP: SRV decides.
        "--naptr-record=enum.tonecast.test,10,10,u,E2U+sip,!^.*$!sip:a@b!,",
        "--srv-host=_sip._udp.enum.tonecast.test,a.srv.tonecast.test,5070,10,1",
        // SRV and an A record of its own.
        "--srv-host=_sip._udp.portgiven.tonecast.test,a.srv.tonecast.test,5070,10,1",
        "--host-record=portgiven.tonecast.test,127.0.0.41",
        // An A record only.
        "--host-record=plain.tonecast.test,127.0.0.51",
        // SIP decidedly not offered (an SRV target of "."), though there is an address.
        "--srv-host=_sip._udp.none.tonecast.test",
        "--host-record=none.tonecast.test,127.0.0.52",
        // Two families; IPv6 only; an SRV target with both.
        "--host-record=dual.tonecast.test,127.0.0.31,fd00::31",
        "--host-record=v6only.tonecast.test,fd00::32",
        "--srv-host=_sip._udp.v6srv.tonecast.test,dual.tonecast.test,5070,0,0",
        // Equal priority, weights 1 and 3, then a lower priority.
        "--srv-host=_sip._udp.weights.tonecast.test,w1.weights.tonecast.test,5060,10,1",
        "--srv-host=_sip._udp.weights.tonecast.test,w3.weights.tonecast.test,5060,10,3",
        "--srv-host=_sip._udp.weights.tonecast.test,last.weights.tonecast.test,5060,20,100",
        "--host-record=w1.weights.tonecast.test,127.0.0.61",
        "--host-record=w3.weights.tonecast.test,127.0.0.62",
        "--host-record=last.weights.tonecast.test,127.0.0.63",
    };
}

// dnsmasq serving Records (its --srv-host, --host-record, --naptr-record... options) for
// Zone, where any other name is NXDOMAIN; nothing is forwarded. It listens on Address and
// Port (0: a free loopback port); Prefix runs it elsewhere ("ip", "netns", "exec", NS for
// a test's own namespace). Its query log is on standard error; it lives at most 300 s.
class TDnsServer
{
public:
    explicit TDnsServer(std::vector<std::string> Records = ResolverTestZone(),
                        const std::string& Zone = "tonecast.test",
                        const std::string& Address = "127.0.0.1", uint16_t ListenPort = 0,
                        std::vector<std::string> Prefix = {})
        : Host(Address)
        , Port(ListenPort ? ListenPort : TestProcess::FreeUdpPort())
    {
        std::vector<std::string> Arguments = std::move(Prefix);
        for (std::string Argument :
             { std::string("timeout"), std::string("300"), std::string("dnsmasq"),
               "--port=" + std::to_string(Port), "--listen-address=" + Address,
               std::string("--bind-interfaces"), std::string("--no-resolv"),
               std::string("--no-hosts"), std::string("--conf-file=/dev/null"),
               std::string("--keep-in-foreground"), std::string("--pid-file="),
               std::string("--log-queries"), std::string("--log-facility=-"),
               "--local=/" + Zone + "/" })
            Arguments.push_back(std::move(Argument));
        // As root it would change to its own user, which a machine may not have.
        if (::getuid() == 0)
            Arguments.emplace_back("--user=root");
        for (std::string& Record : Records)
            Arguments.push_back(std::move(Record));
        // Its log in English, whatever the language of the tests.
        Process.emplace(Arguments, Dir / "dnsmasq",
                        std::vector<std::string> { "LC_ALL=C", "LANGUAGE=C" });
        Ready = Process->Started()
            && TestProcess::WaitForText(Dir / "dnsmasq.err", "started, version", 10000);
    }
    ~TDnsServer() { Process->Stop(SIGTERM); }
    TDnsServer(const TDnsServer&) = delete;
    TDnsServer& operator=(const TDnsServer&) = delete;

    // In the resolver's form ("127.0.0.1:5353", "[fd00::1]:53").
    std::string Servers() const
    {
        const bool V6 = Host.find(':') != std::string::npos;
        return (V6 ? "[" + Host + "]" : Host) + ":" + std::to_string(Port);
    }
    std::string Log() const { return TestProcess::ReadFile(Dir / "dnsmasq.err"); }

    bool Ready = false;

private:
    TestProcess::TTempDir Dir;
    std::string Host;
    uint16_t Port = 0;
    std::optional<TestProcess::TProcess> Process;
};

// A DNS server that never answers: a bound socket whose datagrams nobody reads.
struct TSilentServer
{
    uint16_t Port = 0;
    int Socket = TestProcess::LoopbackUdpSocket(Port);
    ~TSilentServer() { ::close(Socket); }
    std::string Servers() const { return "127.0.0.1:" + std::to_string(Port); }
};
