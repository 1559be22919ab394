/*
 * Computes the MD5 digest of a text held in memory and returns it as hexadecimal. MD5Hex feeds the
 * whole 64-byte blocks straight from the text to Transform, then builds the padded tail in a local
 * buffer and feeds that too. The four state words carry the result from block to block, so the
 * blocks must go through in order.
 */
#include "sip/md5.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace {

constexpr uint32_t Sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

constexpr int Shifts[64] = {
    7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
    14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
    4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21,
};

// Count must stay within 1 to 31, because a shift by 32 is undefined; the entries of Shifts run
// from 4 to 23.
uint32_t RotateLeft(uint32_t Value, int Count)
{
    return (Value << Count) | (Value >> (32 - Count));
}

// One 64-byte block into the four state words; the words of a block are little-endian.
void Transform(std::array<uint32_t, 4>& State, const unsigned char* Block)
{
    uint32_t Words[16];
    for (int i = 0; i < 16; ++i)
        Words[i] = uint32_t(Block[4 * i]) | uint32_t(Block[4 * i + 1]) << 8
            | uint32_t(Block[4 * i + 2]) << 16 | uint32_t(Block[4 * i + 3]) << 24;
    uint32_t A = State[0], B = State[1], C = State[2], D = State[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t F;
        int g;
        if (i < 16) {
            F = (B & C) | (~B & D);
            g = i;
        } else if (i < 32) {
            F = (D & B) | (~D & C);
            // Each group of 16 steps reads every word once in its own order: here i = 16, 17, 18
            // gives words 1, 6, 11.
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            F = B ^ C ^ D;
            g = (3 * i + 5) % 16;
        } else {
            F = C ^ (B | ~D);
            g = (7 * i) % 16;
        }
        // The old D is kept because D is overwritten next, while A must stay unchanged until the
        // new B has been computed from it.
        uint32_t Next = D;
        D = C;
        C = B;
        B = B + RotateLeft(A + F + Sines[i] + Words[g], Shifts[i]);
        A = Next;
    }
    // Adding to the old state, not replacing it, chains this block to those before it.
    State[0] += A;
    State[1] += B;
    State[2] += C;
    State[3] += D;
}

} // namespace

std::string MD5Hex(std::string_view Text)
{
    std::array<uint32_t, 4> State = { 0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476 };
    const auto* Data = reinterpret_cast<const unsigned char*>(Text.data());
    size_t Whole = Text.size() / 64 * 64;
    for (size_t Offset = 0; Offset < Whole; Offset += 64)
        Transform(State, Data + Offset);

    // The tail, a 0x80 byte, zeros up to 56 bytes modulo 64, then the length in bits as a
    // little-endian 64-bit number.
    unsigned char Tail[128] = {};
    size_t Rest = Text.size() - Whole;
    // An empty view may have a null data pointer, which memcpy must not get even for zero bytes.
    if (Rest)
        std::memcpy(Tail, Data + Whole, Rest);
    Tail[Rest] = 0x80;
    // The 0x80 byte and the 8 length bytes need 9 bytes after the rest: 55 bytes just fit into one
    // block, 56 need a second.
    size_t TailSize = Rest < 56 ? 64 : 128;
    uint64_t Bits = static_cast<uint64_t>(Text.size()) * 8;
    for (int i = 0; i < 8; ++i)
        Tail[TailSize - 8 + i] = static_cast<unsigned char>(Bits >> (8 * i));
    for (size_t Offset = 0; Offset < TailSize; Offset += 64)
        Transform(State, Tail + Offset);

    static constexpr char Digits[] = "0123456789abcdef";
    std::string Result;
    Result.reserve(32);
    for (uint32_t Word : State)
        for (int i = 0; i < 4; ++i) {
            // The lowest byte comes first, so a word 0x67452301 is written as "01234567".
            auto Byte = static_cast<unsigned char>(Word >> (8 * i));
            Result += Digits[Byte >> 4];
            Result += Digits[Byte & 15];
        }
    return Result;
}
