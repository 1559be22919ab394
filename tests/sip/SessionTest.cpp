// Incoming sessions: the ringing answer, CANCEL and BYE, responses, lookup by Call-ID,
// bad input and floods.
#include "SIPTestKit.h"

#include <gtest/gtest.h>

namespace {

// Builds a whole request with the method both in the request line and in CSeq. Content-Length is
// counted from MessageBody, so the two cannot disagree. The To value carries no tag, which leaves
// the client to add its own. An INVITE and a CANCEL made with the same CallId and CSeq belong
// together.
std::string Incoming(const std::string& Method, const std::string& CallId,
                     const std::string& CSeq = "1", const std::string& MessageBody = "")
{
    return Method + " sip:alice@127.0.0.1 SIP/2.0\r\n"
        + "Via: SIP/2.0/UDP 10.9.8.7:5062;rport;branch=z9hG4bKc1\r\n"
        + "Via: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bKc0\r\n" + "From: Carol <sip:carol@x>;tag=c\r\n"
        + "To: <sip:alice@127.0.0.1>\r\n" + "Call-ID: " + CallId + "\r\n" + "CSeq: " + CSeq + " "
        + Method + "\r\n" + "Content-Length: " + std::to_string(MessageBody.size()) + "\r\n\r\n"
        + MessageBody;
}

const std::string OfferBody = "v=0\r\nm=audio 7078 RTP/AVP 8\r\n";

struct TSessionFixture : ::testing::Test
{
    // Declared first, so it is built before the client and destroyed after it. The value lies
    // above the signed 32-bit limit of 2147483647 but still fits an unsigned 32-bit number.
    TFixedTicks FixedTicks { 3000000000u };
    TPeer Server;
    TRecordingClient Client;

    void SetUp() override
    {
        // Start sends the REGISTER at once, so the port has to be known before it.
        Client.ServerPort = Server.Port();
        Client.Start("Alice", "127.0.0.1", "alice", "pw");
        // Taken off the peer's socket here, so that the next Receive in a test returns the
        // client's answer and not this older text.
        Server.Receive(); // the REGISTER
        // State and flag are set by hand instead of feeding a 200, so each test begins registered
        // without depending on how responses are handled.
        Client.State = ssRegistered;
        Client.Registration.Registered = true;
        Client.AcceptCalls = true;
        Client.Clear();
    }

    // Leaves one ringing session and empty records. A failed ASSERT returns from this helper
    // alone; the calling test goes on after it.
    void Ring(const std::string& CallId = "in-1@x")
    {
        Client.Feed(Incoming("INVITE", CallId, "1", OfferBody));
        ASSERT_EQ(Client.State, ssIncoming);
        Client.Clear();
    }

    // The session's own To tag: 64 random bits.
    static std::string TagOf(const TSession& Session)
    {
        // The last ";tag=" is the session's own, since the caller's To value may already hold one.
        // Adding 5 skips the marker itself, and the resize below cuts the CRLF that ends ToText:
        // "<sip:a>;tag=t;tag=" plus 16 digits and CRLF gives just the 16 digits.
        std::string Tag = Session.ToText.substr(Session.ToText.rfind(";tag=") + 5);
        Tag.resize(Tag.size() - 2);
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(Tag.size(), 16u);
        EXPECT_EQ(Tag.find_first_not_of("0123456789ABCDEF"), std::string::npos);
        return Tag;
    }

    static std::string StatusLine(const std::string& Text)
    {
        return Text.substr(0, Text.find('\r'));
    }
};

TEST_F(TSessionFixture, AnIncomingInviteRingsWithTheSessionsHeaderBlock)
{
    Client.Feed(Incoming("INVITE", "in-1@x", "1", OfferBody));
    ASSERT_EQ(Client.Sent.size(), 1u);
    ASSERT_EQ(Client.Sessions.Count(), 1u);
    // Both Via lines; the top one with the source's address and port, where it goes.
    EXPECT_TRUE(SameBytes("SIP/2.0 180 RINGING\r\n"
                          "Via: SIP/2.0/UDP 10.9.8.7:5062;rport="
                              + std::to_string(Server.Port())
                              + ";branch=z9hG4bKc1;received=127.0.0.1\r\n"
                                "Via: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bKc0\r\n"
                                "From: Carol <sip:carol@x>;tag=c\r\n"
                                "To: <sip:alice@127.0.0.1>;tag="
                              + TagOf(*Client.Sessions[0])
                              + "\r\n"
                                "Call-ID: in-1@x\r\n"
                                "Max-Forwards: 70\r\n"
                                "Expires: 1800\r\n"
                                "User-Agent: Tonecast/" TONECAST_VERSION "\r\n"
                                "CSeq: 1 INVITE\r\n"
                                "Content-Length: 0\r\n\r\n",
                          Client.Sent[0]));
    // Sent to the address of the top Via.
    EXPECT_TRUE(SameBytes(Client.Sent[0], Server.Receive()));
    EXPECT_EQ(Client.State, ssIncoming);
    EXPECT_EQ(Client.RemoteSdp, OfferBody);
    // The offer is reported before the new state, so a handler of the state change already finds
    // RemoteSdp filled. The 15 is the number of ssIncoming.
    EXPECT_EQ(Client.Events, (std::vector<std::string> { "sdp", "state 15" }));
    ASSERT_EQ(Client.Sessions.Count(), 1u);
    EXPECT_EQ(Client.CurrentSession, Client.Sessions[0]);
    EXPECT_EQ(Client.Sessions[0]->CallID, "in-1@x");

    // A tag already in the To value gets the session's appended all the same.
    Client.State = ssRegistered;
    // The 25 is the length of the replaced header without its CRLF: 4 for "To: " and 21 for the
    // address in brackets. The state was put back because ssIncoming would answer busy; the first
    // session stays in the list, hence a count of 2 below.
    std::string Tagged = Incoming("INVITE", "in-2@x");
    Tagged.replace(Tagged.find("To: <sip:alice@127.0.0.1>"), 25, "To: <sip:alice@127.0.0.1>;tag=t");
    Client.Feed(Tagged);
    ASSERT_EQ(Client.Sessions.Count(), 2u);
    EXPECT_EQ(Client.Sessions[1]->ToText,
              "<sip:alice@127.0.0.1>;tag=t;tag=" + TagOf(*Client.Sessions[1]) + "\r\n");
}

TEST_F(TSessionFixture, TheSameInviteAgainIsIgnored)
{
    Ring();
    // With the session's Call-ID known, a repeated INVITE must neither ring again nor add a
    // session.
    Client.Feed(Incoming("INVITE", "in-1@x", "1", OfferBody));
    Client.Feed(Incoming("ACK", "in-1@x"));
    Client.Feed(Incoming("OPTIONS", "in-1@x", "2"));
    EXPECT_TRUE(Client.Sent.empty());
    EXPECT_TRUE(Client.Events.empty());
    EXPECT_EQ(Client.Sessions.Count(), 1u);
}

TEST_F(TSessionFixture, CancelWhileRingingEndsTheSession)
{
    Ring();
    // Read before the CANCEL, which removes the session that holds the tag.
    std::string Tag = TagOf(*Client.Sessions[0]);
    Client.Feed(Incoming("CANCEL", "in-1@x", "1"));
    ASSERT_EQ(Client.Sent.size(), 1u);
    EXPECT_EQ(StatusLine(Client.Sent[0]), "SIP/2.0 200 OK");
    EXPECT_NE(Client.Sent[0].find("\r\nCSeq: 1 CANCEL\r\n"), std::string::npos);
    EXPECT_NE(Client.Sent[0].find("\r\nTo: <sip:alice@127.0.0.1>;tag=" + Tag + "\r\n"),
              std::string::npos);
    EXPECT_EQ(Client.State, ssIncomingCancelled);
    EXPECT_EQ(Client.Events, (std::vector<std::string> { "state 18", "ended" }));
    EXPECT_EQ(Client.Sessions.Count(), 0u);
    // The session is gone, so a pointer left here would dangle.
    EXPECT_EQ(Client.CurrentSession, nullptr);

    // A CANCEL that comes again finds no session any more.
    Client.Clear();
    Client.Feed(Incoming("CANCEL", "in-1@x", "1"));
    ASSERT_EQ(Client.Sent.size(), 1u);
    EXPECT_EQ(StatusLine(Client.Sent[0]), "SIP/2.0 481 Call/Transaction Does Not Exist");

    // From ssIncomingCancelled a new call is accepted.
    Client.Clear();
    Ring("in-2@x");
    EXPECT_EQ(Client.Sessions.Count(), 1u);
}

TEST_F(TSessionFixture, ByeWhileRingingIsAnsweredAndChangesNothing)
{
    Ring();
    // While ringing, CANCEL is what ends a session; a BYE gets its 200 but leaves state and
    // session as they were.
    Client.Feed(Incoming("BYE", "in-1@x", "2"));
    ASSERT_EQ(Client.Sent.size(), 1u);
    EXPECT_EQ(StatusLine(Client.Sent[0]), "SIP/2.0 200 OK");
    EXPECT_NE(Client.Sent[0].find("\r\nCSeq: 2 BYE\r\n"), std::string::npos);
    EXPECT_EQ(Client.State, ssIncoming);
    EXPECT_TRUE(Client.Events.empty());
    EXPECT_EQ(Client.Sessions.Count(), 1u);
}

TEST_F(TSessionFixture, ByeWhileConnectedAndTheAnswerToOurByeFinishTheSession)
{
    Ring();
    // Forcing the state stands for accepting the call. The session from Ring is still in the list,
    // and the BYE now ends it.
    Client.State = ssConnected;
    Client.Feed(Incoming("BYE", "in-1@x", "2"));
    EXPECT_EQ(Client.State, ssRemoteHangUp);
    EXPECT_EQ(Client.Events, (std::vector<std::string> { "state 14", "ended" }));
    EXPECT_EQ(Client.Sessions.Count(), 0u);
    EXPECT_EQ(Client.CurrentSession, nullptr);

    Client.State = ssRegistered;
    Ring("in-3@x");
    Client.State = ssConnected;
    // Neither response may act while connected: the 200 names a BYE, but that counts only in
    // ssHangingUp, as the steps below show.
    Client.Feed(Response("180 Ringing", "in-3@x", "1 INVITE"));
    Client.Feed(Response("200 OK", "in-3@x", "2 BYE"));
    EXPECT_TRUE(Client.Events.empty());
    EXPECT_EQ(Client.Sessions.Count(), 1u);
    Client.State = ssHangingUp;
    // A status outside the valid range is reported as an error and otherwise ignored, so the
    // session survives until the real 200 arrives.
    Client.Feed(Response("700 Odd", "in-3@x", "2 BYE"));
    EXPECT_EQ(Client.ErrorCode, 5);
    Client.Feed(Response("200 OK", "in-3@x", "2 BYE"));
    EXPECT_EQ(Client.State, ssRegistered);
    EXPECT_EQ(Client.Events, (std::vector<std::string> { "error 5", "ended", "state 2" }));
    EXPECT_EQ(Client.Sessions.Count(), 0u);
    EXPECT_TRUE(Client.Sent.empty());
}

TEST_F(TSessionFixture, OnlyTheAcceptingStatesCreateSessions)
{
    struct
    {
        TSIPState State;
        bool Creates;
    } Rows[] = {
        { ssRegistered, true },        { ssNoAnswer, true },   { ssRemoteHangUp, true },
        { ssIncomingCancelled, true }, { ssIdle, false },      { ssRegistering, false },
        { ssIncoming, false },         { ssConnected, false }, { ssRinging, false },
        { ssDeclined, false },
    };
    int Number = 0;
    for (const auto& Row : Rows) {
        Client.Clear();
        Client.State = Row.State;
        // Sessions of earlier rows stay in the list, so the growth is compared and not the total.
        // The counts are unsigned: a drop would wrap to a huge number and fail the check too.
        size_t Before = Client.Sessions.Count();
        // Each row needs a fresh Call-ID, since a known one would be ignored instead of ringing or
        // being refused.
        Client.Feed(Incoming("INVITE", "state-" + std::to_string(++Number)));
        EXPECT_EQ(Client.Sessions.Count() - Before, Row.Creates ? 1u : 0u) << int(Row.State);
        // One answer either way: ringing for a session, busy otherwise (RFC 3261 §8.2).
        ASSERT_EQ(Client.Sent.size(), 1u) << int(Row.State);
        EXPECT_EQ(StatusLine(Client.Sent[0]),
                  Row.Creates ? "SIP/2.0 180 RINGING" : "SIP/2.0 486 Busy Here")
            << int(Row.State);
        EXPECT_EQ(Client.State, Row.Creates ? ssIncoming : Row.State);
    }
}

TEST_F(TSessionFixture, CallIdsCompareExactly)
{
    Ring("Abc-1@Host");
    Client.Feed(Incoming("CANCEL", "abc-1@host"));
    ASSERT_EQ(Client.Sent.size(), 1u);
    EXPECT_EQ(StatusLine(Client.Sent[0]), "SIP/2.0 481 Call/Transaction Does Not Exist");
    EXPECT_EQ(Client.Sessions.Count(), 1u);
    EXPECT_EQ(Client.CurrentSession, nullptr); // every dispatch sets it anew
    // A pointer that is neither null nor valid shows that a failed Find writes null itself. It is
    // compared but not dereferenced.
    TSession* Found = reinterpret_cast<TSession*>(1);
    EXPECT_FALSE(Client.Sessions.Find("ABC-1@HOST", Found));
    EXPECT_EQ(Found, nullptr);
    EXPECT_TRUE(Client.Sessions.Find("Abc-1@Host", Found));
    EXPECT_EQ(Found, Client.Sessions[0]);
}

TEST_F(TSessionFixture, MissingHeadersGiveEmptyValuesAndNoCrash)
{
    for (const char* Missing : { "Call-ID", "From", "To", "Via", "CSeq" }) {
        SCOPED_TRACE(Missing);
        Client.Sessions.Clear();
        Client.Clear();
        Client.State = ssRegistered;
        std::string Invite = Incoming("INVITE", "hdr@x");
        std::string Cancel = Incoming("CANCEL", "hdr@x");
        for (std::string* Text : { &Invite, &Cancel }) {
            // Drop every line of that header.
            size_t At;
            // The leading CRLF keeps a name from matching inside another line. Erasing starts
            // after it, at At + 2, and the length, next CRLF minus At, covers the line with its
            // own CRLF. The CRLF left in place lets the next round find a second Via.
            while ((At = Text->find("\r\n" + std::string(Missing) + ":")) != std::string::npos)
                Text->erase(At + 2, Text->find("\r\n", At + 2) - At);
        }
        Client.Feed(Invite);
        ASSERT_EQ(Client.Sessions.Count(), 1u);
        ASSERT_EQ(Client.Sent.size(), 1u);
        // Without a Via there is nothing to copy; the answer goes to the sender.
        EXPECT_EQ(Client.Sent[0].find("\r\n" + std::string(Missing) + ": ") != std::string::npos,
                  std::string(Missing) != "Via");
        // With no Call-ID both requests carry the same empty value, so the CANCEL still finds the
        // session.
        Client.Feed(Cancel);
        EXPECT_EQ(Client.Sessions.Count(), 0u);
        EXPECT_EQ(Client.State, ssIncomingCancelled);
    }
}

TEST_F(TSessionFixture, AFloodOfFreshInvitesLeavesOneSession)
{
    // The first INVITE moves the state to ssIncoming, which accepts no calls, so memory does not
    // grow with the number of callers.
    for (int i = 0; i < 1000; ++i)
        Client.Feed(Incoming("INVITE", "flood-" + std::to_string(i) + "@x", "1", OfferBody));
    EXPECT_EQ(Client.Sessions.Count(), 1u);
    // The first rings; every later caller hears busy at once.
    ASSERT_EQ(Client.Sent.size(), 1000u);
    EXPECT_EQ(StatusLine(Client.Sent[0]), "SIP/2.0 180 RINGING");
    EXPECT_EQ(StatusLine(Client.Sent[999]), "SIP/2.0 486 Busy Here");
    EXPECT_EQ(Client.State, ssIncoming);
}

TEST(Session, ARingingAnswerThatCannotBeSentLeavesNoSession)
{
    TRecordingClient Client; // never started: no socket
    Client.State = ssRegistered;
    Client.AcceptCalls = true;
    Client.Feed(Incoming("INVITE", "in-1@x", "1", OfferBody));
    // The failure is recorded without an exception leaving Feed. The session is taken back, and
    // neither the offer nor a state change is reported.
    EXPECT_EQ(Client.ErrorCode, 7);
    EXPECT_EQ(Client.Sessions.Count(), 0u);
    EXPECT_EQ(Client.CurrentSession, nullptr);
    EXPECT_EQ(Client.State, ssRegistered);
    EXPECT_EQ(Client.Events, (std::vector<std::string> { "error 7" }));
}

TEST(Session, FreeingTheClientFreesItsSessions)
{
    // The leak checker of the sanitizer build sees a session that is not freed.
    TPeer Server;
    auto Client = std::make_unique<TRecordingClient>();
    Client->ServerPort = Server.Port();
    Client->Start("Alice", "127.0.0.1", "alice", "pw");
    Client->AcceptCalls = true;
    for (int i = 0; i < 3; ++i) {
        // Each INVITE leaves ssIncoming behind, so the state is put back or the next call would
        // get busy and no session.
        Client->State = ssRegistered;
        Client->Feed(Incoming("INVITE", "keep-" + std::to_string(i)));
    }
    ASSERT_EQ(Client->Sessions.Count(), 3u);
    Client.reset();
}

} // namespace
