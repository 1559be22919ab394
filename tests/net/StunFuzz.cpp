// STUN answers from the network, read as the media socket's owner reads them.
#include "net/Stun.h"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    const std::string_view Datagram(reinterpret_cast<const char*>(Data), Size);
    // The seeds' transaction id (RFC 5769), so that answers get past the first check.
    const TStunTransactionId Id
        = { 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae };
    const TStunAnswer Answer = ReadStunBindingAnswer(Datagram, Id);
    if (Answer.Status == TStunStatus::Mapped && Answer.Family != AF_INET
        && Answer.Family != AF_INET6)
        std::abort();
    return 0;
}
