// Deliveries over TCP and TLS to Kamailio (scripts/sip-service.sh) with baresip as the
// callee: a TCP-only server, chosen by --transport and by its SRV record alone; an INVITE
// too large for UDP; TLS with a certificate made at start, seen on the wire as TLS only;
// TLS chosen by NAPTR alone, with SRTP by default; and certificates that must be refused.
#include "Process.h"
#include "SipService.h"
#include "WaveFile.h"
#include "delivery/Delivery.h"
#include "delivery/LoopHost.h"
#include "delivery/Settings.h"
#include "net/DnsServer.h"
#include "net/Resolver.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <thread>

using namespace TestProcess;

namespace {

// Seconds of A-law, as the callee records it.
std::shared_ptr<const TSoundMessage> Message(const TTempDir& Dir, int Seconds = 1)
{
    WriteFile(Dir / "message.wav",
              WaveBytes(6, 1, 8000, 8, std::string(static_cast<size_t>(8000 * Seconds), '\x55')));
    return std::make_shared<const TSoundMessage>(LoadSoundMessage(Dir / "message.wav"));
}

TDeliveryResult Deliver(const TDeliverySettings& Settings,
                        std::vector<TTraceRecord>* Trace = nullptr)
{
    TLoopHost Host;
    TDelivery Delivery(Host, Settings);
    std::optional<TDeliveryResult> Result;
    Delivery.OnFinished = [&](const TDeliveryResult& Done) { Result = Done; };
    if (Trace)
        Delivery.OnTrace = [Trace](const TTraceRecord& Record) { Trace->push_back(Record); };
    Delivery.Start();
    if (!Host.RunUntil([&] { return Result.has_value(); }, std::chrono::seconds(40))) {
        Delivery.Stop();
        Host.RunUntil([&] { return Result.has_value(); }, std::chrono::seconds(5));
    }
    return Result.value_or(TDeliveryResult {});
}

// The transport named in the top Via of each request sent ("TCP"), by its method.
std::vector<std::pair<std::string, std::string>>
ViaTransports(const std::vector<TTraceRecord>& Trace)
{
    std::vector<std::pair<std::string, std::string>> Sent;
    for (const TTraceRecord& Record : Trace) {
        if (!Record.Sent || Record.Text.rfind("SIP/2.0 ", 0) == 0)
            continue;
        const size_t Via = Record.Text.find("\r\nVia: SIP/2.0/");
        Sent.emplace_back(Record.Text.substr(0, Record.Text.find(' ')),
                          Via == std::string::npos ? "" : Record.Text.substr(Via + 15, 3));
    }
    return Sent;
}

// The lines tshark prints for the packets of Capture that Filter selects.
std::vector<std::string> Packets(const std::string& Capture, const std::string& Filter)
{
    std::vector<std::string> Lines;
    FILE* Pipe
        = ::popen(("tshark -n -r '" + Capture + "' -Y '" + Filter + "' 2>/dev/null").c_str(), "r");
    if (!Pipe)
        return Lines;
    char Line[4096];
    while (std::fgets(Line, sizeof Line, Pipe))
        Lines.emplace_back(Line);
    ::pclose(Pipe);
    return Lines;
}

// RFC 3261 §18: a server that answers over TCP only. Asked for with --transport (the
// domain with its port), then found by its _sip._tcp SRV record alone (RFC 3263 §4.1):
// delivered both times, every request over TCP.
TEST(Stream, TcpOnlyKamailioDeliveredByOptionAndBySrvRecord)
{
    TSipService Service({ "--transport", "tcp" });
    ASSERT_TRUE(Service.Up) << Service.Log;
    TTempDir Dir;
    TDeliverySettings Settings = Service.Settings(Message(Dir));
    Settings.Transport = TTransport::Tcp;
    std::vector<TTraceRecord> Trace;
    TDeliveryResult Result = Deliver(Settings, &Trace);
    EXPECT_EQ(Result.Outcome, TOutcome::Delivered) << Result.Detail;
    EXPECT_EQ(Result.Transport, "tcp");
    const auto Sent = ViaTransports(Trace);
    ASSERT_GE(Sent.size(), 5u); // REGISTER twice, INVITE twice, ACK, BYE, un-REGISTER
    for (const auto& [Method, Transport] : Sent)
        EXPECT_EQ(Transport, "TCP") << Method;

    TDnsServer Dns({ "--srv-host=_sip._tcp.tcp.tonecast.test,k1.tonecast.test,"
                         + Service["TC_SERVER_PORT"] + ",10,1",
                     "--host-record=k1.tonecast.test," + Service["TC_SERVER_ADDR"] },
                   "tonecast.test");
    ASSERT_TRUE(Dns.Ready) << Dns.Log();
    ASSERT_TRUE(TResolver::Shared().SetServers(Dns.Servers()));
    TDeliverySettings Located = Service.Settings(Message(Dir));
    Located.Domain = "tcp.tonecast.test";
    Trace.clear();
    Result = Deliver(Located, &Trace);
    TResolver::Shared().SetServers("");
    EXPECT_EQ(Result.Outcome, TOutcome::Delivered) << Result.Detail;
    EXPECT_EQ(Result.Transport, "tcp");
    for (const auto& [Method, Transport] : ViaTransports(Trace))
        EXPECT_EQ(Transport, "TCP") << Method;
    EXPECT_NE(Dns.Log().find("query[SRV] _sip._tcp.tcp.tonecast.test"), std::string::npos)
        << Dns.Log();
}

// RFC 3261 §18.1.1: over UDP, an INVITE made larger than 1300 bytes by long header
// lines of the user's own goes over TCP to the same server; the rest stays on UDP.
TEST(Stream, InviteOver1300BytesGoesOverTcp)
{
    TSipService Service({ "--transport", "udp+tcp" });
    ASSERT_TRUE(Service.Up) << Service.Log;
    TTempDir Dir;
    TDeliverySettings Settings = Service.Settings(Message(Dir));
    Settings.Headers = { "X-Note: " + std::string(700, 'a'), "X-More: " + std::string(700, 'b') };
    std::vector<TTraceRecord> Trace;
    const TDeliveryResult Result = Deliver(Settings, &Trace);
    EXPECT_EQ(Result.Outcome, TOutcome::Delivered) << Result.Detail;
    size_t Invites = 0;
    for (const auto& [Method, Transport] : ViaTransports(Trace)) {
        if (Method == "INVITE") {
            ++Invites;
            EXPECT_EQ(Transport, "TCP");
        } else if (Method == "REGISTER") {
            EXPECT_EQ(Transport, "UDP");
        }
    }
    EXPECT_EQ(Invites, 2u); // challenged once
    for (const TTraceRecord& Record : Trace) {
        if (Record.Sent && Record.Text.rfind("INVITE ", 0) == 0) {
            EXPECT_GT(Record.Text.size(), 1300u);
        }
    }
}

// TLS to Kamailio's TLS module in a namespace of the test's own, with a CA and a
// certificate for the server's address made at start: delivered over TLS on 5061 (the
// default port of TLS, the domain naming no port), as a sips: domain too; on the wire
// only TLS records, no SIP in clear.
TEST(Stream, TlsKamailioDeliveredWithNoCleartextSip)
{
    if (!CanMakeNamespaces())
        GTEST_SKIP() << "needs root to make a network namespace";
    if (std::system("command -v tshark >/dev/null") != 0)
        GTEST_SKIP() << "tshark is needed (Debian package tshark)";
    TSipService Service({ "--netns", "--transport", "tls" });
    ASSERT_TRUE(Service.Up) << Service.Log;
    ASSERT_EQ(Service["TC_SERVER_PORT"], "5061");
    TTempDir Dir;
    const std::string Capture = Dir / "tls.pcapng";
    TProcess Tshark(
        { "timeout", "120", "tshark", "-n", "-q", "-i", Service["TC_VETH"], "-w", Capture },
        Dir / "tshark");
    ASSERT_TRUE(WaitForText(Dir / "tshark.err", "Capturing on", 15000))
        << ReadFile(Dir / "tshark.err");

    TDeliverySettings Settings = Service.Settings(Message(Dir), false);
    Settings.Transport = TTransport::Tls;
    Settings.CaFile = Service["TC_CA_FILE"];
    std::vector<TTraceRecord> Trace;
    TDeliveryResult Result = Deliver(Settings, &Trace);
    EXPECT_EQ(Result.Outcome, TOutcome::Delivered) << Result.Detail;
    EXPECT_EQ(Result.Transport, "tls");
    for (const auto& [Method, Transport] : ViaTransports(Trace))
        EXPECT_EQ(Transport, "TLS") << Method;

    // sips: asks for TLS by itself, and our URIs say sips: (RFC 3261 §19.1).
    Settings.Transport.reset();
    Settings.Domain = "sips:" + Service["TC_SERVER_ADDR"];
    ASSERT_TRUE(CheckAccountSettings(Settings).empty());
    ASSERT_TRUE(Settings.Secure);
    Trace.clear();
    Result = Deliver(Settings, &Trace);
    EXPECT_EQ(Result.Outcome, TOutcome::Delivered) << Result.Detail;
    for (const TTraceRecord& Record : Trace)
        if (Record.Sent && Record.Text.rfind("INVITE ", 0) == 0) {
            EXPECT_EQ(Record.Text.rfind("INVITE sips:", 0), 0u);
            EXPECT_NE(Record.Text.find("\r\nContact: Anonymous <sips:"), std::string::npos);
        }

    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Tshark.Stop(SIGINT);
    EXPECT_GT(Packets(Capture, "tls.record && tcp.port == 5061").size(), 10u);
    EXPECT_EQ(Packets(Capture, "sip").size(), 0u);
    EXPECT_EQ(Packets(Capture, "frame contains \"SIP/2.0\"").size(), 0u);
}

// RFC 3263 §4.1: a domain whose NAPTR record alone picks TLS (SIPS+D2T before SIP+D2U),
// with nothing asked of the transport or SRTP: the signalling goes over TLS, so the
// offer carries SDES keys (RFC 4568) by default, and the SRTP-only callee takes it.
TEST(Stream, NaptrChoosingTlsMakesSrtpTheDefault)
{
    if (!CanMakeNamespaces())
        GTEST_SKIP() << "needs root to make a network namespace";
    const std::string Domain = "tls.tonecast.test";
    TSipService Service({ "--netns", "--transport", "tls", "--cert-name", Domain });
    ASSERT_TRUE(Service.Up) << Service.Log;
    TDnsServer Dns({ "--naptr-record=" + Domain + ",10,10,s,SIPS+D2T,,_sips._tcp." + Domain,
                     "--naptr-record=" + Domain + ",20,10,s,SIP+D2U,,_sip._udp." + Domain,
                     "--srv-host=_sips._tcp." + Domain + ",k1." + Domain + ",5061,0,0",
                     "--srv-host=_sip._udp." + Domain + ",k1." + Domain + ",5060,0,0",
                     "--host-record=k1." + Domain + "," + Service["TC_SERVER_ADDR"] },
                   "tonecast.test");
    ASSERT_TRUE(Dns.Ready) << Dns.Log();
    ASSERT_TRUE(TResolver::Shared().SetServers(Dns.Servers()));
    TTempDir Dir;
    TDeliverySettings Settings = Service.Settings(Message(Dir, 2), false);
    Settings.Domain = Domain;
    Settings.Destination = Service["TC_SRTP_USER"];
    Settings.CaFile = Service["TC_CA_FILE"];
    ASSERT_FALSE(Settings.Transport.has_value());
    ASSERT_FALSE(Settings.Srtp.has_value());
    std::vector<TTraceRecord> Trace;
    const TDeliveryResult Result = Deliver(Settings, &Trace);
    TResolver::Shared().SetServers("");
    EXPECT_EQ(Result.Outcome, TOutcome::Delivered) << Result.Detail;
    EXPECT_EQ(Result.Transport, "tls");
    EXPECT_TRUE(Result.MediaEncrypted);
    EXPECT_NE(Dns.Log().find("query[NAPTR] " + Domain), std::string::npos) << Dns.Log();
    size_t Invites = 0;
    for (const TTraceRecord& Record : Trace)
        if (Record.Sent && Record.Text.rfind("INVITE ", 0) == 0) {
            ++Invites;
            EXPECT_NE(Record.Text.find("\r\nVia: SIP/2.0/TLS "), std::string::npos);
            EXPECT_NE(Record.Text.find(" RTP/SAVP 8 0\r\n"), std::string::npos) << Record.Text;
            EXPECT_NE(Record.Text.find("\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:"),
                      std::string::npos)
                << Record.Text;
        }
    EXPECT_EQ(Invites, 2u); // challenged once
}

// RFC 5922 §7.2: a certificate must come from a CA we trust and name the server we
// asked for. A TLS server (openssl s_server) with a certificate for another name, and
// one from a CA that is not ours: unreachable, the reason in the detail, nothing sent in
// clear.
TEST(Stream, TlsCertificatesRefusedWithTheReason)
{
    TTempDir Dir;
    const std::string Make = "cd '" + Dir.Path.string()
        + "' && "
          "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
          "-keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA && "
          "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
          "-keyout server.key -out server.csr -subj /CN=other.tonecast.test && "
          "printf 'subjectAltName=DNS:other.tonecast.test\\n' >server.ext && "
          "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
          "-out server.pem -days 2 -extfile server.ext";
    ASSERT_EQ(std::system(("(" + Make + ") >'" + Dir / "make.log" + "' 2>&1").c_str()), 0)
        << ReadFile(Dir / "make.log");
    uint16_t Port = 0;
    {
        // A free TCP port of loopback.
        const int Probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in Address {};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(Probe, reinterpret_cast<const sockaddr*>(&Address), sizeof Address);
        socklen_t Length = sizeof Address;
        ::getsockname(Probe, reinterpret_cast<sockaddr*>(&Address), &Length);
        Port = ntohs(Address.sin_port);
        ::close(Probe);
    }
    TProcess Server({ "timeout", "60", "openssl", "s_server", "-quiet", "-accept",
                      "127.0.0.1:" + std::to_string(Port), "-cert", Dir / "server.pem", "-key",
                      Dir / "server.key" },
                    Dir / "s_server");
    ASSERT_TRUE(Server.Started());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    struct TCase
    {
        const char* Name;
        std::string CaFile;
        const char* Reason;
    };
    const TCase Cases[] = {
        { "a certificate for another name", Dir / "ca.pem",
          "certificate verify failed: IP address mismatch" },
        { "a CA the system does not know", "",
          "certificate verify failed: unable to get local issuer certificate" },
    };
    for (const TCase& Case : Cases) {
        TDeliverySettings Settings;
        Settings.AccountId = "1001";
        Settings.Password = "secret";
        Settings.Destination = "2000";
        Settings.Domain = "127.0.0.1:" + std::to_string(Port);
        Settings.Transport = TTransport::Tls;
        Settings.CaFile = Case.CaFile;
        Settings.Message = Message(Dir);
        const TDeliveryResult Result = Deliver(Settings);
        EXPECT_EQ(Result.Outcome, TOutcome::Unreachable) << Case.Name;
        EXPECT_NE(Result.Detail.find(Case.Reason), std::string::npos)
            << Case.Name << ": " << Result.Detail;
    }
    Server.Stop(SIGTERM);
    // s_server prints what it decrypted: nothing ever got through.
    EXPECT_EQ(ReadFile(Dir / "s_server.out").find("REGISTER"), std::string::npos);
}

} // namespace
