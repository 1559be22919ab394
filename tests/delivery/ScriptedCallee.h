// A scripted callee on its own thread, registrar and called party in one: it answers with
// the SDP a case asks for and, during the call, sends what a phone sends back (receiver
// reports of RFC 3550 §6.4.2 counted from the sequence numbers, RTP of its own, keys as
// RFC 4733 events or as SIP INFO), and records every request and every RTP packet of ours.
#pragma once

#include "Process.h"
#include "media/Srtp.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ScriptedCallee {

using namespace TestProcess;

inline std::string HeaderOf(const std::string& Message, const std::string& Name)
{
    const std::string Key = "\r\n" + Name + ": ";
    size_t Start = Message.find(Key);
    if (Start == std::string::npos)
        return {};
    Start += Key.size();
    return Message.substr(Start, Message.find("\r\n", Start) - Start);
}

inline std::string MethodOf(const std::string& Message)
{
    if (Message.starts_with("SIP/2.0"))
        return {};
    return Message.substr(0, Message.find(' '));
}

inline uint32_t Big32(std::string_view Bytes, size_t At)
{
    uint32_t Value = 0;
    for (size_t i = 0; i < 4; ++i)
        Value = Value << 8 | static_cast<uint8_t>(Bytes[At + i]);
    return Value;
}

inline void PutBig(std::string& Bytes, uint32_t Value, int Size)
{
    for (int i = Size - 1; i >= 0; --i)
        Bytes += static_cast<char>(Value >> (8 * i) & 0xFF);
}

// A UDP socket bound to Host:Port (Port 0: any free one, written back); -1 when refused.
inline int BindUdp(const std::string& Host, uint16_t& Port)
{
    int Socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in Address {};
    Address.sin_family = AF_INET;
    ::inet_pton(AF_INET, Host.c_str(), &Address.sin_addr);
    Address.sin_port = htons(Port);
    socklen_t Size = sizeof Address;
    if (::bind(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0
        || ::getsockname(Socket, reinterpret_cast<sockaddr*>(&Address), &Size) != 0) {
        ::close(Socket);
        return -1;
    }
    Port = ntohs(Address.sin_port);
    return Socket;
}

// How the callee sends a key.
enum class TKeyWay { Rtp, InfoRelay, InfoDtmf };

struct TKey
{
    size_t AfterPackets; // sent once this many of our audio packets have arrived
    char Digit;
    TKeyWay Way = TKeyWay::Rtp;
};

struct TScript
{
    int Status = 200; // the final answer to the INVITE
    // The answers to the INVITEs in turn, in place of Status (the last one for any after);
    // 180 rings until the CANCEL.
    std::vector<int> Statuses;
    std::string Extra; // header lines of a refusal, each ending in CR LF
    std::string Address = "127.0.0.1"; // the answer's c=
    bool Reports = false; // an RR about our stream every ReportEvery once audio arrives
    std::chrono::milliseconds ReportEvery { 100 };
    bool Audio = false; // RTP of its own, every 20 ms once audio arrives
    std::string Host = "127.0.0.1"; // where the callee's sockets are bound
    std::vector<TKey> Keys;
    // SRTP (RFC 4568): the answer's profile, and the tag of our offer's crypto attribute
    // it takes (0: none). With a tag, the callee reads our packets with that key and sends
    // everything under a key of its own.
    std::string Profile = "RTP/AVP";
    unsigned CryptoTag = 0;
};

// One RTP packet of ours as the callee received it.
struct TPacket
{
    uint16_t Sequence = 0;
    uint32_t Timestamp = 0;
    uint8_t Type = 0;
    std::string Payload;
};

class TCallee
{
public:
    explicit TCallee(TScript NewScript)
        : Script(std::move(NewScript))
    {
        Sip = BindUdp(Script.Host, SipPort);
        // RTP on an even port, RTCP on the next.
        for (int Attempt = 0; Attempt < 100 && Rtcp == -1; ++Attempt) {
            AudioPort = 0;
            Audio = BindUdp(Script.Host, AudioPort);
            uint16_t Next = static_cast<uint16_t>(AudioPort + 1);
            if (AudioPort % 2 == 0 && AudioPort < 65534)
                Rtcp = BindUdp(Script.Host, Next);
            if (Rtcp == -1)
                ::close(Audio);
        }
        Thread = std::thread([this] { Run(); });
    }
    ~TCallee()
    {
        Stopped = true;
        Thread.join();
        ::close(Sip);
        ::close(Audio);
        ::close(Rtcp);
    }
    TCallee(const TCallee&) = delete;
    TCallee& operator=(const TCallee&) = delete;

    uint16_t SipPort = 0;
    uint16_t AudioPort = 0;

    std::vector<std::string> Requests()
    {
        std::lock_guard Guard(Lock);
        return Seen;
    }
    std::string Invite()
    {
        std::lock_guard Guard(Lock);
        return InviteText;
    }
    // Every INVITE, in order.
    std::vector<std::string> InviteTexts()
    {
        std::lock_guard Guard(Lock);
        return AllInvites;
    }
    std::vector<TPacket> Packets()
    {
        std::lock_guard Guard(Lock);
        return Received;
    }
    // Our audio packets that arrived after the last key had gone.
    size_t PacketsAfterLastKey()
    {
        std::lock_guard Guard(Lock);
        return Received.size() - AtLastKey;
    }
    // Our RTP packets that did not pass the SRTP of the answer (in clear, or forged).
    size_t Undecrypted()
    {
        std::lock_guard Guard(Lock);
        return Refused;
    }
    // The request URI of each INVITE and when it came.
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> Invites()
    {
        std::lock_guard Guard(Lock);
        return InviteLog;
    }
    std::vector<std::string> InfoAnswers()
    {
        std::lock_guard Guard(Lock);
        return Answers;
    }

private:
    void SendTo(int Socket, std::string Bytes, const sockaddr_in& To)
    {
        if (Outbound && Socket != Sip
            && !(Socket == Rtcp ? Outbound->ProtectRtcp(Bytes) : Outbound->ProtectRtp(Bytes)))
            return;
        ::sendto(Socket, Bytes.data(), Bytes.size(), 0, reinterpret_cast<const sockaddr*>(&To),
                 sizeof To);
    }

    // Takes our offer's key of Script.CryptoTag and makes one of its own; the crypto line
    // of the answer, or nothing when the offer has no such key.
    std::string Keyed(const std::string& Offer)
    {
        Outbound.reset();
        Inbound.reset();
        if (Script.CryptoTag == 0)
            return {};
        const std::string Prefix = "a=crypto:" + std::to_string(Script.CryptoTag) + " ";
        const size_t At = Offer.find(Prefix);
        TSdpCrypto Ours;
        std::string Why;
        if (At == std::string::npos
            || !ReadSdpCrypto(Offer.substr(At + 9, Offer.find("\r\n", At) - At - 9), Ours, Why))
            return {};
        const std::string Own(SrtpMasterLength, '\x42');
        Inbound = std::make_unique<TSrtpSession>(Ours.Suite, Ours.MasterKey,
                                                 TSrtpSession::TDirection::Receive);
        Outbound = std::make_unique<TSrtpSession>(Ours.Suite, Own, TSrtpSession::TDirection::Send);
        return Prefix + std::string(SrtpSuiteName(Ours.Suite)) + " inline:" + Base64Encode(Own)
            + "\r\n";
    }

    void Answer(const std::string& Request, const sockaddr_in& To, const std::string& Status,
                const std::string& Extra = {}, const std::string& Body = {})
    {
        std::string To_ = HeaderOf(Request, "To");
        if (To_.find(";tag=") == std::string::npos)
            To_ += ";tag=peer";
        std::string Text = "SIP/2.0 " + Status + "\r\nVia: " + HeaderOf(Request, "Via")
            + "\r\nFrom: " + HeaderOf(Request, "From") + "\r\nTo: " + To_
            + "\r\nCall-ID: " + HeaderOf(Request, "Call-ID")
            + "\r\nCSeq: " + HeaderOf(Request, "CSeq") + "\r\n" + Extra;
        if (MethodOf(Request) == "INVITE")
            Text += "Contact: <sip:peer@" + Script.Host + ":" + std::to_string(SipPort) + ">\r\n";
        if (!Body.empty())
            Text += "Content-Type: application/sdp\r\n";
        Text += "Content-Length: " + std::to_string(Body.size()) + "\r\n\r\n" + Body;
        SendTo(Sip, Text, To);
    }

    std::string AnswerSdp(const std::string& Offer)
    {
        const bool Events = Offer.find("telephone-event/8000") != std::string::npos;
        return "v=0\r\no=peer 1 1 IN IP4 " + Script.Host + "\r\ns=-\r\nc=IN IP4 " + Script.Address
            + "\r\nt=0 0\r\nm=audio " + std::to_string(AudioPort) + " " + Script.Profile + " 8"
            + (Events ? " 101\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15" : "")
            + "\r\n" + Keyed(Offer);
    }

    // An RTP packet of the callee's own stream.
    std::string RtpPacket(uint8_t Type, bool Marker, uint32_t Timestamp, const std::string& Payload)
    {
        std::string Bytes;
        Bytes += '\x80';
        Bytes += static_cast<char>(Type | (Marker ? 0x80 : 0));
        PutBig(Bytes, OwnSequence++, 2);
        PutBig(Bytes, Timestamp, 4);
        PutBig(Bytes, 0x5eed0001, 4);
        return Bytes + Payload;
    }

    void SendKey(const TKey& Key)
    {
        if (Key.Way == TKeyWay::Rtp) {
            // RFC 4733 §2.5: a start packet, then the end packet three times, all with the
            // event's timestamp.
            const uint8_t Code = Key.Digit == '*' ? 10
                : Key.Digit == '#'                ? 11
                                                  : static_cast<uint8_t>(Key.Digit - '0');
            const uint32_t Timestamp = OwnTimestamp += 8000;
            for (int i = 0; i < 4; ++i) {
                std::string Event;
                Event += static_cast<char>(Code);
                Event += static_cast<char>(i == 0 ? 10 : 0x80 | 10);
                PutBig(Event, i == 0 ? 160 : 800, 2);
                SendTo(Audio, RtpPacket(101, i == 0, Timestamp, Event), OurRtp);
            }
            return;
        }
        const bool Relay = Key.Way == TKeyWay::InfoRelay;
        const std::string Body = Relay ? std::string("Signal=") + Key.Digit + "\r\nDuration=160\r\n"
                                       : std::string(1, Key.Digit);
        const std::string Number = std::to_string(++InfoCount);
        const std::string Info = "INFO " + AddressOfContact() + " SIP/2.0\r\nVia: SIP/2.0/UDP "
            + Script.Host + ":" + std::to_string(SipPort) + ";branch=z9hG4bKinfo" + Number
            + "\r\nFrom: " + HeaderOf(InviteCopy, "To")
            + ";tag=peer\r\nTo: " + HeaderOf(InviteCopy, "From")
            + "\r\nCall-ID: " + HeaderOf(InviteCopy, "Call-ID") + "\r\nCSeq: " + Number
            + " INFO\r\nContent-Type: " + (Relay ? "application/dtmf-relay" : "application/dtmf")
            + "\r\nContent-Length: " + std::to_string(Body.size()) + "\r\n\r\n" + Body;
        SendTo(Sip, Info, Caller);
    }

    std::string AddressOfContact() const
    {
        const std::string Contact = HeaderOf(InviteCopy, "Contact");
        const size_t Open = Contact.find('<');
        return Open == std::string::npos
            ? Contact
            : Contact.substr(Open + 1, Contact.find('>', Open) - Open - 1);
    }

    // A receiver report about our stream (RFC 3550 §6.4.1, A.3): the packets lost since
    // the last report and in all, from the sequence numbers received.
    void SendReport()
    {
        const uint32_t Expected = HighestSequence - FirstSequence + 1;
        const uint32_t Lost = Expected > ReceivedCount ? Expected - ReceivedCount : 0;
        const uint32_t ExpectedNow = Expected - ExpectedBefore;
        const uint32_t ReceivedNow = ReceivedCount - ReceivedBefore;
        const uint32_t LostNow = ExpectedNow > ReceivedNow ? ExpectedNow - ReceivedNow : 0;
        const uint32_t Fraction = ExpectedNow ? (LostNow << 8) / ExpectedNow : 0;
        ExpectedBefore = Expected;
        ReceivedBefore = ReceivedCount;
        std::string Bytes;
        Bytes += '\x81';
        Bytes += static_cast<char>(201);
        PutBig(Bytes, 7, 2);
        PutBig(Bytes, 0x5eed0001, 4);
        PutBig(Bytes, OurSsrc, 4);
        PutBig(Bytes, Fraction << 24 | (Lost & 0xFFFFFF), 4);
        PutBig(Bytes, HighestSequence, 4);
        PutBig(Bytes, 12, 4); // jitter: 1.5 ms
        PutBig(Bytes, 0, 4);
        PutBig(Bytes, 0, 4);
        sockaddr_in To = OurRtp;
        To.sin_port = htons(static_cast<uint16_t>(ntohs(OurRtp.sin_port) + 1));
        SendTo(Rtcp, Bytes, To);
    }

    void ReadAudio()
    {
        char Buffer[2048];
        sockaddr_in From {};
        socklen_t Size = sizeof From;
        ssize_t Count;
        while ((Count = ::recvfrom(Audio, Buffer, sizeof Buffer, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&From), &Size))
               >= 12) {
            std::string Clear(Buffer, static_cast<size_t>(Count));
            if (Inbound && !Inbound->UnprotectRtp(Clear)) {
                std::lock_guard Guard(Lock);
                ++Refused;
                continue;
            }
            const std::string_view Bytes = Clear;
            OurRtp = From;
            TPacket Packet;
            Packet.Type = static_cast<uint8_t>(Bytes[1] & 0x7F);
            Packet.Sequence = static_cast<uint16_t>(Big32(Bytes, 0) & 0xFFFF);
            Packet.Timestamp = Big32(Bytes, 4);
            OurSsrc = Big32(Bytes, 8);
            // The extended highest sequence number (RFC 3550 A.1): 16 bits that wrap.
            uint32_t Extended = Cycles | Packet.Sequence;
            if (ReceivedCount > 0 && Extended + 0x8000 < HighestSequence) {
                Cycles += 0x10000;
                Extended = Cycles | Packet.Sequence;
            }
            if (ReceivedCount++ == 0)
                FirstSequence = HighestSequence = Extended;
            HighestSequence = std::max(HighestSequence, Extended);
            Packet.Payload = std::string(Bytes.substr(12));
            std::lock_guard Guard(Lock);
            Received.push_back(std::move(Packet));
        }
    }

    void Run()
    {
        char Buffer[65536];
        auto NextReport = std::chrono::steady_clock::now();
        auto NextAudio = NextReport;
        size_t NextKey = 0;
        while (!Stopped) {
            pollfd Waits[2] = { { Sip, POLLIN, 0 }, { Audio, POLLIN, 0 } };
            ::poll(Waits, 2, 2);
            ReadAudio();
            size_t Count;
            {
                std::lock_guard Guard(Lock);
                Count = Received.size();
            }
            const auto Now = std::chrono::steady_clock::now();
            if (Count > 1 && !ByeSeen) {
                if (Script.Reports && Now >= NextReport) {
                    SendReport();
                    NextReport = Now + Script.ReportEvery;
                }
                if (Script.Audio && Now >= NextAudio) {
                    SendTo(Audio,
                           RtpPacket(8, false, OwnTimestamp += 160, std::string(160, '\xD5')),
                           OurRtp);
                    NextAudio = Now + std::chrono::milliseconds(20);
                }
                while (NextKey < Script.Keys.size() && Count >= Script.Keys[NextKey].AfterPackets) {
                    SendKey(Script.Keys[NextKey++]);
                    std::lock_guard Guard(Lock);
                    AtLastKey = Received.size();
                }
            }
            if (!(Waits[0].revents & POLLIN))
                continue;
            sockaddr_in From {};
            socklen_t Size = sizeof From;
            const ssize_t Got = ::recvfrom(Sip, Buffer, sizeof Buffer, MSG_DONTWAIT,
                                           reinterpret_cast<sockaddr*>(&From), &Size);
            if (Got <= 0)
                continue;
            const std::string Message(Buffer, static_cast<size_t>(Got));
            const std::string Method = MethodOf(Message);
            if (Method.empty()) {
                if (HeaderOf(Message, "CSeq").ends_with(" INFO")) {
                    std::lock_guard Guard(Lock);
                    Answers.push_back(Message.substr(0, Message.find("\r\n")));
                }
                continue;
            }
            {
                std::lock_guard Guard(Lock);
                Seen.push_back(Method == "REGISTER" && HeaderOf(Message, "Expires") == "0"
                                   ? "un-REGISTER"
                                   : Method);
                if (Method == "INVITE") {
                    InviteText = Message;
                    AllInvites.push_back(Message);
                }
            }
            Caller = From;
            if (Method == "REGISTER") {
                Answer(Message, From, "200 OK");
            } else if (Method == "CANCEL") {
                Answer(Message, From, "200 OK");
                std::string Cancelled = InviteCopy;
                Answer(Cancelled, From, "487 Request Terminated");
            } else if (Method == "BYE") {
                ByeSeen = true;
                Answer(Message, From, "200 OK");
            } else if (Method == "INVITE") {
                InviteCopy = Message;
                int Status = Script.Status;
                {
                    std::lock_guard Guard(Lock);
                    InviteLog.emplace_back(Message.substr(7, Message.find(' ', 7) - 7),
                                           std::chrono::steady_clock::now());
                    if (!Script.Statuses.empty())
                        Status
                            = Script
                                  .Statuses[std::min(InviteLog.size(), Script.Statuses.size()) - 1];
                }
                if (Status == 180)
                    Answer(Message, From, "180 Ringing");
                else if (Status != 200)
                    Answer(Message, From, std::to_string(Status) + " Refused", Script.Extra);
                else
                    Answer(Message, From, "200 OK", {},
                           AnswerSdp(Message.substr(Message.find("\r\n\r\n") + 4)));
            }
        }
    }

    TScript Script;
    int Sip = -1;
    int Audio = -1;
    int Rtcp = -1;
    std::atomic<bool> Stopped = false;
    std::thread Thread;
    std::mutex Lock;
    std::vector<std::string> Seen;
    std::string InviteText;
    std::vector<std::string> AllInvites;
    std::vector<TPacket> Received;
    std::vector<std::string> Answers;
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> InviteLog;
    size_t AtLastKey = 0;
    size_t Refused = 0;
    // Used by the callee's thread only.
    std::unique_ptr<TSrtpSession> Inbound, Outbound;
    std::string InviteCopy;
    sockaddr_in Caller {};
    sockaddr_in OurRtp {};
    uint32_t OurSsrc = 0;
    uint32_t HighestSequence = 0;
    uint32_t FirstSequence = 0;
    uint32_t Cycles = 0;
    uint32_t ReceivedCount = 0;
    uint32_t ExpectedBefore = 0;
    uint32_t ReceivedBefore = 0;
    uint16_t OwnSequence = 1;
    uint32_t OwnTimestamp = 0;
    int InfoCount = 0;
    bool ByeSeen = false;
};

// A message of Frames 30 ms frames of A-law code 0x55, never silence.

} // namespace ScriptedCallee
