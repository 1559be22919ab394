// Digest authentication as a client (RFC 2617, RFC 7616 with MD5, RFC 3261 §22): the
// account's credentials, and per realm the nonce last answered and how often it was used.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class TDigest
{
public:
    // New credentials: forgets every realm's nonce.
    void Reset(std::string_view NewAccountId, std::string_view NewPassword);

    // HA1 of RFC 2617 §3.2.2.2; a stored "{" + HA1 + "}" stands for the password.
    static std::string HA1(std::string_view UserId, std::string_view Realm,
                           std::string_view Password);

    // The challenge we answer among the WWW-Authenticate (Status 401) or
    // Proxy-Authenticate (407) lines of Head; empty when none is usable.
    static std::string Challenge(std::string_view Head, int Status);
    // The challenge asks for the same credentials again with a new nonce (stale=true).
    static bool Stale(std::string_view Challenge);

    // The whole Authorization or Proxy-Authorization line (CR LF included) that answers
    // Challenge for a request of Method to Uri; empty when it cannot be answered (no
    // challenge, or a qop other than auth).
    std::string Answer(std::string_view Challenge, int Status, std::string_view Method,
                       std::string_view Uri);

    // The count last sent with the nonce of Realm (nc), 0 when none.
    uint32_t NonceCount(std::string_view Realm) const;

private:
    struct TRealm
    {
        std::string Realm;
        std::string Nonce;
        uint32_t Count = 0;
    };
    std::string AccountId;
    std::string Password;
    std::vector<TRealm> Realms;
};
