// Deliveries through provider set-ups of our own on loopback: a domain that only DNS
// NAPTR and SRV records name (dnsmasq), with SIPp as registrar and callee.

#include "DeliveryRun.h"
#include "Process.h"
#include "SippCallee.h"
#include "WaveFile.h"
#include "delivery/Delivery.h"
#include "net/DnsServer.h"
#include "net/Resolver.h"
#include "net/StunResponder.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <thread>

using namespace TestProcess;

namespace {

// RFC 3263: no port given, the domain has no address record of its own; its NAPTR names
// the UDP SRV service, whose first target (by priority) is a port where nothing listens.
// The ICMP error moves the REGISTER to the second target, where it is delivered, and the
// detail names the target left.
TEST(Provider, SrvOnlyDomainFirstTargetDeadDeliveredThroughSecond)
{
    TSippCallee Callee;
    ASSERT_TRUE(Callee.Sipp->Started());
    const uint16_t DeadPort = FreeUdpPort();
    TDnsServer Dns(
        {
            "--naptr-record=prov.tonecast.test,10,10,s,SIP+D2U,,_sip._udp.prov.tonecast.test",
            "--srv-host=_sip._udp.prov.tonecast.test,dead.prov.tonecast.test,"
                + std::to_string(DeadPort) + ",10,1",
            "--srv-host=_sip._udp.prov.tonecast.test,live.prov.tonecast.test,"
                + std::to_string(Callee.Port) + ",20,1",
            "--host-record=dead.prov.tonecast.test,127.0.0.1",
            "--host-record=live.prov.tonecast.test,127.0.0.1",
        },
        "tonecast.test");
    ASSERT_TRUE(Dns.Ready) << Dns.Log();
    ASSERT_TRUE(TResolver::Shared().SetServers(Dns.Servers()));

    TDeliveryResult Result
        = Deliver(Settings("prov.tonecast.test", Callee.Dir), std::chrono::seconds(30));
    TResolver::Shared().SetServers("");
    EXPECT_EQ(Result.Outcome, TOutcome::Delivered) << Result.Detail;
    EXPECT_NE(Result.Detail.find("registered at 127.0.0.1:" + std::to_string(Callee.Port)),
              std::string::npos)
        << Result.Detail;
    EXPECT_NE(Result.Detail.find("tried before: 127.0.0.1:" + std::to_string(DeadPort)),
              std::string::npos)
        << Result.Detail;
    // The queries of RFC 3263 §4.1 and §4.2, and none for the domain's own address.
    const std::string Log = Dns.Log();
    EXPECT_NE(Log.find("query[NAPTR] prov.tonecast.test"), std::string::npos) << Log;
    EXPECT_NE(Log.find("query[SRV] _sip._udp.prov.tonecast.test"), std::string::npos) << Log;
    EXPECT_EQ(Log.find("query[A] prov.tonecast.test"), std::string::npos) << Log;
    EXPECT_EQ(Callee.Sipp->Wait(10000), 0) << Callee.Errors();
}

// A name that does not exist ends unreachable, "domain not found", before anything is
// sent; a port given with the domain asks for its address alone (RFC 3263 §4.2).
TEST(Provider, DomainNotFoundAndPortGiven)
{
    TTempDir Dir;
    TDnsServer Dns({ "--host-record=plain.tonecast.test,127.0.0.1" }, "tonecast.test");
    ASSERT_TRUE(Dns.Ready) << Dns.Log();
    ASSERT_TRUE(TResolver::Shared().SetServers(Dns.Servers()));

    TDeliveryResult Missing
        = Deliver(Settings("nowhere.tonecast.test", Dir), std::chrono::seconds(15));
    EXPECT_EQ(Missing.Outcome, TOutcome::Unreachable);
    EXPECT_EQ(Missing.Detail, "domain not found: nowhere.tonecast.test");
    EXPECT_EQ(Missing.ErrorCode, ecNoAddress);

    // The port given: only A is asked, and the registrar there (SIPp) delivers.
    TSippCallee Callee;
    ASSERT_TRUE(Callee.Sipp->Started());
    TDeliveryResult Given
        = Deliver(Settings("plain.tonecast.test:" + std::to_string(Callee.Port), Callee.Dir),
                  std::chrono::seconds(30));
    TResolver::Shared().SetServers("");
    EXPECT_EQ(Given.Outcome, TOutcome::Delivered) << Given.Detail;
    const std::string Log = Dns.Log();
    EXPECT_NE(Log.find("query[A] plain.tonecast.test"), std::string::npos) << Log;
    EXPECT_EQ(Log.find("query[NAPTR] plain.tonecast.test"), std::string::npos) << Log;
    EXPECT_EQ(Callee.Sipp->Wait(10000), 0) << Callee.Errors();
}

// RFC 3261 §8.1.2: with --proxy, every request goes to the proxy (located by its SRV
// record) with a loose Route naming it, and nothing goes to the domain's own server;
// the domain stays in the request URI of the REGISTER, in From and To.
TEST(Provider, OutboundProxyTakesEveryRequest)
{
    TSippCallee Proxy;
    ASSERT_TRUE(Proxy.Sipp->Started());
    uint16_t DomainPort = 0;
    const int DomainSocket = LoopbackUdpSocket(DomainPort);
    ASSERT_NE(DomainSocket, -1);
    TDnsServer Dns(
        {
            "--srv-host=_sip._udp.proxy.tonecast.test,p1.tonecast.test,"
                + std::to_string(Proxy.Port) + ",10,1",
            "--host-record=p1.tonecast.test,127.0.0.1",
            "--srv-host=_sip._udp.dom.tonecast.test,d1.tonecast.test," + std::to_string(DomainPort)
                + ",10,1",
            "--host-record=d1.tonecast.test,127.0.0.1",
        },
        "tonecast.test");
    ASSERT_TRUE(Dns.Ready) << Dns.Log();
    ASSERT_TRUE(TResolver::Shared().SetServers(Dns.Servers()));

    TDeliverySettings Through = Settings("dom.tonecast.test", Proxy.Dir);
    Through.Proxy = "sip:proxy.tonecast.test";
    std::vector<TTraceRecord> Trace;
    TDeliveryResult Result = Deliver(Through, std::chrono::seconds(30), &Trace);
    TResolver::Shared().SetServers("");
    EXPECT_EQ(Result.Outcome, TOutcome::Delivered) << Result.Detail;

    size_t Requests = 0;
    for (const TTraceRecord& Record : Trace) {
        if (!Record.Sent || Record.Text.rfind("SIP/2.0 ", 0) == 0)
            continue;
        ++Requests;
        EXPECT_EQ(Record.Remote, "127.0.0.1:" + std::to_string(Proxy.Port)) << Record.Text;
        EXPECT_NE(Record.Text.find("\r\nRoute: <sip:proxy.tonecast.test;lr>\r\n"),
                  std::string::npos)
            << Record.Text;
        if (Record.Text.rfind("REGISTER ", 0) == 0) {
            EXPECT_EQ(Record.Text.rfind("REGISTER sip:dom.tonecast.test SIP/2.0\r\n", 0), 0u);
        }
    }
    // REGISTER twice (challenged), INVITE, ACK, BYE, un-REGISTER.
    EXPECT_GE(Requests, 6u);
    char Buffer[2048];
    EXPECT_EQ(::recv(DomainSocket, Buffer, sizeof Buffer, MSG_DONTWAIT), -1);
    ::close(DomainSocket);
    EXPECT_EQ(Dns.Log().find("_sip._udp.dom.tonecast.test"), std::string::npos);
    EXPECT_EQ(Proxy.Sipp->Wait(10000), 0) << Proxy.Errors();
}

// SIPp as a called party alone (a proxy in front of it takes the REGISTER): INVITE
// answered 100, 180 and 200 with SDP, then our ACK and BYE.
std::string CalleeOnlyScenario(uint16_t AudioPort)
{
    std::string Scenario = ReadFile(std::string(TONECAST_DELIVERY_SCENARIOS) + "/callee.xml");
    const size_t From = Scenario.find("  <recv request=\"INVITE\">");
    const size_t To = Scenario.find("@ANSWER@");
    return WithRtpPort("<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n"
                       "<scenario name=\"callee\">\n"
                           + Scenario.substr(From, To - From) + AnsweringCallee(30000)
                           + "</scenario>\n",
                       AudioPort);
}

// Kamailio as registrar (digest, and a shortest lifetime of 3600 s that it asks for with
// 423) and proxy towards a SIPp callee: the REGISTER goes again with Expires 3600, the
// registration is kept for what was granted, and the message is delivered.
TEST(Provider, KamailioMinExpiresAnswered423ThenDelivered)
{
    TTempDir Dir;
    const TCalleeAudio Audio;
    const uint16_t CalleePort = FreeUdpPort();
    TSippProcess Sipp(Dir, CalleeOnlyScenario(Audio.Port), CalleePort);
    ASSERT_TRUE(Sipp.Started());

    const uint16_t Port = FreeUdpPort();
    const std::string Modules = "/usr/lib/x86_64-linux-gnu/kamailio/modules/";
    WriteFile(Dir / "kamailio.cfg",
              "#!KAMAILIO\n"
              "debug=2\nlog_stderror=yes\nchildren=1\nauto_aliases=no\n"
              "listen=udp:127.0.0.1:"
                  + std::to_string(Port) + "\nmpath=\"" + Modules
                  + "\"\n"
                    "loadmodule \"kex.so\"\nloadmodule \"corex.so\"\nloadmodule \"tm.so\"\n"
                    "loadmodule \"sl.so\"\nloadmodule \"pv.so\"\nloadmodule \"usrloc.so\"\n"
                    "loadmodule \"registrar.so\"\nloadmodule \"textops.so\"\n"
                    "loadmodule \"siputils.so\"\nloadmodule \"xlog.so\"\n"
                    "loadmodule \"auth.so\"\n"
                    "modparam(\"registrar\", \"min_expires\", 3600)\n"
                    "modparam(\"registrar\", \"min_expires_mode\", 1)\n"
                    "modparam(\"registrar\", \"max_expires\", 7200)\n"
                    "modparam(\"auth\", \"secret\", \"tonecast-test\")\n"
                    "request_route {\n"
                    "  force_rport();\n"
                    "  if (is_method(\"REGISTER\")) {\n"
                    "    if (!pv_www_authenticate(\"127.0.0.1\", \"secret\", \"0\")) {\n"
                    "      www_challenge(\"127.0.0.1\", \"0\");\n"
                    "      exit;\n"
                    "    }\n"
                    "    consume_credentials();\n"
                    "    if (!save(\"location\")) { sl_reply_error(); }\n"
                    "    exit;\n"
                    "  }\n"
                    "  if (is_method(\"ACK\") && !t_check_trans()) { exit; }\n"
                    "  $du = \"sip:127.0.0.1:"
                  + std::to_string(CalleePort)
                  + "\";\n"
                    "  if (!t_relay()) { sl_reply_error(); }\n"
                    "}\n");
    TProcess Kamailio({ "timeout", "60", "kamailio", "-DD", "-E", "-m", "64", "-M", "8", "-f",
                        Dir / "kamailio.cfg", "-P", Dir / "kamailio.pid" },
                      Dir / "kamailio");
    ASSERT_TRUE(Kamailio.Started());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    TDeliverySettings Through = Settings("127.0.0.1", Dir);
    Through.ServerPort = Port;
    std::vector<TTraceRecord> Trace;
    TDeliveryResult Result = Deliver(Through, std::chrono::seconds(30), &Trace);
    EXPECT_EQ(Result.Outcome, TOutcome::Delivered)
        << Result.Detail << ReadFile(Dir / "kamailio.err");

    // 423 once, then a REGISTER with Expires 3600 that is accepted.
    int TooBrief = 0;
    bool Asked3600 = false, Accepted = false;
    for (const TTraceRecord& Record : Trace) {
        const bool Register = Record.Text.find(" REGISTER\r\n") != std::string::npos;
        if (!Record.Sent && Record.Text.rfind("SIP/2.0 423 ", 0) == 0) {
            ++TooBrief;
            EXPECT_NE(Record.Text.find("Min-Expires: 3600"), std::string::npos) << Record.Text;
        }
        if (Record.Sent && Register
            && Record.Text.find("\r\nExpires: 3600\r\n") != std::string::npos)
            Asked3600 = true;
        if (!Record.Sent && Register && Asked3600 && Record.Text.rfind("SIP/2.0 200 ", 0) == 0)
            Accepted = true;
    }
    EXPECT_EQ(TooBrief, 1);
    EXPECT_TRUE(Asked3600);
    EXPECT_TRUE(Accepted);
    EXPECT_EQ(Sipp.Wait(10000), 0) << ReadFile(Dir / "sipp.errors");
    Kamailio.Stop(SIGTERM);
}

// The status line and the head of an answer to the INVITE through its Contact, from the
// values the callee scenario kept, whatever came since.
std::string InviteAnswerHead(const std::string& Status)
{
    return "SIP/2.0 " + Status + R"(
Via: [$invite_via]
From: [$caller_from]
To: [$callee_to];tag=call[call_number]
[last_Call-ID:]
CSeq: [$invcseq] INVITE
Contact: <sip:callee@127.0.0.1:[local_port]>
)";
}

// The 200 to the INVITE, with Extra header lines (each ending in a line feed) after its
// Contact.
std::string InviteOkWith(const std::string& Extra)
{
    return InviteAnswerHead("200 OK") + Extra + R"(Content-Type: application/sdp
Content-Length: [len]

)" + CalleeSdp;
}

const std::string InviteOk = InviteOkWith("");

// RFC 3262: a 183 with Require: 100rel and RSeq is answered by a PRACK with RAck, in the
// early dialog; the 183 repeated after the PRACK's answer gets none (SIPp would abort on
// it); then the callee answers.
TEST(Provider, ReliableProvisionalAnswerGetsOnePrackThenDelivered)
{
    const std::string Reliable = InviteAnswerHead("183 Session Progress") + R"(Require: 100rel
RSeq: 1
Content-Length: 0
)";
    TSippCallee Callee(
        SippSend(Reliable)
        + "  <recv request=\"PRACK\" timeout=\"5000\">\n    <action>\n"
          "      <ereg regexp=\"^PRACK sip:callee@127.0.0.1:[0-9]+ SIP/2.0\" search_in=\"msg\" "
          "check_it=\"true\" assign_to=\"prack_uri\" />\n"
          "      <ereg regexp=\"\\r\\nRAck: 1 [0-9]+ INVITE\\r\\n\" search_in=\"msg\" "
          "check_it=\"true\" assign_to=\"rack\" />\n"
          "      <ereg regexp=\";tag=call[0-9]+\" search_in=\"hdr\" header=\"To:\" "
          "check_it=\"true\" assign_to=\"prack_tag\" />\n"
          "    </action>\n  </recv>\n"
          "  <Reference variables=\"prack_uri,rack,prack_tag\" />\n"
        + SippSend(CalleeOk) + SippSend(Reliable) + "  <pause milliseconds=\"300\" />\n"
        + SippSend(InviteOk) + "  <recv request=\"ACK\" />\n"
        + "  <recv request=\"BYE\" timeout=\"30000\" />\n" + SippSend(CalleeOk));
    ASSERT_TRUE(Callee.Sipp->Started());
    TDeliverySettings Direct = Settings("127.0.0.1", Callee.Dir);
    Direct.ServerPort = Callee.Port;
    std::vector<TTraceRecord> Trace;
    TDeliveryResult Result = Deliver(Direct, std::chrono::seconds(30), &Trace);
    EXPECT_EQ(Result.Outcome, TOutcome::Delivered) << Result.Detail;
    size_t Pracks = 0;
    for (const TTraceRecord& Record : Trace) {
        if (!Record.Sent)
            continue;
        if (Record.Text.rfind("PRACK ", 0) == 0)
            ++Pracks;
        if (Record.Text.rfind("INVITE ", 0) == 0) {
            EXPECT_NE(Record.Text.find("\r\nSupported: 100rel, timer\r\n"), std::string::npos);
        }
    }
    EXPECT_EQ(Pracks, 1u);
    EXPECT_EQ(Callee.Sipp->Wait(10000), 0) << Callee.Errors();
}

// RFC 4028 §7.3: a 422 makes us ask again with its Min-SE as Session-Expires.
TEST(Provider, TooSmallSessionIntervalRetriedWithMinSE)
{
    const std::string TooSmall = R"(SIP/2.0 422 Session Interval Too Small
Via: [$invite_via]
From: [$caller_from]
To: [$callee_to];tag=call[call_number]
[last_Call-ID:]
CSeq: [$invcseq] INVITE
Min-SE: 1800
Content-Length: 0
)";
    TSippCallee Callee(
        SippSend(TooSmall) + "  <recv request=\"ACK\" />\n"
        + "  <recv request=\"INVITE\">\n    <action>\n"
          "      <ereg regexp=\"\\r\\nSession-Expires: 1800\\r\\nMin-SE: 1800\\r\\n\" "
          "search_in=\"msg\" check_it=\"true\" assign_to=\"asked\" />\n"
          "    </action>\n  </recv>\n  <Reference variables=\"asked\" />\n"
        + AnsweringCallee(30000));
    ASSERT_TRUE(Callee.Sipp->Started());
    TDeliverySettings Direct = Settings("127.0.0.1", Callee.Dir);
    Direct.ServerPort = Callee.Port;
    TDeliveryResult Result = Deliver(Direct, std::chrono::seconds(30));
    EXPECT_EQ(Result.Outcome, TOutcome::Delivered) << Result.Detail;
    EXPECT_EQ(Callee.Sipp->Wait(10000), 0) << Callee.Errors();
}

// Session-Expires: 90;refresher=uac with a 100 s message: we refresh with UPDATE at about
// 45 s and 90 s, and the message is delivered. (Long: run with the e2e label.)
TEST(ProviderLong, SessionRefreshedAtHalfTheIntervalDuringALongMessage)
{
    const std::string TimedOk = InviteOkWith("Require: timer\n"
                                             "Session-Expires: 90;refresher=uac\n"
                                             "Allow: INVITE, ACK, BYE, CANCEL, UPDATE\n");
    const std::string UpdateOk = R"(SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Require: timer
Session-Expires: 90;refresher=uac
Content-Length: 0
)";
    const std::string Update
        = "  <recv request=\"UPDATE\" timeout=\"60000\">\n    <action>\n"
          "      <ereg regexp=\"\\r\\nSession-Expires: 90;refresher=uac\\r\\n\" "
          "search_in=\"msg\" check_it=\"true\" assign_to=\"refresh\" />\n"
          "    </action>\n  </recv>\n";
    TSippCallee Callee(SippSend(TimedOk) + "  <recv request=\"ACK\" />\n" + Update
                           + SippSend(UpdateOk) + Update + SippSend(UpdateOk)
                           + "  <Reference variables=\"refresh\" />\n"
                           + "  <recv request=\"BYE\" timeout=\"30000\" />\n" + SippSend(CalleeOk),
                       180);
    ASSERT_TRUE(Callee.Sipp->Started());
    TDeliverySettings Direct = Settings("127.0.0.1", Callee.Dir, 100);
    Direct.ServerPort = Callee.Port;
    std::vector<TTraceRecord> Trace;
    TDeliveryResult Result = Deliver(Direct, std::chrono::seconds(150), &Trace);
    EXPECT_EQ(Result.Outcome, TOutcome::Delivered) << Result.Detail;
    std::optional<std::chrono::system_clock::time_point> Answered;
    std::vector<double> Refreshes;
    for (const TTraceRecord& Record : Trace) {
        if (!Record.Sent && !Answered && Record.Text.rfind("SIP/2.0 200 OK", 0) == 0
            && Record.Text.find(" INVITE\r\n") != std::string::npos)
            Answered = Record.Time;
        if (Record.Sent && Answered && Record.Text.rfind("UPDATE ", 0) == 0)
            Refreshes.push_back(std::chrono::duration<double>(Record.Time - *Answered).count());
    }
    ASSERT_EQ(Refreshes.size(), 2u);
    EXPECT_NEAR(Refreshes[0], 45.0, 2.0);
    EXPECT_NEAR(Refreshes[1], 90.0, 3.0);
    EXPECT_EQ(Callee.Sipp->Wait(10000), 0) << Callee.Errors();
}

// The INVITE we sent, from a trace; empty when none went.
std::string SentInvite(const std::vector<TTraceRecord>& Trace)
{
    for (const TTraceRecord& Record : Trace)
        if (Record.Sent && Record.Text.rfind("INVITE ", 0) == 0)
            return Record.Text;
    return {};
}

// RFC 5389 from the RTP socket, the server named in DNS: the answers that are not ours
// (another transaction id; our id from another port) are ignored, and the offer's o=, c=
// and m= name the mapped address and port, while Via and Contact keep the SIP socket's.
TEST(Provider, StunMappedAddressInTheOffer)
{
    TSippCallee Callee;
    ASSERT_TRUE(Callee.Sipp->Started());
    // The "public" side of the mapping: a port of the test's own on another loopback
    // address, where the callee's media may go.
    uint16_t PublicPort = 0;
    const int Public = LoopbackUdpSocket(PublicPort);
    TStunResponder Stun("127.0.0.3", PublicPort, false, true);
    TDnsServer Dns({ "--host-record=stun.tonecast.test,127.0.0.1" }, "tonecast.test");
    ASSERT_TRUE(Dns.Ready) << Dns.Log();
    ASSERT_TRUE(TResolver::Shared().SetServers(Dns.Servers()));

    TDeliverySettings Direct = Settings("127.0.0.1", Callee.Dir);
    Direct.ServerPort = Callee.Port;
    Direct.Stun = "stun.tonecast.test:" + std::to_string(Stun.Port);
    std::vector<TTraceRecord> Trace;
    uint16_t RtpPort = 0;
    TDeliveryResult Result = Deliver(Direct, std::chrono::seconds(30), &Trace, &RtpPort);
    TResolver::Shared().SetServers("");
    ::close(Public);
    EXPECT_EQ(Result.Outcome, TOutcome::Delivered) << Result.Detail;
    EXPECT_EQ(Result.Detail.find("STUN"), std::string::npos) << Result.Detail;

    const auto Requests = Stun.Requests();
    ASSERT_EQ(Requests.size(), 1u);
    EXPECT_EQ(Requests[0].FromPort, RtpPort);
    const std::string Invite = SentInvite(Trace);
    const std::string Port = std::to_string(PublicPort);
    EXPECT_TRUE(
        std::regex_search(Invite, std::regex("\r\no=\\S+ \\d+ \\d+ IN IP4 127\\.0\\.0\\.3\r\n")))
        << Invite;
    EXPECT_NE(Invite.find("\r\nc=IN IP4 127.0.0.3\r\n"), std::string::npos) << Invite;
    EXPECT_NE(Invite.find("\r\nm=audio " + Port + " RTP/AVP "), std::string::npos) << Invite;
    EXPECT_EQ(Invite.find(Stun.DecoyAddress), std::string::npos) << Invite;
    EXPECT_EQ(Invite.find("Contact: <sip:095@127.0.0.3"), std::string::npos) << Invite;
    EXPECT_NE(Dns.Log().find("query[A] stun.tonecast.test"), std::string::npos) << Dns.Log();
    EXPECT_EQ(Callee.Sipp->Wait(10000), 0) << Callee.Errors();
}

// A STUN server that never answers: the request goes at 0, 0.5, 1.5 and 3.5 s (RFC 5389
// §7.2.1), the INVITE waits until 7.5 s and then offers the local address and RTP port;
// the delivery goes on and its detail says why. An unknown name does the same at once.
TEST(Provider, StunSilentOrNotFoundLeavesTheLocalAddress)
{
    struct TCase
    {
        const char* Name;
        bool Silent; // else the server's name does not exist
    };
    for (const TCase& Case : { TCase { "silent", true }, TCase { "not found", false } }) {
        SCOPED_TRACE(Case.Name);
        TSippCallee Callee;
        ASSERT_TRUE(Callee.Sipp->Started());
        TStunResponder Stun("127.0.0.3", 9, true);
        TDnsServer Dns({ "--host-record=stun.tonecast.test,127.0.0.1" }, "tonecast.test");
        ASSERT_TRUE(Dns.Ready) << Dns.Log();
        ASSERT_TRUE(TResolver::Shared().SetServers(Dns.Servers()));
        TDeliverySettings Direct = Settings("127.0.0.1", Callee.Dir);
        Direct.ServerPort = Callee.Port;
        Direct.Stun = std::string(Case.Silent ? "stun" : "nostun")
            + ".tonecast.test:" + std::to_string(Stun.Port);
        std::vector<TTraceRecord> Trace;
        uint16_t RtpPort = 0;
        TDeliveryResult Result = Deliver(Direct, std::chrono::seconds(40), &Trace, &RtpPort);
        TResolver::Shared().SetServers("");
        EXPECT_EQ(Result.Outcome, TOutcome::Delivered) << Result.Detail;
        const std::string Invite = SentInvite(Trace);
        EXPECT_NE(Invite.find("\r\nm=audio " + std::to_string(RtpPort) + " RTP/AVP "),
                  std::string::npos)
            << Invite;
        EXPECT_EQ(Invite.find("127.0.0.3"), std::string::npos) << Invite;
        const auto Requests = Stun.Requests();
        if (!Case.Silent) {
            EXPECT_TRUE(Requests.empty());
            EXPECT_NE(Result.Detail.find(
                          "the STUN server nostun.tonecast.test:" + std::to_string(Stun.Port)
                          + " could not be located (domain not found: "
                            "nostun.tonecast.test); the SDP names the local address"),
                      std::string::npos)
                << Result.Detail;
        } else {
            EXPECT_NE(Result.Detail.find("the STUN server 127.0.0.1:" + std::to_string(Stun.Port)
                                         + " did not answer 4 Binding requests; the SDP names "
                                           "the local address"),
                      std::string::npos)
                << Result.Detail;
            ASSERT_EQ(Requests.size(), 4u);
            const double Expected[] = { 0, 0.5, 1.5, 3.5 };
            for (size_t Index = 0; Index < 4; ++Index) {
                EXPECT_EQ(Requests[Index].FromPort, RtpPort);
                EXPECT_NEAR(
                    std::chrono::duration<double>(Requests[Index].At - Requests[0].At).count(),
                    Expected[Index], 0.25);
            }
            // The INVITE waited for the end of the STUN transaction.
            std::optional<std::chrono::system_clock::time_point> FirstStun, Sent;
            for (const TTraceRecord& Record : Trace) {
                if (Record.Sent && !FirstStun && Record.Text.rfind("STUN Binding request", 0) == 0)
                    FirstStun = Record.Time;
                if (Record.Sent && !Sent && Record.Text.rfind("INVITE ", 0) == 0)
                    Sent = Record.Time;
            }
            ASSERT_TRUE(FirstStun && Sent);
            EXPECT_GE(std::chrono::duration<double>(*Sent - *FirstStun).count(), 7.3);
        }
        EXPECT_EQ(Callee.Sipp->Wait(10000), 0) << Callee.Errors();
    }
}

} // namespace
