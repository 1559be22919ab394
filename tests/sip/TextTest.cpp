// Reading received text, composing sent text byte for byte, MD5 and the digest.
#include "SIPTestKit.h"

#include "sip/md5.h"

#include <gtest/gtest.h>

namespace {

// Ends with its own CR LF, so it slots into an expected text as one whole header line, and the
// version macro keeps it in step with the build. REGISTER, INVITE and BYE are compared with it;
// ACK, CANCEL and the responses are compared without it.
const std::string UA = "User-Agent: Tonecast/" TONECAST_VERSION "\r\n";

// MD5 appends one marker byte and an 8-byte length, then fills up to a multiple of 64. With 55
// bytes that makes 55 + 1 + 8 = 64, one block; 56 bytes spill into a second. 119 and 120 repeat
// the same edge one block later (64 + 55 and 64 + 56).
TEST(MD5, Rfc1321SuiteAndPaddingBoundaries)
{
    struct
    {
        std::string Text, Digest;
    } Rows[] = {
        { "", "d41d8cd98f00b204e9800998ecf8427e" },
        { "a", "0cc175b9c0f1b6a831c399e269772661" },
        { "abc", "900150983cd24fb0d6963f7d28e17f72" },
        { "message digest", "f96b697d7cb7938d525a2f31aaf161d0" },
        { "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b" },
        { "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
          "d174ab98d277d9f5a5611c2c9f419d9f" },
        { "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
          "57edf4a22be3c955ac49da2e2107b67a" },
        // Lengths around the 56-byte padding limit and the 64-byte block (md5sum).
        { std::string(55, 'x'), "04364420e25c512fd958a70738aa8f72" },
        { std::string(56, 'x'), "668a72d5ba17f08e62dabcafad6db14b" },
        { std::string(63, 'x'), "7dc2ca208106a2f703567bdff99d8981" },
        { std::string(64, 'x'), "c1bb4f81d892b2d57947682aeb252456" },
        { std::string(65, 'x'), "1bc932052302d074bdec39795fe00cf6" },
        { std::string(119, 'x'), "ab347a5f68c8a443cfcddc633f12c24f" },
        { std::string(120, 'x'), "fb98667f98096de92620b64f46e1c5b5" },
    };
    for (const auto& Row : Rows)
        EXPECT_EQ(MD5Hex(Row.Text), Row.Digest) << "length " << Row.Text.size();
    // The explicit length 3 keeps the zero byte inside the string; built from the bare literal it
    // would end after "a".
    EXPECT_EQ(MD5Hex(std::string("a\0b", 3)), MD5Hex(std::string("a\0b", 3)));
    // A hash that stopped at the zero byte would see just "a" here and give equal digests.
    EXPECT_NE(MD5Hex(std::string("a\0b", 3)), MD5Hex("a"));
}

// The lookup has to step over quoted values as units. In realm="a, nonce=x",nonce="n" a plain
// search for the name would return x from inside the realm, while the row wants n. An absent
// parameter and an empty one both come back as the empty string, so a caller can't tell them apart
// by the result.
TEST(DigestParam, Table)
{
    struct
    {
        // Most rows ask for a name that other rows use too, so Case is what identifies the failing
        // one in the output.
        const char *Name, *Header, *Value, *Case;
    } Rows[] = {
        { "realm", "Digest realm=\"a.b\", nonce=\"x\"", "a.b", "quoted" },
        { "nonce", "Digest realm=\"a.b\",nonce=\"x\"", "x", "no space after the comma" },
        { "nonce", "Digest realm=\"a.b\", nonce=\"x\"", "x", "space after the comma" },
        { "algorithm", "Digest realm=\"r\",algorithm=MD5", "MD5", "unquoted, last" },
        { "algorithm", "Digest algorithm=\"MD5\",realm=\"r\"", "MD5", "quoted" },
        { "algorithm", "Digest algorithm=MD5, realm=\"r\"", "MD5", "unquoted, space ends it" },
        { "algorithm", "Digest algorithm=MD5,realm=\"r\"", "MD5", "unquoted, comma ends it" },
        { "opaque", "Digest realm=\"r\"", "", "absent" },
        { "realm", "Digest realm =\"r\"", "r", "blanks around the equals sign" },
        { "nonce", "Digest realm=\"nonce\",nonce=\"n\"", "n", "the name inside a quoted value" },
        { "nonce", "Digest realm=\"a, nonce=x\",nonce=\"n\"", "n",
          "a comma inside a quoted value" },
        { "realm", "Digest stale=1,realm=x", "x", "one character at the very end" },
        { "realm", "Digest realm=xy", "xy", "two characters at the end" },
        { "realm", "Digest realm=\"open", "open", "no closing quote" },
        { "realm", "Digest realm=\"", "", "quote at the very end" },
        { "realm", "Digest realm=", "", "equals sign at the very end" },
        { "realm", "Digest xrealm=\"in a word\"", "", "inside a longer word" },
        { "realm", "Digest REALM=\"r\"", "r", "name in capitals" },
        { "realm", "Digest", "", "scheme alone" },
        { "realm", "Digest realm=\"a\\\"b\\\\c\"", "a\"b\\c", "escaped quote and backslash" },
        { "realm", "", "", "empty header" },
    };
    for (const auto& Row : Rows)
        EXPECT_EQ(DigestParam(Row.Name, Row.Header), Row.Value) << Row.Case;
}

// A password of 34 characters in braces is taken as a finished HA1: 32 digits plus the two braces.
// Other passwords are hashed as user:realm:password.
TEST(DigestHA1, BracedValueIsTakenAsStoredOnlyAt34Characters)
{
    TCustomSIPClient Client(nullptr, 1024);
    // md5sum of "alice:tonecast.test:s3cret"
    EXPECT_EQ(Client.DigestHA1("alice", "tonecast.test", "s3cret"),
              "28c9da03ab5bc2485d6210fad7d07041");
    // Mixed case and a final Z, which is no hexadecimal digit, show that the content between the
    // braces is neither checked nor normalised.
    const std::string Braced = "{0123456789ABCDEF0123456789abcdeZ}";
    // User "x" and realm "y" have no influence here, because a stored HA1 already contains both.
    EXPECT_EQ(Client.DigestHA1("x", "y", Braced), Braced.substr(1, 32));
    EXPECT_EQ("{" + Client.DigestHA1("x", "y", Braced) + "}", Braced);
    // 31 characters between the braces, 33 in all: one short of the stored form, so it counts as
    // an ordinary password and the braces are hashed with it.
    const std::string Short = "{0123456789abcdef0123456789abcde}";
    // 33 characters between the braces, 35 in all: the same outcome from the other side of the
    // limit.
    const std::string Long = "{0123456789abcdef0123456789abcdef0}";
    EXPECT_EQ(Client.DigestHA1("u", "r", Short), MD5Hex("u:r:" + Short));
    EXPECT_EQ(Client.DigestHA1("u", "r", Long), MD5Hex("u:r:" + Long));
}

// Names match without regard to case, and a compact letter and its long name find each other. The
// first match in message order wins: asking for "v" gives "first", although a line spelled "v"
// follows later.
TEST(HeaderValue, Table)
{
    // Each line is a trap for one reading rule. X-Call-ID must not satisfy a search for Call-ID,
    // which is found under "i" further down. The folded Subject joins its continuation with a
    // single space, and Last has no line end, so the end of the text must close it.
    const std::string Head = "SIP/2.0 200 OK\r\n"
                             "Via: first\r\n"
                             "v: second\r\n"
                             "To:   three spaces\r\n"
                             "to: lower\r\n"
                             "X-Call-ID: suffix\r\n"
                             "Tab:\tvalue\r\n"
                             "Trail: dropped  \r\n"
                             "Empty:\r\n"
                             "Space : before the colon\r\n"
                             "Subject: folded\r\n"
                             " \tover two lines\r\n"
                             "i: compact\r\n"
                             "Last: no end";
    struct
    {
        // The empty string stands for a header without a value, for a missing one, and for a
        // lookup with the start line's own text, which is not a header.
        const char *Name, *Value;
    } Rows[] = {
        { "Via", "first" },
        { "v", "first" },
        { "To", "three spaces" },
        { "TO", "three spaces" },
        { "t", "three spaces" },
        { "Call-ID", "compact" },
        { "call-id", "compact" },
        { "Tab", "value" },
        { "Trail", "dropped" },
        { "Empty", "" },
        { "Space", "before the colon" },
        { "Subject", "folded over two lines" },
        { "Last", "no end" },
        { "SIP/2.0 200 OK", "" },
        { "Missing", "" },
    };
    for (const auto& Row : Rows)
        EXPECT_EQ(HeaderValue(Head, Row.Name), Row.Value) << Row.Name;
    // The plural form collects the long and the compact spelling together, in message order.
    EXPECT_EQ(HeaderValues(Head, "Via"), (std::vector<std::string> { "first", "second" }));
    EXPECT_EQ(HeaderValue("INVITE x SIP/2.0\r\nl: 5\r\n", "Content-Length"), "5");
    // Lists: commas inside quotes and angle brackets do not split.
    EXPECT_EQ(SplitList(" <sip:a;x=1,2>;lr , \"b, c\" <sip:b>,,d "),
              (std::vector<std::string> { "<sip:a;x=1,2>;lr", "\"b, c\" <sip:b>", "d" }));
}

// Positions count from 1: in "SIP/2.0 180 Ringing" the digit 1 is the ninth character. Reading
// stops at the first character that isn't a digit, and a position of 0 or beyond the end gives 0
// instead of failing.
TEST(NumberAt, Table)
{
    struct
    {
        const char* Text;
        size_t Position;
        // The value wraps at 32 bits and is then read as signed: 4294967295 becomes -1, 4294967296
        // becomes 0 and 2147483648 becomes INT32_MIN. A caller that needs to notice huge numbers
        // can't rely on this function for it.
        int32_t Value;
    } Rows[] = {
        { "SIP/2.0 180 Ringing", 9, 180 },
        { "abc", 1, 0 },
        { "12ab", 1, 12 },
        { "x42", 2, 42 },
        { "42", 3, 0 },
        { "42", 0, 0 },
        { "", 1, 0 },
        { "4294967295", 1, -1 },
        { "4294967296", 1, 0 },
        { "2147483648", 1, INT32_MIN },
    };
    for (const auto& Row : Rows)
        EXPECT_EQ(NumberAt(Row.Text, Row.Position), Row.Value) << Row.Text << " @" << Row.Position;
}

// The number is stored in LastStatus before its range is checked, so 99 and 700 are recorded even
// though they raise the error; 100 to 699 pass. With two blanks after the version the number
// position holds a blank and reads as 0.
TEST(StatusCode, Table)
{
    struct
    {
        const char* Head;
        int Code; // 0: error 5
        int32_t Last; // LastStatus afterwards
    } Rows[] = {
        { "SIP/2.0 180 Ringing\r\n", 180, 180 }, { "SIP/2.0 100 Trying\r\n", 100, 100 },
        { "SIP/2.0 699 x\r\n", 699, 699 },       { "SIP/2.0 99 x\r\n", 0, 99 },
        { "SIP/2.0 700 x\r\n", 0, 700 },         { "SIP/2.0 abc\r\n", 0, 0 },
        { "SIP/2.0  200 x\r\n", 0, 0 },          { "SIP/2.1 200 OK\r\n", 0, -7 },
        { "INVITE sip:a SIP/2.0\r\n", 0, -7 },   { "SIP/2.0 ", 0, 0 },
    };
    // A new client for each row, so that the error code left by a failing row can't leak into the
    // next.
    for (const auto& Row : Rows) {
        TCustomSIPClient Client(nullptr, 1024);
        // No row's text yields -7, so finding it afterwards proves that LastStatus was not
        // touched. That is expected when the text doesn't begin with "SIP/2.0 ", as for a request
        // or another version.
        Client.LastStatus = -7;
        Client.Head = Row.Head;
        if (Row.Code) {
            EXPECT_EQ(Client.StatusCode(), Row.Code) << Row.Head;
            EXPECT_EQ(Client.ErrorCode, 0);
        } else {
            // Failure is reported twice over: the abort exception unwinds the caller, and
            // ErrorCode keeps the reason after that.
            EXPECT_THROW(Client.StatusCode(), EAbort) << Row.Head;
            EXPECT_EQ(Client.ErrorCode, 5) << Row.Head;
        }
        EXPECT_EQ(Client.LastStatus, Row.Last) << Row.Head;
    }
}

// A datagram is split at its first blank line. Head keeps the line end of its last header but not
// the blank line. Body is cut to Content-Length, or takes all the rest if there is no such header;
// a body shorter than announced rejects the datagram. The first row is complete by these rules and
// still refused, so that keep-alive is recognised by its text.
TEST(FrameMessage, Table)
{
    struct
    {
        std::string Datagram;
        // A length of 4294967296 would wrap to 0 in 32 bits and let the message through with an
        // empty body; the expected false requires the overflow to be noticed.
        bool Framed;
        std::string Head, Body, Case;
    } Rows[] = {
        { "Cirpack KeepAlive PacketX\r\nContent-Length: 0\r\n\r\n", false, "", "", "keep-alive" },
        { "Cirpack KeepAlive Packet", false, "", "", "bare keep-alive" },
        { "\r\n\r\n", false, "", "", "CR LF keep-alive" },
        { "SIP/2.0 200 OK\r\nContent-Length: 0\r\n", false, "", "", "no blank line" },
        { "SIP/2.0 200 OK\r\ncontent-length: 0\r\n\r\nxy", true,
          "SIP/2.0 200 OK\r\ncontent-length: 0\r\n", "", "lower case" },
        { "SIP/2.0 200 OK\r\nContent-Length:1\r\n\r\nxy", true,
          "SIP/2.0 200 OK\r\nContent-Length:1\r\n", "x", "no space" },
        { "SIP/2.0 200 OK\r\nl: 1\r\n\r\nxy", true, "SIP/2.0 200 OK\r\nl: 1\r\n", "x",
          "compact form" },
        { "SIP/2.0 200 OK\r\nCall-ID: a\r\n\r\nrest of it", true,
          "SIP/2.0 200 OK\r\nCall-ID: a\r\n", "rest of it", "no Content-Length: the rest" },
        { "SIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n", true,
          "SIP/2.0 200 OK\r\nContent-Length: 0\r\n", "", "empty body" },
        { "SIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\nextra", true,
          "SIP/2.0 200 OK\r\nContent-Length: 0\r\n", "", "extra characters dropped" },
        { "SIP/2.0 200 OK\r\nContent-Length: 4\r\n\r\nabcdef", true,
          "SIP/2.0 200 OK\r\nContent-Length: 4\r\n", "abcd", "longer datagram" },
        { "SIP/2.0 200 OK\r\nContent-Length: 4\r\n\r\nabcd", true,
          "SIP/2.0 200 OK\r\nContent-Length: 4\r\n", "abcd", "exact body" },
        { "SIP/2.0 200 OK\r\nContent-Length: 5\r\n\r\nabcd", false, "", "", "short body" },
        { "SIP/2.0 200 OK\r\nContent-Length:   2\r\n\r\nhi", true,
          "SIP/2.0 200 OK\r\nContent-Length:   2\r\n", "hi", "padded length keeps the body" },
        { "SIP/2.0 200 OK\r\nContent-Length: x\r\n\r\n", true,
          "SIP/2.0 200 OK\r\nContent-Length: x\r\n", "", "no digit counts as 0" },
        { "SIP/2.0 200 OK\r\nContent-Length: 4294967296\r\n\r\nab", false, "", "",
          "length beyond 32 bits" },
        { "SIP/2.0 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nab", false, "", "",
          "huge length" },
        { "SIP/2.0 200 OK\r\n\r\nContent-Length: 0\r\n\r\n", true, "SIP/2.0 200 OK\r\n",
          "Content-Length: 0\r\n\r\n", "Content-Length only after the blank line" },
        { "\r\n\r\nContent-Length: 0", false, "", "", "blank line first" },
        { "X Content-Length: 2\r\n\r\nhi", true, "X Content-Length: 2\r\n", "hi",
          "in the start line" },
        { "", false, "", "", "empty datagram" },
    };
    for (const auto& Row : Rows) {
        // Filled beforehand so that rows expecting an empty body prove it was overwritten, not
        // merely left alone.
        std::string Head = "old", Body = "old";
        EXPECT_EQ(FrameMessage(Row.Datagram, Head, Body), Row.Framed) << Row.Case;
        // After a false result the two outputs are not compared, so callers shouldn't count on
        // what they hold.
        if (Row.Framed) {
            EXPECT_EQ(Head, Row.Head) << Row.Case;
            EXPECT_EQ(Body, Row.Body) << Row.Case;
        }
    }
}

TEST(CallURI, Table)
{
    EXPECT_EQ(CallURI("0612345678", "example.net"), "sip:0612345678@example.net");
    EXPECT_EQ(CallURI("sip:bob@other.net", "example.net"), "sip:bob@other.net");
    EXPECT_EQ(CallURI("SIP:bob@other.net", "example.net"), "sip:SIP:bob@other.net");
    EXPECT_EQ(CallURI("bob@other.net", "example.net"), "sip:bob@other.net");
    EXPECT_EQ(CallURI("sip:bob", "example.net"), "sip:sip:bob@example.net");
}

// A started client whose texts are compared byte for byte; ticks above 2^31.
class ComposedText : public ::testing::Test
{
protected:
    // This is 2^31 + 5: printed as a signed number it would turn negative, which the origin line
    // of the expected SDP would reveal.
    static constexpr uint32_t Ticks = 2147483653u;
    // Must stay declared before Client. Members are built in order, and the client takes its SDP
    // session id from the tick at its own construction.
    TFixedTicks FixedTicks { Ticks };
    TPeer Server;
    // Keeps each sent text in Sent while also putting it on the network, so a test can compare the
    // composed text with what a peer's socket received.
    TRecordingClient Client;

    void SetUp() override
    {
        // The port has to be known before Start, which sends the first REGISTER at once.
        Client.ServerPort = Server.Port();
        // Also before Start, because the REGISTER's Via and Contact already carry the address
        // given here.
        Client.BuildSdpOffer("192.0.2.7", 5004);
        Client.Start("Alice", "127.0.0.1", "alice", "s3cret");
        // A fatal failure in SetUp makes the framework skip the test body, so no test runs on a
        // client that failed to start.
        ASSERT_EQ(Client.ErrorCode, 0);
    }

    // Our address as Via and Contact carry it: the SDP's address and the SIP port.
    std::string HostPort() const { return "192.0.2.7:" + std::to_string(LocalPortOf(Client)); }
    // z9hG4bK is the fixed prefix that RFC 3261 demands of a branch; Client.Branch holds just the
    // part after it.
    std::string Via(const std::string& Branch) const
    {
        return "Via: SIP/2.0/UDP " + HostPort() + ";rport;branch=z9hG4bK" + Branch + "\r\n";
    }
    // Reflects the branch at the moment of the call. To compare a later text with an earlier
    // request's Via, save the line before the client sends a new request.
    std::string Via() const { return Via(Client.Branch); }
    std::string CallIdLine() const { return "Call-ID: " + Client.CallID + "\r\n"; }
    // The From line with the tag that the client drew.
    std::string From() const
    {
        // The 5 skips ";tag=". FromLine includes its line end, so Tag does too, and the result
        // needs no further CR LF. The name and address are fixed to Alice's, so the test that
        // restarts as Bob builds its own line.
        std::string Tag = Client.FromLine.substr(Client.FromLine.find(";tag=") + 5);
        return "From: Alice <sip:alice@127.0.0.1>;tag=" + Tag;
    }
    // The block that REGISTER, INVITE and BYE have in common, in sending order. Expires is a
    // parameter because unregistering differs from registering by its 0.
    std::string Standard(const char* Expires) const
    {
        return "Max-Forwards: 70\r\nContact: Alice <sip:alice@" + HostPort()
            + ">\r\nExpires: " + std::string(Expires) + "\r\n" + UA;
    }

    // Answers the REGISTER that SetUp caused, which used CSeq 1, so the next request carries 2. A
    // failed assertion in here leaves this helper but not the test that called it.
    void Register()
    {
        Client.Feed(Response("200 OK", Client.CallID, "1 REGISTER"));
        ASSERT_EQ(Client.State, ssRegistered);
    }
};

// The branch of the Via line of a sent text.
std::string BranchOf(const std::string& Text)
{
    // Takes the first match, which is the top Via; the 14 below is the length of the searched
    // text, and the 32 characters after it are the client's own part.
    size_t At = Text.find("branch=z9hG4bK");
    return At == std::string::npos ? "" : Text.substr(At + 14, 32);
}

// The offer for the fixture's address and port 5004. Session id and version are equal because the
// clock stood still between construction and BuildSdpOffer. Its size also supplies the expected
// Content-Length.
const std::string Sdp = "v=0\r\no=Talvexine 2147483653 2147483653 IN IP4 192.0.2.7\r\n"
                        "s=SIP Call\r\nc=IN IP4 192.0.2.7\r\nt=0 0\r\nm=audio 5004 RTP/AVP 8 0\r\n"
                        "b=AS:64\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\na=ptime:30\r\n";

// A challenged request is sent again as a new transaction in the same registration: new branch and
// CSeq 2, but unchanged Call-ID and From tag.
TEST_F(ComposedText, RegisterAndItsResendWithCredentials)
{
    ASSERT_EQ(Client.Sent.size(), 1u);
    EXPECT_TRUE(SameBytes("REGISTER sip:127.0.0.1 SIP/2.0\r\n" + Via() + From()
                              + "To: Alice <sip:alice@127.0.0.1>\r\n" + CallIdLine()
                              + "CSeq: 1 REGISTER\r\n" + Standard("1800")
                              + "Content-Length: 0\r\n\r\n",
                          Client.Sent[0]));
    EXPECT_TRUE(SameBytes(Client.Sent[0], Server.Receive()));
    // 32 characters, a separator and 9 more: 42 in all.
    EXPECT_EQ(Client.CallID.size(), 32u + 1 + 9);
    // The From tag: 64 random bits as 16 hexadecimal digits.
    std::string Tag = From().substr(From().find(";tag=") + 5, 16);
    // The tag was cut to 16 characters above, so rebuilding the full line from it proves that
    // nothing stands between the sixteenth digit and the line end.
    EXPECT_EQ(From(), "From: Alice <sip:alice@127.0.0.1>;tag=" + Tag + "\r\n");
    EXPECT_EQ(Tag.find_first_not_of("0123456789ABCDEF"), std::string::npos);

    // Copied now, since the resend that the next Feed triggers replaces it.
    std::string FirstBranch = Client.Branch;
    Client.Feed(Response("401 Unauthorized", Client.CallID, "1 REGISTER",
                         "WWW-Authenticate: Digest realm=\"tonecast.test\", "
                         "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", algorithm=MD5\r\n"));
    EXPECT_EQ(Client.State, ssAuthenticating);
    ASSERT_EQ(Client.Sent.size(), 2u);
    EXPECT_NE(Client.Branch, FirstBranch);
    // Response computed with md5sum from HA1 of "alice:tonecast.test:s3cret"; no opaque
    // since the challenge had none.
    EXPECT_TRUE(
        SameBytes("REGISTER sip:127.0.0.1 SIP/2.0\r\n" + Via() + From()
                      + "To: Alice <sip:alice@127.0.0.1>\r\n" + CallIdLine()
                      + "CSeq: 2 REGISTER\r\n" + Standard("1800")
                      + "Authorization: Digest username=\"alice\",realm=\"tonecast.test\","
                        "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\","
                        "response=\"abace14a9c2a6b26a15473700193d6d8\",uri=\"sip:127.0.0.1\","
                        "algorithm=MD5\r\n"
                      + "Content-Length: 0\r\n\r\n",
                  Client.Sent[1]));
}

// Follows one call through its dialog. CSeq runs 2 for the first INVITE, 3 for the one with
// credentials and 4 for the BYE, while each ACK repeats the number of the INVITE it confirms.
TEST_F(ComposedText, InviteChallengeAckAndByeAlongTheRouteSet)
{
    Register();
    // Drops the REGISTER from the record, so that index 0 is the INVITE.
    Client.Clear();
    Client.Call("0612345678");
    ASSERT_EQ(Client.Sent.size(), 1u);
    // No tag yet: the callee's tag arrives with a response, and both INVITEs go out without it.
    const std::string To = "To: <sip:0612345678@127.0.0.1>\r\n";
    EXPECT_TRUE(SameBytes("INVITE sip:0612345678@127.0.0.1 SIP/2.0\r\n" + Via() + From() + To
                              + CallIdLine() + "CSeq: 2 INVITE\r\n" + Standard("1800")
                              + "Supported: 100rel, timer\r\nContent-Type: application/sdp\r\n"
                              + "Content-Length: " + std::to_string(Sdp.size()) + "\r\n\r\n" + Sdp,
                          Client.Sent[0]));

    // A 407: the ACK in the INVITE's transaction, then the INVITE again with credentials.
    std::string InviteVia = Via();
    // Feeding one response makes the client send two messages, first the ACK and then the new
    // INVITE, which brings the count to three.
    Client.Feed(Response("407 Proxy Authentication Required", Client.CallID, "2 INVITE",
                         "Proxy-Authenticate: Digest realm=\"tonecast.test\",nonce=\"n2\","
                         "opaque=\"op\"\r\n"));
    ASSERT_EQ(Client.Sent.size(), 3u);
    // The ACK repeats the To line of the response it confirms, here bob with his tag, and not the
    // To of the INVITE.
    const std::string FarTo = "To: <sip:bob@127.0.0.1>;tag=far\r\n";
    EXPECT_TRUE(SameBytes("ACK sip:0612345678@127.0.0.1 SIP/2.0\r\n" + InviteVia + From() + FarTo
                              + CallIdLine() + "CSeq: 2 ACK\r\nMax-Forwards: 70\r\n"
                              + "Content-Length: 0\r\n\r\n",
                          Client.Sent[1]));
    // The repeated INVITE drops the tag from the refused attempt. The header pair follows the
    // challenge: Proxy-Authenticate is answered by Proxy-Authorization. Opaque is echoed because
    // this challenge had one, and algorithm is written although the challenge named none.
    EXPECT_TRUE(
        SameBytes("INVITE sip:0612345678@127.0.0.1 SIP/2.0\r\n" + Via() + From() + To + CallIdLine()
                      + "CSeq: 3 INVITE\r\n" + Standard("1800")
                      + "Proxy-Authorization: Digest username=\"alice\",realm=\"tonecast.test\","
                        "nonce=\"n2\",response=\"bbf776765993c3345da66c082a9f07bb\","
                        "uri=\"sip:0612345678@127.0.0.1\",algorithm=MD5,opaque=\"op\"\r\n"
                      + "Supported: 100rel, timer\r\nContent-Type: application/sdp\r\n"
                      + "Content-Length: " + std::to_string(Sdp.size()) + "\r\n\r\n" + Sdp,
                  Client.Sent[2]));

    // The 2xx names the callee's Contact and two record-routing proxies: the ACK (with a
    // branch of its own) and the BYE go to the nearer proxy, with the remote target as
    // request URI and the route set reversed.
    TPeer Proxy;
    // A real socket stands behind this route, so the test can prove where the messages went and
    // not just what they say.
    const std::string Near = "<sip:127.0.0.1:" + std::to_string(Proxy.Port()) + ";lr>";
    const std::string Routes = "Route: " + Near + "\r\nRoute: <sip:far.example;lr;x=1>\r\n";
    std::string InviteBranch = Client.Branch;
    // The Contact comes in its compact form, with a display name and parameters on both sides of
    // the bracket. Transport is inside and stays in the request URI; expires is outside, belongs
    // to the header and must not appear there.
    Client.Feed(
        Response("200 OK", Client.CallID, "3 INVITE",
                 "Record-Route: <sip:far.example;lr;x=1>\r\nRecord-Route: " + Near
                     + "\r\nm: \"Bob\" <sip:bob@127.0.0.1:5999;transport=udp>;expires=60\r\n"));
    EXPECT_EQ(Client.State, ssConnected);
    EXPECT_EQ(Client.Outgoing.CallStatus, 200);
    ASSERT_EQ(Client.Sent.size(), 4u);
    // Read from the sent text, because this ACK has a branch of its own that can't be had by
    // saving the INVITE's.
    std::string AckBranch = BranchOf(Client.Sent[3]);
    EXPECT_NE(AckBranch, InviteBranch);
    EXPECT_TRUE(SameBytes("ACK sip:bob@127.0.0.1:5999;transport=udp SIP/2.0\r\n" + Via(AckBranch)
                              + From() + FarTo + CallIdLine()
                              + "CSeq: 3 ACK\r\nMax-Forwards: 70\r\n" + Routes
                              + "Content-Length: 0\r\n\r\n",
                          Client.Sent[3]));
    // Arrival at the proxy shows that the first Route decides the destination, not the Contact's
    // port 5999.
    EXPECT_TRUE(SameBytes(Client.Sent[3], Proxy.Receive()));

    // The call is connected, so hanging up sends a BYE; before the final answer it would be a
    // CANCEL.
    Client.HangUp();
    EXPECT_EQ(Client.State, ssHangingUp);
    ASSERT_EQ(Client.Sent.size(), 5u);
    EXPECT_TRUE(SameBytes("BYE sip:bob@127.0.0.1:5999;transport=udp SIP/2.0\r\n" + Via() + From()
                              + FarTo + CallIdLine() + "CSeq: 4 BYE\r\n" + Standard("1800") + Routes
                              + "Content-Length: 0\r\n\r\n",
                          Client.Sent[4]));
    EXPECT_TRUE(SameBytes(Client.Sent[4], Proxy.Receive()));
}

// A CANCEL names the INVITE it stops by repeating its branch, its CSeq number and its To line
// without a tag. With a new branch the server couldn't match the two.
TEST_F(ComposedText, CancelCarriesTheInvitesNumberAndBranch)
{
    Register();
    Client.Call("bob@elsewhere.example");
    std::string InviteVia = Via();
    // SIP allows a CANCEL only once a provisional response has come, so the 180 is fed before
    // hanging up.
    Client.Feed(Response("180 Ringing", Client.CallID, "2 INVITE"));
    Client.Clear();
    Client.HangUp();
    EXPECT_EQ(Client.State, ssCancelling);
    ASSERT_EQ(Client.Sent.size(), 1u);
    EXPECT_TRUE(SameBytes("CANCEL sip:bob@elsewhere.example SIP/2.0\r\n" + InviteVia + From()
                              + "To: <sip:bob@elsewhere.example>\r\n" + CallIdLine()
                              + "CSeq: 2 CANCEL\r\nMax-Forwards: 70\r\n"
                              + "Content-Length: 0\r\n\r\n",
                          Client.Sent[0]));
    Client.HangUp(); // no second CANCEL
    EXPECT_EQ(Client.Sent.size(), 1u);
}

// Covers what the client sends back to others: its answers to a BYE, a re-INVITE and an OPTIONS,
// and its silence towards stray responses.
TEST_F(ComposedText, Responses)
{
    // Three Via entries in two lines, one of them compact and holding a comma list. The answer
    // must give each its own line in the same order, since a response finds its way back through
    // them.
    const std::string Request = "BYE sip:alice@127.0.0.1 SIP/2.0\r\n"
                                "Via: SIP/2.0/UDP 10.1.1.1:5060;rport;branch=z9hG4bKa\r\n"
                                "v: SIP/2.0/UDP 10.2.2.2;branch=z9hG4bKb, SIP/2.0/UDP 10.3.3.3\r\n"
                                "From: <sip:bob@x>;tag=b\r\n"
                                "To: <sip:alice@127.0.0.1>;tag=a\r\n"
                                "Call-ID: ";
    const std::string Tail = "\r\nCSeq: 7 BYE\r\nContent-Length: 0\r\n\r\n";
    const std::string Port = std::to_string(Server.Port());
    // Takes the REGISTER off the server's socket; otherwise the next Receive would return it in
    // place of the answer under test.
    ASSERT_EQ(BranchOf(Server.Receive()), Client.Branch); // the REGISTER
    Client.Clear();
    // The call's dialog that the far end's requests belong to (its tags: ours a, its b).
    Client.Outgoing.Dialog.CallID = Client.CallID;
    // The request comes from the far end, so our tag is the one in its To and the far one is in
    // its From.
    Client.Outgoing.Dialog.LocalTag = "a";
    Client.Outgoing.Dialog.RemoteTag = "b";
    Client.Feed(Request + Client.CallID + Tail);
    ASSERT_EQ(Client.Sent.size(), 1u);
    // Every Via in order; the top one with the source's address and port.
    EXPECT_TRUE(SameBytes("SIP/2.0 200 OK\r\n"
                          "Via: SIP/2.0/UDP 10.1.1.1:5060;rport="
                              + Port
                              + ";branch=z9hG4bKa;received=127.0.0.1\r\n"
                                "Via: SIP/2.0/UDP 10.2.2.2;branch=z9hG4bKb\r\n"
                                "Via: SIP/2.0/UDP 10.3.3.3\r\n"
                                "From: <sip:bob@x>;tag=b\r\nTo: <sip:alice@127.0.0.1>;tag=a\r\n"
                              + CallIdLine() + "CSeq: 7 BYE\r\nContent-Length: 0\r\n\r\n",
                          Client.Sent[0]));
    EXPECT_TRUE(SameBytes(Client.Sent[0], Server.Receive()));

    // A response in no transaction of ours is dropped, never answered.
    Client.Clear();
    Client.Feed(Response("200 OK", "stray@else", "9 INVITE"));
    // The Call-ID is ours this time, but no request with CSeq 9 was sent, so the Call-ID alone
    // isn't enough to accept a response.
    Client.Feed(Response("200 OK", Client.CallID, "9 INVITE"));
    EXPECT_TRUE(Client.Sent.empty());

    // A re-INVITE in the client's dialog is answered with the local offer.
    Client.Clear();
    // The one-letter header values show that the answer copies them as they stand. This Via asks
    // for no rport and doesn't name the source, so it gains just the received parameter.
    std::string ReInvite = "INVITE sip:alice@127.0.0.1 SIP/2.0\r\nVia: V\r\nFrom: F\r\n"
                           "To: <sip:alice@x>;tag=mine\r\nCall-ID: "
        + Client.CallID + "\r\nCSeq: 8 INVITE\r\nContent-Length: 0\r\n\r\n";
    Client.Outgoing.Dialog.LocalTag = "mine";
    // The request's From has no tag, and the dialog has to expect exactly that for the re-INVITE
    // to belong to it.
    Client.Outgoing.Dialog.RemoteTag = "";
    Client.Feed(ReInvite);
    ASSERT_EQ(Client.Sent.size(), 1u);
    // In this answer the copied headers have no blank after the colon, unlike in the answer to the
    // BYE above.
    EXPECT_TRUE(SameBytes("SIP/2.0 200 OK\r\nVia:V;received=127.0.0.1\r\nFrom:F\r\n"
                          "To:<sip:alice@x>;tag=mine\r\nCall-ID:"
                              + Client.CallID + "\r\nCSeq:8 INVITE\r\nContact: Alice <sip:alice@"
                              + HostPort()
                              + ">\r\nContent-Type: application/sdp\r\nContent-Length: "
                              + std::to_string(Sdp.size()) + "\r\n\r\n" + Sdp,
                          Client.Sent[0]));
    // The REGISTER was not answered in this test, and serving other requests must leave that state
    // alone.
    EXPECT_EQ(Client.State, ssRegistering);
    EXPECT_TRUE(SameBytes(Client.Sent[0], Server.Receive()));

    // An OPTIONS from anyone: 200 with Allow, and our tag on a To that had none.
    Client.Clear();
    // The sent-by already equals the source address, so the Via comes back unchanged, without a
    // received parameter.
    Client.Feed("OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + Port
                + ";branch=z9hG4bKo\r\nFrom: <sip:ka@x>;tag=k\r\nTo: <sip:alice@127.0.0.1>\r\n"
                  "Call-ID: keepalive@x\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(Client.Sent.size(), 1u);
    const std::string& Answer = Client.Sent[0];
    EXPECT_EQ(Answer.substr(0, 16), "SIP/2.0 200 OK\r\n");
    EXPECT_NE(Answer.find("\r\nVia: SIP/2.0/UDP 127.0.0.1:" + Port + ";branch=z9hG4bKo\r\n"),
              std::string::npos)
        << Answer;
    size_t Tag = Answer.find("\r\nTo: <sip:alice@127.0.0.1>;tag=");
    ASSERT_NE(Tag, std::string::npos) << Answer;
    // The searched text is 32 characters long, so the tag starts at Tag + 32; the first character
    // that is no hexadecimal digit at Tag + 48 means exactly 16 digits.
    EXPECT_EQ(Answer.find_first_not_of("0123456789ABCDEF", Tag + 32), Tag + 48) << Answer;
    EXPECT_NE(Answer.find("\r\nAllow: INVITE, ACK, CANCEL, BYE, OPTIONS, INFO\r\n"),
              std::string::npos);
    EXPECT_TRUE(SameBytes(Answer, Server.Receive()));
}

// A second Start draws a new Call-ID, branch and From tag, but the CSeq goes on from 1 to 2
// instead of starting over.
TEST_F(ComposedText, CSeqContinuesAcrossStartsWithNewIdentities)
{
    std::string FirstCallId = Client.CallID, FirstBranch = Client.Branch, FirstFrom = From();
    // The largest 32-bit tick, which must also be printed unsigned in the SDP version.
    FixedTicks.Value = 4294967295u;
    Client.Start("Bob", "localhost", "bob", "pw");
    ASSERT_EQ(Client.ErrorCode, 0);
    ASSERT_EQ(Client.Sent.size(), 2u);
    EXPECT_NE(Client.CallID, FirstCallId);
    EXPECT_NE(Client.Branch, FirstBranch);
    // The name is resolved for sending, while the request URI and the From and To lines below keep
    // "localhost" as given.
    EXPECT_EQ(Client.ServerIP, "127.0.0.1");
    std::string Tag = Client.FromLine.substr(Client.FromLine.find(";tag=") + 5);
    EXPECT_NE(FirstFrom.substr(FirstFrom.find(";tag=") + 5), Tag);
    EXPECT_TRUE(SameBytes(
        "REGISTER sip:localhost SIP/2.0\r\n" + Via() + "From: Bob <sip:bob@localhost>;tag=" + Tag
            + "To: Bob <sip:bob@localhost>\r\n" + CallIdLine()
            + "CSeq: 2 REGISTER\r\nMax-Forwards: 70\r\n" + "Contact: Bob <sip:bob@" + HostPort()
            + ">\r\nExpires: 1800\r\n" + UA + "Content-Length: 0\r\n\r\n",
        Client.Sent[1]));
    // The SDP offer's session id stays the construction's tick; its version is taken now.
    Client.BuildSdpOffer("192.0.2.7", 40000);
    EXPECT_NE(Client.LocalSdp.find("o=Talvexine 2147483653 4294967295 IN IP4 192.0.2.7\r\n"),
              std::string::npos);
    EXPECT_NE(Client.LocalSdp.find("m=audio 40000 RTP/AVP 8 0\r\n"), std::string::npos);
}

// The repeat after a challenge must remain an unregistration. With the usual 1800 in place of 0 it
// would renew the binding that it was meant to remove.
TEST_F(ComposedText, UnregisterAndItsChallengeKeepExpiresZero)
{
    Register();
    Client.Clear();
    Client.Unregister();
    EXPECT_EQ(Client.Transaction, trUnregister);
    ASSERT_EQ(Client.Sent.size(), 1u);
    EXPECT_TRUE(SameBytes("REGISTER sip:127.0.0.1 SIP/2.0\r\n" + Via() + From()
                              + "To: Alice <sip:alice@127.0.0.1>\r\n" + CallIdLine()
                              + "CSeq: 2 REGISTER\r\n" + Standard("0")
                              + "Content-Length: 0\r\n\r\n",
                          Client.Sent[0]));
    Client.Unregister(); // already on its way: not sent twice
    EXPECT_EQ(Client.Sent.size(), 1u);
    // The challenge names no algorithm and the client still answers it, with the next CSeq and
    // under the same transaction kind.
    Client.Feed(Response("401 Unauthorized", Client.CallID, "2 REGISTER",
                         "WWW-Authenticate: Digest realm=\"r\",nonce=\"n\"\r\n"));
    ASSERT_EQ(Client.Sent.size(), 2u);
    EXPECT_EQ(Client.Transaction, trUnregister);
    EXPECT_NE(Client.Sent[1].find("CSeq: 3 REGISTER\r\n"), std::string::npos);
    EXPECT_NE(Client.Sent[1].find("Expires: 0\r\n"), std::string::npos);
    EXPECT_NE(Client.Sent[1].find("\r\nAuthorization: Digest username=\"alice\",realm=\"r\""),
              std::string::npos);
}

} // namespace

// RFC 5118: an IPv6 sent-by is a reference in brackets; received names the address
// without them (some servers add them anyway).
TEST(TopVia, IPv6SentByAndReceived)
{
    // Port is 0 if the sent-by has none; the rport=9 in the third row doesn't take its place. Host
    // and Received are given without brackets, whichever way they were written.
    const struct
    {
        const char* Via;
        const char* Host;
        uint16_t Port;
        const char* Received;
    } Cases[] = {
        { "SIP/2.0/UDP 192.0.2.1:5070;branch=z9hG4bKa", "192.0.2.1", 5070, "" },
        { "SIP/2.0/UDP [2001:db8::1]:5070;branch=z9hG4bKa", "2001:db8::1", 5070, "" },
        { "SIP/2.0/UDP [2001:db8::1];rport=9;received=2001:db8::9", "2001:db8::1", 0,
          "2001:db8::9" },
        { "SIP/2.0/UDP [2001:db8::1]:5060;received=[2001:db8::9]", "2001:db8::1", 5060,
          "2001:db8::9" },
    };
    for (const auto& Case : Cases) {
        const TTopVia Via = ReadTopVia(std::string("SIP/2.0 200 OK\r\nVia: ") + Case.Via + "\r\n");
        EXPECT_TRUE(Via.Valid) << Case.Via;
        EXPECT_EQ(Via.Host, Case.Host) << Case.Via;
        EXPECT_EQ(Via.Port, Case.Port) << Case.Via;
        EXPECT_EQ(Via.Received, Case.Received) << Case.Via;
    }
}

// A request from an IPv6 peer: received names its address without brackets (RFC 3261
// §18.2.1), rport its port, and the answer goes back there; a sent-by that spells the
// source another way is the source.
TEST(ResponseVia, IPv6Source)
{
    // This client isn't started: the head and the peer address set by hand are all that the two
    // functions under test get to work with.
    TCustomSIPClient Client(nullptr, 0);
    ASSERT_TRUE(TSocketAddress::FromText("[2001:db8::9]:40000", 0, Client.PeerAddress));
    Client.Head = "BYE sip:a@[2001:db8::1] SIP/2.0\r\n"
                  "Via: SIP/2.0/UDP [2001:db8::7]:5062;rport;branch=z9hG4bKa\r\n";
    EXPECT_EQ(Client.ResponseViaLines(": "),
              "Via: SIP/2.0/UDP [2001:db8::7]:5062;rport=40000;branch=z9hG4bKa;"
              "received=2001:db8::9\r\n");
    // The request asked for rport, so the answer goes to the source port 40000 and not to the 5062
    // of the sent-by.
    EXPECT_EQ(Client.ResponseAddress().Text(), "[2001:db8::9]:40000");

    // 2001:DB8:0::9 and 2001:db8::9 are one address in two spellings. Comparing them as text would
    // add a needless received parameter; they have to be compared as addresses.
    Client.Head = "BYE sip:a@[2001:db8::1] SIP/2.0\r\n"
                  "Via: SIP/2.0/UDP [2001:DB8:0::9]:5062;branch=z9hG4bKa\r\n";
    EXPECT_EQ(Client.ResponseViaLines(": "),
              "Via: SIP/2.0/UDP [2001:DB8:0::9]:5062;branch=z9hG4bKa\r\n");
    // Without rport the port comes from the sent-by, so the answer goes to 5062 although the
    // request came from 40000.
    EXPECT_EQ(Client.ResponseAddress().Text(), "[2001:db8::9]:5062");
}

// The origin and connection lines move to another address, in its IP version; other
// lines that happen to hold the address stay.
TEST(MoveSdpAddress, EitherVersion)
{
    std::string Offer = "v=0\r\no=Talvexine 1 2 IN IP4 192.0.2.7\r\ns=SIP Call\r\n"
                        "c=IN IP4 192.0.2.7\r\na=note:192.0.2.7\r\n";
    // The version token has to change with the address: IP4 becomes IP6 in both lines, or they
    // would announce the wrong kind of address.
    MoveSdpAddress(Offer, "192.0.2.7", "2001:db8::7");
    EXPECT_EQ(Offer,
              "v=0\r\no=Talvexine 1 2 IN IP6 2001:db8::7\r\ns=SIP Call\r\n"
              "c=IN IP6 2001:db8::7\r\na=note:192.0.2.7\r\n");
    // The old address must be the one now in the offer. The note line still holds the very first
    // address, which shows that neither move touched it.
    MoveSdpAddress(Offer, "2001:db8::7", "198.51.100.1");
    EXPECT_EQ(Offer,
              "v=0\r\no=Talvexine 1 2 IN IP4 198.51.100.1\r\ns=SIP Call\r\n"
              "c=IN IP4 198.51.100.1\r\na=note:192.0.2.7\r\n");
}
