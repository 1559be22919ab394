/*
 * Runs the process-wide TResolver against a local dnsmasq with a fixed zone and against a server
 * that never answers. TPending turns the callback of a look-up into a future the test can wait on,
 * and Describe reduces a result to short lines that can be compared. The tests cover the order and
 * choice of servers, weights, deadlines, cancellation from outside and inside a callback, the
 * server list set for the process, and process exit with a look-up still open. The resolver and
 * the dnsmasq log are shared between tests, so what an earlier test asked or set can be visible to
 * a later one.
 */
#include "net/Resolver.h"

#include "DnsServer.h"
#include "Process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>

using namespace std::chrono_literals;

namespace {

// One look-up's result, awaited by the test's thread.
class TPending
{
public:
    explicit TPending(TLocateRequest Request)
    {
        // The callback holds its own reference to the promise and nothing of this object, so it
        // can still deliver after a TPending has gone out of scope.
        auto Shared = State;
        Id = TResolver::Shared().Locate(std::move(Request), [Shared](TLocateResult Result) {
            Shared->set_value(std::move(Result));
        });
    }
    // With the default wait of zero this only polls; it does not take the result.
    bool Done(std::chrono::milliseconds Wait = 0ms)
    {
        return Future.wait_for(Wait) == std::future_status::ready;
    }
    // To be called once: taking the value leaves the future without a state, and neither Done nor
    // Get may be used after that.
    TLocateResult Get()
    {
        // Turns a callback that never comes into a test failure with an empty result instead of a
        // hanging test run.
        if (!Done(30s)) {
            ADD_FAILURE() << "no result within 30 s";
            return {};
        }
        return Future.get();
    }

    uint64_t Id = 0;

private:
    // Must stay declared before Future, which is initialized from it; members are initialized in
    // the order of their declaration, and both are ready before the constructor starts the
    // look-up.
    std::shared_ptr<std::promise<TLocateResult>> State
        = std::make_shared<std::promise<TLocateResult>>();
    std::future<TLocateResult> Future = State->get_future();
};

// Port 0 stands for a host given without a port, which lets NAPTR and SRV decide. Empty Servers
// means the list set for the process. The other fields keep their defaults until a test changes
// them.
TLocateRequest Request(std::string Host, std::string Servers, uint16_t Port = 0)
{
    TLocateRequest Result;
    Result.Host = std::move(Host);
    Result.Port = Port;
    Result.Servers = std::move(Servers);
    return Result;
}

// "127.0.0.11:5070 UDP", "[fd00::31]:5060 TLS"; checks that the text, the socket
// address and the port agree.
std::vector<std::string> Describe(const TLocateResult& Result)
{
    std::vector<std::string> Lines;
    for (const TServerTarget& Target : Result.Targets) {
        char Text[INET6_ADDRSTRLEN] = {};
        uint16_t Port = 0;
        // A family other than AF_INET is read as IPv6, and the check of Target.Family below
        // compares the two places where the family is stored.
        if (Target.Address.ss_family == AF_INET) {
            auto& V4 = reinterpret_cast<const sockaddr_in&>(Target.Address);
            ::inet_ntop(AF_INET, &V4.sin_addr, Text, sizeof Text);
            Port = ntohs(V4.sin_port);
        } else {
            auto& V6 = reinterpret_cast<const sockaddr_in6&>(Target.Address);
            ::inet_ntop(AF_INET6, &V6.sin6_addr, Text, sizeof Text);
            Port = ntohs(V6.sin6_port);
        }
        EXPECT_EQ(Text, Target.AddressText);
        EXPECT_EQ(Port, Target.Port);
        EXPECT_EQ(Target.Family, Target.Address.ss_family);
        // IPv6 text needs the brackets, or its colons would run into the one before the port.
        const std::string Address
            = Target.Family == AF_INET6 ? "[" + Target.AddressText + "]" : Target.AddressText;
        Lines.push_back(Address + ":" + std::to_string(Target.Port) + " "
                        + std::string(TransportName(Target.Transport)));
    }
    return Lines;
}

std::string Joined(const std::vector<std::string>& Lines)
{
    std::string Text;
    for (const std::string& Line : Lines)
        Text += Line + "\n";
    return Text;
}

// One dnsmasq serves the whole suite, since starting it for each test would be slow. Its query log
// therefore grows from test to test.
class Resolver : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { Dns = new TDnsServer; }
    static void TearDownTestSuite()
    {
        // The destructor stops dnsmasq with SIGTERM, so the server must not outlive the suite's
        // last look-up.
        delete Dns;
        Dns = nullptr;
    }
    // Ready is true only once dnsmasq has logged that it started. A failed assertion here skips
    // the test's body, and the log shows the reason, such as a port in use.
    void SetUp() override { ASSERT_TRUE(Dns->Ready) << Dns->Log(); }

    static TDnsServer* Dns;
};
TDnsServer* Resolver::Dns = nullptr;

} // namespace

TEST_F(Resolver, LocatesServersByRfc3263)
{
    const TTransportSet All = TTransportSet::All();
    struct TCase
    {
        const char* Name;
        const char* Host;
        // 0 when the host comes without a port; a given port rules out NAPTR and SRV.
        uint16_t Port;
        TTransportSet Allowed;
        // AF_UNSPEC accepts both families, IPv4 first; naming one drops the addresses of the
        // other.
        int Family;
        // Keeps to A and AAAA look-ups even when no port is given, so the default port of the
        // transport is used.
        bool AddressOnly;
        std::vector<std::string> Targets;
        const char* Error; // a part of the error text; "" when it succeeds
        const char* Step; // a part of one step's text, or ""
        // Searched in the log of the whole server run, not just of this case. A query listed here
        // must not have been caused by an earlier case either, which matters when cases are added
        // or moved.
        std::vector<std::string> NotInLog; // queries that must not have been made
    };
    const TCase Cases[] = {
        { "SRV only, by priority, then the TCP service, addresses from the SRV answer",
          "srv.tonecast.test",
          0,
          All,
          AF_UNSPEC,
          false,
          { "127.0.0.11:5070 UDP", "127.0.0.12:5080 UDP", "127.0.0.13:5090 TCP" },
          "",
          "A/AAAA a.srv.tonecast.test (from the SRV answer): 127.0.0.11",
          { "query[A] a.srv.tonecast.test" } },
        { "SRV of the one transport allowed",
          "srv.tonecast.test",
          0,
          TTransport::Tcp,
          AF_UNSPEC,
          false,
          { "127.0.0.13:5090 TCP" },
          "",
          "",
          {} },
        { "NAPTR order before our transport order; ENUM record left out",
          "naptr.tonecast.test",
          0,
          All,
          AF_UNSPEC,
          false,
          { "127.0.0.22:5090 TCP", "127.0.0.21:5091 UDP", "127.0.0.23:5061 TLS" },
          "",
          "NAPTR naptr.tonecast.test: TCP _sip._tcp.naptr.tonecast.test",
          {} },
        { "NAPTR filtered by the transports allowed",
          "naptr.tonecast.test",
          0,
          TTransport::Udp,
          AF_UNSPEC,
          false,
          { "127.0.0.21:5091 UDP" },
          "",
          "",
          {} },
        { "NAPTR records, none for SIP: SRV as if there were none",
          "enum.tonecast.test",
          0,
          All,
          AF_UNSPEC,
          false,
          { "127.0.0.11:5070 UDP" },
          "",
          "NAPTR enum.tonecast.test: none for our transports",
          {} },
        { "a port given: A/AAAA only, no NAPTR or SRV",
          "portgiven.tonecast.test",
          5099,
          All,
          AF_UNSPEC,
          false,
          { "127.0.0.41:5099 UDP" },
          "",
          "",
          { "query[NAPTR] portgiven", "query[SRV] _sip._udp.portgiven" } },
        { "no SRV: the host's A record and the default port",
          "plain.tonecast.test",
          0,
          All,
          AF_UNSPEC,
          false,
          { "127.0.0.51:5060 UDP" },
          "",
          "SRV _sip._udp.plain.tonecast.test: none",
          {} },
        { "SRV target \".\": not offered, and no fall-back to the address",
          "none.tonecast.test",
          0,
          TTransport::Udp,
          AF_UNSPEC,
          false,
          {},
          "no SIP service at none.tonecast.test",
          "",
          { "query[A] none.tonecast.test" } },
        { "no SRV, TLS only: port 5061",
          "plain.tonecast.test",
          0,
          TTransport::Tls,
          AF_UNSPEC,
          false,
          { "127.0.0.51:5061 TLS" },
          "",
          "",
          {} },
        { "a Contact host: addresses only, even without a port",
          "portgiven.tonecast.test.",
          0,
          All,
          AF_UNSPEC,
          true,
          { "127.0.0.41:5060 UDP" },
          "",
          "",
          {} },
        { "IPv4 first, IPv6 beside it",
          "dual.tonecast.test",
          0,
          All,
          AF_UNSPEC,
          false,
          { "127.0.0.31:5060 UDP", "[fd00::31]:5060 UDP" },
          "",
          "",
          {} },
        { "IPv6 asked for",
          "dual.tonecast.test",
          7000,
          All,
          AF_INET6,
          false,
          { "[fd00::31]:7000 UDP" },
          "",
          "",
          {} },
        { "IPv4 asked for",
          "dual.tonecast.test",
          7000,
          All,
          AF_INET,
          false,
          { "127.0.0.31:7000 UDP" },
          "",
          "",
          {} },
        { "an SRV target with an AAAA record",
          "v6srv.tonecast.test",
          0,
          All,
          AF_UNSPEC,
          false,
          { "127.0.0.31:5070 UDP", "[fd00::31]:5070 UDP" },
          "",
          "",
          {} },
        { "IPv4 asked for, IPv6 only published",
          "v6only.tonecast.test",
          5060,
          All,
          AF_INET,
          false,
          {},
          "no IPv4 address for v6only.tonecast.test",
          "",
          {} },
        { "numeric IPv4 address",
          "127.0.0.9",
          0,
          All,
          AF_UNSPEC,
          false,
          { "127.0.0.9:5060 UDP" },
          "",
          "numeric address 127.0.0.9: no DNS look-up",
          {} },
        { "numeric IPv6 address in brackets, TLS",
          "[::1]",
          0,
          TTransport::Tls,
          AF_UNSPEC,
          false,
          { "[::1]:5061 TLS" },
          "",
          "",
          {} },
        { "numeric address of a family not asked for",
          "::1",
          5060,
          All,
          AF_INET,
          false,
          {},
          "is not of the IP version asked for",
          "",
          {} },
        { "unknown domain",
          "nowhere.tonecast.test",
          0,
          All,
          AF_UNSPEC,
          false,
          {},
          "domain not found: nowhere.tonecast.test",
          "",
          { "query[SRV] _sip._udp.nowhere" } },
        { "unknown domain, port given",
          "nowhere.tonecast.test",
          5060,
          All,
          AF_UNSPEC,
          false,
          {},
          "domain not found: nowhere.tonecast.test",
          "",
          {} },
        { "no host", "", 0, All, AF_UNSPEC, false, {}, "no host name", "", {} },
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // Naming the servers in the request keeps the case independent of the list set for the
        // process.
        TLocateRequest Asked = Request(Case.Host, Dns->Servers(), Case.Port);
        Asked.Allowed = Case.Allowed;
        Asked.Family = Case.Family;
        Asked.AddressOnly = Case.AddressOnly;
        // Get waits for the result, so the cases run one after another and the log read below
        // already follows this look-up.
        TLocateResult Result = TPending(Asked).Get();
        const std::string Steps = Joined(Result.Steps);
        EXPECT_EQ(Describe(Result), Case.Targets) << Steps;
        // An empty text means success and then demands an empty error; otherwise a part of the
        // message is enough.
        if (*Case.Error)
            EXPECT_NE(Result.Error.find(Case.Error), std::string::npos) << Result.Error;
        else
            EXPECT_EQ(Result.Error, "");
        // An empty Step is found at position 0, so rows without one pass here.
        EXPECT_NE(Steps.find(Case.Step), std::string::npos) << Steps;
        const std::string Log = Dns->Log();
        for (const std::string& Query : Case.NotInLog)
            EXPECT_EQ(Log.find(Query), std::string::npos) << Query;
    }
}

TEST_F(Resolver, WeightsShareTheFirstPlaceWithinAPriority)
{
    std::map<std::string, int> First;
    // Each run is a look-up of its own, and the choice between the two weighted targets is drawn
    // anew each time.
    for (int Run = 0; Run < 40; ++Run) {
        const std::vector<std::string> Targets
            = Describe(TPending(Request("weights.tonecast.test", Dns->Servers())).Get());
        // Must stop the test on failure, because the next lines index into the list.
        ASSERT_EQ(Targets.size(), 3u);
        EXPECT_EQ(Targets[2], "127.0.0.63:5060 UDP"); // its priority comes last whatever its weight
        // Indexing the map creates a missing entry with 0, here and in the checks at the end, so a
        // target that never came first fails them as a plain 0.
        ++First[Targets[0]];
    }
    // Weights 1 and 3: each comes first at times (both missing in 40 runs: < 1e-4).
    EXPECT_GT(First["127.0.0.61:5060 UDP"], 0);
    EXPECT_GT(First["127.0.0.62:5060 UDP"], 0);
}

TEST(ServiceRecordOrder, FollowsTheWeightsAndPriorities)
{
    // A fixed seed gives the same sequence of random numbers in each run, so the shares below do
    // not vary from run to run.
    std::mt19937 Random(2782);
    // The record with priority 20 stands first and has the largest weight, yet must come out last,
    // as weights count only within one priority. The record with weight 0 stands last: it gets its
    // share only if it is moved ahead of the others. The running sums are then 0, 1 and 4, so a
    // draw of 0 picks zero, 1 picks one, and 2 to 4 pick three. Left at the end, it would never
    // come first.
    const std::vector<TServiceRecord> Records = {
        { "low", 5060, 20, 50 },
        { "one", 5060, 10, 1 },
        { "three", 5060, 10, 3 },
        { "zero", 5060, 10, 0 },
    };
    std::map<std::string, int> First;
    // With this many runs a share of 0.2 has a standard deviation of about 0.003 and one of 0.6
    // about 0.0035, so the tolerance of 0.02 is wide for chance but narrow enough to notice a
    // wrong rule.
    const int Runs = 20000;
    for (int Run = 0; Run < Runs; ++Run) {
        const std::vector<TServiceRecord> Ordered = OrderServiceRecords(Records, Random);
        ASSERT_EQ(Ordered.size(), 4u);
        ASSERT_EQ(Ordered[3].Target, "low");
        ++First[Ordered[0].Target];
    }
    // RFC 2782: picks among 0..4 inclusive, so weight 0 wins 1/5, weight 1 wins 1/5,
    // weight 3 wins 3/5 of the time.
    EXPECT_NEAR(First["zero"] / double(Runs), 0.2, 0.02);
    EXPECT_NEAR(First["one"] / double(Runs), 0.2, 0.02);
    EXPECT_NEAR(First["three"] / double(Runs), 0.6, 0.02);
}

TEST_F(Resolver, SilentServerEndsInAnErrorWithoutDelayingOtherLookUps)
{
    // Its socket is bound but never read, so a query is neither answered nor rejected as sent to a
    // closed port; the resolver has to give up by itself.
    TSilentServer Silent;
    ASSERT_NE(Silent.Socket, -1);
    TLocateRequest ByDeadline = Request("slow.tonecast.test", Silent.Servers());
    // Short enough to end this look-up through the deadline before c-ares has used up its tries.
    ByDeadline.DeadlineMs = 3000;
    TPending Stuck(ByDeadline);
    // The default deadline is longer than c-ares's own tries: this one ends by them.
    TPending Tried(Request("slower.tonecast.test", Silent.Servers()));
    TPending Working(Request("srv.tonecast.test", Dns->Servers()));
    // Given the silent server on purpose: a numeric address must be answered without asking it.
    TPending Literal(Request("127.0.0.9", Silent.Servers()));

    EXPECT_EQ(Describe(Literal.Get()), std::vector<std::string> { "127.0.0.9:5060 UDP" });
    EXPECT_EQ(Working.Get().Targets.size(), 3u);
    // Both slow look-ups are still open after the other two have finished, which shows that those
    // did not wait behind them. This needs the working ones to take less than the 3 s deadline.
    EXPECT_FALSE(Stuck.Done());
    EXPECT_FALSE(Tried.Done());

    TLocateResult Result = Stuck.Get();
    EXPECT_EQ(Result.Error, "DNS server did not answer for slow.tonecast.test");
    EXPECT_TRUE(Result.Targets.empty());
    // The error text is the same for both slow look-ups; only the steps tell a deadline from tries
    // that ran out.
    EXPECT_NE(Joined(Result.Steps).find("before the deadline"), std::string::npos);
    Result = Tried.Get();
    EXPECT_EQ(Result.Error, "DNS server did not answer for slower.tonecast.test");
    EXPECT_NE(Joined(Result.Steps).find("NAPTR slower.tonecast.test: DNS server did not answer"),
              std::string::npos)
        << Joined(Result.Steps);
}

TEST_F(Resolver, CancelledLookUpNeverCallsBack)
{
    TSilentServer Silent;
    TLocateRequest Asked = Request("slow.tonecast.test", Silent.Servers());
    Asked.DeadlineMs = 1500; // far beyond the cancellations below
    std::atomic<int> Calls { 0 };
    TResolver& Shared = TResolver::Shared();
    // Cancelled straight after it was handed over, when the resolver may not have begun it yet.
    Shared.Cancel(Shared.Locate(Asked, [&](const TLocateResult&) { ++Calls; }));
    // Cancelled while still queued or once started: both before their deadline.
    const uint64_t Started = Shared.Locate(Asked, [&](const TLocateResult&) { ++Calls; });
    // Waiting for this later look-up gives the resolver time to start the one before it, so the
    // next Cancel meets a look-up already under way.
    EXPECT_EQ(Describe(TPending(Request("127.0.0.9", "")).Get()).size(), 1u);
    Shared.Cancel(Started);
    // Twice, and ids no look-up has, while no callback runs: each returns at once.
    std::this_thread::sleep_for(50ms);
    for (uint64_t Id : { Started, uint64_t(0), ~uint64_t(0) }) {
        // Shared with the thread, which is detached and could outlive this turn of the loop if
        // Cancel blocked.
        auto Returned = std::make_shared<std::promise<void>>();
        // Cancel runs on a thread of its own so that a call that blocks shows up as a failed wait
        // after 10 s and does not hang the test.
        std::thread([Returned, Id] {
            TResolver::Shared().Cancel(Id);
            Returned->set_value();
        }).detach();
        EXPECT_EQ(Returned->get_future().wait_for(10s), std::future_status::ready) << Id;
    }
    // This look-up starts after the cancelled ones and has 2000 ms against their 1500, so their
    // deadlines have passed when it ends. A callback that survived its cancellation would have
    // raised Calls by then.
    Asked.DeadlineMs = 2000; // ends after those would have
    EXPECT_EQ(TPending(Asked).Get().Error, "DNS server did not answer for slow.tonecast.test");
    EXPECT_EQ(Calls.load(), 0);
}

TEST_F(Resolver, CancelWaitsForARunningCallbackAndMayComeFromIt)
{
    TResolver& Shared = TResolver::Shared();
    std::promise<void> Entered;
    std::atomic<bool> Left { false };
    // The callback refers to locals of this test, which holds only because Cancel does not return
    // while it is running.
    const uint64_t Id = Shared.Locate(Request("127.0.0.9", ""), [&](const TLocateResult&) {
        Entered.set_value();
        // Keeps the callback busy while the test thread calls Cancel. If Cancel came back without
        // waiting, Left would still be false.
        std::this_thread::sleep_for(300ms);
        Left = true;
    });
    // Makes sure the callback has begun; cancelling earlier would simply drop the look-up and
    // prove nothing about waiting.
    ASSERT_EQ(Entered.get_future().wait_for(30s), std::future_status::ready);
    Shared.Cancel(Id);
    EXPECT_TRUE(Left.load());

    // A callback that cancels its own look-up (or does so as a matter of course) must not
    // wait for itself.
    auto Own = std::make_shared<std::atomic<uint64_t>>(0);
    std::promise<void> Returned;
    auto Ready = std::make_shared<std::promise<void>>();
    // Holds the callback back until the id is stored. It can start on the resolver's thread before
    // Locate has returned, and would then cancel id 0 and not its own look-up.
    auto Go = Ready->get_future().share();
    *Own = Shared.Locate(Request("127.0.0.9", ""), [&, Own, Go](const TLocateResult&) {
        Go.wait();
        TResolver::Shared().Cancel(*Own);
        Returned.set_value();
    });
    // Set only after the assignment to *Own above, which is the order the callback depends on.
    Ready->set_value();
    // A Cancel that waited for its own callback would never reach set_value, and this wait would
    // time out.
    EXPECT_EQ(Returned.get_future().wait_for(30s), std::future_status::ready);
}

// SetServers changes the list for the whole process, so the test has to put the system's
// configuration back at its end for the tests that follow.
TEST_F(Resolver, ServersSetForTheProcess)
{
    TResolver& Shared = TResolver::Shared();
    // An unreadable list is reported by the return value, not by an exception.
    EXPECT_FALSE(Shared.SetServers("not a server list"));
    ASSERT_TRUE(Shared.SetServers(Dns->Servers()));
    EXPECT_EQ(Describe(TPending(Request("plain.tonecast.test", "")).Get()),
              std::vector<std::string> { "127.0.0.51:5060 UDP" });
    // A look-up's own servers come first.
    TSilentServer Silent;
    // With the silent server set for the process, the answer below can only come from the servers
    // named in the request.
    ASSERT_TRUE(Shared.SetServers(Silent.Servers()));
    EXPECT_EQ(Describe(TPending(Request("plain.tonecast.test", Dns->Servers())).Get()),
              std::vector<std::string> { "127.0.0.51:5060 UDP" });
    // No servers of its own, so it falls back to the list of the process. The error after 500 ms
    // also shows that the second SetServers replaced the first.
    TLocateRequest Asked = Request("plain.tonecast.test", "");
    Asked.DeadlineMs = 500;
    EXPECT_EQ(TPending(Asked).Get().Error, "DNS server did not answer for plain.tonecast.test");
    // Back to the system's configuration; no test looks up a name through it.
    EXPECT_TRUE(Shared.SetServers(""));
}

TEST(ResolverExit, ThreadEndsCleanlyAtProcessExitWithALookUpInFlight)
{
    // In this style the child process runs the test binary afresh up to the statement. A plain
    // fork would copy only the calling thread, leaving the child without the resolver thread that
    // earlier tests may have started.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The numeric look-up is awaited first, so the resolver is at work, with the other look-up
    // still open, when std::exit runs the static destructors. Exit code 3 would mean that the open
    // look-up's callback was called during the shutdown, and a crash would not give code 0 either.
    EXPECT_EXIT(
        {
            TSilentServer Silent;
            TLocateRequest Asked = Request("slow.tonecast.test", Silent.Servers());
            Asked.DeadlineMs = 60000;
            TResolver::Shared().Locate(Asked, [](const TLocateResult&) { std::_Exit(3); });
            TPending(Request("127.0.0.9", "")).Get();
            std::exit(0); // NOLINT(concurrency-mt-unsafe): the exit is what is tested
        },
        ::testing::ExitedWithCode(0), "");
}
