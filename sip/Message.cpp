/*
 * Reads and writes the text of SIP messages: it splits a datagram into head and body, finds header
 * values, and takes apart lists, URIs, Via values and digest challenges. A received datagram goes
 * through FrameMessage first, and the head it yields is what HeaderValue, HeaderValues and
 * ReadTopVia then work on. Header lookups walk the head with ForEachHeader, which joins folded
 * lines, and comma lists go through SplitList, which respects quotes and angle brackets. Nothing
 * is kept here between calls; bad input shows as false or as an empty result.
 */
#include "sip/Message.h"

#include <arpa/inet.h>

#include <algorithm>

bool StartsWith(std::string_view Text, std::string_view Prefix)
{
    // substr clips to the length of Text, so a Text shorter than Prefix compares unequal instead
    // of being read past its end.
    return Text.substr(0, Prefix.size()) == Prefix;
}

std::string Concat(std::initializer_list<std::string_view> Pieces)
{
    // The sizes are summed first so that the result is allocated once. The pieces are only views,
    // so what they point to must live until the call returns, as temporaries in the argument list
    // do.
    size_t Size = 0;
    for (auto Piece : Pieces)
        Size += Piece.size();
    std::string Result;
    Result.reserve(Size);
    for (auto Piece : Pieces)
        Result += Piece;
    return Result;
}

char Lower(char C)
{
    // Only ASCII letters change, whatever the locale, so the bytes of UTF-8 text pass through as
    // they are.
    return C >= 'A' && C <= 'Z' ? static_cast<char>(C - 'A' + 'a') : C;
}

bool SameText(std::string_view A, std::string_view B)
{
    if (A.size() != B.size())
        return false;
    for (size_t At = 0; At < A.size(); ++At)
        if (Lower(A[At]) != Lower(B[At]))
            return false;
    return true;
}

bool IsBlank(char C)
{
    return C == ' ' || C == '\t';
}

std::string_view Trim(std::string_view Text)
{
    // A text of blanks alone shrinks to an empty view. CR and LF do not count as blanks, and the
    // result still points into the caller's characters.
    while (!Text.empty() && IsBlank(Text.front()))
        Text.remove_prefix(1);
    while (!Text.empty() && IsBlank(Text.back()))
        Text.remove_suffix(1);
    return Text;
}

// The full name of a header in its compact form (RFC 3261 §7.3.3), or Name itself.
std::string_view LongName(std::string_view Name)
{
    // Lookups pass both the wanted name and the one found through here, so "l: 5" and
    // "Content-Length: 5" match each other in either direction.
    if (Name.size() != 1)
        return Name;
    switch (Lower(Name[0])) {
    case 'i':
        return "Call-ID";
    case 'l':
        return "Content-Length";
    case 'v':
        return "Via";
    case 'f':
        return "From";
    case 't':
        return "To";
    case 'm':
        return "Contact";
    case 'c':
        return "Content-Type";
    case 'k':
        return "Supported";
    default:
        return Name;
    }
}

// Calls Visit(Name, Value) for each header line of Head after the start line, until it
// returns false. Blanks around the colon and the value are dropped; folded lines
// (RFC 3261 §7.3.1: a line that begins with a blank) are joined with one space.
template <typename F> void ForEachHeader(std::string_view Head, F&& Visit)
{
    // The first CR LF ends the start line; a head without one has no header lines to visit.
    size_t At = Head.find("\r\n");
    if (At == std::string_view::npos)
        return;
    At += 2;
    // A last line without CR LF ends where the head ends. The min with Head.size() then keeps the
    // start of the next line in range and lets the loop finish.
    auto LineEnd = [&](size_t From) {
        size_t End = Head.find("\r\n", From);
        return End == std::string_view::npos ? Head.size() : End;
    };
    while (At < Head.size()) {
        size_t End = LineEnd(At);
        std::string_view Line = Head.substr(At, End - At);
        size_t Next = std::min(Head.size(), End + 2);
        size_t Colon = Line.find(':');
        // A line without a colon is passed over. A line that begins with a blank gets here only as
        // the continuation of a skipped line or of the start line, because the loop below consumes
        // the folds of an accepted header.
        if (Colon == std::string_view::npos || Line.empty() || IsBlank(Line[0])) {
            At = Next;
            continue;
        }
        std::string Value(Trim(Line.substr(Colon + 1)));
        // "Subject: a" followed by the line " b" gives "a b". A blank fold adds nothing, and the
        // joining space is left out while the value is still empty.
        while (Next < Head.size() && IsBlank(Head[Next])) {
            size_t FoldEnd = LineEnd(Next);
            std::string_view Fold = Trim(Head.substr(Next, FoldEnd - Next));
            if (!Fold.empty())
                Value += Value.empty() ? std::string(Fold) : " " + std::string(Fold);
            Next = std::min(Head.size(), FoldEnd + 2);
        }
        // The name is a view into Head, but Value is built anew for each header, so a visitor must
        // copy what it wants to keep.
        if (!Visit(Trim(Line.substr(0, Colon)), Value))
            return;
        At = Next;
    }
}

// The number and method of a CSeq value.
bool ReadCSeq(std::string_view Value, uint32_t& Number, std::string& Method)
{
    Value = Trim(Value);
    size_t At = 0;
    uint64_t Result = 0;
    // Ten digits are enough for 4294967295, and 64 bits hold any ten digits, so the range check
    // below sees the true number. "314159 INVITE" stops at the blank with 314159 and leaves INVITE
    // as the method.
    while (At < Value.size() && Value[At] >= '0' && Value[At] <= '9' && At < 10)
        Result = Result * 10 + static_cast<uint64_t>(Value[At++] - '0');
    if (At == 0 || Result > 0xFFFFFFFFu)
        return false;
    Number = static_cast<uint32_t>(Result);
    Method = std::string(Trim(Value.substr(At)));
    // A number without a method fails, although Number has been written by then.
    return !Method.empty();
}

// The first word of a request's start line.
std::string_view RequestMethod(std::string_view Head)
{
    // Without a blank, find gives npos and min takes the whole head. For a response the result is
    // the protocol version, not a method.
    return Head.substr(0, std::min(Head.find(' '), Head.size()));
}

bool IsTokenChar(char C)
{
    return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9')
        || std::string_view("-.!%*_+`'~").find(C) != std::string_view::npos;
}

// A quoted string with " and \ escaped.
std::string Quoted(std::string_view Text)
{
    std::string Result = "\"";
    for (char C : Text) {
        // A bare quote would end the string early and a bare backslash would swallow the character
        // after it. DigestParams undoes this escaping.
        if (C == '"' || C == '\\')
            Result += '\\';
        Result += C;
    }
    return Result + "\"";
}

// The name=value pairs of a challenge or credentials after the scheme word; quoted
// values unescaped. Blanks around "=" are allowed (RFC 3261 §25.1: EQUAL).
std::vector<std::pair<std::string, std::string>> DigestParams(std::string_view Header)
{
    std::vector<std::pair<std::string, std::string>> Result;
    Header = Trim(Header);
    // A leading scheme word is one that a blank, not "=", follows.
    size_t Word = 0;
    while (Word < Header.size() && !IsBlank(Header[Word]) && Header[Word] != '='
           && Header[Word] != ',')
        ++Word;
    // In "Digest realm=..." something other than "=" follows the blank, so the scheme word is cut
    // off. In "realm = ..." an "=" follows, so the word is a parameter name and stays.
    if (Word < Header.size() && IsBlank(Header[Word])
        && Trim(Header.substr(Word)).substr(0, 1) != "=")
        Header = Header.substr(Word);
    for (const std::string& Item : SplitList(Header)) {
        // The first "=" separates name and value, so the "=" signs that may end a base64 nonce
        // remain in the value.
        size_t Equals = Item.find('=');
        if (Equals == std::string::npos)
            continue;
        std::string Name(Trim(std::string_view(Item).substr(0, Equals)));
        std::string_view Raw = Trim(std::string_view(Item).substr(Equals + 1));
        std::string Value;
        if (!Raw.empty() && Raw.front() == '"') {
            // Reading stops at the closing quote and drops what follows it. A backslash gives way
            // to the character after it, except as the very last character, where it is kept
            // itself.
            for (size_t At = 1; At < Raw.size() && Raw[At] != '"'; ++At) {
                if (Raw[At] == '\\' && At + 1 < Raw.size())
                    ++At;
                Value += Raw[At];
            }
        } else {
            Value = Raw;
        }
        Result.emplace_back(std::move(Name), std::move(Value));
    }
    return Result;
}

bool HasDigestParam(std::string_view Name, std::string_view Header)
{
    // Tells a parameter that is present but empty from a missing one; DigestParam returns an empty
    // string for both.
    for (const auto& [Key, Value] : DigestParams(Header))
        if (SameText(Key, Name))
            return true;
    return false;
}

// 16 hexadecimal digits (64 bits) from the kernel's random source: tags and cnonce.
std::string RandomTag()
{
    return RandomHexTag().substr(0, 16);
}

// The URI of a From, To or Contact value (RFC 3261 §20.10): inside its angle
// brackets, else up to its first parameter.
std::string_view AddressURI(std::string_view Value)
{
    size_t Open = Value.find('<');
    if (Open != std::string_view::npos) {
        size_t Close = Value.find('>', Open);
        return Value.substr(Open + 1, Close == std::string_view::npos ? Close : Close - Open - 1);
    }
    return Trim(Value.substr(0, Value.find(';')));
}

TSocketAddress SocketAddress(uint32_t Address, uint16_t Port)
{
    return TSocketAddress::V4(Address, Port);
}

std::string TagOf(std::string_view Value)
{
    size_t Close = Value.find('>');
    std::string_view Params = Close == std::string_view::npos ? Value : Value.substr(Close);
    size_t At = 0;
    while ((At = Params.find(';', At)) != std::string_view::npos) {
        ++At;
        size_t End = Params.find_first_of(";", At);
        std::string_view Param
            = Trim(Params.substr(At, End == std::string_view::npos ? End : End - At));
        size_t Equals = Param.find('=');
        if (Equals != std::string_view::npos && SameText(Trim(Param.substr(0, Equals)), "tag"))
            return std::string(Trim(Param.substr(Equals + 1)));
    }
    return {};
}

bool FrameMessage(std::string_view Datagram, std::string& Head, std::string& Body)
{
    if (StartsWith(Datagram, KeepAlivePrefix))
        return false;
    size_t Blank = Datagram.find("\r\n\r\n");
    // No blank line, or nothing before it (a keep-alive of bare CR LFs).
    if (Blank == std::string_view::npos || Blank == 0)
        return false;
    // Blank + 2 keeps the CR LF of the last header line in the head; the body starts behind the
    // empty line, at Blank + 4.
    std::string_view HeadText = Datagram.substr(0, Blank + 2);
    size_t Rest = Datagram.size() - (Blank + 4);
    size_t Length = Rest;
    bool Found = false, Valid = true;
    // The first Content-Length decides, in its long or compact form, and returning false ends the
    // walk there.
    ForEachHeader(HeadText, [&](std::string_view Name, const std::string& Value) {
        if (!SameText(LongName(Name), "Content-Length"))
            return true;
        Found = true;
        uint64_t Number = 0;
        for (size_t At = 0; At < Value.size() && Value[At] >= '0' && Value[At] <= '9'; ++At) {
            Number = Number * 10 + static_cast<uint64_t>(Value[At] - '0');
            // Comparing after each digit stops the number long before it could overflow. With 3
            // bytes left, a length of 12 passes at 1 and fails at 12.
            if (Number > Rest) {
                Valid = false;
                break;
            }
        }
        Length = static_cast<size_t>(Number);
        return false;
    });
    // RFC 3261 §18.3: over UDP a missing Content-Length means the rest of the datagram;
    // a body shorter than its Content-Length drops the message.
    if (!Valid || (Found && Length > Rest))
        return false;
    // Head and Body are written only once the message is accepted. Bytes beyond the stated length
    // are left out: with a length of 4 and 6 bytes present, the body is the first 4.
    Head.assign(HeadText);
    Body.assign(Datagram.substr(Blank + 4, Length));
    return true;
}

int32_t NumberAt(std::string_view Text, size_t Position)
{
    uint32_t Value = 0;
    // Position counts from 1, so position 3 of "a:5060" reads 5060. Position 0, a position past
    // the end and a character that is no digit all give 0, which a caller cannot tell from a
    // written 0.
    for (size_t At = Position; At >= 1 && At <= Text.size(); ++At) {
        char Digit = Text[At - 1];
        if (Digit < '0' || Digit > '9')
            break;
        Value = Value * 10 + static_cast<uint32_t>(Digit - '0');
    }
    return static_cast<int32_t>(Value);
}

std::string HeaderValue(std::string_view Head, std::string_view Name)
{
    std::string Result;
    std::string_view Wanted = LongName(Name);
    // The walk stops at the first header of that name. A missing header and one with an empty
    // value both give an empty string.
    ForEachHeader(Head, [&](std::string_view Each, const std::string& Value) {
        if (!SameText(LongName(Each), Wanted))
            return true;
        Result = Value;
        return false;
    });
    return Result;
}

std::vector<std::string> HeaderValues(std::string_view Head, std::string_view Name)
{
    std::vector<std::string> Result;
    std::string_view Wanted = LongName(Name);
    ForEachHeader(Head, [&](std::string_view Each, const std::string& Value) {
        // Values keep the order of the head, which ReadTopVia needs to find the topmost Via. A
        // line with several comma-separated values stays one entry until SplitList takes it apart.
        if (SameText(LongName(Each), Wanted))
            Result.push_back(Value);
        return true;
    });
    return Result;
}

std::vector<std::string> SplitList(std::string_view Value)
{
    std::vector<std::string> Result;
    bool InQuotes = false;
    int Angles = 0;
    size_t From = 0;
    // Cuts the item between From and To and moves From past the comma. Empty items are dropped, so
    // "a,,b" gives a and b.
    auto Piece = [&](size_t To) {
        std::string_view Item = Trim(Value.substr(From, To - From));
        if (!Item.empty())
            Result.emplace_back(Item);
        From = To + 1;
    };
    for (size_t At = 0; At < Value.size(); ++At) {
        char C = Value[At];
        if (InQuotes) {
            // Skipping the character after a backslash keeps an escaped quote from ending the
            // quoted string.
            if (C == '\\')
                ++At;
            else if (C == '"')
                InQuotes = false;
        } else if (C == '"') {
            InQuotes = true;
        } else if (C == '<') {
            ++Angles;
        } else if (C == '>' && Angles > 0) {
            // A ">" without an open "<" is ignored, so the count cannot go below zero and stop
            // later commas from separating.
            --Angles;
        } else if (C == ',' && Angles == 0) {
            Piece(At);
        }
    }
    // The last item has no comma behind it and is added here.
    Piece(Value.size());
    return Result;
}

std::string DigestParam(std::string_view Name, std::string_view Header)
{
    for (auto& [Key, Value] : DigestParams(Header))
        if (SameText(Key, Name))
            return Value;
    return {};
}

std::string ChooseChallenge(const std::vector<std::string>& Values)
{
    for (const std::string& Value : Values) {
        // A header may hold several challenges: an element that begins with a scheme
        // word starts the next one.
        std::vector<std::string> Challenges;
        for (const std::string& Item : SplitList(Value)) {
            size_t Word = 0;
            while (Word < Item.size() && !IsBlank(Item[Word]) && Item[Word] != '=')
                ++Word;
            // A bare word, or a word followed by a blank and something other than "=", starts a
            // challenge: "Basic realm=..." does, "nonce=..." and "nonce = ..." do not. front() has
            // a character to read because SplitList trims its items, so a blank inside one has
            // text behind it.
            bool Scheme = Word == Item.size()
                || (IsBlank(Item[Word])
                    && Trim(std::string_view(Item).substr(Word)).front() != '=');
            // Parameters are joined again with a comma because DigestParams splits the challenge
            // anew. The test for an empty list keeps back() valid when a value begins with a
            // parameter.
            if (Scheme || Challenges.empty())
                Challenges.push_back(Item);
            else
                Challenges.back() += ", " + Item;
        }
        for (const std::string& Challenge : Challenges) {
            std::string_view Text = Challenge;
            if (!SameText(Text.substr(0, std::min(Text.find(' '), Text.size())), "Digest"))
                continue;
            // A missing algorithm means MD5. The first match in header order is returned, so an
            // SHA-256 challenge followed by an MD5 one yields the second, and MD5-sess is passed
            // over.
            std::string Algorithm = DigestParam("algorithm", Challenge);
            if (Algorithm.empty() || SameText(Algorithm, "MD5"))
                return Challenge;
        }
    }
    return {};
}

std::string CallURI(std::string_view Target, std::string_view DomainName)
{
    if (Target.find('@') == std::string_view::npos)
        return Concat({ "sip:", Target, "@", DomainName });
    if (StartsWith(Target, "sip:"))
        return std::string(Target);
    return Concat({ "sip:", Target });
}

bool CheckSipText(std::string_view Text)
{
    // CR or LF inside a value would end its header line and begin another. The length 3 is spelled
    // out because a view made from the literal alone would end at its NUL.
    return Text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string DisplayNameText(std::string_view Name)
{
    // Tokens with single spaces between them may stand unquoted, so "Bob Smith" stays as it is
    // while "Smith, Bob" is quoted for its comma. Testing the first character here also keeps
    // Name[At - 1] in range, since a space at index 0 never reaches the loop. An empty name stays
    // empty instead of becoming a pair of quotes.
    bool Plain = !Name.empty() && Name.front() != ' ' && Name.back() != ' ';
    for (size_t At = 0; Plain && At < Name.size(); ++At)
        Plain = IsTokenChar(Name[At]) || (Name[At] == ' ' && Name[At - 1] != ' ');
    return Plain || Name.empty() ? std::string(Name) : Quoted(Name);
}

bool URIHostPort(std::string_view URI, std::string& Host, uint16_t& Port, uint16_t DefaultPort)
{
    URI = Trim(AddressURI(URI));
    // The first colon ends the scheme, so a plain "example.com" fails here.
    size_t Colon = URI.find(':');
    if (Colon == std::string_view::npos)
        return false;
    URI = URI.substr(Colon + 1);
    size_t End = URI.find_first_of(";?");
    URI = URI.substr(0, End);
    size_t At = URI.rfind('@');
    if (At != std::string_view::npos)
        URI = URI.substr(At + 1);
    if (URI.empty())
        return false;
    // For an IPv6 reference this finds a colon of the address itself, so the branch below sets
    // PortAt again from the closing bracket.
    size_t PortAt = URI.find(':');
    if (URI.front() == '[') {
        // An IPv6 reference (RFC 3261 §25.1, RFC 5118): the address inside the brackets.
        const size_t Close = URI.find(']');
        TSocketAddress Literal;
        if (Close == std::string_view::npos
            || !TSocketAddress::FromLiteral(URI.substr(0, Close + 1), 0, Literal))
            return false;
        Host = Literal.HostText();
        // Only a port may follow the bracket: "[2001:db8::1]" takes the default port,
        // "[2001:db8::1]:5070" goes on to the digits, and any other character there fails.
        PortAt = Close + 1;
        if (PortAt == URI.size())
            PortAt = std::string_view::npos;
        else if (URI[PortAt] != ':')
            return false;
    } else {
        Host = std::string(URI.substr(0, PortAt));
    }
    // Host is already written at this point and Port may still be rejected, so a caller must go by
    // the return value and not by what the two hold.
    Port = DefaultPort;
    if (PortAt != std::string_view::npos) {
        uint32_t Number = 0;
        std::string_view Digits = URI.substr(PortAt + 1);
        // Five digits at most keep Number well within 32 bits; the range check then refuses 0 and
        // 65536 to 99999.
        if (Digits.empty() || Digits.size() > 5)
            return false;
        for (char Digit : Digits) {
            if (Digit < '0' || Digit > '9')
                return false;
            Number = Number * 10 + static_cast<uint32_t>(Digit - '0');
        }
        if (Number == 0 || Number > 65535)
            return false;
        Port = static_cast<uint16_t>(Number);
    }
    return !Host.empty();
}

// ---------------------------------------------------------------------------------------
// TClientTransaction

TTopVia ReadTopVia(std::string_view Head)
{
    TTopVia Via;
    std::vector<std::string> Values = HeaderValues(Head, "Via");
    if (Values.empty())
        return Via;
    // One Via line may list several hops separated by commas; only the first item of the first
    // line is the top one.
    std::vector<std::string> Items = SplitList(Values.front());
    if (Items.empty())
        return Via;
    Via.Text = Items.front();
    std::string_view Text = Via.Text;
    size_t Blank = Text.find_first_of(" \t");
    if (Blank == std::string_view::npos)
        return Via;
    std::string_view SentBy = Trim(Text.substr(Blank));
    size_t ParamsAt = SentBy.find(';');
    std::string_view Params
        = ParamsAt == std::string_view::npos ? std::string_view() : SentBy.substr(ParamsAt);
    SentBy = Trim(SentBy.substr(0, ParamsAt));
    size_t Colon = SentBy.find(':');
    if (!SentBy.empty() && SentBy.front() == '[') {
        // An IPv6 reference: the address inside the brackets, then the port.
        const size_t Close = SentBy.find(']');
        Via.Host = std::string(
            SentBy.substr(1, Close == std::string_view::npos ? std::string_view::npos : Close - 1));
        // The search for the port's colon starts at the bracket, past the colons of the address.
        Colon = Close == std::string_view::npos ? Close : SentBy.find(':', Close);
    } else {
        Via.Host = std::string(SentBy.substr(0, Colon));
    }
    // NumberAt counts from 1, so the digit at index Colon + 1 is its position Colon + 2.
    if (Colon != std::string_view::npos)
        Via.Port = static_cast<uint16_t>(NumberAt(SentBy, Colon + 2));
    size_t At = 0;
    while ((At = Params.find(';', At)) != std::string_view::npos) {
        ++At;
        size_t End = Params.find_first_of(";=", At);
        std::string_view Name = Params.substr(At, End - At);
        const bool Valued = End != std::string_view::npos && Params[End] == '=';
        // The value runs to the next ";". When there is none, the subtraction still gives a huge
        // length, which substr clips to the end of Params.
        const std::string_view Value = Valued
            ? Trim(Params.substr(End + 1, Params.find(';', End) - End - 1))
            : std::string_view();
        // RFC 3581: a client sends rport without a value to ask for the port, and the server fills
        // it in. RPort is set in both cases, RPortValue only from one to five digits, which also
        // keeps stoul from throwing; 70000 gives 0.
        if (SameText(Trim(Name), "rport")) {
            Via.RPort = true;
            if (!Value.empty() && Value.size() <= 5
                && Value.find_first_not_of("0123456789") == std::string_view::npos) {
                const unsigned long Number = std::stoul(std::string(Value));
                Via.RPortValue = Number <= 65535 ? static_cast<uint16_t>(Number) : 0;
            }
        }
        // RFC 3261 writes an IPv6 received without brackets; some servers add them.
        if (SameText(Trim(Name), "received"))
            Via.Received = Value.size() >= 2 && Value.front() == '[' && Value.back() == ']'
                ? Value.substr(1, Value.size() - 2)
                : Value;
        if (SameText(Trim(Name), "branch") && End != std::string_view::npos && Params[End] == '=')
            Via.Branch = Trim(Params.substr(End + 1, Params.find(';', End) - End - 1));
    }
    Via.Valid = !Via.Host.empty();
    return Via;
}

std::string ReasonPhrase(std::string_view Head)
{
    if (!StartsWith(Head, "SIP/2.0 "))
        return {};
    std::string_view Line = Head.substr(0, Head.find("\r\n"));
    // Index 8 is just behind "SIP/2.0 ", so this finds the blank after the status code: "SIP/2.0
    // 486 Busy Here" gives "Busy Here". A line without a phrase gives an empty string.
    size_t Blank = Line.find(' ', 8);
    return Blank == std::string_view::npos ? std::string()
                                           : std::string(Trim(Line.substr(Blank + 1)));
}

std::string EndpointText(const TSocketAddress& Address)
{
    return Address.Text();
}

std::string SdpNetworkAddress(std::string_view Address)
{
    // An IPv6 literal has colons and an IPv4 one has none, so the colon decides the address type.
    const bool V6 = Address.find(':') != std::string_view::npos;
    return Concat({ V6 ? "IN IP6 " : "IN IP4 ", Address });
}

void MoveSdpAddress(std::string& Sdp, std::string_view Old, std::string_view New)
{
    // The new address may differ in length and family, so a Content-Length has to be counted after
    // the move.
    const std::string To = SdpNetworkAddress(New) + "\r\n";
    for (std::string_view Version : { "IN IP4 ", "IN IP6 " }) {
        const std::string From = Concat({ Version, Old, "\r\n" });
        // Stepping past the replacement keeps the search from finding its own output, which would
        // never end if New equals Old.
        for (size_t At = 0; (At = Sdp.find(From, At)) != std::string::npos; At += To.size())
            Sdp.replace(At, From.size(), To);
    }
}

bool ReadProxyURI(std::string_view Text, TProxyURI& Proxy)
{
    Text = Trim(Text);
    if (Text.size() >= 2 && Text.front() == '<' && Text.back() == '>')
        Text = Text.substr(1, Text.size() - 2);
    // The text ends up between "<" and ">" in a Route value, so characters that would end that
    // value or its line are refused. The length 9 counts the NUL in the literal.
    if (Text.empty() || Text.find_first_of(std::string_view("\r\n\0 \t\"<>,", 9)) != Text.npos)
        return false;
    std::string Uri(Text);
    // RFC 3261 §19.1: a sips: URI is reached over TLS.
    const bool Secure = Uri.size() >= 5 && SameText(std::string_view(Uri).substr(0, 5), "sips:");
    // A bare "proxy.example.com" becomes "sip:proxy.example.com", so the code below can rely on a
    // scheme of four or five characters.
    if (!Secure && (Uri.size() < 4 || !SameText(std::string_view(Uri).substr(0, 4), "sip:")))
        Uri = "sip:" + Uri;
    std::string_view Rest = std::string_view(Uri).substr(Secure ? 5 : 4);
    const size_t ParamsAt = Rest.find_first_of(";?");
    std::string_view HostPort = Rest.substr(0, ParamsAt);
    const std::string_view Params
        = ParamsAt == std::string_view::npos ? std::string_view() : Rest.substr(ParamsAt);
    if (const size_t At = HostPort.rfind('@'); At != std::string_view::npos)
        HostPort = HostPort.substr(At + 1);
    const size_t Colon = HostPort.find(':');
    const std::string_view Host = HostPort.substr(0, Colon);
    // Only host names and IPv4 addresses pass; the bracket of an IPv6 reference is refused.
    if (Host.empty() || !std::all_of(Host.begin(), Host.end(), [](char C) {
            return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9')
                || C == '.' || C == '-';
        }))
        return false;
    // 0 stands for a URI that names no port, which is why a written port 0 is refused below.
    uint32_t Port = 0;
    if (Colon != std::string_view::npos) {
        const std::string_view Digits = HostPort.substr(Colon + 1);
        if (Digits.empty() || Digits.size() > 5)
            return false;
        for (char Digit : Digits) {
            if (Digit < '0' || Digit > '9')
                return false;
            Port = Port * 10 + static_cast<uint32_t>(Digit - '0');
        }
        if (Port == 0 || Port > 65535)
            return false;
    }
    bool Loose = false;
    size_t At = 0;
    // A "?" begins the URI's headers; At then no longer points at a ";" and the loop ends.
    while (At < Params.size() && Params[At] == ';') {
        const size_t End = Params.find_first_of(";?", At + 1);
        const std::string_view Param = Params.substr(
            At + 1, End == std::string_view::npos ? std::string_view::npos : End - At - 1);
        const size_t Equals = Param.find('=');
        const std::string_view Name = Param.substr(0, Equals);
        Loose = Loose || SameText(Name, "lr");
        if (SameText(Name, "transport")) {
            // RFC 3263 §4.1: the transport parameter names the transport to use.
            const std::string_view Value
                = Equals == std::string_view::npos ? std::string_view() : Param.substr(Equals + 1);
            if (SameText(Value, "udp"))
                Proxy.Transport = TTransport::Udp;
            else if (SameText(Value, "tcp"))
                Proxy.Transport = TTransport::Tcp;
            else if (SameText(Value, "tls"))
                Proxy.Transport = TTransport::Tls;
            else
                return false;
        }
        At = End == std::string_view::npos ? Params.size() : End;
    }
    // A sips URI that asks for UDP contradicts itself, while transport=tcp is raised to TLS. For a
    // sip URI without a transport parameter, Proxy.Transport keeps what it held.
    if (Secure) {
        if (Proxy.Transport && *Proxy.Transport == TTransport::Udp)
            return false;
        Proxy.Transport = TTransport::Tls;
    }
    // The lr parameter marks a loose router, and it is added only when absent:
    // "proxy.example.com:5070" gives "<sip:proxy.example.com:5070;lr>", with 5070 as the port.
    Proxy.Route = Concat({ "<", Uri, Loose ? "" : ";lr", ">" });
    Proxy.Host = Host;
    Proxy.Port = static_cast<uint16_t>(Port);
    return true;
}

bool ReadUserHeader(std::string_view Text, std::string& Line, std::string& Error)
{
    // This comes first because a line break inside the value would start a header of its own and
    // so get past the name check below.
    if (Text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        Error = "a header may not hold CR, LF or NUL";
        return false;
    }
    // Without a colon the whole text counts as the name, so Colon is tested below before Colon + 1
    // is used.
    const size_t Colon = Text.find(':');
    const std::string_view Name = Trim(Text.substr(0, Colon));
    // RFC 3261 §25.1: token.
    const bool Token = !Name.empty() && std::all_of(Name.begin(), Name.end(), [](char C) {
        return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9')
            || std::string_view("-.!%*_+`'~").find(C) != std::string_view::npos;
    });
    if (Colon == std::string_view::npos || !Token) {
        Error = "a header is written \"Name: value\"";
        return false;
    }
    static constexpr std::string_view Ours[] = {
        "Via",
        "From",
        "To",
        "Call-ID",
        "CSeq",
        "Max-Forwards",
        "Contact",
        "Expires",
        "User-Agent",
        "Content-Length",
        "Content-Type",
        "Supported",
        "Require",
        "Route",
        "Record-Route",
        "Authorization",
        "Proxy-Authorization",
        "Session-Expires",
        "Min-SE",
        "RAck",
        "RSeq",
        "Allow",
        "v",
        "f",
        "t",
        "i",
        "m",
        "l",
        "c",
        "k",
        "x",
    };
    // Names are compared as written and not through LongName, so the compact forms need entries of
    // their own; "x" is that of Session-Expires, which LongName does not map.
    for (std::string_view Each : Ours)
        if (SameText(Name, Each)) {
            Error = "the header " + std::string(Name) + " is written by tonecast itself";
            return false;
        }
    // "Subject :  hi " becomes "Subject: hi". No CR LF is added, so whoever puts the line into a
    // message must end it. Line is set only on success and Error only on failure.
    Line = Concat({ Name, ": ", Trim(Text.substr(Colon + 1)) });
    return true;
}
