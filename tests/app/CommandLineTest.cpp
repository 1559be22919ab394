/*
 * Tests both directions between a command line and the settings it stands for: ParseCommandLine
 * reads arguments into ports, options and values, and CommandFileText writes them back as a shell
 * script. Tables fix the parse results and the exact script text. The round trip then joins the
 * two: it runs a written script with /bin/sh, records the arguments that arrive and parses them
 * again. The password travels through the environment instead, so its place among the values comes
 * back empty. The last tests cover the script file's permissions and the error when it cannot be
 * created.
 */
#include "app/CommandLine.h"
#include "AppTestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>

using namespace AppTest;

namespace {

// One row of the parse table. For a refused line Ports is not compared, and the parsed values must
// be empty whatever the row holds.
struct TParseCase
{
    const char* Name;
    std::vector<std::string> Arguments;
    TPortSettings Ports;
    std::vector<std::string> Values;
    bool Refused = false;
};

} // namespace

TEST(CommandLine, OutboundProxyIsKept)
{
    // An option takes its value out of the sequence wherever it stands, so "i" becomes the second
    // value, not the fourth.
    const TCommandLine Line
        = ParseCommandLine({ "u", "--proxy", "sip:proxy.example.net:5070;lr", "i" });
    EXPECT_TRUE(Line.Error.empty()) << Line.Error;
    EXPECT_EQ(Line.Proxy, "sip:proxy.example.net:5070;lr");
    EXPECT_EQ(Line.Values, (std::vector<std::string> { "u", "i" }));
    // The proxy is kept as written: no "sip:" is added to a bare host name.
    EXPECT_EQ(ParseCommandLine({ "--proxy=proxy.example.net" }).Proxy, "proxy.example.net");
}

// The transport and the CA file are read, kept by the command file and read back; a
// transport that is none of ours refuses the line.
TEST(CommandLine, TransportAndCaFileAreKeptByTheCommandFile)
{
    // The transport is given in capitals to show that case does not matter. The empty argument is
    // a value of its own and must keep the third place, or the server would move into it.
    const TCommandLine Line
        = ParseCommandLine({ "u", "--transport", "TLS", "--ca-file=/etc/ssl/our ca.pem", "i", "",
                             "sips:example.net" });
    ASSERT_TRUE(Line.Error.empty()) << Line.Error;
    EXPECT_EQ(Line.Provider.Transport, TTransport::Tls);
    EXPECT_EQ(Line.Provider.CaFile, "/etc/ssl/our ca.pem");
    EXPECT_EQ(Line.Values, (std::vector<std::string> { "u", "i", "", "sips:example.net" }));
    // Only the provider's options are handed on, so six empty values stand where the parsed ones
    // were. The transport is written in lower case whatever its spelling on the line, and the file
    // name is quoted because of its blank.
    const std::string Text = CommandFileText("/t", {}, {}, false, {}, {}, Line.Provider);
    EXPECT_EQ(Text,
              "#!/bin/sh\nTONECAST_PASSWORD='' exec '/t' --transport tls --ca-file "
              "'/etc/ssl/our ca.pem' -- '' '' '' '' '' ''\n");
    EXPECT_EQ(ParseCommandLine({ "--transport", "tcp" }).Provider.Transport, TTransport::Tcp);
    // Without the option the transport stays unset, which differs from having chosen one.
    EXPECT_EQ(ParseCommandLine({}).Provider.Transport, std::nullopt);
    EXPECT_FALSE(ParseCommandLine({ "--transport", "sctp", "u" }).Error.empty());
    EXPECT_FALSE(ParseCommandLine({ "--transport" }).Error.empty());
}

// The provider's options, in either form, and the ones refused with the reason.
TEST(CommandLine, ProviderOptionsAreKept)
{
    // The header option may be repeated, and both of its forms add to the same list in the order
    // given.
    const TCommandLine Line = ParseCommandLine(
        { "u", "--expires", "3600", "--no-nat", "--stun=stun.example.net:19302", "--header",
          "P-Asserted-Identity: <sip:+33123456789@example.net>", "--header=X-Account: 7", "i" });
    EXPECT_TRUE(Line.Error.empty()) << Line.Error;
    // The braces hold, in order, the lifetime, the NAT switch, the STUN server, the headers, the
    // transport and the CA file.
    EXPECT_EQ(Line.Provider,
              (TProviderOptions {
                  3600,
                  true,
                  "stun.example.net:19302",
                  { "P-Asserted-Identity: <sip:+33123456789@example.net>", "X-Account: 7" },
                  std::nullopt,
                  "" }));
    EXPECT_EQ(Line.Values, (std::vector<std::string> { "u", "i" }));
    EXPECT_EQ(ParseCommandLine({ "u" }).Provider, TProviderOptions {});

    // Each text is only the start that the error must have, so the row with "Via" can stop before
    // the reason. 2147483648 is one more than a signed 32-bit integer can hold.
    const std::pair<std::vector<std::string>, std::string> Refused[] = {
        { { "--expires", "0" }, "option --expires: invalid number \"0\"" },
        { { "--expires", "-5" }, "option --expires: invalid number \"-5\"" },
        { { "--expires", "2147483648" }, "option --expires: invalid number \"2147483648\"" },
        { { "--expires" }, "option --expires needs a number" },
        { { "--no-nat=yes" }, "option --no-nat takes no value" },
        { { "--stun", "2001:db8::1" },
          "option --stun: \"2001:db8::1\": an IPv6 address needs brackets" },
        { { "--header", "Via: SIP/2.0/UDP evil" }, "option --header: " },
        { { "--header", "X-A: 1\r\nVia: x" },
          "option --header: a header may not hold CR, LF or NUL" },
        { { "--header", "no colon" }, "option --header: a header is written \"Name: value\"" },
    };
    for (const auto& [Arguments, Error] : Refused) {
        const TCommandLine Bad = ParseCommandLine(Arguments);
        // Searching backwards from position 0 can match only at the very start, so the result is 0
        // for a right prefix and npos otherwise.
        EXPECT_EQ(Bad.Error.rfind(Error, 0), 0u) << Bad.Error;
        EXPECT_TRUE(Bad.Values.empty());
    }
}

TEST(CommandLine, OptionsAnywhereAndValuesKeepTheirPlaces)
{
    const TPortSettings Defaults;
    // The braces of the ports hold the server port, SIP port, RTP port, ring time-out and IP
    // version; whatever a row leaves out keeps its default. The defaults are 0, 5060, 0 and 60 for
    // the first four, so { 0, 5060, 6000 } changes the RTP port alone. Port 0 is refused for
    // --server-port although the field itself starts at 0, while --sip-port and --rtp-port accept
    // it.
    const TParseCase Cases[] = {
        { "nothing", {}, Defaults, {} },
        { "three values", { "a", "b", "c" }, Defaults, { "a", "b", "c" } },
        { "empty values keep their places",
          { "a", "", "c", "", "e", "f", "/call" },
          Defaults,
          { "a", "", "c", "", "e", "f", "/call" } },
        { "all options",
          { "--server-port", "5070", "--sip-port", "0", "--rtp-port", "7000", "u" },
          { 5070, 0, 7000 },
          { "u" } },
        { "attached form", { "--rtp-port=6000", "u" }, { 0, 5060, 6000 }, { "u" } },
        { "any free RTP pair", { "--rtp-port", "0" }, { 0, 5060, 0 }, {} },
        { "ring time-out", { "--ring-timeout", "2", "u" }, { 0, 5060, 0, 2 }, { "u" } },
        { "no ring time-out", { "--ring-timeout=0" }, { 0, 5060, 0, 0 }, {} },
        { "IPv6 alone", { "u", "--ipv6" }, { 0, 5060, 0, 60, 6 }, { "u" } },
        { "IPv4 alone, twice", { "--ipv4", "--ipv4" }, { 0, 5060, 0, 60, 4 }, {} },
        { "both IP versions", { "--ipv4", "--ipv6" }, Defaults, {}, true },
        { "an IP version takes no value", { "--ipv6=yes" }, Defaults, {}, true },
        { "proxy that is no sip: URI", { "--proxy", "<sip:a b>" }, Defaults, {}, true },
        { "proxy without its URI", { "u", "--proxy" }, Defaults, {}, true },
        { "double dash ends the options",
          { "--sip-port", "1", "--", "--rtp-port", "9", "-x" },
          { 0, 1, 0 },
          { "--rtp-port", "9", "-x" } },
        { "an option after a value", { "u", "--sip-port", "1", "i" }, { 0, 1, 0 }, { "u", "i" } },
        { "a lone dash is a value", { "-", "b" }, Defaults, { "-", "b" } },
        { "unknown option", { "--sip-prt", "0", "u", "i", "p" }, Defaults, {}, true },
        { "unknown option after the values", { "u", "i", "--verbose" }, Defaults, {}, true },
        { "unknown short option", { "-style" }, Defaults, {}, true },
        { "missing port", { "--sip-port" }, Defaults, {}, true },
        { "missing file", { "u", "--sound-file" }, Defaults, {}, true },
        { "not a number", { "--sip-port", "50a" }, Defaults, {}, true },
        { "too large", { "--server-port", "65536" }, Defaults, {}, true },
        { "no server on port 0", { "--server-port", "0" }, Defaults, {}, true },
        { "no RTCP port after 65535", { "--rtp-port", "65535" }, Defaults, {}, true },
        { "signed", { "--rtp-port", "+5" }, Defaults, {}, true },
        { "ring time-out too long", { "--ring-timeout", "65536" }, Defaults, {}, true },
        { "a key that is none", { "--ack-digit", "A" }, Defaults, {}, true },
        { "two keys", { "--ack-digit=12" }, Defaults, {}, true },
        { "a text without its value", { "u", "--say" }, Defaults, {}, true },
    };
    for (const TParseCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TCommandLine Line = ParseCommandLine(Case.Arguments);
        // Both directions count: a valid line must give no error, and a refused one must give
        // some.
        EXPECT_EQ(!Line.Error.empty(), Case.Refused) << Line.Error;
        if (Case.Refused) {
            // Nothing of a refused line fills a field.
            EXPECT_TRUE(Line.Values.empty());
            continue;
        }
        EXPECT_EQ(Line.Ports, Case.Ports);
        EXPECT_EQ(Line.Values, Case.Values);
    }
    // The refusal names the option.
    EXPECT_EQ(ParseCommandLine({ "--sip-prt", "0" }).Error, "unknown option --sip-prt");
    EXPECT_EQ(ParseCommandLine({ "--sip-port" }).Error, "option --sip-port needs a number");
    // Where the password stands, so that the program can clear it from its arguments.
    EXPECT_EQ(ParseCommandLine({ "--sip-port", "0", "u", "i", "p" }).PasswordArgument, 4);
    // The position counts every argument, options and their numbers included: "u" is 0,
    // "--sip-port" 1, "0" 2, "i" 3 and "p" 4. The password is the third value, so the line below,
    // with only two, yields -1.
    EXPECT_EQ(ParseCommandLine({ "u", "--sip-port", "0", "i", "p" }).PasswordArgument, 4);
    EXPECT_EQ(ParseCommandLine({ "u", "i" }).PasswordArgument, -1);
    // The text to speak and the key, in either form.
    const TCommandLine Say = ParseCommandLine({ "--say", "Alerte", "u", "--ack-digit=*" });
    // The braces hold the text, the key and the SRTP mode. The mode is left unset here, as no
    // option named one.
    EXPECT_EQ(Say.Call, (TCallOptions { "Alerte", '*', {} }));
    EXPECT_EQ(Say.Values, (std::vector<std::string> { "u" }));
    // The SRTP mode, and a word that is none.
    EXPECT_EQ(ParseCommandLine({ "--srtp", "required", "u" }).Call.Srtp, TSrtpMode::Required);
    EXPECT_EQ(ParseCommandLine({ "--srtp=off" }).Call.Srtp, TSrtpMode::Off);
    // Unset is a state of its own, distinct from an explicit "off".
    EXPECT_FALSE(ParseCommandLine({ "u" }).Call.Srtp);
    const TCommandLine Bad = ParseCommandLine({ "--srtp", "yes", "u" });
    EXPECT_EQ(Bad.Error, "option --srtp: \"yes\" is not off, optional or required");
    EXPECT_TRUE(Bad.Values.empty());
}

TEST(CommandLine, ShellQuoteEscapesOnlyTheSingleQuote)
{
    EXPECT_EQ(ShellQuote(""), "''");
    EXPECT_EQ(ShellQuote("a b"), "'a b'");
    // A single quote cannot stand inside single quotes, so the quoting closes, adds an escaped
    // quote and opens again: it's becomes 'it'\''s'.
    EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
    // Within single quotes the shell expands nothing, so dollars, back-quotes, double quotes and
    // backslashes pass unchanged.
    EXPECT_EQ(ShellQuote("$(id) `id` \"x\" \\n"), "'$(id) `id` \"x\" \\n'");
}

TEST(CommandFile, TypicalLine)
{
    // The secret is at index 2. The script assigns it to TONECAST_PASSWORD in front of exec, which
    // puts it in the started program's environment and not among its arguments.
    const std::array<std::string, FieldValueCount> Values
        = { "Anonymous",       "095",        "{0123456789abcdef0123456789abcdef}",
            "sip.example.net", "0612345678", "/home/u/message.wav" };
    // The secret in the environment, its place among the values kept empty.
    EXPECT_EQ(CommandFileText("/usr/bin/tonecast", {}, Values, true),
              "#!/bin/sh\nTONECAST_PASSWORD='{0123456789abcdef0123456789abcdef}' exec "
              "'/usr/bin/tonecast' -- 'Anonymous' '095' '' 'sip.example.net' '0612345678' "
              "'/home/u/message.wav' /call\n");
    // Without the call flag the line ends after the six values; with it, /call follows as a
    // seventh argument.
    EXPECT_EQ(CommandFileText("/usr/bin/tonecast", {}, Values, false),
              "#!/bin/sh\nTONECAST_PASSWORD='{0123456789abcdef0123456789abcdef}' exec "
              "'/usr/bin/tonecast' -- 'Anonymous' '095' '' 'sip.example.net' '0612345678' "
              "'/home/u/message.wav'\n");
    // Only the ports that differ from their defaults are repeated.
    EXPECT_EQ(CommandFileText("/t", { 0, 0, 0 }, { "a", "", "", "", "", "" }, false),
              "#!/bin/sh\nTONECAST_PASSWORD='' exec '/t' --sip-port 0 -- 'a' '' '' '' '' ''\n");
    // The first three numbers equal the defaults, so only the ring time-out appears.
    EXPECT_EQ(CommandFileText("/t", { 0, 5060, 0, 2 }, {}, false),
              "#!/bin/sh\nTONECAST_PASSWORD='' exec '/t' --ring-timeout 2 -- '' '' '' '' '' ''\n");
    // The proxy is kept, quoted for the shell.
    EXPECT_EQ(CommandFileText("/t", {}, {}, false, {}, "sip:p.example.net;lr"),
              "#!/bin/sh\nTONECAST_PASSWORD='' exec '/t' --proxy 'sip:p.example.net;lr' -- '' '' "
              "'' '' '' ''\n");
    // The IP version asked for is kept.
    EXPECT_EQ(CommandFileText("/t", { 0, 5060, 0, 60, 6 }, {}, false),
              "#!/bin/sh\nTONECAST_PASSWORD='' exec '/t' --ipv6 -- '' '' '' '' '' ''\n");
    // All three ports differ from their defaults here; they are written in the order of the
    // fields.
    EXPECT_EQ(CommandFileText("/t", { 5070, 5062, 6000 }, {}, false),
              "#!/bin/sh\nTONECAST_PASSWORD='' exec '/t' --server-port 5070 --sip-port 5062 "
              "--rtp-port 6000 -- '' '' '' '' '' ''\n");
}

// The file run by /bin/sh starts a recorder in place of the program, which writes each
// argument it got, NUL-terminated; every value must arrive intact in its place.
TEST(CommandFile, RunByTheShellEveryValueArrivesIntactInItsPlace)
{
    TTempDir Dir;
    // The blank and the quote in the name test the quoting of the program's own path as well.
    const std::string Recorder = Dir / "record me's args";
    const std::string Output = Dir / "args";
    // The password is recorded first, then each argument. NUL is the one byte that no argument can
    // contain, so it separates even values that hold newlines.
    WriteFile(Recorder,
              "#!/bin/sh\n{ printf '%s\\0' \"$TONECAST_PASSWORD\"; for a in \"$@\"; do "
              "printf '%s\\0' \"$a\"; done; } > \"$OUT\"\n");
    ::chmod(Recorder.c_str(), 0700);

    // The last three members have defaults, so a row that tests only the values can end after
    // Call.
    struct TRoundTrip
    {
        const char* Name;
        TPortSettings Ports;
        std::array<std::string, FieldValueCount> Values;
        bool Call;
        TCallOptions Say {};
        std::string Proxy {};
        TProviderOptions Provider {};
    };
    // The rows hold what a shell would alter if the quoting slipped: substitutions, wildcards, a
    // tilde, blanks and newlines. One has "--sip-port" as its first value, which only the "--"
    // written before the values keeps from being parsed as an option.
    const TRoundTrip Cases[] = {
        { "quotes, dollars, back-quotes, blanks, newlines",
          {},
          { "O'Brien \"le\" 'grand'", "$(touch pwned) `touch pwned2` $HOME ${X:-y}",
            "{0123456789abcdef0123456789abcdef}", "a b\tc\nd", "0612; rm -rf / & echo |",
            "/tmp/x'\\'y/f\\ile*.wav" },
          true },
        { "empty values keep their places", {}, { "", "095", "{}", "", "", "" }, false },
        { "a secret with quotes and blanks",
          {},
          { "u", "i", "it's a $(secret)", "", "", "" },
          true },
        { "options and a first value like an option",
          { 5070, 0, 6000 },
          { "--sip-port", "-", "--", "*", "?", "~" },
          true },
        { "long value", {}, { std::string(4000, 'x'), "'", "''", "'''", "\\", "!" }, false },
        { "a text to speak and the key that confirms it",
          {},
          { "u", "i", "{}", "d", "0612", "" },
          true,
          { "Alerte : l'eau $(monte) `vite`\n-- niveau 2", '#', {} } },
        { "SRTP required",
          {},
          { "u", "i", "{}", "d", "0612", "" },
          true,
          { "", 0, TSrtpMode::Required } },
        { "a provider's proxy, lifetime, NAT, STUN, headers, transport and CA file",
          {},
          { "u", "i", "{}", "d", "0612", "" },
          true,
          {},
          "sip:proxy.example.net:5070;lr",
          { 60,
            true,
            "[2001:db8::1]:3479",
            { "P-Asserted-Identity: \"O'Brien $(id)\" <sip:+33123456789@example.net>",
              "X-Note: `id` & ; |" },
            TTransport::Tls,
            "/etc/ssl/our CA's $(id).pem" } },
    };
    for (const TRoundTrip& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // Each case writes to the same name, so the later ones also replace an existing script.
        const std::string File = Dir / "saved.sh";
        WriteCommandFile(File,
                         CommandFileText(Recorder, Case.Ports, Case.Values, Case.Call, Case.Say,
                                         Case.Proxy, Case.Provider));
        // Without this, a script that never reached the recorder could pass on the arguments of
        // the case before.
        std::remove(Output.c_str());
        // The shell starts in the test's folder, so a "touch pwned" that got executed would leave
        // its file where the checks at the end look. OUT reaches the recorder through the
        // environment.
        std::string Command
            = "cd '" + Dir.Path.string() + "' && OUT='" + Output + "' /bin/sh " + ShellQuote(File);
        ASSERT_EQ(std::system(Command.c_str()), 0);

        std::vector<std::string> Arguments;
        std::string Recorded = ReadFile(Output);
        // Each record ends with a NUL, so the loop stops right after the last one, and an empty
        // argument shows as two NULs in a row: "a", NUL, NUL, "b", NUL gives "a", "" and "b".
        for (size_t Start = 0; Start < Recorded.size();) {
            size_t End = Recorded.find('\0', Start);
            Arguments.push_back(Recorded.substr(Start, End - Start));
            Start = End + 1;
        }
        // The secret came through the environment, and is among no argument.
        ASSERT_FALSE(Arguments.empty());
        EXPECT_EQ(Arguments.front(), Case.Values[2]);
        Arguments.erase(Arguments.begin());
        // A short secret can occur elsewhere by chance: the "--" of one row is also the separator
        // before the values, and the two quotes of another are part of its next value. Only longer
        // ones are searched for.
        if (Case.Values[2].size() > 3) {
            for (const std::string& Argument : Arguments)
                EXPECT_EQ(Argument.find(Case.Values[2]), std::string::npos);
        }
        // The program reads them back into the same ports and the same fields.
        TCommandLine Line = ParseCommandLine(Arguments);
        EXPECT_TRUE(Line.Error.empty()) << Line.Error;
        EXPECT_EQ(Line.Ports, Case.Ports);
        EXPECT_EQ(Line.Call, Case.Say);
        EXPECT_EQ(Line.Proxy, Case.Proxy);
        EXPECT_EQ(Line.Provider, Case.Provider);
        // The fields must come back as given except for the secret's, which the script writes as
        // ''. The call flag returns as one more value at the end.
        std::vector<std::string> Expected(Case.Values.begin(), Case.Values.end());
        Expected[2].clear();
        if (Case.Call)
            Expected.emplace_back(CallArgument);
        EXPECT_EQ(Line.Values, Expected);
        // The first row's values would create these files if the shell ran them.
        EXPECT_FALSE(std::filesystem::exists(Dir / "pwned"));
        EXPECT_FALSE(std::filesystem::exists(Dir / "pwned2"));
    }
}

TEST(CommandFile, CreatedOrReplacedForItsOwnerOnly)
{
    TTempDir Dir;
    const std::string File = Dir / "old.sh";
    // The old file is longer than the new text and open to everybody, so the test sees both
    // whether the rest is cut off and whether the mode is tightened. A mode given on opening
    // applies only to a file being created, so it would not change this one.
    WriteFile(File, "an older and longer content that must disappear\n");
    ::chmod(File.c_str(), 0666);
    WriteCommandFile(File, "#!/bin/sh\n:\n");
    // The word struct is needed because stat is also the name of a function; the braces set the
    // members to zero.
    struct stat Status
    {
    };
    ASSERT_EQ(::stat(File.c_str(), &Status), 0);
    // The mask drops the file type and leaves the permission bits with the set-ID and sticky ones.
    // The owner needs the execute bit to start the script directly.
    EXPECT_EQ(Status.st_mode & 07777, 0700u);
    EXPECT_EQ(ReadFile(File), "#!/bin/sh\n:\n");

    const std::string New = Dir / "new.sh";
    // With no mask in force, the mode can only come from WriteCommandFile; a usual mask such as
    // 022 would hide part of a mode that is too wide. The mask belongs to the whole process, so it
    // is put back before the assertion, which may leave the test early.
    const mode_t Old = ::umask(0);
    WriteCommandFile(New, "x");
    ::umask(Old);
    ASSERT_EQ(::stat(New.c_str(), &Status), 0);
    EXPECT_EQ(Status.st_mode & 07777, 0700u);
}

TEST(CommandFile, AFileThatCannotBeCreatedFailsWithTheFileLayersText)
{
    TTempDir Dir;
    // The parent folders do not exist, and opening a file does not create them, so the system
    // reports that there is no such file or directory.
    const std::string File = Dir / "missing/folder/x.sh";
    try {
        WriteCommandFile(File, "x");
        // Reached only when nothing was thrown; without it a silent success would pass the test.
        FAIL() << "no error";
    } catch (const std::runtime_error& Error) {
        EXPECT_EQ(std::string(Error.what()),
                  "Cannot create file \"" + File + "\". No such file or directory");
    }
}
