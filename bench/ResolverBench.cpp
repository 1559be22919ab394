// The resolver while other look-ups hang on a DNS server that never answers: the time
// from Locate to the callback for an RFC 3263 look-up against dnsmasq (NAPTR, SRV, the
// targets' addresses from the SRV answer) and for a numeric address, with 0, 64 and 512
// look-ups stuck meanwhile; and the process's CPU time over 5 s of those stuck ones alone
// (c-ares's retry timers, the resolver thread's wake-ups).
//
// Usage: tonecast_bench_resolver [--runs N]   (default 300 look-ups of each kind)
#include "net/Resolver.h"

#include "net/DnsServer.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

double CpuSeconds()
{
    rusage Usage {};
    ::getrusage(RUSAGE_SELF, &Usage);
    return double(Usage.ru_utime.tv_sec + Usage.ru_stime.tv_sec)
        + double(Usage.ru_utime.tv_usec + Usage.ru_stime.tv_usec) / 1e6;
}

// Microseconds from Locate to the callback, one look-up at a time; -1 for a failed one.
std::vector<double> Latencies(const TLocateRequest& Request, int Runs)
{
    std::vector<double> Result;
    for (int Run = 0; Run < Runs; ++Run) {
        std::promise<bool> Done;
        auto Future = Done.get_future();
        const auto Start = TClock::now();
        TResolver::Shared().Locate(Request,
                                   [&](const TLocateResult& Found) { Done.set_value(Found.Ok()); });
        const bool Ok = Future.get();
        const double Micros
            = std::chrono::duration<double, std::micro>(TClock::now() - Start).count();
        Result.push_back(Ok ? Micros : -1);
    }
    return Result;
}

void Print(const char* Name, size_t Stuck, std::vector<double> Values)
{
    const auto Failed = std::count(Values.begin(), Values.end(), -1.0);
    std::erase(Values, -1.0);
    std::sort(Values.begin(), Values.end());
    auto At = [&](double Share) {
        return Values.empty() ? 0.0
                              : Values[std::min(Values.size() - 1, size_t(Share * Values.size()))];
    };
    std::printf("%-28s stuck %4zu   p50 %8.1f us   p99 %8.1f us   max %8.1f us   failed %ld\n",
                Name, Stuck, At(0.5), At(0.99), Values.empty() ? 0.0 : Values.back(), long(Failed));
}

} // namespace

int main(int argc, char** argv)
{
    int Runs = 300;
    for (int Index = 1; Index + 1 < argc; ++Index)
        if (std::strcmp(argv[Index], "--runs") == 0)
            Runs = std::max(1, std::atoi(argv[Index + 1]));

    TDnsServer Dns;
    TSilentServer Silent;
    if (!Dns.Ready || Silent.Socket == -1) {
        std::fprintf(stderr, "dnsmasq did not start:\n%s\n", Dns.Log().c_str());
        return 1;
    }
    TLocateRequest Located;
    Located.Host = "srv.tonecast.test";
    Located.Servers = Dns.Servers();
    TLocateRequest Literal;
    Literal.Host = "192.0.2.1";
    TLocateRequest Stuck;
    Stuck.Host = "slow.tonecast.test";
    Stuck.Servers = Silent.Servers();
    Stuck.DeadlineMs = 600'000;

    TResolver& Resolver = TResolver::Shared();
    for (size_t Count : { 0, 64, 512 }) {
        std::vector<uint64_t> Ids;
        for (size_t Index = 0; Index < Count; ++Index)
            Ids.push_back(Resolver.Locate(Stuck, [](const TLocateResult&) {}));
        Print("SRV via dnsmasq", Count, Latencies(Located, Runs));
        Print("numeric address", Count, Latencies(Literal, Runs));
        if (Count) {
            const double Before = CpuSeconds();
            std::this_thread::sleep_for(std::chrono::seconds(5));
            std::printf("%-28s stuck %4zu   CPU %.1f ms over 5 s\n", "stuck look-ups alone", Count,
                        (CpuSeconds() - Before) * 1000);
        }
        for (uint64_t Id : Ids)
            Resolver.Cancel(Id);
    }
    return 0;
}
