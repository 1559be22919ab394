/*
 * Checks the STUN client code from both sides: the bytes it composes are compared with known hex,
 * and the answers it reads are either published vectors or messages built here. Hex helpers turn
 * text into bytes and back, and two builders write answers and XORed addresses independently of
 * the code under test, so a mistake there is not mirrored in the expectation. The table tests need
 * no network. The last test sends a real request over loopback UDP to a thread that replies with
 * the same builders, and expects to read back the client's own address and port.
 */
#include "net/Stun.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <thread>

namespace {

// Takes the digits in pairs, so "2112" gives the two bytes 0x21 and 0x12. A single digit left at
// the end is dropped, and a pair that does not begin with a number makes std::stoi throw.
std::string FromHex(std::string_view Hex)
{
    std::string Bytes;
    for (size_t At = 0; At + 1 < Hex.size(); At += 2)
        Bytes += static_cast<char>(std::stoi(std::string(Hex.substr(At, 2)), nullptr, 16));
    return Bytes;
}

// Sixteen bytes a line, so that a wrong byte shows where.
std::string HexDump(std::string_view Bytes)
{
    static const char Digits[] = "0123456789abcdef";
    std::string Text;
    for (size_t At = 0; At < Bytes.size(); ++At) {
        // Through uint8_t first: where char is signed, a byte such as 0xb7 would be negative and
        // index outside Digits.
        const auto Byte = static_cast<uint8_t>(Bytes[At]);
        Text += Digits[Byte >> 4];
        Text += Digits[Byte & 15];
        Text += (At % 16 == 15) ? '\n' : ' ';
    }
    return Text;
}

// The text must give at most as many bytes as the id holds, twelve or 24 digits, because the copy
// is bounded by the text and not by the array. A shorter text leaves zeros at the end.
TStunTransactionId IdOf(std::string_view Hex)
{
    const std::string Bytes = FromHex(Hex);
    TStunTransactionId Id {};
    std::copy(Bytes.begin(), Bytes.end(), Id.begin());
    return Id;
}

// RFC 5769 §2.1, §2.2 and §2.3: a request and its answers over IPv4 and IPv6, with
// SOFTWARE, MESSAGE-INTEGRITY (password "VOgYmcXo6WrTqBz/QlBxDz") and FINGERPRINT.
const TStunTransactionId VectorId = IdOf("b7e7a701bc34d686fa87dfae");
// The length field counts what follows the 20-byte header: 0x0058 is 88, for a message of 108
// bytes.
const std::string VectorRequest = FromHex(
    "000100582112a442b7e7a701bc34d686fa87dfae802200105354554e207465737420636c69656e7400240004"
    "6e0001ff80290008932ff9b151263b36000600096576746a3a68367659202020000800149aeaa70cbfd8cb56"
    "781ef2b5b2d3f249c1b571a280280004e57a3bcf");
// Worked through: the port a147 XOR 2112 is 8055, which is 32853, and e112a643 XOR 2112a442 is
// c0000201, which is 192.0.2.1. The eleven bytes of SOFTWARE are padded with 0x20, so a reader
// cannot count on padding being zero.
const std::string VectorAnswer4
    = FromHex("0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f72200020000800"
              "01a147e112a643000800142b91f599fd9e90c38c7489f92af9ba53f06be7d780280004c07d4c96");
// The same port, but here the sixteen address bytes are XORed with the cookie followed by the
// transaction id, so this vector decodes properly only with VectorId.
const std::string VectorAnswer6
    = FromHex("010100482112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f722000200014"
              "0002a1470113a9faa5d3f179bc25f4b5bed2b9d900080014a382954e4be67bf11784c97c8292c275"
              "bfe3ed4180280004c8fb0b4c");

// An answer made by the test: the header, the attributes as given, FINGERPRINT if asked.
std::string Answer(uint16_t Type, const TStunTransactionId& Id,
                   const std::vector<std::pair<uint16_t, std::string>>& Attributes,
                   bool Fingerprint = false)
{
    std::string Body;
    for (const auto& [Kind, Value] : Attributes) {
        // The attribute's length field holds the size before padding; the padding below counts
        // only towards the length in the header. A one-byte value is written with length 1 and
        // followed by three zeros, while a value of 8 bytes gets none because of the outer % 4.
        Body += { static_cast<char>(Kind >> 8), static_cast<char>(Kind & 255),
                  static_cast<char>(Value.size() >> 8), static_cast<char>(Value.size() & 255) };
        Body += Value;
        Body.append((4 - Value.size() % 4) % 4, '\0');
    }
    // FINGERPRINT takes 8 bytes, and they must be in the header's length before the checksum is
    // computed, since the checksum covers the header. With one 8-byte XOR-MAPPED-ADDRESS the body
    // is 12 bytes, the field says 20 and the whole message has 40.
    const size_t Length = Body.size() + (Fingerprint ? 8 : 0);
    std::string Message = { static_cast<char>(Type >> 8),
                            static_cast<char>(Type & 255),
                            static_cast<char>(Length >> 8),
                            static_cast<char>(Length & 255),
                            '\x21',
                            '\x12',
                            '\xa4',
                            '\x42' };
    Message.append(reinterpret_cast<const char*>(Id.data()), Id.size());
    Message += Body;
    if (Fingerprint) {
        // Computed over everything before the FINGERPRINT attribute, so it has to come before the
        // attribute's type and length are appended. The result is written as it is, high byte
        // first.
        const uint32_t Crc = StunFingerprint(Message);
        Message += FromHex("80280004");
        for (int Shift = 24; Shift >= 0; Shift -= 8)
            Message += static_cast<char>((Crc >> Shift) & 255);
    }
    return Message;
}

// The XOR-MAPPED-ADDRESS value of an address and port, as a server writes it.
std::string XorAddress(const sockaddr_storage& Address, const TStunTransactionId& Id)
{
    // Sixteen bytes of key, the cookie and then the id. An IPv4 address uses the first four, so
    // the id affects IPv6 addresses alone.
    std::string Key = FromHex("2112a442");
    Key.append(reinterpret_cast<const char*>(Id.data()), Id.size());
    std::string Value;
    uint16_t Port;
    std::string Bytes;
    if (Address.ss_family == AF_INET) {
        auto& V4 = reinterpret_cast<const sockaddr_in&>(Address);
        Value = FromHex("0001");
        Port = ntohs(V4.sin_port);
        // The address stays in network order, so it can be XORed byte by byte with the key; the
        // port was brought to host order and is written out high byte first.
        Bytes.assign(reinterpret_cast<const char*>(&V4.sin_addr), 4);
    } else {
        auto& V6 = reinterpret_cast<const sockaddr_in6&>(Address);
        Value = FromHex("0002");
        Port = ntohs(V6.sin6_port);
        Bytes.assign(reinterpret_cast<const char*>(&V6.sin6_addr), 16);
    }
    Port ^= 0x2112;
    Value += { static_cast<char>(Port >> 8), static_cast<char>(Port & 255) };
    for (size_t At = 0; At < Bytes.size(); ++At)
        Value += static_cast<char>(Bytes[At] ^ Key[At]);
    return Value;
}

} // namespace

TEST(Stun, FingerprintOfTheRfc5769Vectors)
{
    for (const std::string* Message : { &VectorRequest, &VectorAnswer4, &VectorAnswer6 }) {
        const std::string_view Bytes(*Message);
        // Each byte is made unsigned before it is widened; a negative char would otherwise set all
        // the higher bits of the sum.
        const uint32_t Expected = (uint32_t(uint8_t(Bytes[Bytes.size() - 4])) << 24)
            | (uint32_t(uint8_t(Bytes[Bytes.size() - 3])) << 16)
            | (uint32_t(uint8_t(Bytes[Bytes.size() - 2])) << 8) | uint8_t(Bytes.back());
        // The last 8 bytes are the FINGERPRINT attribute: four of type and length, four of value.
        // The header is left alone, as its length already counts them.
        EXPECT_EQ(StunFingerprint(Bytes.substr(0, Bytes.size() - 8)), Expected);
    }
}

TEST(Stun, ComposesTheBindingRequest)
{
    // FINGERPRINT values computed apart, with zlib's CRC-32.
    struct TCase
    {
        const char* Name;
        std::string_view Software;
        bool Fingerprint;
        const char* Hex;
    };
    // An empty Software means no SOFTWARE attribute at all. "STUN test client" has 16 characters
    // in its field: 4 + 16 bytes, and 8 for FINGERPRINT, make the length 0x1c. "abcde" keeps its
    // length of 5 and is padded by three zeros, which gives 4 + 8 = 0x0c.
    const TCase Cases[] = {
        { "header alone", "", false, "000100002112a442b7e7a701bc34d686fa87dfae" },
        { "with FINGERPRINT", "", true,
          "000100082112a442b7e7a701bc34d686fa87dfae80280004fdf6ae02" },
        { "with SOFTWARE and FINGERPRINT", "STUN test client", true,
          "0001001c2112a442b7e7a701bc34d686fa87dfae802200105354554e207465737420636c69656e74"
          "80280004cbd62af5" },
        { "SOFTWARE padded", "abcde", false,
          "0001000c2112a442b7e7a701bc34d686fa87dfae8022000561626364650000 00" },
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        std::string Hex = Case.Hex;
        // The blank in the last case sets the padding apart for the reader; it goes, because
        // FromHex takes the characters strictly two by two.
        std::erase(Hex, ' ');
        EXPECT_EQ(HexDump(ComposeStunBindingRequest(VectorId, Case.Software, Case.Fingerprint)),
                  HexDump(FromHex(Hex)));
    }
    // The id is what ties an answer to its request, so two calls in a row must not give the same
    // one.
    EXPECT_NE(NewStunTransactionId(), NewStunTransactionId());
}

TEST(Stun, ReadsAnswers)
{
    const TStunTransactionId Id = IdOf("0102030405060708090a0b0c");
    sockaddr_storage Public {};
    auto& V4 = reinterpret_cast<sockaddr_in&>(Public);
    V4.sin_family = AF_INET;
    V4.sin_port = htons(40000);
    ::inet_pton(AF_INET, "203.0.113.7", &V4.sin_addr);
    const std::string Xor = XorAddress(Public, Id);
    const std::string PlainValue = FromHex("00011f90c6336401"); // 198.51.100.1:8080
    std::string PastTheEnd = Answer(0x0101, Id, { { 0x8022, "abcd" } });
    // Byte 23 is the low half of the first attribute's length: 20 bytes of header, two of type,
    // two of length. The header's own length still agrees with the datagram, so the attribute is
    // what has to be refused.
    PastTheEnd[23] = 0x10; // SOFTWARE claims 16 bytes, the message holds 4
    std::string BadFingerprint = Answer(0x0101, Id, { { 0x0020, Xor } }, true);
    BadFingerprint.back() ^= 1;
    std::string FingerprintNotLast = Answer(0x0101, Id, { { 0x0020, Xor } }, true);
    // The first message serves to obtain four checksum bytes; the second carries them as an
    // ordinary attribute placed ahead of the address.
    FingerprintNotLast = Answer(
        0x0101, Id,
        { { 0x8028, FingerprintNotLast.substr(FingerprintNotLast.size() - 4) }, { 0x0020, Xor } });

    struct TCase
    {
        const char* Name;
        std::string Datagram;
        // The id the reader is told to expect, which need not be the one in the datagram.
        TStunTransactionId Id;
        TStunStatus Status;
        const char* Address; // "text:port", the error "code reason", or a part of the cause
    };
    // The statuses draw a line: NotOurs is for datagrams that cannot be taken as an answer to this
    // transaction, Malformed for those whose header and id fit but whose contents do not. In the
    // shortened vector the header announces 60 bytes and 56 follow. In ERROR-CODE the last two
    // bytes are the hundreds and the rest, so 0401 reads as 401 and 0701 as 701.
    const TCase Cases[] = {
        { "RFC 5769 §2.2: IPv4", VectorAnswer4, VectorId, TStunStatus::Mapped, "192.0.2.1:32853" },
        { "RFC 5769 §2.3: IPv6", VectorAnswer6, VectorId, TStunStatus::Mapped,
          "2001:db8:1234:5678:11:2233:4455:6677:32853" },
        { "RFC 5769 §2.1: a request is no answer", VectorRequest, VectorId, TStunStatus::NotOurs,
          "" },
        { "another transaction", VectorAnswer4, Id, TStunStatus::NotOurs, "" },
        { "XOR-MAPPED-ADDRESS with FINGERPRINT", Answer(0x0101, Id, { { 0x0020, Xor } }, true), Id,
          TStunStatus::Mapped, "203.0.113.7:40000" },
        { "MAPPED-ADDRESS only (an RFC 3489 server)",
          Answer(0x0101, Id, { { 0x0001, PlainValue }, { 0x0004, PlainValue } }), Id,
          TStunStatus::Mapped, "198.51.100.1:8080" },
        { "both: XOR-MAPPED-ADDRESS wins (a NAT may rewrite the plain one)",
          Answer(0x0101, Id, { { 0x0001, PlainValue }, { 0x0020, Xor } }), Id, TStunStatus::Mapped,
          "203.0.113.7:40000" },
        { "error answer", Answer(0x0111, Id, { { 0x0009, FromHex("00000401") + "Unauthorized" } }),
          Id, TStunStatus::ErrorAnswer, "401 Unauthorized" },
        { "wrong fingerprint: not STUN after all", BadFingerprint, Id, TStunStatus::NotOurs, "" },
        { "fingerprint not last", FingerprintNotLast, Id, TStunStatus::NotOurs, "" },
        { "an RTP packet", FromHex("80000001000000a0000000010102030405060708090a0b0c"), Id,
          TStunStatus::NotOurs, "" },
        { "length field disagrees", VectorAnswer4.substr(0, VectorAnswer4.size() - 4), VectorId,
          TStunStatus::NotOurs, "" },
        { "success without an address", Answer(0x0101, Id, { { 0x8022, "x" } }), Id,
          TStunStatus::Malformed, "without a mapped address" },
        { "address of family 3", Answer(0x0101, Id, { { 0x0020, FromHex("00030000c6336401") } }),
          Id, TStunStatus::Malformed, "unknown family" },
        { "IPv4 address of IPv6 length",
          Answer(0x0101, Id, { { 0x0001, PlainValue + std::string(12, '\0') } }), Id,
          TStunStatus::Malformed, "unknown family or length" },
        { "attribute past the end", PastTheEnd, Id, TStunStatus::Malformed,
          "longer than the message" },
        { "error answer without ERROR-CODE", Answer(0x0111, Id, {}), Id, TStunStatus::Malformed,
          "without ERROR-CODE" },
        { "error code out of range", Answer(0x0111, Id, { { 0x0009, FromHex("00000701") } }), Id,
          TStunStatus::Malformed, "code 701" },
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const TStunAnswer Read = ReadStunBindingAnswer(Case.Datagram, Case.Id);
        EXPECT_EQ(Read.Status, Case.Status);
        if (Case.Status == TStunStatus::Mapped) {
            EXPECT_EQ(Read.AddressText + ":" + std::to_string(Read.Port), Case.Address);
            // The port is given twice, as a number and inside the socket address; both must agree,
            // since a caller may use either.
            const uint16_t Port = Read.Family == AF_INET
                ? ntohs(reinterpret_cast<const sockaddr_in&>(Read.Address).sin_port)
                : ntohs(reinterpret_cast<const sockaddr_in6&>(Read.Address).sin6_port);
            EXPECT_EQ(Port, Read.Port);
            EXPECT_EQ(Read.Family, Read.Address.ss_family);
        } else if (Case.Status == TStunStatus::ErrorAnswer) {
            EXPECT_EQ(std::to_string(Read.ErrorCode) + " " + Read.Reason, Case.Address);
        } else if (Case.Status == TStunStatus::Malformed) {
            // Only a part of the cause is compared, so its wording may grow around that part. For
            // NotOurs nothing beyond the status is checked.
            EXPECT_NE(Read.Reason.find(Case.Address), std::string::npos) << Read.Reason;
        }
    }
}

TEST(Stun, LoopbackServerTellsUsOurOwnAddress)
{
    for (int Family : { AF_INET, AF_INET6 }) {
        SCOPED_TRACE(Family == AF_INET ? "IPv4" : "IPv6");
        sockaddr_storage Loopback {};
        socklen_t Size;
        if (Family == AF_INET) {
            auto& V4 = reinterpret_cast<sockaddr_in&>(Loopback);
            V4.sin_family = AF_INET;
            V4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            Size = sizeof V4;
        } else {
            auto& V6 = reinterpret_cast<sockaddr_in6&>(Loopback);
            V6.sin6_family = AF_INET6;
            V6.sin6_addr = in6addr_loopback;
            Size = sizeof V6;
        }
        const int Server = ::socket(Family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int Client = ::socket(Family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_storage ServerAddress = Loopback, ClientAddress = Loopback;
        socklen_t Length = Size;
        // Port 0 in both addresses lets the system choose free ports, which getsockname then
        // reports. If socket() failed, its -1 makes bind fail too, so this check covers both
        // calls.
        if (::bind(Server, reinterpret_cast<sockaddr*>(&ServerAddress), Size) != 0
            || ::bind(Client, reinterpret_cast<sockaddr*>(&ClientAddress), Size) != 0) {
            ::close(Server);
            ::close(Client);
            if (Family == AF_INET6)
                continue; // no IPv6 loopback on this machine
            FAIL() << "cannot bind on loopback";
        }
        ::getsockname(Server, reinterpret_cast<sockaddr*>(&ServerAddress), &Length);
        // getsockname overwrites the length it is given, so it is set again before the second
        // call.
        Length = Size;
        ::getsockname(Client, reinterpret_cast<sockaddr*>(&ClientAddress), &Length);

        // The server answers a Binding request first with another transaction's answer and
        // an RTP packet (both to be passed over), then with the sender's address.
        std::thread Responder([&] {
            pollfd Wait { Server, POLLIN, 0 };
            if (::poll(&Wait, 1, 10000) != 1)
                return;
            char Buffer[1500];
            sockaddr_storage From {};
            socklen_t FromLength = sizeof From;
            const ssize_t Count = ::recvfrom(Server, Buffer, sizeof Buffer, 0,
                                             reinterpret_cast<sockaddr*>(&From), &FromLength);
            const std::string_view Request(Buffer, Count > 0 ? size_t(Count) : 0);
            // IsStunMessage stands first so that the bytes are indexed only in a datagram it
            // accepts; a failed receive arrives here as an empty view.
            if (!IsStunMessage(Request) || Request[0] != 0 || Request[1] != 1)
                return;
            TStunTransactionId Id {};
            std::copy(Request.begin() + 8, Request.begin() + 20, Id.begin());
            TStunTransactionId Other = Id;
            Other[0] ^= 1;
            // The foreign answer names Loopback, whose port is still 0, so taking it by mistake
            // would also show in the port compared at the end. The real answer goes last because
            // the client stops reading at the first mapped address.
            for (const std::string& Reply :
                 { Answer(0x0101, Other, { { 0x0020, XorAddress(Loopback, Other) } }),
                   FromHex("80000001000000a000000001"),
                   Answer(0x0101, Id, { { 0x0020, XorAddress(From, Id) } }, true) })
                ::sendto(Server, Reply.data(), Reply.size(), 0,
                         reinterpret_cast<const sockaddr*>(&From), FromLength);
        });

        const TStunTransactionId Id = NewStunTransactionId();
        const std::string Request = ComposeStunBindingRequest(Id, "Tonecast");
        // The server socket is already bound, so the request waits in its queue even if the thread
        // has not reached poll yet.
        ASSERT_EQ(::sendto(Client, Request.data(), Request.size(), 0,
                           reinterpret_cast<const sockaddr*>(&ServerAddress), Size),
                  ssize_t(Request.size()));
        TStunAnswer Read;
        int Ignored = 0;
        pollfd Wait { Client, POLLIN, 0 };
        // Each round waits up to ten seconds of its own, and silence ends the loop with whatever
        // was read last.
        while (Read.Status != TStunStatus::Mapped && ::poll(&Wait, 1, 10000) == 1) {
            char Buffer[1500];
            const ssize_t Count = ::recv(Client, Buffer, sizeof Buffer, 0);
            Read = ReadStunBindingAnswer(std::string_view(Buffer, Count > 0 ? size_t(Count) : 0),
                                         Id);
            Ignored += Read.Status == TStunStatus::NotOurs;
        }
        // Joined before the sockets are closed, because the thread sends through Server and holds
        // references to this round's variables.
        Responder.join();
        ::close(Server);
        ::close(Client);
        EXPECT_EQ(Read.Status, TStunStatus::Mapped);
        // Exactly the two datagrams sent ahead of the real answer; a lower count would mean one
        // was lost, came late or was not classed as NotOurs.
        EXPECT_EQ(Ignored, 2);
        EXPECT_EQ(Read.Family, Family);
        EXPECT_EQ(Read.Port,
                  ntohs(Family == AF_INET
                            ? reinterpret_cast<sockaddr_in&>(ClientAddress).sin_port
                            : reinterpret_cast<sockaddr_in6&>(ClientAddress).sin6_port));
        EXPECT_EQ(Read.AddressText, Family == AF_INET ? "127.0.0.1" : "::1");
    }
}
