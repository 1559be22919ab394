/*
 * Turns a server's digest challenge into the credentials line that answers it. Challenge picks the
 * challenge out of a response's head, and Answer hashes the secret from HA1 with the nonce, method
 * and URI and writes the header line. Between answers only Realms changes: it keeps the nonce and
 * its use count for each realm. Reset sets the credentials and empties Realms, so it has to come
 * before the first Answer.
 */
#include "sip/Digest.h"

#include "sip/Message.h"
#include "sip/md5.h"

#include <algorithm>
#include <cstdio>

void TDigest::Reset(std::string_view NewAccountId, std::string_view NewPassword)
{
    AccountId = NewAccountId;
    Password = NewPassword;
    Realms.clear();
}

std::string TDigest::HA1(std::string_view UserId, std::string_view Realm, std::string_view Password)
{
    // 34 is the 32 characters of the hash plus two braces. The stored hash is returned whatever
    // UserId and Realm are, so it fits only the realm it was made for.
    if (Password.size() == 34 && Password.front() == '{' && Password.back() == '}')
        return std::string(Password.substr(1, 32));
    return MD5Hex(Concat({ UserId, ":", Realm, ":", Password }));
}

std::string TDigest::Challenge(std::string_view Head, int Status)
{
    return ChooseChallenge(
        HeaderValues(Head, Status == 407 ? "Proxy-Authenticate" : "WWW-Authenticate"));
}

bool TDigest::Stale(std::string_view Challenge)
{
    return SameText(DigestParam("stale", Challenge), "true");
}

uint32_t TDigest::NonceCount(std::string_view Realm) const
{
    // A realm answered only without qop is not stored, so it gives 0 too.
    for (const TRealm& Each : Realms)
        if (Each.Realm == Realm)
            return Each.Count;
    return 0;
}

std::string TDigest::Answer(std::string_view Challenge, int Status, std::string_view Method,
                            std::string_view Uri)
{
    if (Challenge.empty())
        return {};
    std::string Realm = DigestParam("realm", Challenge);
    std::string Nonce = DigestParam("nonce", Challenge);
    std::string Qop;
    // A challenge without qop takes the short hash below, while one that offers only auth-int ends
    // here, before a count is used up. "auth,auth-int" splits into two options and yields auth.
    if (HasDigestParam("qop", Challenge)) {
        // RFC 7616 §3.4: qop=auth needs a client nonce and a count per nonce.
        for (const std::string& Option : SplitList(DigestParam("qop", Challenge)))
            if (SameText(Option, "auth"))
                Qop = "auth";
        if (Qop.empty())
            return {};
    }
    std::string Secret = HA1(AccountId, Realm, Password);
    std::string HA2 = MD5Hex(Concat({ Method, ":", Uri }));
    std::string QopPart, Response;
    if (Qop.empty()) {
        Response = MD5Hex(Concat({ Secret, ":", Nonce, ":", HA2 }));
    } else {
        // The registrar's and a proxy's realms count their own nonces.
        auto Entry = std::find_if(Realms.begin(), Realms.end(),
                                  [&](const TRealm& Each) { return Each.Realm == Realm; });
        if (Entry == Realms.end())
            Entry = Realms.insert(Realms.end(), TRealm { Realm, {}, 0 });
        if (Entry->Nonce != Nonce) {
            Entry->Nonce = Nonce;
            Entry->Count = 0;
        }
        char Count[9];
        // Eight digits and the NUL fill Count. A new nonce sends 00000001, its next use 00000002;
        // the hash and the nc parameter must carry the same text.
        std::snprintf(Count, sizeof Count, "%08x", ++Entry->Count);
        std::string ClientNonce = RandomTag();
        Response = MD5Hex(
            Concat({ Secret, ":", Nonce, ":", Count, ":", ClientNonce, ":", Qop, ":", HA2 }));
        QopPart = Concat({ ",qop=", Qop, ",nc=", Count, ",cnonce=\"", ClientNonce, "\"" });
    }
    // RFC 7616 §3.4: opaque goes back only when the server sent one.
    std::string OpaquePart = HasDigestParam("opaque", Challenge)
        ? ",opaque=" + Quoted(DigestParam("opaque", Challenge))
        : "";
    return Concat({ Status == 407 ? "Proxy-" : "",
                    "Authorization: Digest username=", Quoted(AccountId), ",realm=", Quoted(Realm),
                    ",nonce=", Quoted(Nonce), ",response=\"", Response, "\",uri=", Quoted(Uri),
                    ",algorithm=MD5", OpaquePart, QopPart, "\r\n" });
}
