// The units of the stack on their own: a dialog made from a 2xx and matched by its tags,
// forked answers and an answer after our CANCEL, the digest object across realms and
// stale nonces, repeated requests answered again, and the cause each end reports.
#include "SIPTestKit.h"

#include "sip/md5.h"

#include <gtest/gtest.h>

namespace {

using TStrings = std::vector<std::string>;

// A text without a space comes back whole, because find then gives npos. A response would yield
// "SIP/2.0", so the lists compared with this also show that no answer slipped in among the
// requests.
TStrings Methods(const TStrings& Sent)
{
    TStrings Result;
    for (const auto& Text : Sent)
        Result.push_back(Text.substr(0, Text.find(' ')));
    return Result;
}

// The search includes the line break before the name, so neither the start line nor a name in the
// middle of a line can match. The name is compared case by case, and a compact form such as "i" is
// not found under "Call-ID". A missing header and an empty one both give an empty string.
std::string Line(const std::string& Text, const std::string& Name)
{
    size_t At = Text.find("\r\n" + Name + ": ");
    if (At == std::string::npos)
        return {};
    // The 4 covers the CRLF before the name and the ": " after it; for "To" the value starts 6
    // characters past the match.
    At += Name.size() + 4;
    return Text.substr(At, Text.find("\r\n", At) - At);
}

// A 2xx to our INVITE from the callee Tag at Contact, with a record-routing proxy.
std::string Answer(const std::string& CallId, const std::string& CSeq, const std::string& Tag,
                   const std::string& Contact)
{
    // The Call-ID and CSeq come from the caller because they must be those of the INVITE being
    // answered. The To tag is what makes two answers to one INVITE two dialogs.
    return "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1;rport;branch=z9hG4bK1\r\n"
           "From: <sip:alice@127.0.0.1>;tag=1\r\nTo: <sip:bob@127.0.0.1>;tag="
        + Tag + "\r\nCall-ID: " + CallId + "\r\nCSeq: " + CSeq
        + "\r\nRecord-Route: <sip:127.0.0.1:5999;lr>\r\nContact: <" + Contact
        + ">\r\nContent-Length: 0\r\n\r\n";
}

TEST(Dialog, MadeFromA2xxAndMatchedByCallIdAndBothTags)
{
    // The head mixes what a parser can trip over: compact names (i for Call-ID, m for Contact), a
    // display name before the To URI, two proxies on one Record-Route line, and an expires
    // parameter outside the angle brackets that must not end up in the remote target.
    const std::string Head = "SIP/2.0 200 OK\r\nTo: \"Bob\" <sip:bob@x>;tag=B7\r\n"
                             "i: call-1@x\r\nRecord-Route: <sip:p1;lr>, <sip:p2;lr>\r\n"
                             "m: <sip:bob@192.0.2.9:5072>;expires=60\r\n";
    // The local tag A1 is passed in, as this head has no From line to read it from.
    TDialog Dialog = TDialog::FromAnswer(Head, "sip:bob@x", "A1", 4);
    EXPECT_EQ(Dialog.CallID, "call-1@x");
    EXPECT_EQ(Dialog.RemoteTag, "B7");
    EXPECT_EQ(Dialog.RemoteTarget, "sip:bob@192.0.2.9:5072");
    // The caller's side takes Record-Route in reverse: p2 is listed last but is the nearest proxy
    // to us, so it must be the first hop of later requests.
    EXPECT_EQ(Dialog.RouteSet, (TStrings { "<sip:p2;lr>", "<sip:p1;lr>" }));
    EXPECT_EQ(Dialog.RouteLines(), "Route: <sip:p2;lr>\r\nRoute: <sip:p1;lr>\r\n");

    // The request comes from the far end, so the roles are swapped against our INVITE: its From
    // tag is checked against RemoteTag (B7) and its To tag against LocalTag (A1).
    struct
    {
        const char* Case;
        std::string CallId, From, To;
        bool Matches;
    } Rows[] = {
        { "both tags and the Call-ID", "call-1@x", "<sip:bob@x>;tag=B7", "<sip:a@x>;tag=A1", true },
        { "tag parameters in any case", "call-1@x", "<sip:bob@x>;TAG=B7", "<sip:a@x>;Tag=A1",
          true },
        { "another far-end tag", "call-1@x", "<sip:bob@x>;tag=B8", "<sip:a@x>;tag=A1", false },
        { "another local tag", "call-1@x", "<sip:bob@x>;tag=B7", "<sip:a@x>;tag=A2", false },
        { "no local tag", "call-1@x", "<sip:bob@x>;tag=B7", "<sip:a@x>", false },
        { "another Call-ID", "call-2@x", "<sip:bob@x>;tag=B7", "<sip:a@x>;tag=A1", false },
        { "a tag inside the URI is no tag", "call-1@x", "<sip:bob@x;tag=B7>", "<sip:a@x>;tag=A1",
          false },
    };
    for (const auto& Row : Rows) {
        SCOPED_TRACE(Row.Case);
        std::string Request = "BYE sip:a@x SIP/2.0\r\nFrom: " + Row.From + "\r\nTo: " + Row.To
            + "\r\nCall-ID: " + Row.CallId + "\r\n";
        EXPECT_EQ(Dialog.Matches(Request), Row.Matches);
    }
    // An empty dialog compares equal to empty values field by field, so without a check of its own
    // it would claim a request with a blank Call-ID and no tags.
    EXPECT_FALSE(TDialog {}.Matches("BYE x SIP/2.0\r\nCall-ID: \r\n"));
}

// A client that has called bob and waits for the answer.
struct TCalling
{
    // Declared before the client so that it exists first and is destroyed last; the client is
    // pointed at its port.
    TPeer Server;
    TRecordingClient Client;
    TCalling()
    {
        Client.ServerPort = Server.Port();
        Client.BuildSdpOffer("192.0.2.7", 5004);
        Client.Start("Alice", "127.0.0.1", "alice", "s3cret");
        // The REGISTER took CSeq 1, so the INVITE sent by Call gets 2. That is why the tests built
        // on this fixture answer "2 INVITE"; another request sent before the call would shift that
        // number.
        Client.Feed(Response("200 OK", Client.CallID, "1 REGISTER"));
        Client.Call("bob");
        // Drops the REGISTER and the INVITE, so that indexes into Sent count from the first text a
        // test itself provokes.
        Client.Clear();
    }
};

TEST(Forks, EachAnswerGetsItsAckAndEveryDialogButTheKeptOneItsBye)
{
    TCalling Setup;
    auto& Client = Setup.Client;
    Client.Feed(Answer(Client.CallID, "2 INVITE", "first", "sip:bob@127.0.0.1:5998"));
    ASSERT_EQ(Client.State, ssConnected);
    Client.Feed(Answer(Client.CallID, "2 INVITE", "second", "sip:carol@127.0.0.1:5997"));
    // The first answer again: its own ACK once more, nothing new.
    Client.Feed(Answer(Client.CallID, "2 INVITE", "first", "sip:bob@127.0.0.1:5998"));
    // The second again: its ACK again, no second BYE.
    Client.Feed(Answer(Client.CallID, "2 INVITE", "second", "sip:carol@127.0.0.1:5997"));
    // By index: 0 is the ACK for the first answer, 1 and 2 the ACK and BYE for the second, 3 and 4
    // the repeated ACKs of each. The checks below rely on this order, and the assertion stops the
    // test before a missing element is read.
    ASSERT_EQ(Methods(Client.Sent), (TStrings { "ACK", "ACK", "BYE", "ACK", "ACK" }));
    // The ACK of a 2xx goes to the Contact in that answer, not to the address that was called, and
    // each fork has its own Contact.
    EXPECT_EQ(Client.Sent[0].substr(0, Client.Sent[0].find('\r')),
              "ACK sip:bob@127.0.0.1:5998 SIP/2.0");
    EXPECT_EQ(Line(Client.Sent[0], "To"), "<sip:bob@127.0.0.1>;tag=first");
    EXPECT_EQ(Client.Sent[1].substr(0, Client.Sent[1].find('\r')),
              "ACK sip:carol@127.0.0.1:5997 SIP/2.0");
    EXPECT_EQ(Line(Client.Sent[1], "To"), "<sip:bob@127.0.0.1>;tag=second");
    EXPECT_EQ(Line(Client.Sent[1], "Route"), "<sip:127.0.0.1:5999;lr>");
    EXPECT_EQ(Client.Sent[2].substr(0, Client.Sent[2].find('\r')),
              "BYE sip:carol@127.0.0.1:5997 SIP/2.0");
    EXPECT_EQ(Line(Client.Sent[2], "To"), "<sip:bob@127.0.0.1>;tag=second");
    // A repeated 2xx means the ACK may have been lost, so the same ACK is sent again byte for byte
    // rather than built anew.
    EXPECT_TRUE(SameBytes(Client.Sent[0], Client.Sent[3]));
    EXPECT_TRUE(SameBytes(Client.Sent[1], Client.Sent[4]));
    // The call we keep goes on; the answer to the fork's BYE ends nothing of it.
    std::string ByeCSeq = Line(Client.Sent[2], "CSeq");
    // The CSeq is read from the BYE that was sent, so this answer belongs to the fork's BYE. A
    // client that took it for the end of its own call would leave ssConnected here.
    Client.Feed(Response("200 OK", Client.CallID, ByeCSeq));
    EXPECT_EQ(Client.State, ssConnected);
    EXPECT_EQ(Client.Outgoing.Dialog.RemoteTag, "first");
    // The kept callee's BYE ends the call; the fork's BYE is answered and ends nothing.
    Client.Clear();
    // The forks share our local tag and the Call-ID, since they all stem from one INVITE. Only the
    // From tag "second" tells this BYE from one that would end the kept call.
    std::string ForkBye = "BYE sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9"
                          "hG4bKf\r\nFrom: <sip:bob@127.0.0.1>;tag=second\r\nTo: <sip:alice@"
                          "127.0.0.1>;tag="
        + Client.Outgoing.Dialog.LocalTag + "\r\nCall-ID: " + Client.CallID
        + "\r\nCSeq: 9 BYE\r\nContent-Length: 0\r\n\r\n";
    Client.Feed(ForkBye);
    ASSERT_EQ(Client.Sent.size(), 1u);
    // The 15 characters include the carriage return, so the reason phrase must end right after OK.
    EXPECT_EQ(Client.Sent[0].substr(0, 15), "SIP/2.0 200 OK\r");
    EXPECT_EQ(Client.State, ssConnected);
}

TEST(Forks, AnAnswerAfterOurCancelsFinalIsAckedAndEnded)
{
    TCalling Setup;
    auto& Client = Setup.Client;
    // A CANCEL may be sent only once a provisional answer has arrived, so the ringing has to come
    // before HangUp.
    Client.Feed(Response("180 Ringing", Client.CallID, "2 INVITE"));
    Client.HangUp();
    // A CANCEL carries the CSeq number of the INVITE it cancels, so the method is all that tells
    // this 200 from one that accepts the call. The INVITE still gets its own final answer, the 487
    // below.
    Client.Feed(Response("200 OK", Client.CallID, "2 CANCEL"));
    Client.Feed(Response("487 Request Terminated", Client.CallID, "2 INVITE"));
    EXPECT_EQ(Client.CallEnd.Cause, ccCancelled);
    EXPECT_EQ(Client.CallEnd.Status, 487);
    Client.Clear();
    // A 2xx can cross with the CANCEL. The callee then believes it is in a call, so the answer
    // must be acknowledged and the dialog ended with a BYE, although the call is already over on
    // our side.
    Client.Feed(Answer(Client.CallID, "2 INVITE", "late", "sip:bob@127.0.0.1:5998"));
    ASSERT_EQ(Methods(Client.Sent), (TStrings { "ACK", "BYE" }));
    EXPECT_EQ(Line(Client.Sent[0], "To"), "<sip:bob@127.0.0.1>;tag=late");
    EXPECT_EQ(Line(Client.Sent[1], "To"), "<sip:bob@127.0.0.1>;tag=late");
    // The 487 repeated gets its ACK again, unchanged.
    Client.Clear();
    Client.Feed(Response("487 Request Terminated", Client.CallID, "2 INVITE"));
    ASSERT_EQ(Methods(Client.Sent), (TStrings { "ACK" }));
    // This ACK takes its To tag from the 487 it acknowledges ("far"), not from the late 2xx, whose
    // tag was "late".
    EXPECT_EQ(Line(Client.Sent[0], "To"), "<sip:bob@127.0.0.1>;tag=far");
}

TEST(CallEnd, EachEndReportsItsCauseAndStatus)
{
    struct
    {
        const char* Case;
        std::string Final;
        TCallCause Cause;
        int Status;
        // The status and the phrase are read separately: "404" alone still gives 404, with an
        // empty reason.
        std::string Reason;
    } Rows[] = {
        { "busy", "486 Busy Here", ccRejected, 486, "Busy Here" },
        { "declined", "603 Decline", ccRejected, 603, "Decline" },
        { "server error", "503 Service Unavailable", ccRejected, 503, "Service Unavailable" },
        { "no reason phrase", "404", ccRejected, 404, "" },
    };
    for (const auto& Row : Rows) {
        SCOPED_TRACE(Row.Case);
        // Each row needs a new client and call, because the final answer it feeds ends the call.
        TCalling Setup;
        TCallEnd Seen;
        Setup.Client.OnCallEnded = [&](TSIPClient*, const TCallEnd& End) { Seen = End; };
        Setup.Client.Feed(Response(Row.Final, Setup.Client.CallID, "2 INVITE"));
        EXPECT_EQ(Seen.Cause, Row.Cause);
        EXPECT_EQ(Seen.Status, Row.Status);
        EXPECT_EQ(Seen.Reason, Row.Reason);
        // The server is reported with the port the client was given, here the one picked for this
        // row's peer.
        EXPECT_EQ(Seen.Server, "127.0.0.1:" + std::to_string(Setup.Server.Port()));
    }
    // The far end's BYE in the call's dialog.
    TCalling Setup;
    auto& Client = Setup.Client;
    TCallEnd Seen;
    Client.OnCallEnded = [&](TSIPClient*, const TCallEnd& End) { Seen = End; };
    Client.Feed(Answer(Client.CallID, "2 INVITE", "b", "sip:bob@127.0.0.1:5998"));
    // The far end is now the sender, so its tag b stands in From and our local tag in To. With the
    // two swapped the BYE would not match the call's dialog.
    Client.Feed("BYE sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bKy\r\n"
                "From: <sip:bob@127.0.0.1>;tag=b\r\nTo: <sip:alice@127.0.0.1>;tag="
                + Client.Outgoing.Dialog.LocalTag + "\r\nCall-ID: " + Client.CallID
                + "\r\nCSeq: 7 BYE\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(Seen.Cause, ccRemoteHangUp);
    EXPECT_EQ(Client.State, ssRemoteHangUp);
}

TEST(ServerTransactions, ARepeatedRequestGetsTheSameAnswerAndIsHandledOnce)
{
    TCalling Setup;
    auto& Client = Setup.Client;
    Client.Feed(Answer(Client.CallID, "2 INVITE", "b", "sip:bob@127.0.0.1:5998"));
    int Ended = 0;
    Client.OnCallEnded = [&](TSIPClient*, const TCallEnd&) { ++Ended; };
    // Removes the ACK for the 2xx, leaving the two answers to the BYE as the only texts to count.
    Client.Clear();
    const std::string Bye = "BYE sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1;"
                            "branch=z9hG4bKrep\r\nFrom: <sip:bob@127.0.0.1>;tag=b\r\nTo: <sip:"
                            "alice@127.0.0.1>;tag="
        + Client.Outgoing.Dialog.LocalTag + "\r\nCall-ID: " + Client.CallID
        + "\r\nCSeq: 7 BYE\r\nContent-Length: 0\r\n\r\n";
    Client.Feed(Bye);
    // The first BYE has already ended the call, so this one can no longer be answered from the
    // call's state. The same branch and CSeq mark it as a repetition, which must get the earlier
    // answer without a second OnCallEnded.
    Client.Feed(Bye);
    ASSERT_EQ(Client.Sent.size(), 2u);
    EXPECT_TRUE(SameBytes(Client.Sent[0], Client.Sent[1]));
    EXPECT_EQ(Ended, 1);
    // An INVITE from a stranger: busy, and busy again for its repetition.
    Client.Clear();
    // There is no tag in To, so this asks for a new call and belongs to no dialog.
    const std::string Invite = "INVITE sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.3;"
                               "branch=z9hG4bKi\r\nFrom: <sip:carol@y>;tag=c\r\nTo: <sip:alice@"
                               "127.0.0.1>\r\nCall-ID: in@y\r\nCSeq: 1 INVITE\r\nContent-Length: "
                               "0\r\n\r\n";
    Client.Feed(Invite);
    Client.Feed(Invite);
    ASSERT_EQ(Client.Sent.size(), 2u);
    EXPECT_EQ(Client.Sent[0].substr(0, 22), "SIP/2.0 486 Busy Here\r");
    // Equal bytes also mean that a To tag put into the first answer is kept for the second and not
    // drawn again.
    EXPECT_TRUE(SameBytes(Client.Sent[0], Client.Sent[1]));
}

TEST(Digest, RealmsKeepTheirOwnNonceCountsAndStaleAsksAgain)
{
    TDigest Digest;
    Digest.Reset("alice", "s3cret");
    auto Challenge = [](const std::string& Realm, const std::string& Nonce) {
        return "Digest realm=\"" + Realm + "\", nonce=\"" + Nonce + "\", qop=\"auth\"";
    };
    // Skips the four characters of ",nc=" and takes the eight hex digits of the count. An answer
    // without a count gives an empty string, which fails the comparison.
    auto Nc = [](const std::string& Line) {
        size_t At = Line.find(",nc=");
        return At == std::string::npos ? std::string() : Line.substr(At + 4, 8);
    };
    // The two realms take turns on purpose: registrar 1, proxy 1, registrar 2, proxy 2. An object
    // that remembered only the last nonce would start again at 1 on the third call.
    EXPECT_EQ(Nc(Digest.Answer(Challenge("registrar", "n1"), 401, "REGISTER", "sip:d")),
              "00000001");
    EXPECT_EQ(Nc(Digest.Answer(Challenge("proxy", "p1"), 407, "INVITE", "sip:b@d")), "00000001");
    EXPECT_EQ(Nc(Digest.Answer(Challenge("registrar", "n1"), 401, "REGISTER", "sip:d")),
              "00000002");
    EXPECT_EQ(Nc(Digest.Answer(Challenge("proxy", "p1"), 407, "INVITE", "sip:b@d")), "00000002");
    // A new nonce of one realm starts its count again and leaves the other's.
    EXPECT_EQ(Nc(Digest.Answer(Challenge("registrar", "n2"), 401, "REGISTER", "sip:d")),
              "00000001");
    EXPECT_EQ(Digest.NonceCount("proxy"), 2u);
    // New credentials forget every nonce.
    Digest.Reset("alice", "other");
    EXPECT_EQ(Digest.NonceCount("proxy"), 0u);

    // The line for a proxy names itself so; the response is RFC 2617's.
    std::string Line = Digest.Answer("Digest realm=\"r\", nonce=\"n\"", 407, "INVITE", "sip:b@d");
    // A 407 is answered with Proxy-Authorization, where a 401 gets Authorization. Searching
    // backwards from position 0 can match only at the very start, so the header name must open the
    // line.
    EXPECT_EQ(Line.rfind("Proxy-Authorization: Digest username=\"alice\"", 0), 0u) << Line;
    // The password is "other", from the second Reset. The challenge offers no qop, so the response
    // hashes just HA1, the nonce and HA2, with no count or client nonce between them.
    std::string HA1 = MD5Hex("alice:r:other");
    std::string Expected = MD5Hex(HA1 + ":n:" + MD5Hex("INVITE:sip:b@d"));
    EXPECT_NE(Line.find("response=\"" + Expected + "\""), std::string::npos) << Line;

    struct
    {
        const char* Case;
        std::string Challenge;
        // The two flags are independent: Stale only reads the challenge, and an answer is made
        // whether it is true or false. Answered is false where no usable challenge exists, as when
        // auth-int is the only protection offered; Answer then returns an empty string.
        bool Stale, Answered;
    } Rows[] = {
        { "stale=true", "Digest realm=\"r\", nonce=\"n\", stale=true", true, true },
        { "stale in capitals", "Digest realm=\"r\", nonce=\"n\", stale=\"TRUE\"", true, true },
        { "stale=false", "Digest realm=\"r\", nonce=\"n\", stale=false", false, true },
        { "auth-int only", "Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", false, false },
        { "no challenge", "", false, false },
    };
    for (const auto& Row : Rows) {
        SCOPED_TRACE(Row.Case);
        EXPECT_EQ(TDigest::Stale(Row.Challenge), Row.Stale);
        EXPECT_EQ(!Digest.Answer(Row.Challenge, 401, "REGISTER", "sip:d").empty(), Row.Answered);
    }
}

TEST(Registration, AnUnansweredRegisterWithCredentialsIsRemovedAgain)
{
    TFakeClock Clock;
    TPeer Server;
    TRecordingClient Client;
    Client.ServerPort = Server.Port();
    Client.BuildSdpOffer("192.0.2.7", 5004);
    Client.Start("Alice", "127.0.0.1", "alice", "s3cret");
    std::vector<TRegistrationEvent> Events;
    Client.OnRegistration
        = [&](TSIPClient*, const TRegistrationEvent& Event) { Events.push_back(Event); };
    Client.Feed(Response("401 Unauthorized", Client.CallID, "1 REGISTER",
                         "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n"));
    // Once a REGISTER with credentials is out, the registrar may have accepted it even if its
    // answer never arrives, so the client has to assume that a binding exists.
    EXPECT_TRUE(Client.MayBeRegistered());
    Client.Clear();
    // Timer F is 64 times T1, 32 seconds with the usual 500 ms, so 33 is just beyond it.
    TFakeClock::Now += std::chrono::seconds(33); // past Timer F
    Client.RunTimers();
    ASSERT_FALSE(Events.empty());
    EXPECT_EQ(Events[0].State, rgNoAnswer);
    EXPECT_TRUE(Events[0].MayRemain);
    ASSERT_FALSE(Client.Sent.empty());
    // The binding is removed by another REGISTER with a lifetime of 0.
    EXPECT_EQ(Line(Client.Sent.back(), "Expires"), "0");
    // The number is taken from the text just sent, so the test does not depend on how many
    // REGISTERs went before. The socket is expected to be closed once this answer is in.
    Client.Feed(Response("200 OK", Client.CallID, Line(Client.Sent.back(), "CSeq")));
    EXPECT_EQ(Events.back().State, rgUnregistered);
    EXPECT_EQ(Client.Socket, -1);

    // Without credentials sent, nothing can remain: no un-REGISTER.
    TRecordingClient Plain;
    Plain.ServerPort = Server.Port();
    Plain.Start("Alice", "127.0.0.1", "alice", "s3cret");
    EXPECT_FALSE(Plain.MayBeRegistered());
    Plain.Clear();
    // The clock is shared and is not set back, so this adds to the earlier jump; what counts is
    // the 33 seconds since Plain sent its REGISTER.
    TFakeClock::Now += std::chrono::seconds(33);
    Plain.RunTimers();
    EXPECT_EQ(Methods(Plain.Sent), TStrings {});
    EXPECT_EQ(Plain.Socket, -1);
}

} // namespace

// An outbound proxy as the user writes it: the Route value gets ;lr once (RFC 3261
// §16.12), the host and port are what is located (0: none given).
TEST(ProxyURI, ReadOrRefused)
{
    struct TCase
    {
        const char* Text;
        bool Valid;
        const char* Route;
        const char* Host;
        uint16_t Port;
    };
    // A port of 0 in a result means none was written, which is why an explicit ":0" is refused,
    // and 65536 is one more than 16 bits hold. An lr in any case counts, so "LR=on" is left as it
    // is. A user part stays in the Route but not in the host. The scheme and transport must agree:
    // sips with udp is refused.
    const TCase Cases[] = {
        { "sip:proxy.example.net:5070;lr", true, "<sip:proxy.example.net:5070;lr>",
          "proxy.example.net", 5070 },
        { "sip:proxy.example.net", true, "<sip:proxy.example.net;lr>", "proxy.example.net", 0 },
        { "proxy.example.net:5080", true, "<sip:proxy.example.net:5080;lr>", "proxy.example.net",
          5080 },
        { "<sip:192.0.2.1;transport=udp>", true, "<sip:192.0.2.1;transport=udp;lr>", "192.0.2.1",
          0 },
        { "SIP:p.example.net;LR=on", true, "<SIP:p.example.net;LR=on>", "p.example.net", 0 },
        { "sip:edge@p.example.net", true, "<sip:edge@p.example.net;lr>", "p.example.net", 0 },
        { "", false, "", "", 0 },
        { "sips:p.example.net", true, "<sips:p.example.net;lr>", "p.example.net", 0 },
        { "sip:p.example.net;transport=tcp", true, "<sip:p.example.net;transport=tcp;lr>",
          "p.example.net", 0 },
        { "sips:p.example.net;transport=udp", false, "", "", 0 },
        { "sip:p.example.net;transport=sctp", false, "", "", 0 },
        { "sip:p.example.net:0", false, "", "", 0 },
        { "sip:p.example.net:65536", false, "", "", 0 },
        { "sip:p.example.net\r\nX: y", false, "", "", 0 },
        { "sip:p.example.net>", false, "", "", 0 },
        { "sip:p example.net", false, "", "", 0 },
        { "sip:[2001:db8::1]", false, "", "", 0 },
        { "sip:;lr", false, "", "", 0 },
    };
    for (const TCase& Case : Cases) {
        TProxyURI Proxy;
        ASSERT_EQ(ReadProxyURI(Case.Text, Proxy), Case.Valid) << Case.Text;
        // A refused text has no result to compare; the empty fields in those rows are fillers.
        if (!Case.Valid)
            continue;
        EXPECT_EQ(Proxy.Route, Case.Route) << Case.Text;
        EXPECT_EQ(Proxy.Host, Case.Host) << Case.Text;
        EXPECT_EQ(Proxy.Port, Case.Port) << Case.Text;
    }
    // The transport a URI names: TLS for sips:, else its transport parameter.
    TProxyURI Proxy;
    ASSERT_TRUE(ReadProxyURI("sips:p.example.net", Proxy));
    EXPECT_EQ(Proxy.Transport, TTransport::Tls);
    // The assignment runs before the call, so each reading starts from an empty value. Otherwise
    // the nullopt expected of the last URI could be hidden by a transport left from the one
    // before.
    ASSERT_TRUE(ReadProxyURI("sip:p.example.net;Transport=TCP", Proxy = {}));
    EXPECT_EQ(Proxy.Transport, TTransport::Tcp);
    ASSERT_TRUE(ReadProxyURI("sip:p.example.net", Proxy = {}));
    EXPECT_EQ(Proxy.Transport, std::nullopt);
}

// The user's own header lines: written "Name: value", never one of ours, never a line
// break or NUL that would end the header or add another.
TEST(UserHeader, ReadOrRefused)
{
    struct TCase
    {
        // A string_view carries its own length, so the row with a NUL inside can be given in full:
        // its 8 characters run past the NUL, where a plain C string would end at "X-A: b" and be
        // accepted.
        std::string_view Text;
        const char* Line; // nullptr: refused
    };
    // Spaces around the value are trimmed and one is put after the colon, even when the value is
    // empty. Reserved names are refused in any case and in compact form: "call-id" as well as "m",
    // which is Contact.
    const TCase Cases[] = {
        { "P-Asserted-Identity: <sip:+33123456789@example.net>",
          "P-Asserted-Identity: <sip:+33123456789@example.net>" },
        { "X-Campaign:  spring ", "X-Campaign: spring" },
        { "X-Empty:", "X-Empty: " },
        { "X-A: b\r\nVia: x", nullptr },
        { "X-A: b\nc", nullptr },
        { std::string_view("X-A: b\0c", 8), nullptr },
        { "No colon", nullptr },
        { ": value", nullptr },
        { "Bad Name: v", nullptr },
        { "Via: SIP/2.0/UDP x", nullptr },
        { "call-id: x", nullptr },
        { "m: <sip:x>", nullptr },
        { "Route: <sip:x;lr>", nullptr },
        { "Content-Length: 0", nullptr },
        { "Require: 100rel", nullptr },
    };
    for (const TCase& Case : Cases) {
        // Both are new for each row, so an error text found after a refusal comes from that
        // refusal and not from an earlier one.
        std::string Line, Error;
        const bool Valid = ReadUserHeader(Case.Text, Line, Error);
        EXPECT_EQ(Valid, Case.Line != nullptr) << Case.Text;
        if (Valid)
            EXPECT_EQ(Line, Case.Line);
        else
            EXPECT_FALSE(Error.empty());
    }
}
