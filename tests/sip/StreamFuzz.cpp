// Fuzz target over the framing of a SIP stream (TCP, TLS): the input arrives in pieces
// whose sizes its first byte chooses, and each message taken must be whole (a head ending
// in CR LF, a body of its Content-Length) while the buffer only ever shrinks by what was
// taken.
#include "sip/Message.h"
#include "sip/StreamTransport.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    if (Size == 0)
        return 0;
    const size_t Piece = 1 + Data[0] % 64;
    const std::string Input(reinterpret_cast<const char*>(Data + 1), Size - 1);
    std::string Buffer;
    for (size_t At = 0; At < Input.size(); At += Piece) {
        Buffer.append(Input, At, Piece);
        for (;;) {
            std::string Head, Body;
            const size_t Before = Buffer.size();
            const TStreamFrame Frame = TakeStreamMessage(Buffer, Head, Body);
            if (Frame == TStreamFrame::Bad)
                return 0;
            if (Frame == TStreamFrame::Incomplete)
                break;
            if (Head.size() < 2 || Head.compare(Head.size() - 2, 2, "\r\n") != 0
                || Body.size() != std::stoul(HeaderValue(Head, "Content-Length"))
                || Buffer.size() + Head.size() + 2 + Body.size() > Before)
                std::abort();
        }
    }
    return 0;
}
