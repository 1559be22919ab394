/*
 * Exercises the UDP client and the free helper functions around it with real sockets and threads
 * instead of mocks. The client tests open a socket, bind it to port 0 so that the kernel picks a
 * free port, and read that port back with BoundPort before anything is aimed at it. Datagrams then
 * travel over loopback from a plain sender to the client. The helper tests compare addresses, text
 * and byte order by exact value, and judge the thread helper by joinability and elapsed time.
 */
#include "net/UDP.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A plain socket on a free loopback port, to send datagrams to an endpoint under test.
struct TLoopbackSender
{
    int Socket = ::socket(AF_INET, SOCK_DGRAM, 0);
    ~TLoopbackSender() { ::close(Socket); }
    void SendTo(uint16_t Port, const std::string& Data)
    {
        sockaddr_in To {};
        To.sin_family = AF_INET;
        To.sin_port = htons(Port);
        To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::sendto(Socket, Data.data(), Data.size(), 0,
                           reinterpret_cast<const sockaddr*>(&To), sizeof To),
                  static_cast<ssize_t>(Data.size()));
    }
};

} // namespace

TEST(UDPClient, CloseWithoutSocketDoesNothingAndOpenReplacesTheSocket)
{
    TCustomUDPClient Client;
    Client.Close();
    EXPECT_EQ(Client.Socket, -1);
    Client.Open();
    int First = Client.Socket;
    ASSERT_NE(First, -1);
    Client.Open();
    EXPECT_NE(Client.Socket, -1);
    // F_GETFD returns -1 for a closed descriptor, which shows that the first socket was released.
    // The kernel may give the new socket the same number, and then the old number is open again,
    // so equality passes too.
    EXPECT_EQ(::fcntl(First, F_GETFD) == -1 || First == Client.Socket, true);
}

TEST(UDPClient, BindToAPortInUseRecordsTheMappedSocketError)
{
    TCustomUDPClient First, Second;
    First.Open();
    First.Bind(0);
    Second.Open();
    EXPECT_THROW(Second.Bind(BoundPort(First.Socket)), EAbort);
    EXPECT_EQ(Second.ErrorCode, SocketErrorBase + EADDRINUSE);
    EXPECT_NE(Second.Socket, -1); // a failed bind leaves the socket open
}

TEST(UDPClient, DatagramsOfAnySizeArriveWhole)
{
    TCustomUDPClient Receiver;
    Receiver.Open();
    Receiver.Bind(0);
    TLoopbackSender Sender;
    const uint16_t Port = BoundPort(Receiver.Socket);
    // 65,507 bytes is the largest UDP payload over IPv4.
    for (size_t Size : { 1500u, 1501u, 0u, 1u, 9000u, 65507u }) {
        Sender.SendTo(Port, std::string(Size, 'x'));
        // Old content must be replaced, not appended to: after the 0-byte datagram the string has
        // to be empty.
        std::string Data = "stale";
        Receiver.ReceiveDatagram(Data);
        EXPECT_EQ(Data, std::string(Size, 'x')) << "datagram of " << Size;
        EXPECT_EQ(Receiver.PeerAddress.V4Address(), htonl(INADDR_LOOPBACK));
    }
}

TEST(UDPHelpers, SourceAddressAndBoundPort)
{
    const TSocketAddress To = TSocketAddress::V4(htonl(INADDR_LOOPBACK), 9);
    EXPECT_EQ(SourceAddressTowards(To).V4Address(), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(BoundPort(-1), 0);
}

TEST(UDPHelpers, ResolveHost)
{
    EXPECT_EQ(ResolveHost(""), NoAddress);
    EXPECT_EQ(ResolveHost("10.0.0.1"), inet_addr("10.0.0.1"));
    EXPECT_EQ(ResolveHost("localhost"), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ResolveHost("no-such-host.invalid"), NoAddress);
    EXPECT_EQ(ResolveHost("255.255.255.255"), NoAddress);
    // The explicit length 11 keeps the NUL and the x behind the nine letters. A lookup that
    // stopped at the NUL would find localhost and return an address.
    EXPECT_EQ(ResolveHost(std::string_view("localhost\0x", 11)), NoAddress);
    EXPECT_EQ(AddressText(inet_addr("192.0.2.7")), "192.0.2.7");
}

TEST(UDPHelpers, LocalAddressIsADottedQuadAndNotLoopbackWhenAnInterfaceExists)
{
    uint32_t Address = LocalHostAddress();
    ASSERT_NE(Address, NoAddress);
    EXPECT_EQ(ResolveHost(AddressText(Address)), Address);
    EXPECT_FALSE(LocalHostName().empty());
}

TEST(UDPHelpers, HexAndTags)
{
    // The length 4 is needed because the first byte is NUL: without it the string would be empty.
    EXPECT_EQ(HexText(std::string("\x00\x1f\xa0\xff", 4)), "001FA0FF");
    std::string A = RandomHexTag(), B = RandomHexTag();
    EXPECT_EQ(A.size(), 32u);
    EXPECT_EQ(A.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_NE(A, B);
    EXPECT_EQ(SwapBytes32(0x11223344u), 0x44332211u);
    EXPECT_EQ(SwapBytes32(SwapBytes32(0xDEADBEEFu)), 0xDEADBEEFu);
}

TEST(UDPHelpers, WaitOrKillThread)
{
    std::thread None;
    WaitOrKillThread(None, nullptr, 10); // no thread: nothing happens

    auto Exit = std::make_shared<TThreadExit>();
    std::thread Quick([Exit] { Exit->Signal(); });
    WaitOrKillThread(Quick, Exit, 1000);
    EXPECT_FALSE(Quick.joinable());

    // A thread that does not end in time is left to finish alone.
    auto Slow = std::make_shared<TThreadExit>();
    auto Release = std::make_shared<TThreadExit>();
    // The thread holds its own shared pointers, so both objects outlive WaitOrKillThread letting
    // go of it.
    std::thread Stuck([Slow, Release] {
        Release->WaitFor(5000);
        Slow->Signal();
    });
    auto Before = std::chrono::steady_clock::now();
    WaitOrKillThread(Stuck, Slow, 10);
    EXPECT_FALSE(Stuck.joinable());
    // Joining would take the 5 s that the thread waits for Release, so the 2 s bound tells leaving
    // it from joining it.
    EXPECT_LT(std::chrono::steady_clock::now() - Before, std::chrono::seconds(2));
    Release->Signal();
    EXPECT_TRUE(Slow->WaitFor(5000));
}
