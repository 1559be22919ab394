/*
 * Follows SRTP keys from the SDP offer and answer into sessions that protect and unprotect
 * packets. An answer is built as text, read by ReadSdpAnswer and judged by ChooseMediaKeying
 * against our offer; the keys it yields then open one TSrtpSession for each direction. Fixed keys
 * make the keying results predictable, while the round trip uses a newly generated offer. Base64
 * is tested by itself first, because the expected SDP lines and the peer's key text are built with
 * it. The session calls rewrite the packet they are given, so the tests keep copies to compare.
 */
#include "media/Srtp.h"
#include "media/Sdp.h"

#include <gtest/gtest.h>

namespace {

// Counts upwards from First, so a shifted or truncated key shows. Bytes(30, 'A') runs from 65 to
// 94, while the offered keys run from 1 to 30 and from 64 to 93: no two of the three are equal,
// and a mix-up of keys cannot pass.
std::string Bytes(size_t Size, char First)
{
    std::string Text(Size, '\0');
    for (size_t i = 0; i < Size; ++i)
        Text[i] = static_cast<char>(First + static_cast<char>(i));
    return Text;
}

// A 30-byte key and salt, and its base64 (40 characters, no padding).
const std::string PeerKey = Bytes(SrtpMasterLength, 'A');
// Must stay below PeerKey, since these globals are initialised in the order they are written. 30
// bytes are ten groups of three, hence 40 characters; the masking test and the BadBase64 case
// count on that length.
const std::string PeerKeyText = Base64Encode(PeerKey);

// Our offer with two fixed keys, as NewSdpCryptoOffer lays it out.
std::vector<TSdpCrypto> FixedOffer()
{
    // Tag 1 sits at index 0 and tag 2 at index 1; the tests find the key for a tag by that order.
    return { { 1, TSrtpSuite::AesCm128HmacSha1_80, Bytes(SrtpMasterLength, 1) },
             { 2, TSrtpSuite::AesCm128HmacSha1_32, Bytes(SrtpMasterLength, 64) } };
}

// Each entry of Crypto is the text after "a=crypto:" and is put in unchecked, so malformed
// attributes can be tested. An empty list gives an answer without the attribute.
std::string AnswerSdp(const std::string& Profile, const std::vector<std::string>& Crypto)
{
    std::string Sdp = "v=0\r\no=- 1 1 IN IP4 192.0.2.7\r\ns=-\r\nc=IN IP4 192.0.2.7\r\nt=0 0\r\n"
                      "m=audio 4000 "
        + Profile + " 8\r\n";
    for (const std::string& Line : Crypto)
        Sdp += "a=crypto:" + Line + "\r\n";
    return Sdp;
}

std::string Hex(std::string_view Bytes)
{
    static const char Digits[] = "0123456789abcdef";
    std::string Text;
    // The bytes are taken as unsigned so that the shift gives 0 to 15; a negative char would index
    // outside Digits. 0x8A becomes "8a".
    for (const unsigned char Byte : Bytes) {
        Text += Digits[Byte >> 4];
        Text += Digits[Byte & 0x0F];
    }
    return Text;
}

// A G.711 RTP packet: sequence Sequence, SSRC 0x11223344, 240 bytes of payload.
std::string RtpPacket(uint16_t Sequence, char Fill = 0x55)
{
    // 0x80 is RTP version 2 with no padding, extension or contributing sources, and 0x08 is
    // payload type 8 with the marker clear. The sequence number goes high byte first: 1000 is
    // 0x03, 0xE8. The timestamp stays 1 in every packet, so packets differ only by sequence number
    // and fill.
    std::string Packet = { '\x80',
                           '\x08',
                           static_cast<char>(Sequence >> 8),
                           static_cast<char>(Sequence & 0xFF),
                           0,
                           0,
                           0,
                           1,
                           0x11,
                           0x22,
                           0x33,
                           0x44 };
    return Packet + std::string(240, Fill);
}

// An RTCP receiver report with one block.
std::string RtcpReport()
{
    // 0x81 is version 2 with one report block and 0xC9 is type 201, a receiver report. The length
    // field counts 32-bit words less one: 7 means 8 words, the 8 bytes here and the 24 below.
    std::string Packet = { '\x81', '\xC9', 0, 7, 0x55, 0x66, 0x77, 0x11 };
    return Packet + std::string(24, '\x01');
}

} // namespace

// RFC 4648 §10's vectors, and the inputs a strict decoder must refuse.
TEST(Base64, Vectors)
{
    const std::pair<const char*, const char*> Known[] = {
        { "", "" },
        { "f", "Zg==" },
        { "fo", "Zm8=" },
        { "foo", "Zm9v" },
        { "foob", "Zm9vYg==" },
        { "fooba", "Zm9vYmE=" },
        { "foobar", "Zm9vYmFy" },
    };
    for (const auto& [Plain, Coded] : Known) {
        EXPECT_EQ(Base64Encode(Plain), Coded);
        std::string Decoded;
        EXPECT_TRUE(Base64Decode(Coded, Decoded)) << Coded;
        EXPECT_EQ(Decoded, Plain);
    }
    // Wrong lengths, padding in the middle, foreign characters, and unused bits that are not zero.
    // In "Zh==" the h is 33, binary 100001, whose last four bits belong to no byte; only "Zg==",
    // with 100000, is the proper form of "f".
    for (const char* Bad : { "Zg=", "Zg===", "Z", "Zm9v!", "Zm=9", "Zh==", "Zm9=", "Zm 9v" }) {
        std::string Decoded = "x";
        EXPECT_FALSE(Base64Decode(Bad, Decoded)) << Bad;
    }
}

TEST(SrtpOffer, TwoSuitesWithFreshKeys)
{
    const std::vector<TSdpCrypto> Offer = NewSdpCryptoOffer();
    ASSERT_EQ(Offer.size(), 2u);
    EXPECT_EQ(Offer[0].Tag, 1u);
    EXPECT_EQ(Offer[0].Suite, TSrtpSuite::AesCm128HmacSha1_80);
    EXPECT_EQ(Offer[1].Tag, 2u);
    EXPECT_EQ(Offer[1].Suite, TSrtpSuite::AesCm128HmacSha1_32);
    EXPECT_EQ(Offer[0].MasterKey.size(), SrtpMasterLength);
    EXPECT_NE(Offer[0].MasterKey, Offer[1].MasterKey);
    // A second call must give another key, which catches one made once and then reused for later
    // calls.
    EXPECT_NE(NewSdpCryptoOffer()[0].MasterKey, Offer[0].MasterKey);

    TSdpOffer Sdp;
    Sdp.Address = "192.0.2.7";
    Sdp.Port = 4000;
    Sdp.Crypto = FixedOffer();
    const std::string Text = BuildSdpOffer(Sdp);
    // With crypto in the offer the profile is RTP/SAVP, not RTP/AVP.
    EXPECT_NE(Text.find("m=audio 4000 RTP/SAVP 8 0\r\n"), std::string::npos) << Text;
    const std::string Lines = "a=ptime:30\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:"
        + Base64Encode(Sdp.Crypto[0].MasterKey) + "\r\na=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:"
        + Base64Encode(Sdp.Crypto[1].MasterKey) + "\r\n";
    // Matching the end of the text fixes the order as well: ptime first, then the crypto lines by
    // tag, with nothing after them.
    EXPECT_TRUE(Text.ends_with(Lines)) << Text;

    // What a trace shows: no key, the shape kept.
    const std::string Masked = MaskSdpKeys(Text + "a=crypto:3 X inline:" + PeerKeyText + "|2^20");
    EXPECT_EQ(Masked.find(Base64Encode(Sdp.Crypto[0].MasterKey)), std::string::npos);
    EXPECT_EQ(Masked.find(Base64Encode(Sdp.Crypto[1].MasterKey)), std::string::npos);
    EXPECT_NE(
        Masked.find("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + std::string(40, '*') + "\r\n"),
        std::string::npos)
        << Masked;
    EXPECT_TRUE(Masked.ends_with("inline:" + std::string(40, '*') + "|2^20")) << Masked;
}

// The answer's crypto against our offer, with and without SRTP required.
TEST(SrtpAnswer, Keying)
{
    const std::string K = PeerKeyText;
    // A tag and suite must both match one offered line: tag 2 with the 80-bit suite is refused
    // although each was offered. Lifetimes may be powers or decimals, with 2^31 accepted and 2^49
    // refused. An unusable line does not end the search, as FirstUsableOfSeveral shows.
    const struct
    {
        const char* Name;
        std::string Profile;
        std::vector<std::string> Crypto;
        bool Required;
        // Usable says whether media can be sent at all, not whether it is encrypted. True with
        // suite 0 means RTP in clear, which needs SRTP to be optional and the profile to be
        // RTP/AVP.
        bool Usable;
        int Suite; // 80, 32, or 0 for RTP in clear
        const char* Why; // part of the reason when unusable
    } Cases[] = {
        { "Good", "RTP/SAVP", { "1 AES_CM_128_HMAC_SHA1_80 inline:" + K }, true, true, 80, "" },
        { "Suite32", "RTP/SAVP", { "2 AES_CM_128_HMAC_SHA1_32 inline:" + K }, true, true, 32, "" },
        { "LifetimeAndWindowHint",
          "RTP/SAVP",
          { "1 AES_CM_128_HMAC_SHA1_80 inline:" + K + "|2^31 WSH=64" },
          true,
          true,
          80,
          "" },
        { "DecimalLifetime",
          "RTP/SAVP",
          { "1 AES_CM_128_HMAC_SHA1_80 inline:" + K + "|1048576" },
          true,
          true,
          80,
          "" },
        // RTP/AVP with crypto: best-effort SRTP, as some callees answer.
        { "BestEffortProfile",
          "RTP/AVP",
          { "1 AES_CM_128_HMAC_SHA1_80 inline:" + K },
          false,
          true,
          80,
          "" },
        { "FirstUsableOfSeveral",
          "RTP/SAVP",
          { "1 F8_128_HMAC_SHA1_80 inline:" + K, "2 AES_CM_128_HMAC_SHA1_32 inline:" + K },
          true,
          true,
          32,
          "" },
        { "UnknownSuite",
          "RTP/SAVP",
          { "1 AES_256_CM_HMAC_SHA1_80 inline:" + K },
          true,
          false,
          0,
          "AES_256_CM_HMAC_SHA1_80 is not one we offer" },
        { "TagOfAnotherSuite",
          "RTP/SAVP",
          { "2 AES_CM_128_HMAC_SHA1_80 inline:" + K },
          true,
          false,
          0,
          "answers none of ours" },
        { "UnofferedTag",
          "RTP/SAVP",
          { "7 AES_CM_128_HMAC_SHA1_80 inline:" + K },
          true,
          false,
          0,
          "answers none of ours" },
        { "BadBase64",
          "RTP/SAVP",
          { "1 AES_CM_128_HMAC_SHA1_80 inline:" + K.substr(0, 39) + "!" },
          true,
          false,
          0,
          "not base64 of 30 bytes" },
        { "KeyTooShort",
          "RTP/SAVP",
          { "1 AES_CM_128_HMAC_SHA1_80 inline:" + Base64Encode(Bytes(16, 'a')) },
          true,
          false,
          0,
          "not base64 of 30 bytes" },
        { "KeyTooLong",
          "RTP/SAVP",
          { "1 AES_CM_128_HMAC_SHA1_80 inline:" + Base64Encode(Bytes(46, 'a')) },
          true,
          false,
          0,
          "not base64 of 30 bytes" },
        { "Mki",
          "RTP/SAVP",
          { "1 AES_CM_128_HMAC_SHA1_80 inline:" + K + "|2^20|1:4" },
          true,
          false,
          0,
          "MKI" },
        { "MkiWithoutLifetime",
          "RTP/SAVP",
          { "1 AES_CM_128_HMAC_SHA1_80 inline:" + K + "|1:4" },
          true,
          false,
          0,
          "MKI" },
        { "LifetimeTooLong",
          "RTP/SAVP",
          { "1 AES_CM_128_HMAC_SHA1_80 inline:" + K + "|2^49" },
          true,
          false,
          0,
          "lifetime 2^49" },
        { "LifetimeZero",
          "RTP/SAVP",
          { "1 AES_CM_128_HMAC_SHA1_80 inline:" + K + "|0" },
          true,
          false,
          0,
          "lifetime 0" },
        { "LifetimeMalformed",
          "RTP/SAVP",
          { "1 AES_CM_128_HMAC_SHA1_80 inline:" + K + "|2^x" },
          true,
          false,
          0,
          "lifetime 2^x" },
        { "TwoKeys",
          "RTP/SAVP",
          { "1 AES_CM_128_HMAC_SHA1_80 inline:" + K + "|2^20|1:4;inline:" + K + "|2^20|2:4" },
          true,
          false,
          0,
          "more than one key" },
        { "SessionParameter",
          "RTP/SAVP",
          { "1 AES_CM_128_HMAC_SHA1_80 inline:" + K + " UNENCRYPTED_SRTP" },
          true,
          false,
          0,
          "UNENCRYPTED_SRTP is not supported" },
        { "NoTag",
          "RTP/SAVP",
          { "AES_CM_128_HMAC_SHA1_80 inline:" + K },
          true,
          false,
          0,
          "no tag" },
        { "NotInline",
          "RTP/SAVP",
          { "1 AES_CM_128_HMAC_SHA1_80 uri:" + K },
          true,
          false,
          0,
          "no inline key" },
        { "MissingRequired", "RTP/AVP", {}, true, false, 0, "no crypto attribute" },
        { "MissingOptional", "RTP/AVP", {}, false, true, 0, "" },
        { "BadOptionalInClear",
          "RTP/AVP",
          { "1 AES_CM_128_HMAC_SHA1_80 inline:xyz" },
          false,
          true,
          0,
          "" },
        // The callee takes SRTP only, and gave no key we can use.
        { "SecureProfileWithoutKeyOptional",
          "RTP/SAVP",
          {},
          false,
          false,
          0,
          "no crypto attribute" },
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TSdpAnswer Answer;
        // Reading succeeds even when a crypto line is nonsense. The lines are kept word for word,
        // and judging them is left to ChooseMediaKeying, which can then give a reason.
        ASSERT_TRUE(ReadSdpAnswer(AnswerSdp(Case.Profile, Case.Crypto), Answer));
        EXPECT_EQ(Answer.Crypto, Case.Crypto);
        const TMediaKeying Keying = ChooseMediaKeying(Answer, FixedOffer(), Case.Required);
        EXPECT_EQ(Keying.Usable, Case.Usable) << Keying.Why;
        // Keys are present exactly when a suite is expected. BadOptionalInClear checks that an
        // unreadable key is dropped and not half used.
        EXPECT_EQ(Keying.Keys.has_value(), Case.Suite != 0);
        if (Keying.Keys) {
            const bool Short = Case.Suite == 32;
            EXPECT_EQ(Keying.Keys->Suite,
                      Short ? TSrtpSuite::AesCm128HmacSha1_32 : TSrtpSuite::AesCm128HmacSha1_80);
            // We send with the key we offered under the accepted tag and receive with the one in
            // the answer. FixedOffer returns equal keys at each call, so calling it again here is
            // sound.
            EXPECT_EQ(Keying.Keys->Send, FixedOffer()[Short ? 1 : 0].MasterKey);
            EXPECT_EQ(Keying.Keys->Receive, PeerKey);
        }
        if (!Case.Usable) {
            EXPECT_NE(Keying.Why.find(Case.Why), std::string::npos) << Keying.Why;
        }
    }
}

// Nothing offered: clear RTP, and a callee that takes SRTP only has no usable media.
TEST(SrtpAnswer, NothingOffered)
{
    // The key in this answer is well formed, but it answers no offer of ours, so it must not be
    // taken up.
    TSdpAnswer Answer;
    ASSERT_TRUE(ReadSdpAnswer(
        AnswerSdp("RTP/AVP", { "1 AES_CM_128_HMAC_SHA1_80 inline:" + PeerKeyText }), Answer));
    TMediaKeying Keying = ChooseMediaKeying(Answer, {}, false);
    EXPECT_TRUE(Keying.Usable);
    EXPECT_FALSE(Keying.Keys);
    ASSERT_TRUE(ReadSdpAnswer(
        AnswerSdp("RTP/SAVP", { "1 AES_CM_128_HMAC_SHA1_80 inline:" + PeerKeyText }), Answer));
    EXPECT_TRUE(Answer.SecureProfile);
    // The profile alone decides now: with nothing offered, RTP/SAVP leaves no common way to send,
    // even though SRTP is not required by us.
    Keying = ChooseMediaKeying(Answer, {}, false);
    EXPECT_FALSE(Keying.Usable);
    EXPECT_NE(Keying.Why.find("not offered"), std::string::npos);
}

// Both directions of a call as the peers key them: we protect with our offered key and
// the callee reads it with that key; the callee protects with its answered key and we read
// it with the key the answer gave us. RTP and RTCP, both suites.
TEST(SrtpSession, RoundTrip)
{
    // The last value is the length in bytes of the RTP authentication tag: 80 bits are 10 bytes
    // and 32 bits are 4.
    for (const auto& [Tag, Suite, RtpTag] :
         { std::tuple { 1, TSrtpSuite::AesCm128HmacSha1_80, 10u },
           std::tuple { 2, TSrtpSuite::AesCm128HmacSha1_32, 4u } }) {
        SCOPED_TRACE(std::string(SrtpSuiteName(Suite)));
        const std::vector<TSdpCrypto> Offer = NewSdpCryptoOffer();
        TSdpAnswer Answer;
        ASSERT_TRUE(
            ReadSdpAnswer(AnswerSdp("RTP/SAVP",
                                    { std::to_string(Tag) + " " + std::string(SrtpSuiteName(Suite))
                                      + " inline:" + PeerKeyText }),
                          Answer));
        const TMediaKeying Keying = ChooseMediaKeying(Answer, Offer, true);
        ASSERT_TRUE(Keying.Keys);

        // Four sessions make two pairs that share a key: Ours with PeerIn, and Peer with OursIn.
        // The first two take their keys from the chosen keying and the callee's from the raw
        // values, so swapped directions would fail to authenticate.
        TSrtpSession Ours(Keying.Keys->Suite, Keying.Keys->Send, TSrtpSession::TDirection::Send);
        TSrtpSession OursIn(Keying.Keys->Suite, Keying.Keys->Receive,
                            TSrtpSession::TDirection::Receive);
        // The callee: it reads with the key of ours its tag chose, sends with its own.
        TSrtpSession Peer(Suite, PeerKey, TSrtpSession::TDirection::Send);
        TSrtpSession PeerIn(Suite, Offer[static_cast<size_t>(Tag - 1)].MasterKey,
                            TSrtpSession::TDirection::Receive);

        // The same sessions carry three packets in a row, so the state they keep between packets
        // is exercised too.
        for (uint16_t Sequence = 1000; Sequence < 1003; ++Sequence) {
            const std::string Clear = RtpPacket(Sequence);
            std::string Packet = Clear;
            ASSERT_TRUE(Ours.ProtectRtp(Packet));
            // The 252-byte packet grows to 262 bytes under the first suite and 256 under the
            // second.
            EXPECT_EQ(Packet.size(), Clear.size() + RtpTag);
            EXPECT_EQ(Packet.substr(0, 12), Clear.substr(0, 12)) << "the header stays in clear";
            EXPECT_EQ(Packet.find(std::string(16, 0x55)), std::string::npos)
                << "payload still in clear: " << Hex(Packet);
            // Copied while still protected, because unprotecting rewrites Packet and the replay
            // needs the bytes as sent.
            std::string Replay = Packet;
            ASSERT_TRUE(PeerIn.UnprotectRtp(Packet));
            EXPECT_EQ(Hex(Packet), Hex(Clear));
            EXPECT_FALSE(PeerIn.UnprotectRtp(Replay)) << "a replayed packet is refused";
        }

        std::string Tampered = RtpPacket(7);
        ASSERT_TRUE(Peer.ProtectRtp(Tampered));
        // Byte 20 lies in the payload, after the 12-byte header. One flipped bit there must make
        // authentication fail.
        Tampered[20] ^= 1;
        EXPECT_FALSE(OursIn.UnprotectRtp(Tampered));
        std::string Clear = RtpPacket(8);
        EXPECT_FALSE(OursIn.UnprotectRtp(Clear)) << "RTP in clear is refused";
        std::string Back = RtpPacket(9, 0x22);
        ASSERT_TRUE(Peer.ProtectRtp(Back));
        // The same session has just refused two packets, and those refusals must not stop it from
        // accepting a genuine one.
        ASSERT_TRUE(OursIn.UnprotectRtp(Back));
        EXPECT_EQ(Hex(Back), Hex(RtpPacket(9, 0x22)));

        // SRTCP: the 31-bit index with the E flag and an 80-bit tag, under both suites.
        std::string Report = RtcpReport();
        ASSERT_TRUE(Peer.ProtectRtcp(Report));
        // 32 bytes of report, 4 for the flag and index and 10 for the tag make 46, also under the
        // suite whose RTP tag is 4 bytes.
        EXPECT_EQ(Report.size(), RtcpReport().size() + 4 + 10);
        ASSERT_TRUE(OursIn.UnprotectRtcp(Report));
        EXPECT_EQ(Hex(Report), Hex(RtcpReport()));
        // The other direction, through the sessions that carried RTP: one session serves both
        // protocols with the same master key.
        std::string Sent = RtcpReport();
        ASSERT_TRUE(Ours.ProtectRtcp(Sent));
        ASSERT_TRUE(PeerIn.UnprotectRtcp(Sent));
        EXPECT_EQ(Hex(Sent), Hex(RtcpReport()));
        std::string Foreign = RtcpReport();
        EXPECT_FALSE(OursIn.UnprotectRtcp(Foreign)) << "RTCP in clear is refused";
    }
}

TEST(SrtpSession, RefusesAKeyOfTheWrongLength)
{
    // 16 bytes are an AES-128 key without the 14-byte salt that completes the 30. The constructor
    // must throw, so that no session exists with incomplete keying.
    EXPECT_THROW(TSrtpSession(TSrtpSuite::AesCm128HmacSha1_80, std::string(16, 'k'),
                              TSrtpSession::TDirection::Send),
                 std::runtime_error);
}
