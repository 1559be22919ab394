// The outgoing call and its session timer on their own, driven through TCallLink by a fake
// client: forked 2xx answers, a 2xx after our CANCEL's final answer, the ring time, the
// PRACK of reliable provisional answers and their repeats, the session timer's refresher.
#include "sip/Call.h"
#include "sip/Message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using TStrings = std::vector<std::string>;

// An hour past the epoch, so Start differs from a default-constructed time point.
const TSIPClock::time_point Start = TSIPClock::time_point {} + 1h;

// Records what the call sends, one line each: "PRACK <uri> to <To> | <extra>",
// "ACK <target> <CSeq>", "again <ACK>".
struct TFakeCallLink : TCallLink
{
    // Stands still until a test moves it, so deadlines can be compared exactly.
    TSIPClock::time_point Now = Start;
    TStrings Sent;
    // Number of the last in-dialog request. The first one sent gets 11, well apart from the
    // INVITE's 2.
    uint32_t CSeq = 10;

    TSIPClock::time_point CallClock() const override { return Now; }
    // The same tag stands in the From line that Answer builds.
    std::string CallLocalTag() const override { return "ours"; }
    TSocketAddress CallHop(const TDialog& /*Of*/, bool /*Keep*/) override { return {}; }
    uint32_t SendInDialog(std::string_view Method, std::string_view Uri,
                          const TSocketAddress& /*Hop*/, std::string_view To,
                          std::string_view Extra) override
    {
        Sent.push_back(Concat({ Method, " ", Uri, " to ", To, " | ", Extra }));
        // The call learns its request's number from this return value, and IsOtherBye is later
        // asked about it.
        return ++CSeq;
    }
    void SendDialogAck(TDialog& Of, uint32_t Number) override
    {
        // The text is kept in the dialog as well as recorded, because a repeated 2xx must get this
        // same ACK again. An ACK carries the INVITE's number and takes none from CSeq.
        Of.Ack = Concat({ "ACK ", Of.RemoteTarget, " ", std::to_string(Number) });
        Sent.push_back(Of.Ack);
    }
    void SendAgain(const std::string& Text, const TSocketAddress& /*To*/) override
    {
        Sent.push_back("again " + Text);
    }
};

// A response to INVITE 2 from the callee Tag, with Contact and any further lines.
std::string Answer(const std::string& Status, const std::string& Tag, const std::string& Contact,
                   const std::string& More = {})
{
    // The To address stays sip:bob@x while Contact varies, so a recorded line shows which was
    // used: requests go to the Contact, and the To with its tag names the callee.
    return "SIP/2.0 " + Status + "\r\nFrom: <sip:alice@x>;tag=ours\r\nTo: <sip:bob@x>;tag=" + Tag
        + "\r\nCall-ID: c1@x\r\nCSeq: 2 INVITE\r\nContact: <" + Contact + ">\r\n" + More;
}

struct TCalling
{
    // Declared before Call, which is constructed with a reference to it.
    TFakeCallLink Link;
    TCall Call { Link };
    TClientTransaction Invite { "INVITE", 2, "z9hG4bKi", "sip:bob@x", "INVITE ...", {}, Start };
    TCalling()
    {
        // Begin clears what the last call left, so it comes before Invited. The 2 given to Invited
        // matches the transaction above and the CSeq in Answer.
        Call.Begin(60s);
        Call.Invited(2, "sip:bob@x");
    }
};

TEST(Call, EachForkedAnswerIsAcknowledgedAndEveryDialogButTheKeptOneEnded)
{
    struct
    {
        const char* Case;
        bool KeepFirst; // the first 2xx came while the INVITE's transaction lived
        std::vector<std::pair<std::string, std::string>> Later; // tag, contact
        // The CSeq number the later answers carry. The INVITE under test has 2, so 7 belongs to
        // another one.
        uint32_t Number;
        // Everything the link recorded, in order, including the ACK to the first 2xx when
        // KeepFirst is set.
        TStrings Sent;
        bool Answered;
    } Rows[] = {
        { "a second callee: ACK and BYE of its own",
          true,
          { { "b", "sip:carol@y" } },
          2,
          { "ACK sip:bob@y 2", "ACK sip:carol@y 2", "BYE sip:carol@y to <sip:bob@x>;tag=b | " },
          true },
        { "the kept answer repeated: its ACK again, nothing new",
          true,
          { { "a", "sip:bob@y" } },
          2,
          { "ACK sip:bob@y 2", "again ACK sip:bob@y 2" },
          true },
        { "the second callee repeated: its ACK again, no second BYE",
          true,
          { { "b", "sip:carol@y" }, { "b", "sip:carol@y" } },
          2,
          { "ACK sip:bob@y 2", "ACK sip:carol@y 2", "BYE sip:carol@y to <sip:bob@x>;tag=b | ",
            "again ACK sip:carol@y 2" },
          true },
        { "a 2xx after our CANCEL's final answer: ACKed and ended",
          false,
          { { "late", "sip:bob@z" } },
          2,
          { "ACK sip:bob@z 2", "BYE sip:bob@z to <sip:bob@x>;tag=late | " },
          true },
        { "a 2xx to another INVITE is none of ours",
          false,
          { { "a", "sip:bob@y" } },
          7,
          {},
          false },
    };
    for (const auto& Row : Rows) {
        SCOPED_TRACE(Row.Case);
        TCalling Setup;
        TCall& Call = Setup.Call;
        if (Row.KeepFirst) {
            // The first 2xx takes the normal path: its dialog is kept, then acknowledged. With
            // KeepFirst false there is no dialog to keep, so a later 2xx to our INVITE is ended
            // even when it is the only one.
            Call.KeepDialog(Answer("200 OK", "a", "sip:bob@y"), Setup.Invite);
            Call.AcknowledgeAnswer(2);
        }
        bool Answered = true;
        for (const auto& [Tag, Contact] : Row.Later) {
            std::string Head = Answer("200 OK", Tag, Contact);
            if (Row.Number != 2)
                Head.replace(Head.find("CSeq: 2"), 7, "CSeq: " + std::to_string(Row.Number));
            // RepeatedAnswer stands on the left of the && so that it runs for each later answer,
            // even after one returned false.
            Answered = Call.RepeatedAnswer(Head, Row.Number) && Answered;
        }
        EXPECT_EQ(Setup.Link.Sent, Row.Sent);
        EXPECT_EQ(Answered, Row.Answered);
        // The BYEs of the dialogs we end are told apart from ours; the kept dialog stays.
        const bool Ended
            = std::any_of(Row.Sent.begin(), Row.Sent.end(),
                          [](const std::string& Each) { return Each.starts_with("BYE"); });
        // A row that ends a dialog sends exactly one BYE, and it is the first in-dialog request,
        // so it has number 10 + 1 = 11. ACKs don't count, and 12 was never handed out.
        EXPECT_EQ(Call.IsOtherBye(11), Ended);
        EXPECT_FALSE(Call.IsOtherBye(12));
        if (Row.KeepFirst) {
            EXPECT_EQ(Call.Dialog.RemoteTag, "a");
        }
    }
}

TEST(Call, ReliableProvisionalAnswersArePrackedOnceInOrder)
{
    // An answer is reliable when it has both the 100rel requirement and a usable RSeq. The rows
    // append the number.
    const std::string Reliable = "Require: 100rel\r\nRSeq: ";
    struct
    {
        const char* Case;
        std::string Tag, Lines;
        bool Live;
        // The expected return value: false tells the caller to ignore the answer as a repeat or as
        // out of order.
        bool Handled;
        std::string Prack; // the PRACK sent, empty when none
    } Rows[] = {
        { "the first", "a", Reliable + "1\r\n", true, true,
          "PRACK sip:bob@y to <sip:bob@x>;tag=a | RAck: 1 2 INVITE\r\n" },
        { "a repeat is absorbed", "a", Reliable + "1\r\n", true, false, "" },
        { "one out of order is absorbed", "a", Reliable + "3\r\n", true, false, "" },
        { "the next", "a", Reliable + "2\r\n", true, true,
          "PRACK sip:bob@y to <sip:bob@x>;tag=a | RAck: 2 2 INVITE\r\n" },
        { "another early dialog starts its own count", "b", Reliable + "7\r\n", true, true,
          "PRACK sip:bob@y to <sip:bob@x>;tag=b | RAck: 7 2 INVITE\r\n" },
        { "not reliable: handled, no PRACK", "b", "RSeq: 9\r\n", true, true, "" },
        { "RSeq 0 is none", "b", Reliable + "0\r\n", true, true, "" },
        { "RSeq beyond 32 bits is none", "b", Reliable + "4294967296\r\n", true, true, "" },
        { "after the owner gave up: counted, not acknowledged", "b", Reliable + "8\r\n", false,
          true, "" },
        { "and the count goes on from there", "b", Reliable + "8\r\n", true, false, "" },
    };
    // One call serves all the rows, so their order matters. For tag a the count goes 1, then 2,
    // with the 3 in between dropped because 2 was still due. Tag b starts at 7, and the 8 seen
    // while not live still moves its count, so the live 8 after it is a repeat.
    TCalling Setup;
    for (const auto& Row : Rows) {
        SCOPED_TRACE(Row.Case);
        Setup.Link.Sent.clear();
        const std::string Head = Answer("183 Session Progress", Row.Tag, "sip:bob@y", Row.Lines);
        EXPECT_EQ(Setup.Call.AcknowledgeProvisional(Head, Setup.Invite, Row.Live), Row.Handled);
        // RAck repeats the RSeq, then the CSeq number and method of the INVITE: RSeq 7 gives "7 2
        // INVITE".
        EXPECT_EQ(Setup.Link.Sent, Row.Prack.empty() ? TStrings {} : TStrings { Row.Prack });
    }
    // A new INVITE (another server) starts the count again.
    Setup.Call.Restarted();
    Setup.Link.Sent.clear();
    // Tag b had reached 8, so an RSeq of 1 would be absorbed if Restarted had kept the count.
    EXPECT_TRUE(Setup.Call.AcknowledgeProvisional(
        Answer("183 Session Progress", "b", "sip:bob@y", Reliable + "1\r\n"), Setup.Invite, true));
    EXPECT_EQ(Setup.Link.Sent.size(), 1u);
}

TEST(Call, RingTimeIsArmedForEachCallAndEverythingOfTheLastOneForgotten)
{
    TCalling Setup;
    TCall& Call = Setup.Call;
    EXPECT_EQ(Call.RingTimerAt, Start + 60s);
    Call.KeepDialog(Answer("200 OK", "a", "sip:bob@y"), Setup.Invite);
    Call.CallStatus = 200;
    // Every flag is set by hand first, so that the checks after Begin can't pass on default
    // values.
    Call.RingTimedOut = Call.CancelPending = Call.CancelledAnswer = true;
    Call.SessionTimer.Asked = 90;
    Setup.Link.Now = Start + 5s;
    // A ring time of zero means no limit: the deadline becomes the largest time point, which is
    // never reached.
    Call.Begin(0s);
    EXPECT_EQ(Call.RingTimerAt, TSIPClock::time_point::max());
    EXPECT_FALSE(Call.Dialog.Established());
    EXPECT_EQ(Call.CallStatus, 0);
    EXPECT_FALSE(Call.RingTimedOut || Call.CancelPending || Call.CancelledAnswer);
    EXPECT_EQ(Call.SessionTimer.Asked, 0u);
    Call.Begin(30s);
    // The ring time counts from the clock at Begin, now 5 s past Start: 5 + 30 = 35.
    EXPECT_EQ(Call.RingTimerAt, Start + 35s);
}

TEST(SessionTimer, TheRefresherAndWhenTheTimerFires)
{
    struct
    {
        const char* Case;
        std::string Lines;
        // Whether the far end sent the request being answered. It decides who uac is: the far end
        // when true, we when false.
        bool Incoming;
        bool Armed;
        uint32_t Interval;
        bool WeRefresh, ByUpdate;
        // We refresh at half the interval. Otherwise the BYE comes ahead of the end by 32 s or a
        // third of the interval, whichever is less: 1800 - 32 = 1768, but 90 - 30 = 60.
        TSIPClock::duration After;
        TSessionAction Action;
    } Rows[] = {
        { "our 2xx names us (uac): we refresh at half", "Session-Expires: 1800;refresher=uac\r\n",
          false, true, 1800, true, false, 900s, TSessionAction::Refresh },
        { "our 2xx names the far end (uas): BYE 32 s before the end",
          "Session-Expires: 1800;refresher=uas\r\n", false, true, 1800, false, false, 1768s,
          TSessionAction::Bye },
        { "no refresher in our 2xx: the requester, we", "Session-Expires: 90\r\n", false, true, 90,
          true, false, 45s, TSessionAction::Refresh },
        { "the far end's refresh without refresher: the far end; BYE a third before",
          "Session-Expires: 90\r\n", true, true, 90, false, false, 60s, TSessionAction::Bye },
        { "the far end's refresh naming uas: us", "Session-Expires: 90;Refresher=UAS\r\n", true,
          true, 90, true, false, 45s, TSessionAction::Refresh },
        { "UPDATE allowed: the refresh is an UPDATE",
          "Session-Expires: 1800;refresher=uac\r\nAllow: INVITE, ACK, update\r\n", false, true,
          1800, true, true, 900s, TSessionAction::Refresh },
        { "no Session-Expires: no timer", "", false, false, 0, false, false, 0s,
          TSessionAction::None },
        { "no number: no timer", "Session-Expires: soon\r\n", false, false, 0, false, false, 0s,
          TSessionAction::None },
        { "zero: no timer", "Session-Expires: 0\r\n", false, false, 0, false, false, 0s,
          TSessionAction::None },
    };
    for (const auto& Row : Rows) {
        SCOPED_TRACE(Row.Case);
        TSessionTimer Timer;
        // Incoming rows have the same 200 start line, so the side is taken from the argument and
        // not from the text.
        const std::string Head = "SIP/2.0 200 OK\r\n" + Row.Lines;
        EXPECT_EQ(Timer.Arm(Head, Row.Incoming, Start), Row.Armed);
        EXPECT_EQ(Timer.Interval, Row.Interval);
        // Fired reports what to do and leaves the deadline alone: At is compared below, after both
        // calls, and still holds the armed time. With false no row yields an action, armed or not.
        EXPECT_EQ(Timer.Fired(true), Row.Action);
        EXPECT_EQ(Timer.Fired(false), TSessionAction::None);
        if (!Row.Armed) {
            EXPECT_EQ(Timer.At, TSIPClock::time_point::max());
            continue;
        }
        EXPECT_EQ(Timer.WeRefresh, Row.WeRefresh);
        EXPECT_EQ(Timer.ByUpdate, Row.ByUpdate);
        EXPECT_EQ(Timer.At, Start + Row.After);
    }
}

TEST(SessionTimer, OurRefreshUnansweredEndsTheSessionAndAnAnswerRearmsIt)
{
    TSessionTimer Timer;
    ASSERT_TRUE(
        Timer.Arm("SIP/2.0 200 OK\r\nSession-Expires: 1800;refresher=uac\r\n", false, Start));
    EXPECT_EQ(Timer.RefreshLine(), "Session-Expires: 1800;refresher=uac\r\n");
    // Sending the refresh doesn't extend the session, which still ends 1800 s after Start. The BYE
    // is therefore due at 1800 - 32 = 1768 s, which is 900 + 868.
    Timer.RefreshSent(12, Start + 900s);
    EXPECT_TRUE(Timer.IsRefresh(12));
    EXPECT_FALSE(Timer.IsRefresh(13));
    // Unanswered until 32 s before the end: BYE.
    EXPECT_EQ(Timer.At, Start + 900s + 868s);
    EXPECT_EQ(Timer.Fired(true), TSessionAction::Bye);
    // A 2xx naming the interval again re-arms our refresh.
    Timer.RefreshAnswered("SIP/2.0 200 OK\r\nSession-Expires: 1800;refresher=uac\r\n", 200, true,
                          true, Start + 901s);
    EXPECT_FALSE(Timer.IsRefresh(12));
    EXPECT_EQ(Timer.Fired(true), TSessionAction::Refresh);
    // The interval now counts from the answer at 901 s, so the next refresh is due half of 1800
    // later, at 1801 s.
    EXPECT_EQ(Timer.At, Start + 901s + 900s);
    // A 2xx without Session-Expires turns the timer off (RFC 4028 §7.2).
    Timer.RefreshSent(0, Start + 1801s);
    Timer.RefreshAnswered("SIP/2.0 200 OK\r\n", 200, false, true, Start + 1802s);
    EXPECT_EQ(Timer.Interval, 0u);
    EXPECT_EQ(Timer.Fired(true), TSessionAction::None);
}

TEST(SessionTimer, A422IsFollowedOnceForEachLargerMinSE)
{
    struct
    {
        // An empty text stands for a 422 without a Min-SE line.
        const char* MinSE;
        bool Followed;
        std::string Lines; // of the INVITE after it
    } Rows[] = {
        { "90", true, "Session-Expires: 90\r\nMin-SE: 90\r\n" },
        { "90", false, "Session-Expires: 90\r\nMin-SE: 90\r\n" },
        { "60", false, "Session-Expires: 90\r\nMin-SE: 90\r\n" },
        { "120;x=1", true, "Session-Expires: 120\r\nMin-SE: 120\r\n" },
        { "lots", false, "Session-Expires: 120\r\nMin-SE: 120\r\n" },
        { "", false, "Session-Expires: 120\r\nMin-SE: 120\r\n" },
    };
    // One timer goes through all the rows, so each is judged against the interval asked so far: 90
    // is followed once, then 90 and 60 are refused as not larger, and 120 is followed with its
    // parameter ignored. The last two give no number and leave 120 in place.
    TSessionTimer Timer;
    // Until a 422 has been followed, the INVITE carries no timer lines.
    EXPECT_EQ(Timer.InviteLines(), "");
    for (const auto& Row : Rows) {
        SCOPED_TRACE(Row.MinSE);
        const std::string Head = std::string("SIP/2.0 422 Session Interval Too Small\r\n")
            + (*Row.MinSE ? std::string("Min-SE: ") + Row.MinSE + "\r\n" : "");
        EXPECT_EQ(Timer.TooSmall(Head), Row.Followed);
        EXPECT_EQ(Timer.InviteLines(), Row.Lines);
    }
}

TEST(SessionTimer, OurAnswerToTheFarEndsRefreshNamesTheRefresher)
{
    // Here the far end is the requester, so uac leaves the refreshing to it when it names nobody.
    // A refresher it does name is kept, and uas then means us.
    EXPECT_EQ(TSessionTimer::AnswerLines("UPDATE x SIP/2.0\r\nSession-Expires: 600\r\n"),
              "Require: timer\r\nSession-Expires: 600;refresher=uac\r\n");
    EXPECT_EQ(
        TSessionTimer::AnswerLines("UPDATE x SIP/2.0\r\nSession-Expires: 600;refresher=uas\r\n"),
        "Require: timer\r\nSession-Expires: 600;refresher=uas\r\n");
    // Without Session-Expires in the request the answer gets no timer lines, not even the Require.
    EXPECT_EQ(TSessionTimer::AnswerLines("UPDATE x SIP/2.0\r\n"), "");
}

} // namespace
