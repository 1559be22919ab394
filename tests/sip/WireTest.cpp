// What the client puts on the wire, read back by an independent dissector: every text
// of a registration and call (with both challenges), the answers it gives, and a
// session's ringing answer are written to a capture file and dissected by tshark.
#include "SIPTestKit.h"

#include "sip/md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// A capture file of raw IPv4 datagrams, each one UDP from port 5060 to port 5060 on
// loopback, so that the dissector takes them for SIP.
void WriteCapture(const std::string& Path, const std::vector<std::string>& Datagrams)
{
    std::ofstream Out(Path, std::ios::binary);
    auto Put32 = [&](uint32_t Value) { Out.write(reinterpret_cast<const char*>(&Value), 4); };
    auto Put16 = [&](uint16_t Value) { Out.write(reinterpret_cast<const char*>(&Value), 2); };
    Put32(0xa1b2c3d4);
    Put16(2);
    Put16(4);
    Put32(0);
    Put32(0);
    Put32(65535);
    Put32(101); // raw IP
    uint32_t Second = 1800000000;
    for (const auto& Payload : Datagrams) {
        std::string Packet(28, '\0');
        auto Big16 = [&](size_t At, uint16_t Value) {
            Packet[At] = static_cast<char>(Value >> 8);
            Packet[At + 1] = static_cast<char>(Value & 0xFF);
        };
        Packet[0] = 0x45;
        Big16(2, static_cast<uint16_t>(28 + Payload.size()));
        Packet[8] = 64;
        Packet[9] = 17;
        for (size_t At : { 12u, 16u }) {
            Packet[At] = 127;
            Packet[At + 3] = 1;
        }
        uint32_t Sum = 0;
        for (size_t At = 0; At < 20; At += 2)
            Sum += (uint32_t(uint8_t(Packet[At])) << 8) | uint8_t(Packet[At + 1]);
        while (Sum >> 16)
            Sum = (Sum & 0xFFFF) + (Sum >> 16);
        Big16(10, static_cast<uint16_t>(~Sum));
        Big16(20, 5060);
        Big16(22, 5060);
        Big16(24, static_cast<uint16_t>(8 + Payload.size()));
        Packet += Payload;
        Put32(++Second);
        Put32(0);
        Put32(static_cast<uint32_t>(Packet.size()));
        Put32(static_cast<uint32_t>(Packet.size()));
        Out.write(Packet.data(), static_cast<std::streamsize>(Packet.size()));
    }
}

// tshark's fields of every frame, one line each, separated by "|".
std::vector<std::string> Dissect(const std::string& Path, const std::string& Fields)
{
    std::string Command = "timeout 120 tshark -r '" + Path + "' -T fields -E separator='|' "
        + Fields + " 2>/dev/null";
    std::vector<std::string> Lines;
    FILE* Pipe = ::popen(Command.c_str(), "r");
    if (!Pipe)
        return Lines;
    char Buffer[4096];
    std::string Text;
    size_t Count;
    while ((Count = std::fread(Buffer, 1, sizeof Buffer, Pipe)) > 0)
        Text.append(Buffer, Count);
    ::pclose(Pipe);
    std::istringstream In(Text);
    std::string Line;
    while (std::getline(In, Line))
        Lines.push_back(Line);
    return Lines;
}

// The value of a parameter of the credentials or the To tag in a sent text.
std::string ParamOf(const std::string& Text, const std::string& Name)
{
    size_t At = Text.find(Name);
    if (At == std::string::npos)
        return "";
    At += Name.size();
    if (Text[At] == '"')
        ++At;
    size_t End = Text.find_first_of("\",\r", At);
    return Text.substr(At, End - At);
}

TEST(Wire, EveryTextIsWellFormedForTshark)
{
    TFixedTicks Ticks(3000000001u);
    TPeer Server;
    TRecordingClient Client;
    Client.ServerPort = Server.Port();
    Client.BuildSdpOffer("192.0.2.7", 5004);
    Client.AcceptCalls = true;
    // A display name that must be quoted, with a quote and a backslash inside.
    Client.Start("Alice \"Al\" \\ Example", "127.0.0.1", "alice", "s3cret");
    Client.Feed(Response("401 Unauthorized", Client.CallID, "1 REGISTER",
                         "WWW-Authenticate: Digest realm=\"tonecast.test\", nonce=\"abc\"\r\n"));
    Client.Feed(Response("200 OK", Client.CallID, "2 REGISTER"));
    Client.Call("0612345678");
    Client.Feed(Response("407 Proxy Authentication Required", Client.CallID, "3 INVITE",
                         "Proxy-Authenticate: Digest realm=\"tonecast.test\", nonce=\"def\", "
                         "opaque=\"xyz\", qop=\"auth,auth-int\"\r\n"));
    Client.Feed(Response("200 OK", Client.CallID, "4 INVITE",
                         "Record-Route: <sip:127.0.0.1:5060;lr>\r\n"
                         "Contact: <sip:bob@127.0.0.1:5060>\r\n"));
    // A re-INVITE of the call's dialog (its tags, as the far end would use them).
    Client.Outgoing.Dialog.LocalTag = "a";
    Client.Outgoing.Dialog.RemoteTag = "b";
    Client.Feed(
        "INVITE sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.2;rport;branch=z9hG4bKr\r\n"
        "From: <sip:bob@x>;tag=b\r\nTo: <sip:alice@127.0.0.1>;tag=a\r\nCall-ID: "
        + Client.CallID + "\r\nCSeq: 9 INVITE\r\nContent-Length: 0\r\n\r\n");
    Client.HangUp();
    Client.Feed(
        "OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.4;branch=z9hG4bKo\r\n"
        "From: <sip:ka@x>;tag=k\r\nTo: <sip:alice@127.0.0.1>\r\nCall-ID: ka@x\r\n"
        "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n");
    Client.State = ssRegistered;
    Client.Feed(
        "INVITE sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.3;branch=z9hG4bKi\r\n"
        "From: <sip:carol@y>;tag=c\r\nTo: <sip:alice@127.0.0.1>\r\nCall-ID: in@y\r\n"
        "CSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(Client.ErrorCode, 0);
    ASSERT_EQ(Client.Sent.size(), 10u);

    char Folder[] = "/tmp/tonecast-wire-XXXXXX";
    ASSERT_NE(::mkdtemp(Folder), nullptr);
    std::string Path = std::string(Folder) + "/sip.pcap";
    WriteCapture(Path, Client.Sent);
    auto Lines = Dissect(Path,
                         "-e sip.Method -e sip.Status-Code -e sip.CSeq.seq -e sip.CSeq.method "
                         "-e sip.auth.username -e sip.auth.uri -e sip.auth.digest.response "
                         "-e sdp.media.port -e sdp.owner.sessionid -e sip.to.tag "
                         "-e sip.auth.qop -e sip.auth.nc -e sip.from.display.info "
                         "-e _ws.malformed -e _ws.expert.severity");
    std::filesystem::remove_all(Folder);

    // One row per frame: method, status, CSeq number and method, credentials (user, uri,
    // response, quoted as sent), SDP port and session id, To tag, qop and count, the
    // From's display name; no malformed mark and no expert note of any severity.
    auto Row = [](std::vector<std::string> Fields) {
        Fields.resize(15);
        std::string Line;
        for (size_t i = 0; i < Fields.size(); ++i)
            Line += (i ? "|" : "") + Fields[i];
        return Line;
    };
    const std::string HA1 = MD5Hex("alice:tonecast.test:s3cret");
    const std::string RegisterResponse = MD5Hex(HA1 + ":abc:" + MD5Hex("REGISTER:sip:127.0.0.1"));
    const std::string CNonce = ParamOf(Client.Sent[4], "cnonce=");
    const std::string InviteResponse = MD5Hex(
        HA1 + ":def:00000001:" + CNonce + ":auth:" + MD5Hex("INVITE:sip:0612345678@127.0.0.1"));
    const std::string Name = "\"Alice \\\"Al\\\" \\\\ Example\"";
    const std::vector<std::string> Expected = {
        Row({ "REGISTER", "", "1", "REGISTER", "", "", "", "", "", "", "", "", Name }),
        Row({ "REGISTER", "", "2", "REGISTER", "\"alice\"", "\"sip:127.0.0.1\"",
              "\"" + RegisterResponse + "\"", "", "", "", "", "", Name }),
        Row({ "INVITE", "", "3", "INVITE", "", "", "", "5004", "3000000001", "", "", "", Name }),
        Row({ "ACK", "", "3", "ACK", "", "", "", "", "", "far", "", "", Name }),
        Row({ "INVITE", "", "4", "INVITE", "\"alice\"", "\"sip:0612345678@127.0.0.1\"",
              "\"" + InviteResponse + "\"", "5004", "3000000001", "", "auth", "00000001", Name }),
        Row({ "ACK", "", "4", "ACK", "", "", "", "", "", "far", "", "", Name }),
        Row({ "", "200", "9", "INVITE", "", "", "", "5004", "3000000001", "a" }),
        Row({ "BYE", "", "5", "BYE", "", "", "", "", "", "far", "", "", Name }),
        Row({ "", "200", "1", "OPTIONS", "", "", "", "", "",
              ParamOf(Client.Sent[8], "\r\nTo: <sip:alice@127.0.0.1>;tag=") }),
        Row({ "", "180", "1", "INVITE", "", "", "", "", "",
              ParamOf(Client.Sent[9], "\r\nTo: <sip:alice@127.0.0.1>;tag=") }),
    };
    ASSERT_EQ(Lines.size(), Expected.size()) << "tshark missing or odd output";
    for (size_t i = 0; i < Expected.size(); ++i)
        EXPECT_EQ(Lines[i], Expected[i]) << "frame " << i + 1;
    EXPECT_EQ(CNonce.size(), 16u);
}

} // namespace
