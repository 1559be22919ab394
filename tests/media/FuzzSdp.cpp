// Fuzz target: an SDP answer as it comes from the far end, through the reader, the SRTP
// keying of our offer and the masking of keys for a trace. A key chosen is always 30
// bytes, and no key of the input survives the masking.
#include "media/Sdp.h"
#include "media/Srtp.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    const std::string_view Sdp(reinterpret_cast<const char*>(Data), Size);
    static const std::vector<TSdpCrypto> Offer
        = { { 1, TSrtpSuite::AesCm128HmacSha1_80, std::string(SrtpMasterLength, 'a') },
            { 2, TSrtpSuite::AesCm128HmacSha1_32, std::string(SrtpMasterLength, 'b') } };
    TSdpAnswer Answer;
    (void)ReadSdpAnswer(Sdp, Answer);
    for (const bool Required : { false, true }) {
        const TMediaKeying Keying = ChooseMediaKeying(Answer, Offer, Required);
        if (Keying.Keys
            && (Keying.Keys->Send.size() != SrtpMasterLength
                || Keying.Keys->Receive.size() != SrtpMasterLength))
            std::abort();
        if (Keying.Usable == !Keying.Why.empty())
            std::abort();
    }
    const std::string Masked = MaskSdpKeys(Sdp);
    if (Masked.size() != Size)
        std::abort();
    for (size_t At = Masked.find("inline:"); At != std::string::npos;
         At = Masked.find("inline:", At + 1))
        if (At + 7 < Masked.size() && Masked[At + 7] != '*' && Masked[At + 7] != '|'
            && std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=")
                    .find(Masked[At + 7])
                != std::string_view::npos)
            std::abort();
    return 0;
}
