// Incoming sessions: an INVITE from another dialog, for a client that takes calls. Each
// session rings until its caller clears it, and removes itself when its dialog ends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class TCustomSIPClient;

// One incoming call: an INVITE from another dialog that rings until its caller clears it.
class TSession
{
public:
    // Builds a session from the INVITE that Client is dispatching, adds it to the
    // client's list, answers "180 RINGING", hands the caller's SDP to the client and
    // moves it to ssIncoming. A session whose ringing answer cannot be sent is taken
    // out of the list again and destroyed before the error goes on.
    static TSession* Create(TCustomSIPClient& Client);

    TCustomSIPClient& Client;
    std::string CallID;
    std::string FromText;
    std::string ToText;
    std::string HeaderBlock;

    void Respond(std::string_view Status);
    void HandleRequest();
    void HandleResponse();
    // Removes the session from the client's list and destroys it.
    void Finish();

private:
    explicit TSession(TCustomSIPClient& Owner);
    ~TSession() = default;
    friend class TSessionList;
};

// The incoming sessions of one client, in order of creation; owns them.
class TSessionList
{
public:
    TSessionList() = default;
    ~TSessionList() { Clear(); }
    TSessionList(const TSessionList&) = delete;
    TSessionList& operator=(const TSessionList&) = delete;

    // The first session whose Call-ID equals CallID byte for byte, or null.
    bool Find(std::string_view CallID, TSession*& Session) const;
    // Destroys every session, first to last, then empties the list.
    void Clear();
    void Add(TSession* Session) { Items.push_back(Session); }
    // Takes the first occurrence of Session out of the list without destroying it.
    void Remove(TSession* Session);
    size_t Count() const { return Items.size(); }
    TSession* operator[](size_t Index) const { return Items[Index]; }

private:
    std::vector<TSession*> Items;
};
