/*
 * Checks how TSocketAddress turns text into a socket address and back, how it compares addresses,
 * and which bytes it hands to the socket calls. The largest test runs a table of accepted and
 * refused texts and reads each written form back in. The others pin the IPv4 memory layout, the
 * difference between equality and same host, and the bracketing done by HostPortText. Nothing is
 * sent or looked up, so the tests need no network and share no state.
 */
#include "net/Address.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>

namespace {

TEST(SocketAddress, TextReadAndWritten)
{
    // Text, the port assumed without one, then what it must read as (empty: refused).
    const struct
    {
        const char* Name;
        const char* Text;
        // 0 marks a text that must be refused; the remaining expectations of such a row are not
        // looked at.
        int Family;
        const char* Host;
        uint16_t Port;
        const char* Written;
    } Cases[] = {
        { "V4", "192.0.2.1", AF_INET, "192.0.2.1", 5060, "192.0.2.1:5060" },
        { "V4WithPort", "192.0.2.1:5080", AF_INET, "192.0.2.1", 5080, "192.0.2.1:5080" },
        { "V6Bare", "2001:db8::1", AF_INET6, "2001:db8::1", 5060, "[2001:db8::1]:5060" },
        { "V6Bracketed", "[2001:db8::1]", AF_INET6, "2001:db8::1", 5060, "[2001:db8::1]:5060" },
        { "V6WithPort", "[2001:db8::1]:5070", AF_INET6, "2001:db8::1", 5070, "[2001:db8::1]:5070" },
        { "V6WrittenShort", "[2001:0db8:0000:0000:0000:0000:0000:0001]:1", AF_INET6, "2001:db8::1",
          1, "[2001:db8::1]:1" },
        { "V6Loopback", "::1", AF_INET6, "::1", 5060, "[::1]:5060" },
        { "V4MappedStaysV6", "[::ffff:192.0.2.1]:9", AF_INET6, "::ffff:192.0.2.1", 9,
          "[::ffff:192.0.2.1]:9" },
        { "ScopedLinkLocal", "fe80::1%eth0", 0, "", 0, "" },
        { "ScopedLinkLocalBracketed", "[fe80::1%25eth0]:5060", 0, "", 0, "" },
        { "V4InBrackets", "[192.0.2.1]:5060", 0, "", 0, "" },
        { "Name", "sip.example.net", 0, "", 0, "" },
        { "NameWithPort", "sip.example.net:5060", 0, "", 0, "" },
        { "V6PortWithoutBrackets", "2001:db8::1:5060:", 0, "", 0, "" },
        { "UnclosedBracket", "[2001:db8::1:5060", 0, "", 0, "" },
        { "JunkAfterBracket", "[2001:db8::1]x5060", 0, "", 0, "" },
        { "EmptyPort", "[2001:db8::1]:", 0, "", 0, "" },
        { "PortZero", "192.0.2.1:0", 0, "", 0, "" },
        { "PortTooLarge", "192.0.2.1:65536", 0, "", 0, "" },
        { "PortNotDigits", "192.0.2.1:+80", 0, "", 0, "" },
        { "Empty", "", 0, "", 0, "" },
        { "EmptyBrackets", "[]:5060", 0, "", 0, "" },
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TSocketAddress Address;
        // 5060 is the port for texts that name none. A bad port is not replaced by it: the rows
        // with an empty, zero, too large or signed port are refused.
        const bool Read = TSocketAddress::FromText(Case.Text, 5060, Address);
        EXPECT_EQ(Read, Case.Family != 0);
        // Also checked after a refusal, when the address must still report family 0 and be
        // invalid.
        EXPECT_EQ(Address.Family(), Case.Family);
        EXPECT_EQ(Address.Valid(), Read);
        if (!Read)
            continue;
        EXPECT_EQ(Address.HostText(), Case.Host);
        EXPECT_EQ(Address.Port(), Case.Port);
        EXPECT_EQ(Address.Text(), Case.Written);
        // 16 is the size of sockaddr_in; the length has to fit the family because socket calls
        // take it along with the data.
        EXPECT_EQ(Address.Length(), Case.Family == AF_INET6 ? sizeof(sockaddr_in6) : 16u);
        // What is written reads back as the same address.
        TSocketAddress Again;
        // The written text carries its own port, so the default of 1 must not show up; a port lost
        // in writing would make the comparison fail for the rows with other ports.
        ASSERT_TRUE(TSocketAddress::FromText(Address.Text(), 1, Again));
        EXPECT_EQ(Again, Address);
    }
}

TEST(SocketAddress, V4KeepsTheSocketLibrarysSixteenByteForm)
{
    const TSocketAddress Address = TSocketAddress::V4(htonl(0xC0000201), 5060);
    // The braces zero the structure, including the sin_zero padding, so the memcmp below demands
    // zeroed padding from TSocketAddress too.
    sockaddr_in Expected {};
    Expected.sin_family = AF_INET;
    Expected.sin_port = htons(5060);
    Expected.sin_addr.s_addr = htonl(0xC0000201);
    // Stops the test on a wrong length, since the comparison after it reads 16 bytes.
    ASSERT_EQ(Address.Length(), sizeof Expected);
    EXPECT_EQ(std::memcmp(Address.Data(), &Expected, sizeof Expected), 0);
    EXPECT_EQ(Address.V4Address(), htonl(0xC0000201));
    EXPECT_EQ(Address.UriHost(), "192.0.2.1");
}

TEST(SocketAddress, EqualityAndSameHost)
{
    TSocketAddress A, B, C, D;
    ASSERT_TRUE(TSocketAddress::FromText("[2001:db8::1]:5060", 0, A));
    // Another spelling of A's address: equality has to depend on the parsed bytes, not on the
    // text.
    ASSERT_TRUE(TSocketAddress::FromText("[2001:db8:0::1]:5060", 0, B));
    ASSERT_TRUE(TSocketAddress::FromText("[2001:db8::1]:5061", 0, C));
    ASSERT_TRUE(TSocketAddress::FromText("[::ffff:127.0.0.1]:5060", 0, D));
    EXPECT_EQ(A, B);
    EXPECT_FALSE(A == C);
    // The ports 5060 and 5061 make A and C unequal, but SameHost leaves the port out.
    EXPECT_TRUE(A.SameHost(C));
    // A mapped IPv4 address is not the IPv4 address: the families differ.
    EXPECT_FALSE(D.SameHost(TSocketAddress::V4(htonl(INADDR_LOOPBACK), 5060)));
    EXPECT_EQ(D.V4Address(), 0xFFFFFFFFu);
    EXPECT_FALSE(TSocketAddress().Valid());
    // An address never filled in counts as unspecified as well as invalid, so Unspecified alone
    // does not prove that there is a usable address.
    EXPECT_TRUE(TSocketAddress().Unspecified());
    EXPECT_TRUE(TSocketAddress::Any(AF_INET6, 0).Unspecified());
    EXPECT_TRUE(TSocketAddress::Any(AF_INET, 0).Unspecified());
    EXPECT_FALSE(A.Unspecified());
}

TEST(SocketAddress, HostPortTextBracketsIPv6)
{
    EXPECT_EQ(HostPortText("192.0.2.1", 5060), "192.0.2.1:5060");
    EXPECT_EQ(HostPortText("pbx.example.net", 5060), "pbx.example.net:5060");
    EXPECT_EQ(HostPortText("2001:db8::1", 5060), "[2001:db8::1]:5060");
    // A host that already has its brackets must not get a second pair.
    EXPECT_EQ(HostPortText("[2001:db8::1]", 5060), "[2001:db8::1]:5060");
}

} // namespace
