// The registration and call state machine: responses by state and transaction, HangUp,
// requests in the client's own dialog and from others, and the reporting of errors.
#include "SIPTestKit.h"

#include <gtest/gtest.h>

namespace {

using TStrings = std::vector<std::string>;

// The first word of each text sent.
TStrings Methods(const TStrings& Sent)
{
    TStrings Result;
    // A request yields its method and a response yields "SIP/2.0". A text without a blank is taken
    // whole, since find then returns npos.
    for (const auto& Text : Sent)
        Result.push_back(Text.substr(0, Text.find(' ')));
    return Result;
}

// Turns a list into one string, so that a failed comparison prints both sequences in full. {
// "state 5", "sdp" } becomes "[state 5, sdp]" and an empty list "[]", which keeps "nothing
// happened" visible in the output.
std::string Join(const TStrings& Items)
{
    std::string Result;
    for (const auto& Item : Items)
        Result += (Result.empty() ? "" : ", ") + Item;
    return "[" + Result + "]";
}

// A client started against a loopback server, ready to be put into any state.
struct TStarted
{
    // Declared before Client and so destroyed after it. A client that counts as registered sends a
    // REGISTER from its destructor, and the peer is still there to take it.
    TPeer Server;
    TRecordingClient Client;
    TStarted()
    {
        // Has to come before Start, which sends to this port.
        Client.ServerPort = Server.Port();
        Client.BuildSdpOffer("192.0.2.7", 5004);
        Client.Start("Alice", "127.0.0.1", "alice", "s3cret");
        // Start leaves ssRegistering with "1 REGISTER" pending. Clear drops the texts and events
        // recorded so far; the Call-ID stays and is what the tests put into their responses.
        Client.Clear();
    }
    // Puts the client into State with a pending transaction Live ("2 INVITE"; none when
    // empty), as the operations would have left them.
    void Put(TSIPState State, TSIPTransaction Transaction, const std::string& Live = "",
             bool Registered = true, bool Authorized = false, bool Provisional = false)
    {
        // Assigned directly and not through SetState, which would record a state event and spoil
        // the lists the tests compare.
        Client.State = State;
        Client.Transaction = Transaction;
        Client.Registration.Registered = Registered;
        // Were it kept, a response to "1 REGISTER" would still find its request. The row with a
        // duplicate 200 while inviting relies on that request being gone.
        Client.Transactions.clear(); // the REGISTER of Start
        if (Transaction == trInvite)
            Client.LastMethod = "INVITE"; // as Call would have left it
        // Without a pending transaction the CSeq counter also stays where Start left it, and the
        // flags Authorized and Provisional have no effect.
        if (Live.empty())
            return;
        // stoul reads the digits and stops at the blank, so "2 INVITE" gives 2 and the rest after
        // the blank is the method. A text that does not begin with a number would throw.
        uint32_t Number = static_cast<uint32_t>(std::stoul(Live));
        std::string Method = Live.substr(Live.find(' ') + 1);
        // Built by hand with a fixed branch and the present clock value, so it looks freshly sent.
        // The request text is just a request line, enough for the client to have something to
        // refer to.
        auto Pending = std::make_unique<TClientTransaction>(
            Method, Number, "B", "sip:bob@127.0.0.1", Method + " sip:bob@127.0.0.1 SIP/2.0\r\n",
            Client.ServerAddress, TCustomSIPClient::ClockSource());
        // Marks that credentials have already been sent. A further challenge then means they were
        // refused, and the client must give up instead of trying again without end.
        Pending->Authorized = Authorized;
        // Decides what HangUp may do: a CANCEL goes out at once when a provisional response has
        // come, and is held back otherwise.
        if (Provisional)
            Pending->ReceivedProvisional(TCustomSIPClient::ClockSource());
        // The list takes ownership; Pending is null from here on, so the flags above have to be
        // set first.
        Client.Transactions.push_back(std::move(Pending));
        // The next request takes the number after the counter, so the counter must not lie below
        // the pending one. With "4 REGISTER" it rises from 1 to 4 and the following request gets
        // 5; with "1 REGISTER" it stays at 1.
        Client.CSeqCounter = std::max(Client.CSeqCounter, Number);
    }
};

// A 401 is answered from WWW-Authenticate and a 407 from Proxy-Authenticate. The constants are
// kept apart because a row feeds the wrong one on purpose: a 401 with the proxy header counts as
// having no challenge and ends in error 6. Each ends with CRLF, being a complete header line.
const std::string Challenge401 = "WWW-Authenticate: Digest realm=\"r\",nonce=\"n\"\r\n";
const std::string Challenge407 = "Proxy-Authenticate: Digest realm=\"r\",nonce=\"n\"\r\n";

// Feeds one response per row to a client put into a given state, then compares state, events, sent
// requests, SDP and socket. The rows run from provisional responses through success and challenges
// to failures and late answers. A response acts only when its CSeq names the pending transaction;
// a bad status code is the exception, as it is reported as an error.
TEST(HandleResponse, RowsByStateAndTransaction)
{
    // A failed INVITE is acknowledged first and the call reported as ended. A registered client
    // then sends a new REGISTER; one that is not registered closes and goes idle. The status picks
    // the state reported in between: 9 for 408 and 487, 11 for 500 and 503, 10 for the other
    // refusals here, including 302, which is not followed.
    struct
    {
        const char* Case;
        // The state before the response. The same status can act differently by state: 180 moves
        // ssInviting, ssTrying and ssAuthenticating to ssRinging, but leaves ssConnected alone,
        // and 100 does not take ssRinging back to ssTrying.
        TSIPState State;
        // Tells a REGISTER from an un-REGISTER, which look alike in CSeq. A 200 to the first leads
        // to ssRegistered and "registered", a 200 to the second to ssIdle and a closed socket;
        // even a 404 completes the second in that way.
        TSIPTransaction Transaction;
        // The values are positional, so a new field has to be added to every row at the same
        // place. An empty CSeq drops the header from the message. PresetSdp is what the client
        // held before and shows which SDP wins: a 100 replaces "old" with "new", while 180, 183
        // and 200 keep "a" and ignore "b".
        std::string Status, CSeq, Extra, Body, PresetSdp;
        // ssIdle here also stands for a closed socket, which the loop checks for every row.
        TSIPState After;
        // Both lists are in order and must match exactly, so an extra event or request fails the
        // row. A challenged INVITE expects ACK before the new INVITE, because the first one has
        // ended with a final response that needs its ACK.
        TStrings Events, Sent;
        // What the client holds afterwards. A 200 that connects the call with no SDP at all still
        // reports "sdp", with this value empty, so a listener is told once in either case.
        std::string RemoteSdp;
        // Equal to CSeq when the response belongs to the pending request, and different for late
        // or repeated ones. A 200 to "2 INVITE" while "3 REGISTER" is pending changes nothing, and
        // neither does one to an INVITE with no transaction left.
        std::string Live; // the pending transaction
        // Authorized turns the next challenge into a refusal with error 6. Registered decides
        // where a failed call leads: the row with 486 and false ends idle after the ACK, without a
        // REGISTER. A refused REGISTER goes idle even where the flag is true.
        bool Authorized, Registered;
    } Rows[] = {
        { "100 to the REGISTER",
          ssRegistering,
          trRegister,
          "100 Trying",
          "1 REGISTER",
          "",
          "",
          "",
          ssTrying,
          { "state 5" },
          {},
          "",
          "1 REGISTER",
          false,
          true },
        { "100 with a body replaces SDP",
          ssInviting,
          trInvite,
          "100 Trying",
          "2 INVITE",
          "",
          "new",
          "old",
          ssTrying,
          { "state 5", "sdp" },
          {},
          "new",
          "2 INVITE",
          false,
          true },
        { "100 while ringing",
          ssRinging,
          trInvite,
          "100 Trying",
          "2 INVITE",
          "",
          "",
          "",
          ssRinging,
          {},
          {},
          "",
          "2 INVITE",
          false,
          true },
        { "180",
          ssInviting,
          trInvite,
          "180 Ringing",
          "2 INVITE",
          "",
          "",
          "",
          ssRinging,
          { "state 7" },
          {},
          "",
          "2 INVITE",
          false,
          true },
        { "180 with SDP",
          ssTrying,
          trInvite,
          "180 Ringing",
          "2 INVITE",
          "",
          "sdp",
          "",
          ssRinging,
          { "state 7", "sdp" },
          {},
          "sdp",
          "2 INVITE",
          false,
          true },
        { "180 keeps earlier SDP",
          ssAuthenticating,
          trInvite,
          "180 Ringing",
          "2 INVITE",
          "",
          "b",
          "a",
          ssRinging,
          { "state 7" },
          {},
          "a",
          "2 INVITE",
          false,
          true },
        { "180 when connected",
          ssConnected,
          trInvite,
          "180 Ringing",
          "2 INVITE",
          "",
          "",
          "",
          ssConnected,
          {},
          {},
          "",
          "2 INVITE",
          false,
          true },
        { "183 with SDP",
          ssRinging,
          trInvite,
          "183 Session Progress",
          "2 INVITE",
          "",
          "sdp",
          "",
          ssRinging,
          { "sdp" },
          {},
          "sdp",
          "2 INVITE",
          false,
          true },
        { "183 keeps earlier SDP",
          ssRinging,
          trInvite,
          "183 Session Progress",
          "2 INVITE",
          "",
          "b",
          "a",
          ssRinging,
          {},
          {},
          "a",
          "2 INVITE",
          false,
          true },
        { "200 to the REGISTER",
          ssRegistering,
          trRegister,
          "200 OK",
          "1 REGISTER",
          "",
          "",
          "",
          ssRegistered,
          { "state 2", "registered" },
          {},
          "",
          "1 REGISTER",
          false,
          true },
        { "200 to the REGISTER after 100",
          ssTrying,
          trRegister,
          "200 OK",
          "1 REGISTER",
          "",
          "",
          "",
          ssRegistered,
          { "state 2", "registered" },
          {},
          "",
          "1 REGISTER",
          false,
          true },
        { "200 to the INVITE without any SDP",
          ssRinging,
          trInvite,
          "200 OK",
          "2 INVITE",
          "",
          "",
          "",
          ssConnected,
          { "sdp", "state 12" },
          { "ACK" },
          "",
          "2 INVITE",
          false,
          true },
        { "200 keeps the 183's SDP",
          ssRinging,
          trInvite,
          "200 OK",
          "2 INVITE",
          "",
          "b",
          "a",
          ssConnected,
          { "state 12" },
          { "ACK" },
          "a",
          "2 INVITE",
          false,
          true },
        { "200 to the BYE",
          ssHangingUp,
          trInvite,
          "200 OK",
          "3 BYE",
          "",
          "",
          "",
          ssRegistered,
          { "ended", "state 2" },
          {},
          "",
          "3 BYE",
          false,
          true },
        { "200 to an INVITE without a transaction",
          ssConnected,
          trInvite,
          "200 OK",
          "2 INVITE",
          "",
          "",
          "",
          ssConnected,
          {},
          {},
          "",
          "",
          false,
          true },
        { "duplicate 200 to the REGISTER while inviting",
          ssInviting,
          trInvite,
          "200 OK",
          "1 REGISTER",
          "",
          "",
          "",
          ssInviting,
          {},
          {},
          "",
          "2 INVITE",
          false,
          true },
        { "401 to the REGISTER",
          ssRegistering,
          trRegister,
          "401 Unauthorized",
          "1 REGISTER",
          Challenge401,
          "",
          "",
          ssAuthenticating,
          { "state 4" },
          { "REGISTER" },
          "",
          "1 REGISTER",
          false,
          true },
        { "407 to the INVITE",
          ssInviting,
          trInvite,
          "407 Proxy Authentication Required",
          "2 INVITE",
          Challenge407,
          "",
          "",
          ssAuthenticating,
          { "state 4" },
          { "ACK", "INVITE" },
          "",
          "2 INVITE",
          false,
          true },
        { "407 after 100 answered again",
          ssTrying,
          trInvite,
          "407 Proxy Authentication Required",
          "2 INVITE",
          Challenge407,
          "",
          "",
          ssAuthenticating,
          { "state 4" },
          { "ACK", "INVITE" },
          "",
          "2 INVITE",
          false,
          true },
        { "401 while ringing",
          ssRinging,
          trInvite,
          "401 Unauthorized",
          "2 INVITE",
          Challenge401,
          "",
          "",
          ssAuthenticating,
          { "state 4" },
          { "ACK", "INVITE" },
          "",
          "2 INVITE",
          false,
          true },
        { "second challenge: credentials refused",
          ssAuthenticating,
          trRegister,
          "401 Unauthorized",
          "2 REGISTER",
          Challenge401,
          "",
          "",
          ssIdle,
          { "state 6", "ended", "state 0", "close", "error 6" },
          {},
          "",
          "2 REGISTER",
          true,
          true },
        { "second challenge of the INVITE",
          ssAuthenticating,
          trInvite,
          "407 Proxy Authentication Required",
          "3 INVITE",
          Challenge407,
          "",
          "",
          ssRegistering,
          { "state 10", "ended", "state 1", "error 6" },
          { "ACK", "REGISTER" },
          "",
          "3 INVITE",
          true,
          true },
        { "401 without its header",
          ssRegistering,
          trRegister,
          "401 Unauthorized",
          "1 REGISTER",
          Challenge407,
          "",
          "",
          ssIdle,
          { "state 6", "ended", "state 0", "close", "error 6" },
          {},
          "",
          "1 REGISTER",
          false,
          true },
        { "407 with MD5-sess",
          ssInviting,
          trInvite,
          "407 Proxy Authentication Required",
          "2 INVITE",
          "Proxy-Authenticate: Digest realm=\"r\",algorithm=MD5-sess\r\n",
          "",
          "",
          ssRegistering,
          { "state 10", "ended", "state 1", "error 6" },
          { "ACK", "REGISTER" },
          "",
          "2 INVITE",
          false,
          true },
        { "401 with lower-case md5",
          ssRegistering,
          trRegister,
          "401 Unauthorized",
          "1 REGISTER",
          "WWW-Authenticate: Digest realm=\"r\",algorithm=md5\r\n",
          "",
          "",
          ssAuthenticating,
          { "state 4" },
          { "REGISTER" },
          "",
          "1 REGISTER",
          false,
          true },
        { "403 to the REGISTER",
          ssRegistering,
          trRegister,
          "403 Forbidden",
          "1 REGISTER",
          "",
          "",
          "",
          ssIdle,
          { "state 6", "ended", "state 0", "close", "error 6" },
          {},
          "",
          "1 REGISTER",
          false,
          true },
        { "503 to the REGISTER",
          ssTrying,
          trRegister,
          "503 Service Unavailable",
          "1 REGISTER",
          "",
          "",
          "",
          ssIdle,
          { "state 11", "ended", "state 0", "close" },
          {},
          "",
          "1 REGISTER",
          false,
          true },
        { "403 to the INVITE",
          ssInviting,
          trInvite,
          "403 Forbidden",
          "2 INVITE",
          "",
          "",
          "",
          ssRegistering,
          { "state 10", "ended", "state 1" },
          { "ACK", "REGISTER" },
          "",
          "2 INVITE",
          false,
          true },
        { "406 while ringing",
          ssRinging,
          trInvite,
          "406 Not Acceptable",
          "2 INVITE",
          "",
          "",
          "",
          ssRegistering,
          { "state 10", "ended", "state 1" },
          { "ACK", "REGISTER" },
          "",
          "2 INVITE",
          false,
          true },
        { "404 to the un-REGISTER",
          ssRegistering,
          trUnregister,
          "404 Not Found",
          "3 REGISTER",
          "",
          "",
          "",
          ssIdle,
          { "state 0", "close" },
          {},
          "",
          "3 REGISTER",
          false,
          true },
        { "404 to the INVITE",
          ssInviting,
          trInvite,
          "404 Not Found",
          "2 INVITE",
          "",
          "",
          "",
          ssRegistering,
          { "state 10", "ended", "state 1" },
          { "ACK", "REGISTER" },
          "",
          "2 INVITE",
          false,
          true },
        { "486",
          ssRinging,
          trInvite,
          "486 Busy Here",
          "2 INVITE",
          "",
          "",
          "",
          ssRegistering,
          { "state 10", "ended", "state 1" },
          { "ACK", "REGISTER" },
          "",
          "2 INVITE",
          false,
          true },
        { "480",
          ssTrying,
          trInvite,
          "480 Temporarily Unavailable",
          "2 INVITE",
          "",
          "",
          "",
          ssRegistering,
          { "state 10", "ended", "state 1" },
          { "ACK", "REGISTER" },
          "",
          "2 INVITE",
          false,
          true },
        { "488",
          ssRinging,
          trInvite,
          "488 Not Acceptable Here",
          "2 INVITE",
          "",
          "",
          "",
          ssRegistering,
          { "state 10", "ended", "state 1" },
          { "ACK", "REGISTER" },
          "",
          "2 INVITE",
          false,
          true },
        { "302 is not followed",
          ssRinging,
          trInvite,
          "302 Moved Temporarily",
          "2 INVITE",
          "",
          "",
          "",
          ssRegistering,
          { "state 10", "ended", "state 1" },
          { "ACK", "REGISTER" },
          "",
          "2 INVITE",
          false,
          true },
        { "487 while ringing",
          ssRinging,
          trInvite,
          "487 Request Terminated",
          "2 INVITE",
          "",
          "",
          "",
          ssRegistering,
          { "state 9", "ended", "state 1" },
          { "ACK", "REGISTER" },
          "",
          "2 INVITE",
          false,
          true },
        { "487 after the CANCEL",
          ssCancelling,
          trInvite,
          "487 Request Terminated",
          "2 INVITE",
          "",
          "",
          "",
          ssRegistering,
          { "state 9", "ended", "state 1" },
          { "ACK", "REGISTER" },
          "",
          "2 INVITE",
          false,
          true },
        { "408",
          ssRinging,
          trInvite,
          "408 Request Timeout",
          "2 INVITE",
          "",
          "",
          "",
          ssRegistering,
          { "state 9", "ended", "state 1" },
          { "ACK", "REGISTER" },
          "",
          "2 INVITE",
          false,
          true },
        { "500",
          ssRinging,
          trInvite,
          "500 Server Internal Error",
          "2 INVITE",
          "",
          "",
          "",
          ssRegistering,
          { "state 11", "ended", "state 1" },
          { "ACK", "REGISTER" },
          "",
          "2 INVITE",
          false,
          true },
        { "503",
          ssTrying,
          trInvite,
          "503 Service Unavailable",
          "2 INVITE",
          "",
          "",
          "",
          ssRegistering,
          { "state 11", "ended", "state 1" },
          { "ACK", "REGISTER" },
          "",
          "2 INVITE",
          false,
          true },
        { "603",
          ssRinging,
          trInvite,
          "603 Decline",
          "2 INVITE",
          "",
          "",
          "",
          ssRegistering,
          { "state 10", "ended", "state 1" },
          { "ACK", "REGISTER" },
          "",
          "2 INVITE",
          false,
          true },
        { "486 when not registered",
          ssRinging,
          trInvite,
          "486 Busy Here",
          "2 INVITE",
          "",
          "",
          "",
          ssIdle,
          { "state 10", "ended", "state 0", "close" },
          { "ACK" },
          "",
          "2 INVITE",
          false,
          false },
        { "bad status code",
          ssRinging,
          trInvite,
          "700 Weird",
          "2 INVITE",
          "",
          "",
          "",
          ssRinging,
          { "error 5" },
          {},
          "",
          "2 INVITE",
          false,
          true },
        { "200 to the un-REGISTER",
          ssRegistering,
          trUnregister,
          "200 OK",
          "3 REGISTER",
          "",
          "",
          "",
          ssIdle,
          { "state 0", "close" },
          {},
          "",
          "3 REGISTER",
          false,
          true },
        { "late 200 to the INVITE",
          ssRegistering,
          trUnregister,
          "200 OK",
          "2 INVITE",
          "",
          "",
          "",
          ssRegistering,
          {},
          {},
          "",
          "3 REGISTER",
          false,
          true },
        { "200 to the BYE after the un-REGISTER",
          ssRegistering,
          trUnregister,
          "200 OK",
          "3 BYE",
          "",
          "",
          "",
          ssRegistering,
          {},
          {},
          "",
          "3 BYE",
          false,
          true },
        { "481 to the BYE",
          ssRegistering,
          trUnregister,
          "481 Call Leg Does Not Exist",
          "3 BYE",
          "",
          "",
          "",
          ssRegistering,
          {},
          {},
          "",
          "3 BYE",
          false,
          true },
        { "challenge of the BYE",
          ssRegistering,
          trUnregister,
          "407 Proxy Authentication Required",
          "3 BYE",
          Challenge407,
          "",
          "",
          ssRegistering,
          {},
          {},
          "",
          "3 BYE",
          false,
          true },
        { "no CSeq",
          ssRegistering,
          trUnregister,
          "200 OK",
          "",
          "",
          "",
          "",
          ssRegistering,
          {},
          {},
          "",
          "3 REGISTER",
          false,
          true },
        { "challenge of the un-REGISTER",
          ssRegistering,
          trUnregister,
          "401 Unauthorized",
          "4 REGISTER",
          Challenge401,
          "",
          "",
          ssAuthenticating,
          { "state 4" },
          { "REGISTER" },
          "",
          "4 REGISTER",
          false,
          true },
    };
    for (const auto& Row : Rows) {
        SCOPED_TRACE(Row.Case);
        // A new client for each row, since state, SDP and the counter would carry over. The error
        // rows need it as well, because an error is reported once after each Start.
        TStarted Setup;
        auto& Client = Setup.Client;
        // Provisional keeps its default of false, even in rows whose state is ssRinging.
        Setup.Put(Row.State, Row.Transaction, Row.Live, Row.Registered, Row.Authorized);
        Client.RemoteSdp = Row.PresetSdp;
        // Made with the client's own Call-ID, so that matching by CSeq is what decides each row.
        std::string Message = Response(Row.Status, Client.CallID, Row.CSeq, Row.Extra, Row.Body);
        // With an empty CSeq the message holds the header name alone, "CSeq: " and CRLF, which is
        // 8 characters. They are removed to leave a message without the header, and such a
        // response must match no request.
        if (Row.CSeq.empty())
            Message.replace(Message.find("CSeq: \r\n"), 8, "");
        Client.Feed(Message);
        EXPECT_EQ(int(Client.State), int(Row.After));
        EXPECT_EQ(Join(Client.Events), Join(Row.Events));
        EXPECT_EQ(Join(Methods(Client.Sent)), Join(Row.Sent));
        EXPECT_EQ(Client.RemoteSdp, Row.RemoteSdp);
        // Compares two conditions, so it fails both when an idle client keeps its socket and when
        // an active one has lost it.
        EXPECT_EQ(Client.Socket == -1, Row.After == ssIdle);
        // The comparison is by text: "603 Decline" sorts before "7", but "700 Weird" after it, so
        // the row with the bad code is left out. The first condition leaves out late responses,
        // which must not touch the dialog values checked below.
        if (Row.Live == Row.CSeq && Row.CSeq.find("INVITE") != std::string::npos
            && Row.Status < "7") {
            EXPECT_EQ(Client.RemoteTo, "<sip:bob@127.0.0.1>;tag=far");
            // Provisional codes begin with 1 and sort before "2", so the call's final status is
            // checked from 200 on. The first three characters of the row give the expected number:
            // "486 Busy Here" gives 486.
            if (Row.Status >= "2") {
                EXPECT_EQ(std::to_string(Client.Outgoing.CallStatus), Row.Status.substr(0, 3));
            }
        }
    }
}

TEST(HandleResponse, RemoteToFallsBackToToValue)
{
    TStarted Setup;
    auto& Client = Setup.Client;
    Setup.Put(ssInviting, trInvite, "2 INVITE");
    // Written out by hand because the message must have no To header, while the texts from
    // Response carry one with the tag "far".
    Client.Feed("SIP/2.0 100 Trying\r\nCall-ID: " + Client.CallID
                + "\r\nCSeq: 2 INVITE\r\nContent-Length: 0\r\n\r\n");
    // Without a To in the response the client falls back on the value it sent, and the 100 still
    // takes effect.
    EXPECT_EQ(Client.RemoteTo, Client.ToValue);
    EXPECT_EQ(Client.State, ssTrying);
}

TEST(HandleResponse, CallInsideOnRegisteredActsAndUnregisterInsideConnectedKeepsTheAck)
{
    TStarted Setup;
    auto& Client = Setup.Client;
    // Runs in the middle of Feed. The state is already ssRegistered at that moment, or Call would
    // do nothing, and the client must not write over the new state once the handler returns.
    Client.OnRegistered = [](TSIPClient* C) { C->Call("0612345678"); };
    Client.Feed(Response("200 OK", Client.CallID, "1 REGISTER"));
    EXPECT_EQ(Client.State, ssInviting);
    EXPECT_EQ(Client.Transaction, trInvite);
    ASSERT_EQ(Join(Methods(Client.Sent)), "[INVITE]");
    // Kept now, while the INVITE is the latest request, to compare with the branch of the ACK
    // later.
    std::string InviteBranch = Client.Branch;

    // Unregister changes the state again and so calls this handler from within itself. The test
    // for ssConnected keeps that second call from unregistering once more.
    Client.OnStateChange = [](TSIPClient* C) {
        if (C->State == ssConnected)
            C->Unregister();
    };
    Client.Feed(Response("200 OK", Client.CallID, "2 INVITE", "", "v=0\r\n"));
    EXPECT_EQ(Client.State, ssRegistering);
    EXPECT_EQ(Client.Transaction, trUnregister);
    // The ACK stands before the REGISTER, so it is sent before the handler gets to act. Were
    // ssConnected reported first, the handler's Unregister would overtake the ACK or displace it.
    ASSERT_EQ(Join(Methods(Client.Sent)), "[INVITE, ACK, REGISTER]");
    EXPECT_NE(Client.Sent[1].find("ACK sip:0612345678@127.0.0.1 SIP/2.0\r\n"), std::string::npos);
    // The ACK of a 2xx has a branch of its own.
    EXPECT_NE(Client.Sent[1].find("branch=z9hG4bK"), std::string::npos);
    // The search above shows that a branch is present, this one that it is not the INVITE's.
    // Alone, this check would also pass for an ACK with no branch.
    EXPECT_EQ(Client.Sent[1].find("branch=z9hG4bK" + InviteBranch), std::string::npos);
    // The ACK repeats the number of its INVITE and uses up none of its own, so the REGISTER that
    // follows gets 3.
    EXPECT_NE(Client.Sent[1].find("CSeq: 2 ACK\r\n"), std::string::npos);
    EXPECT_NE(Client.Sent[2].find("CSeq: 3 REGISTER\r\n"), std::string::npos);
    EXPECT_EQ(Client.RemoteSdp, "v=0\r\n");
}

TEST(HangUp, Table)
{
    // HangUp picks its action by state. A call being placed is cancelled, a connected one gets a
    // BYE, and a registered client without a call unregisters. ssDeclined and ssIncomingCancelled
    // return to ssRegistered without sending. In the last rows the call is already ending, ended
    // or still ringing in, so "ended" is reported and nothing is sent; a second HangUp in
    // ssCancelling thus sends no second CANCEL.
    struct
    {
        // ssIdle and ssRegistering have no call to end and still move to ssNoAnswer; the Start
        // that fails to resolve its server takes the same path.
        TSIPState State, After;
        TStrings Events, Sent;
    } Rows[] = {
        { ssIdle, ssNoAnswer, { "state 9", "ended" }, {} },
        { ssRegistering, ssNoAnswer, { "state 9", "ended" }, {} },
        // Before any provisional response the CANCEL waits (RFC 3261 §9.1).
        { ssInviting, ssCancelling, { "state 8" }, {} },
        { ssRegistered, ssRegistering, { "state 1" }, { "REGISTER" } },
        { ssAuthenticating, ssCancelling, { "state 8" }, { "CANCEL" } },
        { ssTrying, ssCancelling, { "state 8" }, { "CANCEL" } },
        { ssRinging, ssCancelling, { "state 8" }, { "CANCEL" } },
        { ssDeclined, ssRegistered, { "state 2" }, {} },
        { ssIncomingCancelled, ssRegistered, { "state 2" }, {} },
        { ssConnected, ssHangingUp, { "state 13" }, { "BYE" } },
        { ssCancelling, ssCancelling, { "ended" }, {} },
        { ssNoAnswer, ssNoAnswer, { "ended" }, {} },
        { ssRefused, ssRefused, { "ended" }, {} },
        { ssServerError, ssServerError, { "ended" }, {} },
        { ssHangingUp, ssHangingUp, { "ended" }, {} },
        { ssRemoteHangUp, ssRemoteHangUp, { "ended" }, {} },
        { ssIncoming, ssIncoming, { "ended" }, {} },
    };
    for (const auto& Row : Rows) {
        SCOPED_TRACE(int(Row.State));
        TStarted Setup;
        // An INVITE is pending while the call is placed; it has had a provisional answer
        // once the state says so.
        bool Placing = Row.State == ssInviting || Row.State == ssAuthenticating
            || Row.State == ssTrying || Row.State == ssRinging || Row.State == ssCancelling;
        // The last argument is true for states without a pending INVITE too, but Put returns
        // before using it there. With ssInviting it is false, and that row expects no CANCEL to be
        // sent yet.
        Setup.Put(Row.State, trInvite, Placing ? "2 INVITE" : "", true, false,
                  Row.State != ssInviting);
        // Called directly and not from a handler, so the events below come from this one call.
        Setup.Client.HangUp();
        EXPECT_EQ(int(Setup.Client.State), int(Row.After));
        EXPECT_EQ(Join(Setup.Client.Events), Join(Row.Events));
        EXPECT_EQ(Join(Methods(Setup.Client.Sent)), Join(Row.Sent));
    }
}

TEST(Operations, CallAndUnregisterActOnlyWhereAllowed)
{
    // In these states Call must return quietly, with no request, no state change and no exception.
    for (TSIPState State : { ssInviting, ssConnected, ssDeclined, ssIdle, ssIncoming }) {
        TStarted Setup;
        Setup.Put(State, trRegister);
        Setup.Client.Call("1234");
        EXPECT_TRUE(Setup.Client.Sent.empty()) << int(State);
        EXPECT_EQ(Setup.Client.State, State);
    }
    // Each of these has no call in progress, so a new one may start. The state left by a call that
    // went unanswered or was ended by the far end needs no reset first.
    for (TSIPState State : { ssRegistered, ssNoAnswer, ssRemoteHangUp }) {
        TStarted Setup;
        Setup.Put(State, trRegister);
        Setup.Client.Call("1234");
        EXPECT_EQ(Join(Methods(Setup.Client.Sent)), "[INVITE]") << int(State);
    }
    TStarted Setup;
    // State and flag disagree on purpose. Unregister goes by the flag, so without a registration
    // it sends nothing, even in ssRegistered.
    Setup.Put(ssRegistered, trRegister, "", false);
    Setup.Client.Unregister();
    EXPECT_TRUE(Setup.Client.Sent.empty());
    EXPECT_EQ(Setup.Client.State, ssRegistered);
}

TEST(Requests, OwnDialogAndForeign)
{
    // Makes a request as the far end would send it: its own tag is in From, the client's tag "me"
    // in To. With the default tag and the client's Call-ID it fits the dialog set up in the loop.
    auto Request = [](const std::string& Method, const std::string& CallId,
                      const std::string& FromTag = "1") {
        return Method
            + " sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.9;rport\r\n"
              "From: <sip:b@x>;tag="
            + FromTag + "\r\nTo: <sip:alice@127.0.0.1>;tag=me\r\nCall-ID: " + CallId
            + "\r\nCSeq: 5 " + Method + "\r\nContent-Length: 0\r\n\r\n";
    };
    // The client answers requests of its own dialog with 200, except CANCEL, which finds no
    // transaction and gets 481, and ACK, which gets no answer. A BYE ends the call just in
    // ssConnected; while ringing it is answered and no more. From others, OPTIONS gets 200, an
    // unknown method 405 and a BYE 481.
    struct
    {
        const char* Case;
        std::string Method;
        // Own picks the client's Call-ID or a foreign one. Accept is the client's AcceptCalls; the
        // foreign INVITE while connected has it true and still gets busy, since the state refuses
        // the call.
        bool Own, Accept;
        TSIPState State, After;
        TStrings Events;
        std::string Answer; // status line start of the one answer, or empty
        // Has a default so that rows can leave it out. The value "2" differs from the dialog's
        // RemoteTag, which turns an otherwise fitting request into a stranger's.
        std::string FromTag = "1";
    } Rows[] = {
        { "own BYE while connected",
          "BYE",
          true,
          false,
          ssConnected,
          ssRemoteHangUp,
          { "state 14", "ended" },
          "SIP/2.0 200 OK" },
        { "own BYE while ringing", "BYE", true, false, ssRinging, ssRinging, {}, "SIP/2.0 200 OK" },
        { "own re-INVITE", "INVITE", true, false, ssDeclined, ssDeclined, {}, "SIP/2.0 200 OK" },
        { "own OPTIONS", "OPTIONS", true, false, ssConnected, ssConnected, {}, "SIP/2.0 200 OK" },
        { "own INFO", "INFO", true, false, ssConnected, ssConnected, {}, "SIP/2.0 200 OK" },
        { "own CANCEL",
          "CANCEL",
          true,
          false,
          ssConnected,
          ssConnected,
          {},
          "SIP/2.0 481 Call/Transaction Does Not Exist" },
        { "foreign MESSAGE",
          "MESSAGE",
          false,
          false,
          ssRegistered,
          ssRegistered,
          {},
          "SIP/2.0 405 Method Not Allowed" },
        { "foreign ACK", "ACK", false, false, ssRegistered, ssRegistered, {}, "" },
        { "own ACK", "ACK", true, false, ssConnected, ssConnected, {}, "" },
        { "foreign OPTIONS",
          "OPTIONS",
          false,
          true,
          ssRegistered,
          ssRegistered,
          {},
          "SIP/2.0 200 OK" },
        { "foreign BYE",
          "BYE",
          false,
          false,
          ssConnected,
          ssConnected,
          {},
          "SIP/2.0 481 Call/Transaction Does Not Exist" },
        // RFC 3261 §8.2: every INVITE gets a final answer, busy when no call is taken.
        { "foreign INVITE, calls not accepted",
          "INVITE",
          false,
          false,
          ssRegistered,
          ssRegistered,
          {},
          "SIP/2.0 486 Busy Here" },
        { "foreign INVITE while connected",
          "INVITE",
          false,
          true,
          ssConnected,
          ssConnected,
          {},
          "SIP/2.0 486 Busy Here" },
        // §12.2.2: our Call-ID with another far-end tag is no request of our dialog.
        { "own BYE with a stranger's tag",
          "BYE",
          true,
          false,
          ssConnected,
          ssConnected,
          {},
          "SIP/2.0 481 Call/Transaction Does Not Exist",
          "2" },
        { "own re-INVITE with a stranger's tag",
          "INVITE",
          true,
          false,
          ssConnected,
          ssConnected,
          {},
          "SIP/2.0 481 Call/Transaction Does Not Exist",
          "2" },
    };
    for (const auto& Row : Rows) {
        SCOPED_TRACE(Row.Case);
        TStarted Setup;
        auto& Client = Setup.Client;
        // No transaction is pending, so what the client does with the request rests on state and
        // dialog alone.
        Setup.Put(Row.State, trInvite);
        Client.AcceptCalls = Row.Accept;
        // The call's dialog: the far end's tag 1, ours "me".
        Client.Outgoing.Dialog.CallID = Client.CallID;
        // The tags are seen from the client's side, so RemoteTag is compared with the request's
        // From and LocalTag belongs to its To. If the two were swapped, the requests meant as own
        // would be taken for foreign.
        Client.Outgoing.Dialog.RemoteTag = "1";
        Client.Outgoing.Dialog.LocalTag = "me";
        Client.Feed(Request(Row.Method, Row.Own ? Client.CallID : "other@x", Row.FromTag));
        EXPECT_EQ(int(Client.State), int(Row.After));
        EXPECT_EQ(Join(Client.Events), Join(Row.Events));
        // Empty stands for an ACK, which SIP does not answer. The check is for no text at all, not
        // for an empty one.
        if (Row.Answer.empty()) {
            EXPECT_TRUE(Client.Sent.empty());
        } else {
            // Fatal, because the next line reads the first element.
            ASSERT_EQ(Client.Sent.size(), 1u);
            EXPECT_EQ(Client.Sent[0].substr(0, Client.Sent[0].find('\r')), Row.Answer);
        }
        // No row may create a session: requests of the call's own dialog do not belong in that
        // list, and the foreign INVITEs are refused with busy.
        EXPECT_EQ(Client.Sessions.Count(), 0u);
    }
}

// Keys sent as INFO within the call's dialog: each body kind, answered 200 before the key
// is reported; a body of another kind is refused with the kinds that are read.
TEST(Requests, InfoKeysOfTheCallsDialog)
{
    // The type is matched without regard to letter case or parameters, and "signal = #" is read
    // despite its blanks, bare line feed and later place. A number is taken as an event code, so
    // 10 becomes "*", and the letter b is reported as "B". A body of a known type without a usable
    // key still gets 200 but reports no digit.
    const struct
    {
        const char* Case;
        std::string Type, Body;
        std::string Answer;
        // Empty for a body that yields no key, which keeps "answered" and "reported" separate in
        // the table.
        TStrings Events;
    } Rows[] = {
        { "dtmf-relay",
          "application/dtmf-relay",
          "Signal=5\r\nDuration=160\r\n",
          "SIP/2.0 200 OK",
          { "digit 5" } },
        { "dtmf-relay, blanks and letter case",
          "Application/DTMF-Relay; x=1",
          "duration = 250\nsignal = #\n",
          "SIP/2.0 200 OK",
          { "digit #" } },
        { "dtmf-relay, an event code",
          "application/dtmf-relay",
          "Signal=10\r\n",
          "SIP/2.0 200 OK",
          { "digit *" } },
        { "dtmf", "application/dtmf", "7", "SIP/2.0 200 OK", { "digit 7" } },
        { "dtmf, a letter key", "application/dtmf", "b\r\n", "SIP/2.0 200 OK", { "digit B" } },
        { "no key in it", "application/dtmf-relay", "Duration=160\r\n", "SIP/2.0 200 OK", {} },
        { "not a key", "application/dtmf", "x", "SIP/2.0 200 OK", {} },
        { "another kind of body", "text/plain", "1", "SIP/2.0 415 Unsupported Media Type", {} },
    };
    for (const auto& Row : Rows) {
        SCOPED_TRACE(Row.Case);
        TStarted Setup;
        auto& Client = Setup.Client;
        Setup.Put(ssConnected, trInvite);
        // Without these three values the INFO would not be a request of the call's own dialog.
        Client.Outgoing.Dialog.CallID = Client.CallID;
        Client.Outgoing.Dialog.RemoteTag = "1";
        Client.Outgoing.Dialog.LocalTag = "me";
        // Content-Length is taken from the row's body, so bodies with and without a final line end
        // are both framed correctly.
        Client.Feed("INFO sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.9;rport\r\n"
                    "From: <sip:b@x>;tag=1\r\nTo: <sip:alice@127.0.0.1>;tag=me\r\nCall-ID: "
                    + Client.CallID + "\r\nCSeq: 5 INFO\r\nContent-Type: " + Row.Type
                    + "\r\nContent-Length: " + std::to_string(Row.Body.size()) + "\r\n\r\n"
                    + Row.Body);
        ASSERT_EQ(Client.Sent.size(), 1u);
        EXPECT_EQ(Client.Sent[0].substr(0, Client.Sent[0].find('\r')), Row.Answer);
        EXPECT_EQ(Join(Client.Events), Join(Row.Events));
        // Just the refusal has to name the kinds that can be read, so the Accept header is looked
        // for in that row alone. The surrounding CRLFs in the search make it match the whole line.
        if (Row.Answer.find("415") != std::string::npos) {
            EXPECT_NE(
                Client.Sent[0].find("\r\nAccept: application/dtmf-relay, application/dtmf\r\n"),
                std::string::npos);
        }
    }
}

TEST(Errors, FirstErrorAfterEachStartIsReportedOnce)
{
    // Never started: the send finds no socket, after OnSend.
    TRecordingClient Idle;
    // Call acts in this state, so the test gets as far as sending.
    Idle.State = ssRegistered;
    EXPECT_THROW(Idle.Call("1234"), EAbort);
    EXPECT_EQ(Idle.ErrorCode, 7);
    // The new state is reported before the send fails, and the error comes after it. The exception
    // then stops the caller, while the event tells the listener.
    EXPECT_EQ(Join(Idle.Events), "[state 3, error 7]");
    EXPECT_EQ(Idle.Sent.size(), 1u);

    TStarted Setup;
    auto& Client = Setup.Client;
    // Two bad codes in a row, below and above the valid range, give one report. LastStatus still
    // follows the second, so the response was read and just its error kept quiet.
    Client.Feed(Response("99 Odd", Client.CallID, "1 REGISTER"));
    Client.Feed(Response("700 Odd", Client.CallID, "1 REGISTER"));
    EXPECT_EQ(Join(Client.Events), "[error 5]");
    EXPECT_EQ(Client.LastStatus, 700);
    // A new Start makes errors reportable again. It does not reset the numbering, so its REGISTER
    // is number 2.
    Client.Start("Alice", "127.0.0.1", "alice", "s3cret");
    Client.Clear();
    Client.Feed(Response("700 Odd", Client.CallID, "2 REGISTER"));
    EXPECT_EQ(Join(Client.Events), "[error 5]");
}

TEST(Errors, UnresolvableDomainHangsUpAndRecordsOne)
{
    TRecordingClient Client;
    // The name ends in .invalid, a domain reserved so that it does not resolve, which makes the
    // failure independent of the network.
    EXPECT_THROW(Client.Start("Alice", "no-such-host.invalid", "alice", "pw"), EAbort);
    EXPECT_EQ(Client.ErrorCode, 1);
    // The hang-up is carried out and reported before the error, so a handler of the error finds
    // the client already at rest.
    EXPECT_EQ(Join(Client.Events), "[state 9, ended, error 1]");
    EXPECT_EQ(Client.Socket, -1);
    EXPECT_FALSE(Client.Transport);
    EXPECT_TRUE(Client.Sent.empty());
    // The name that failed is kept, so it can still be shown after the exception.
    EXPECT_EQ(Client.DomainName, "no-such-host.invalid");
}

TEST(Errors, PortInUseRecordsTheSocketErrorAndLeavesTheSocketOpen)
{
    TPeer Holder;
    TRecordingClient Client;
    // The peer already holds this port, so the client cannot take it for itself.
    Client.LocalPort = Holder.Port();
    EXPECT_THROW(Client.Start("Alice", "127.0.0.1", "alice", "pw"), EAbort);
    EXPECT_EQ(Client.ErrorCode, SocketErrorBase + EADDRINUSE);
    // Socket errors are reported as SocketErrorBase plus errno. EADDRINUSE is 98 on Linux, so the
    // literal 10098 stands for a base of 10000 and ties this line to that platform.
    EXPECT_EQ(Join(Client.Events), "[error 10098]");
    // The socket exists before the port is claimed, and the failure leaves it in place. Unlike the
    // name that does not resolve, this error comes without a hang-up, so "error" is the one event.
    EXPECT_NE(Client.Socket, -1);
    EXPECT_FALSE(Client.Transport);
}

TEST(Lifecycle, RestartWhileRegisteredUnregistersOnceAndStartsCleanly)
{
    TStarted Setup;
    auto& Client = Setup.Client;
    // Makes the client truly registered, which is the condition for the un-REGISTER that the
    // second Start sends.
    Client.Feed(Response("200 OK", Client.CallID, "1 REGISTER"));
    Client.Clear();
    Client.Start("Alice", "127.0.0.1", "alice", "s3cret");
    EXPECT_EQ(Client.ErrorCode, 0);
    // The first REGISTER withdraws the old registration with Expires 0 and takes number 2. The
    // second asks for a new one with number 3, so numbering runs on across the restart.
    EXPECT_EQ(Join(Methods(Client.Sent)), "[REGISTER, REGISTER]");
    EXPECT_NE(Client.Sent[0].find("Expires: 0\r\n"), std::string::npos);
    EXPECT_NE(Client.Sent[1].find("CSeq: 3 REGISTER\r\n"), std::string::npos);
    EXPECT_NE(Client.Sent[1].find("Expires: 1800\r\n"), std::string::npos);
    // The exact list shows that the old socket is closed once and that no call is reported as
    // ended.
    EXPECT_EQ(Join(Client.Events), "[close, state 1, state 1]");
    // The new REGISTER has no answer yet, so the old success must not be carried over.
    EXPECT_FALSE(Client.Registration.Registered);
    EXPECT_NE(Client.Socket, -1);
}

TEST(Lifecycle, DestroyingARegisteredClientSendsTheUnregister)
{
    TPeer Server;
    {
        // The inner block ends the client's life while the peer still listens; its destructor has
        // to send the last request itself.
        TRecordingClient Client;
        Client.ServerPort = Server.Port();
        Client.Start("Alice", "127.0.0.1", "alice", "pw");
        Client.Feed(Response("200 OK", Client.CallID, "1 REGISTER"));
    }
    // Received in the order sent: first the REGISTER of Start, then the one from the destructor.
    // Number 2 and Expires 0 show that the latter is a withdrawal and not a repeat.
    EXPECT_NE(Server.Receive().find("CSeq: 1 REGISTER\r\n"), std::string::npos);
    std::string Last = Server.Receive();
    EXPECT_NE(Last.find("CSeq: 2 REGISTER\r\n"), std::string::npos);
    EXPECT_NE(Last.find("Expires: 0\r\n"), std::string::npos);
}

TEST(Lifecycle, HandOverWithOtherFirstParameterAndSetStateWithTheSameValue)
{
    TStarted Setup;
    auto& Client = Setup.Client;
    // A 200 that would register the client if it were handled. Unchanged state and no events
    // therefore prove that the message below was passed over.
    Client.Head = "SIP/2.0 200 OK\r\nCall-ID: " + Client.CallID + "\r\nCSeq: 1 REGISTER\r\n";
    TMessage Other { 1024, 2, 0, 0 };
    Client.HandleWindowMessage(Other);
    EXPECT_EQ(Client.State, ssRegistering);
    EXPECT_TRUE(Client.Events.empty());
    // Setting the state it already has still reports it, so a listener cannot take each report for
    // a change.
    Client.SetState(ssRegistering);
    EXPECT_EQ(Join(Client.Events), "[state 1]");
    Client.Close();
    Client.Close(); // no socket: no second OnClose
    EXPECT_EQ(Join(Client.Events), "[state 1, close]");
}

} // namespace
