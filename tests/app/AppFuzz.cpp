// Fuzz target over what the window reads from outside: the command line, whose values
// must come back whole from the command file's quoting, the secret through its environment.
#include "app/CommandLine.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The words of a command line in the shell's quoting as the command file writes it:
// blanks between words, single-quoted stretches, and the escaped quote \'.
std::vector<std::string> ShellWords(std::string_view Line)
{
    std::vector<std::string> Words;
    std::string Word;
    bool InWord = false;
    for (size_t Index = 0; Index < Line.size(); ++Index) {
        char C = Line[Index];
        if (C == ' ') {
            if (InWord)
                Words.push_back(Word);
            Word.clear();
            InWord = false;
        } else if (C == '\'') {
            size_t End = Line.find('\'', Index + 1);
            if (End == std::string_view::npos)
                std::abort(); // an unterminated quote would run into the next line
            Word += Line.substr(Index + 1, End - Index - 1);
            Index = End;
            InWord = true;
        } else if (C == '\\' && Index + 1 < Line.size()) {
            Word += Line[++Index];
            InWord = true;
        } else {
            Word += C;
            InWord = true;
        }
    }
    if (InWord)
        Words.push_back(Word);
    return Words;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    const std::string_view Input(reinterpret_cast<const char*>(Data), Size);

    // The input as a command line, its arguments separated by NUL bytes.
    std::vector<std::string> Arguments;
    for (size_t Start = 0; Start <= Input.size();) {
        size_t End = Input.find('\0', Start);
        if (End == std::string_view::npos)
            End = Input.size();
        Arguments.emplace_back(Input.substr(Start, End - Start));
        Start = End + 1;
    }
    const TCommandLine Line = ParseCommandLine(Arguments);
    if (!Line.Error.empty())
        return 0;
    std::array<std::string, FieldValueCount> Values;
    for (size_t Index = 0; Index < FieldValueCount && Index < Line.Values.size(); ++Index)
        Values[Index] = Line.Values[Index];
    const bool Call = Line.Values.size() > FieldValueCount;
    const std::string Text = CommandFileText("/usr/bin/tone cast", Line.Ports, Values, Call);
    const std::string_view Prefix = "#!/bin/sh\n";
    if (!Text.starts_with(Prefix) || Text.back() != '\n')
        std::abort();
    std::vector<std::string> Words
        = ShellWords(std::string_view(Text).substr(Prefix.size(), Text.size() - Prefix.size() - 1));
    // The secret in the environment, then the program and its arguments.
    if (Words.size() < 3 || Words[0] != std::string(PasswordVariable) + "=" + Values[2]
        || Words[1] != "exec" || Words[2] != "/usr/bin/tone cast")
        std::abort();
    Words.erase(Words.begin(), Words.begin() + 3);
    const TCommandLine Again = ParseCommandLine(Words);
    std::vector<std::string> Expected(Values.begin(), Values.end());
    Expected[2].clear();
    if (Call)
        Expected.emplace_back(CallArgument);
    if (!Again.Error.empty() || !(Again.Ports == Line.Ports) || Again.Values != Expected)
        std::abort();
    return 0;
}
