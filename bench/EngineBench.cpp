// The media engine with many calls at once: N parallel streams of S seconds from one
// process to loopback receivers in another process (so that this process's CPU is the
// engine's alone). Figures: streams that failed, each stream's pacing on the receiver
// (p99 of |arrival - first arrival - 30 ms x k|, from the kernel's receive stamps),
// threads, CPU and memory per call. With --peer the receivers also send RTP at 50
// packets/s and an RTCP receiver report every 5 s to every call, so that reading them
// can be compared with the plain run. CPU per call is given for the whole process, for
// the pacing thread and for the receive loop, in seconds over the S seconds.
#include "media/Engine.h"

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Each entry of Streams is one run without peer traffic, and PeerStreams is the size of one
// further run with it, where 0 leaves that run out. Giving --streams replaces the whole list by a
// single size.
struct TOptions
{
    std::vector<size_t> Streams { 256, 1024 };
    size_t PeerStreams = 256;
    double Seconds = 30;
    // Kept in microseconds, as the command line gives it; main multiplies by 1000 again for the
    // engine.
    int64_t GridMicroseconds = TMediaEngine::DefaultGrid / 1000;
};

// A pipe may hand over fewer bytes than asked for, so this reads on until the whole block is
// there. End of file and errors both give false, with Data perhaps partly filled.
bool ReadAll(int Descriptor, void* Data, size_t Size)
{
    auto* Bytes = static_cast<char*>(Data);
    while (Size > 0) {
        const ssize_t Count = ::read(Descriptor, Bytes, Size);
        if (Count <= 0)
            return false;
        Bytes += Count;
        Size -= static_cast<size_t>(Count);
    }
    return true;
}

// The counterpart of ReadAll. A failed write ends the calling process with status 3, since neither
// side can go on without the other.
void WriteAll(int Descriptor, const void* Data, size_t Size)
{
    const auto* Bytes = static_cast<const char*>(Data);
    while (Size > 0) {
        const ssize_t Count = ::write(Descriptor, Bytes, Size);
        if (Count <= 0)
            std::exit(3);
        Bytes += Count;
        Size -= static_cast<size_t>(Count);
    }
}

// The port is left at 0, so the kernel picks a free one; PortOf then tells which. A failed socket
// call also ends here, because bind refuses the descriptor -1.
int BindLoopback()
{
    const int Socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in Address {};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(Socket, reinterpret_cast<const sockaddr*>(&Address), sizeof Address) != 0)
        std::exit(3);
    return Socket;
}

// Returns the port in host byte order. That is the form sent through the pipes and compared with
// the sender's port later, so it needs htons before it goes into an address.
uint16_t PortOf(int Socket)
{
    sockaddr_in Address {};
    socklen_t Length = sizeof Address;
    ::getsockname(Socket, reinterpret_cast<sockaddr*>(&Address), &Length);
    return ntohs(Address.sin_port);
}

// What the receiving process sends back for each stream.
struct TStreamResult
{
    // Counts the datagrams accepted with a kernel stamp. The struct crosses the pipe as raw bytes,
    // which works because both ends are the same program after a fork.
    uint32_t Frames = 0;
    double P99 = 0; // ms
    double Max = 0; // ms
};

// The receiving process: one RTP and one RTCP socket per stream; reads them in batches
// every 200 ms (the kernel stamps each datagram on arrival), and as a peer sends RTP
// and receiver reports to the calls whose ports it is told.
[[noreturn]] void Receive(size_t Streams, bool Peer, int ToParent, int FromParent)
{
    // The talk with the parent has a fixed order: the receiver's ports go up, the calls' ports
    // come down, one byte ends the run, then one result per stream goes up. RunOnce follows the
    // same steps, and a change on one side alone leaves both waiting or misreading.
    std::vector<int> Rtp(Streams), Rtcp(Streams);
    for (size_t i = 0; i < Streams; ++i) {
        Rtp[i] = BindLoopback();
        Rtcp[i] = BindLoopback();
        const int On = 1;
        ::setsockopt(Rtp[i], SOL_SOCKET, SO_TIMESTAMPNS, &On, sizeof On);
        // RTP first, then RTCP: the parent picks them out as Ports[2 * i] and Ports[2 * i + 1].
        const uint16_t Ports[2] = { PortOf(Rtp[i]), PortOf(Rtcp[i]) };
        WriteAll(ToParent, Ports, sizeof Ports);
    }
    // The calls' local ports, and their SSRC once their first packet has come.
    std::vector<uint16_t> CallPorts(Streams);
    // Blocks until the parent has started all its calls. Datagrams that come in meanwhile wait in
    // the sockets with their stamps already set.
    if (!ReadAll(FromParent, CallPorts.data(), CallPorts.size() * sizeof(uint16_t)))
        std::exit(3);
    std::vector<std::string> Sources(Streams);

    std::vector<std::vector<int64_t>> Arrivals(Streams);
    // Room for about 61 s of 30 ms frames, so that a run of the default length never reallocates
    // while it is being measured.
    for (auto& List : Arrivals)
        List.reserve(2048);
    // Does not block: a datagram that cannot be sent at once is dropped, as one slow socket would
    // otherwise hold up the sending to all the other streams.
    const auto SendTo = [](int Socket, uint16_t Port, const std::string& Bytes) {
        sockaddr_in Address {};
        Address.sin_family = AF_INET;
        Address.sin_port = htons(Port);
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(Socket, Bytes.data(), Bytes.size(), MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&Address), sizeof Address);
    };
    uint16_t Sequence = 0;
    // The three deadlines move on by fixed steps rather than from the current time, so a late pass
    // does not shift the ones after it. After a stall the loop catches up by one step per pass.
    auto NextRead = Clock::now();
    auto NextReport = Clock::now() + std::chrono::seconds(5);
    auto NextSend = Clock::now();
    for (;;) {
        // The parent's word that the run is over.
        pollfd Wait { FromParent, POLLIN, 0 };
        // With a timeout of 0 this only looks. It is also true when the parent's end of the pipe
        // is closed, so the receiver does not outlive a parent that died.
        if (::poll(&Wait, 1, 0) == 1)
            break;
        const auto Now = Clock::now();
        if (Peer && Now >= NextSend) {
            // 50 packets/s of 160-byte A-law from each "callee".
            NextSend += std::chrono::milliseconds(20);
            // The length is given because the header holds zero bytes, at which a plain C string
            // would end.
            std::string Packet("\x80\x08\x00\x00\x00\x00\x00\x00\x5E\xED\x00\x01", 12);
            // High byte first, as RTP wants it: sequence 258 becomes the bytes 1 and 2. The
            // counter wraps from 65535 to 0. All streams get the same packet, so one counter
            // serves them all.
            Packet[2] = static_cast<char>(Sequence >> 8);
            Packet[3] = static_cast<char>(Sequence & 0xFF);
            ++Sequence;
            Packet.append(160, '\xD5');
            for (size_t i = 0; i < Streams; ++i)
                SendTo(Rtp[i], CallPorts[i], Packet);
        }
        if (Peer && Now >= NextReport) {
            NextReport += std::chrono::seconds(5);
            for (size_t i = 0; i < Streams; ++i) {
                // A report has to name the source it is about, which is unknown until that call's
                // first packet has been read.
                if (Sources[i].empty())
                    continue;
                std::string Report("\x81\xC9\x00\x07\x5E\xED\x00\x01", 8);
                Report += Sources[i];
                // The RTCP length field counts 32-bit words less one: 8 + 4 + 20 bytes make 32, or
                // 8 words, hence the 7 in the header. Changing the size means changing that field
                // too.
                Report.append(20, '\0');
                SendTo(Rtcp[i], static_cast<uint16_t>(CallPorts[i] + 1), Report);
            }
        }
        if (Now >= NextRead) {
            // About seven frames per stream gather between two reads. Reading late does not harm
            // the figures, since the kernel stamped each frame when it came.
            NextRead += std::chrono::milliseconds(200);
            for (size_t i = 0; i < Streams; ++i) {
                for (;;) {
                    char Buffer[2048];
                    char Control[256];
                    iovec Vector { Buffer, sizeof Buffer };
                    // Built anew for each datagram, because recvmsg overwrites the name and
                    // control lengths with what it actually filled in.
                    msghdr Message {};
                    sockaddr_in From {};
                    Message.msg_name = &From;
                    Message.msg_namelen = sizeof From;
                    Message.msg_iov = &Vector;
                    Message.msg_iovlen = 1;
                    Message.msg_control = Control;
                    Message.msg_controllen = sizeof Control;
                    const ssize_t Count = ::recvmsg(Rtp[i], &Message, MSG_DONTWAIT);
                    // Normally the queue is empty; any other error also just moves on to the next
                    // stream.
                    if (Count < 0)
                        break;
                    // Only this stream's call: other programs on the machine may send to
                    // a loopback port that was free when they chose it.
                    if (Count <= 12 || ntohs(From.sin_port) != CallPorts[i])
                        continue;
                    // Bytes 8 to 11 of an RTP header are the sender's SSRC. They are kept in
                    // network order, ready to be copied into a report.
                    if (Sources[i].empty())
                        Sources[i].assign(Buffer + 8, 4);
                    for (cmsghdr* Item = CMSG_FIRSTHDR(&Message); Item;
                         Item = CMSG_NXTHDR(&Message, Item))
                        if (Item->cmsg_level == SOL_SOCKET && Item->cmsg_type == SCM_TIMESTAMPNS) {
                            timespec Stamp {};
                            // Copied out, as the control data need not be aligned for a timespec.
                            std::memcpy(&Stamp, CMSG_DATA(Item), sizeof Stamp);
                            Arrivals[i].push_back(static_cast<int64_t>(Stamp.tv_sec) * 1000000000
                                                  + Stamp.tv_nsec);
                        }
                }
                char Discard[2048];
                // The calls' RTCP is read only to keep the queue from filling up; its content is
                // not used.
                while (::recv(Rtcp[i], Discard, sizeof Discard, MSG_DONTWAIT) >= 0) { }
            }
        }
        // A peer has to keep to a 20 ms sending step and so wakes every millisecond. Without that,
        // 20 ms is fine enough for reads 200 ms apart and takes less CPU from the engine under
        // test.
        std::this_thread::sleep_for(std::chrono::milliseconds(Peer ? 1 : 20));
    }
    for (size_t i = 0; i < Streams; ++i) {
        TStreamResult Result;
        const auto& List = Arrivals[i];
        Result.Frames = static_cast<uint32_t>(List.size());
        std::vector<double> Deviation;
        // k counts the frames received, not those sent: a third frame at 60.4 ms deviates by 0.4
        // ms, but if the second was lost it is measured against 30 ms and shows 30.4. The
        // subtraction is done in integers, because stamps in nanoseconds since the epoch are too
        // large for a double to hold exactly.
        for (size_t k = 0; k < List.size(); ++k)
            Deviation.push_back(std::fabs(
                static_cast<double>(List[k] - List[0] - static_cast<int64_t>(k) * 30000000) / 1e6));
        std::sort(Deviation.begin(), Deviation.end());
        if (!Deviation.empty()) {
            // With 1000 frames this is index 990, so nine values lie above it. A stream that
            // received nothing keeps its zeros.
            Result.P99 = Deviation[std::min(
                Deviation.size() - 1,
                static_cast<size_t>(0.99 * static_cast<double>(Deviation.size())))];
            Result.Max = Deviation.back();
        }
        WriteAll(ToParent, &Result, sizeof Result);
    }
    // Leaves without running destructors or exit handlers. The forked process holds a copy of the
    // engine but none of its threads, and a copy of stdout's unwritten text, which would otherwise
    // be printed twice.
    std::_Exit(0);
}

// User and system time of all threads of this process. Child processes are not in it, which keeps
// the receiver's work out of the figures.
double ProcessCpuSeconds()
{
    rusage Usage {};
    ::getrusage(RUSAGE_SELF, &Usage);
    return static_cast<double>(Usage.ru_utime.tv_sec + Usage.ru_stime.tv_sec)
        + static_cast<double>(Usage.ru_utime.tv_usec + Usage.ru_stime.tv_usec) / 1e6;
}

// The second number in statm is the resident size in pages: 25600 pages of 4096 bytes give 100
// MiB.
double ResidentMiB()
{
    std::ifstream Statm("/proc/self/statm");
    long Size = 0, Resident = 0;
    Statm >> Size >> Resident;
    return static_cast<double>(Resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// The kernel lists one directory per thread, the main thread among them.
size_t Threads()
{
    size_t Count = 0;
    for ([[maybe_unused]] const auto& Entry :
         std::filesystem::directory_iterator("/proc/self/task"))
        ++Count;
    return Count;
}

// One row of the table. The per-call figures are totals of this process divided by Streams, not
// measurements of single calls.
struct TRun
{
    size_t Streams = 0;
    bool Peer = false;
    size_t Failed = 0; // streams with a frame missing, failed or not received
    // Taken over the streams: the median and the worst of their p99 values, and the largest single
    // deviation of any frame.
    double P99Median = 0, P99Worst = 0, MaxWorst = 0; // ms
    size_t Threads = 0;
    double CpuPerCall = 0; // s, the whole playout
    double PacingPerCall = 0, ReceivePerCall = 0; // s, of the engine's two threads
    double SetUpCpuPerCall = 0; // s, binding the pair and starting the stream
    double KiBPerCall = 0;
    size_t WithEvidence = 0; // calls whose evidence is not "none"
    double FramesPerWakeup = 0;
};

// Streams must be at least 1, since it is a divisor and the medians need an element. The receiver
// is forked before any call exists, so it inherits none of this run's call sockets.
TRun RunOnce(TMediaEngine& Engine, size_t Streams, bool Peer, double Seconds,
             const std::shared_ptr<const TSoundMessage>& Message)
{
    int Up[2], Down[2];
    if (::pipe(Up) != 0 || ::pipe(Down) != 0)
        std::exit(3);
    const pid_t Child = ::fork();
    if (Child == 0) {
        ::close(Up[0]);
        ::close(Down[1]);
        Receive(Streams, Peer, Up[1], Down[0]);
    }
    ::close(Up[1]);
    ::close(Down[0]);
    std::vector<uint16_t> Ports(Streams * 2);
    // The child's writing end is already closed on this side, so a child that dies shows up as end
    // of file here instead of a wait without end.
    if (!ReadAll(Up[0], Ports.data(), Ports.size() * sizeof(uint16_t)))
        std::exit(3);

    TRun Run;
    Run.Streams = Streams;
    Run.Peer = Peer;
    // Taken once the receiver is ready and before the first call, so the difference later covers
    // the calls alone.
    const double MemoryBefore = ResidentMiB();
    const double SetUpBefore = ProcessCpuSeconds();
    std::vector<std::unique_ptr<TMediaCall>> Calls;
    std::vector<uint16_t> CallPorts;
    for (size_t i = 0; i < Streams; ++i) {
        Calls.push_back(std::make_unique<TMediaCall>(Engine, 0));
        TSdpAnswer Answer;
        // The answer is filled in by hand with the receiver's ports, in place of one parsed from a
        // remote party.
        Answer.Address = "127.0.0.1";
        Answer.AddressValue = htonl(INADDR_LOOPBACK);
        Answer.AudioPort = Ports[2 * i];
        Answer.RtcpPort = Ports[2 * i + 1];
        Calls.back()->Start("bench", Answer, 8);
        CallPorts.push_back(Calls.back()->LocalPort());
    }
    Run.SetUpCpuPerCall = (ProcessCpuSeconds() - SetUpBefore) / static_cast<double>(Streams);
    // Releases the receiver from its wait; in a peer run its packets start to come from here on,
    // before the first Play.
    WriteAll(Down[1], CallPorts.data(), CallPorts.size() * sizeof(uint16_t));

    // Each callback writes its own element of Counts and only then raises Ended. Once Ended
    // reaches Streams, all the counts are therefore complete and can be read without a lock.
    // Counts has its full size from the start, so no element moves.
    std::atomic<size_t> Ended { 0 };
    std::vector<TPlayoutCounts> Counts(Streams);
    // The engine serves several runs and its counters go on from one to the next, so each figure
    // is a difference from a value taken here.
    const double CpuBefore = ProcessCpuSeconds();
    const double PacingBefore = Engine.PacingCpuSeconds();
    const double ReceiveBefore = Engine.Receiver().CpuSeconds();
    const uint64_t WakeupsBefore = Engine.Wakeups, FramesBefore = Engine.FramesSent;
    // The calls begin over one frame's time, as answers would come.
    for (size_t i = 0; i < Streams; ++i) {
        // The callback refers to local variables, so this function must not return before every
        // stream has ended; i is copied because it changes with the loop.
        Calls[i]->Play(Message, {},
                       { {},
                         [&, i](const TPlayoutCounts& Now) {
                             Counts[i] = Now;
                             ++Ended;
                         },
                         {} });
        // The division is in whole microseconds: 256 streams give 117 µs each, about 30 ms in all.
        // The system may sleep longer than asked, which stretches the start for large N.
        std::this_thread::sleep_for(std::chrono::microseconds(30000 / Streams));
    }
    Run.KiBPerCall = (ResidentMiB() - MemoryBefore) * 1024 / static_cast<double>(Streams);
    // Seconds * 500 is half the playout in milliseconds, so threads are counted while the streams
    // are running: 30 s gives 15000 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(Seconds * 500)));
    Run.Threads = Threads();
    // There is no time limit. The long sleep keeps this loop's own CPU out of the process figure
    // as far as possible.
    while (Ended < Streams)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Run.CpuPerCall = (ProcessCpuSeconds() - CpuBefore) / static_cast<double>(Streams);
    Run.PacingPerCall = (Engine.PacingCpuSeconds() - PacingBefore) / static_cast<double>(Streams);
    Run.ReceivePerCall
        = (Engine.Receiver().CpuSeconds() - ReceiveBefore) / static_cast<double>(Streams);
    const uint64_t Wakeups = Engine.Wakeups - WakeupsBefore;
    Run.FramesPerWakeup = Wakeups
        ? static_cast<double>(Engine.FramesSent - FramesBefore) / static_cast<double>(Wakeups)
        : 0;
    for (const auto& Call : Calls)
        Run.WithEvidence += Call->Evidence().Kind() != "none";

    // The receiver does not read once more after the stop, so it needs time for a regular read
    // first. Half a second covers its 200 ms interval and its sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    WriteAll(Down[1], "x", 1);
    std::vector<double> P99;
    const size_t Expected = Message->FrameCount();
    for (size_t i = 0; i < Streams; ++i) {
        TStreamResult Result;
        if (!ReadAll(Up[0], &Result, sizeof Result))
            std::exit(3);
        // Sent and received must both match exactly, so a surplus frame also counts as a failure.
        // Failed streams still enter the p99 figures below.
        if (Result.Frames != Expected || Counts[i].FramesSent != Expected) {
            ++Run.Failed;
            std::fprintf(stderr,
                         "stream %zu: %zu sent, %zu failed (%s), %u received, p99 %.3f ms\n", i,
                         Counts[i].FramesSent, Counts[i].FramesFailed,
                         Counts[i].LastErrorText.c_str(), Result.Frames, Result.P99);
        }
        P99.push_back(Result.P99);
        Run.MaxWorst = std::max(Run.MaxWorst, Result.Max);
    }
    ::waitpid(Child, nullptr, 0);
    ::close(Up[0]);
    ::close(Down[1]);
    std::sort(P99.begin(), P99.end());
    // For an even number of streams this is the upper of the two middle values: index 128 of 256.
    Run.P99Median = P99[P99.size() / 2];
    Run.P99Worst = P99.back();
    // Ends the calls while Counts and Ended, which their callbacks refer to, still exist; on
    // return those two would be destroyed first.
    Calls.clear();
    return Run;
}

// The widths and the order have to match the heading printed in main.
void Print(const TRun& Run)
{
    std::printf("| %5zu | %-4s | %6zu | %8.3f | %8.3f | %8.3f | %7zu | %9.4f | %9.4f | %9.4f | "
                "%9.5f | %7.1f | %8zu | %6.1f |\n",
                Run.Streams, Run.Peer ? "yes" : "no", Run.Failed, Run.P99Median, Run.P99Worst,
                Run.MaxWorst, Run.Threads, Run.CpuPerCall, Run.PacingPerCall, Run.ReceivePerCall,
                Run.SetUpCpuPerCall, Run.KiBPerCall, Run.WithEvidence, Run.FramesPerWakeup);
    // Shows the row before the next long run, and leaves nothing in the buffer for the next fork
    // to copy.
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    TOptions Options;
    // Arguments are taken in pairs. An unknown name is skipped together with its value, and a last
    // name without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--streams") == 0)
            Options.Streams = { static_cast<size_t>(std::atol(argv[i + 1])) };
        else if (std::strcmp(argv[i], "--peer-streams") == 0)
            Options.PeerStreams = static_cast<size_t>(std::atol(argv[i + 1]));
        else if (std::strcmp(argv[i], "--seconds") == 0)
            Options.Seconds = std::atof(argv[i + 1]);
        else if (std::strcmp(argv[i], "--grid-us") == 0)
            Options.GridMicroseconds = std::atol(argv[i + 1]);
    }
    // Three sockets per call here, two per stream in the receiver.
    rlimit Files {};
    ::getrlimit(RLIMIT_NOFILE, &Files);
    // 1024 streams need 3072 sockets here, more than the usual soft limit. The receiver inherits
    // the raised limit through fork.
    Files.rlim_cur = Files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &Files);

    TSoundMessage Sound;
    // The half rounds to the nearest frame, so that 30 / 0.03 gives 1000 even if the division
    // falls just short.
    const auto Frames = static_cast<size_t>(Options.Seconds / 0.03 + 0.5);
    // 240 samples of two bytes make one 30 ms frame at 8000 samples a second.
    for (size_t i = 0; i < Frames * 240; ++i) {
        const auto Sample = static_cast<uint16_t>(8000 * std::sin(static_cast<double>(i) * 0.05));
        Sound.Data += static_cast<char>(Sample & 0xFF);
        Sound.Data += static_cast<char>(Sample >> 8);
    }
    // One sound shared by all calls and runs, made before any memory reading, so it does not count
    // towards the KiB per call.
    const auto Message = std::make_shared<const TSoundMessage>(std::move(Sound));

    std::printf("%zu frames (%.0f s) per stream; pacing p99 per stream on the receiver; "
                "targets: no failure, p99 <= 3 ms, threads not growing with N, "
                "CPU <= 0.04 s per call, < 100 KiB per call\n",
                Frames, Options.Seconds);
    std::printf("| %5s | %-4s | %6s | %8s | %8s | %8s | %7s | %9s | %9s | %9s | %9s | %7s | %8s | "
                "%6s |\n",
                "N", "peer", "failed", "p99 med", "p99 max", "max", "threads", "CPU/call", "pacing",
                "receive", "setup", "KiB/call", "evidence", "fr/wake");
    std::printf("|-------|------|--------|----------|----------|----------|---------|-----------|--"
                "---------|-----------|-----------|---------|----------|--------|\n");
    TMediaEngine Engine(Options.GridMicroseconds * 1000);
    bool Good = true;
    for (const size_t Streams : Options.Streams) {
        const TRun Run = RunOnce(Engine, Streams, false, Options.Seconds, Message);
        Print(Run);
        Good = Good && Run.Failed == 0;
    }
    if (Options.PeerStreams > 0) {
        const TRun Run = RunOnce(Engine, Options.PeerStreams, true, Options.Seconds, Message);
        Print(Run);
        // With a peer sending, every call must also have gathered evidence; otherwise the exit
        // status is 1 even if no frame was lost.
        Good = Good && Run.Failed == 0 && Run.WithEvidence == Options.PeerStreams;
    }
    return Good ? 0 : 1;
}
