// tonecast-send's command line: the option table (the order of --help and of the manual
// page), the parsing, and the password's sources. Nothing here exits or prints: errors
// come back as values for main to report.
#pragma once

#include "delivery/Delivery.h"

#include <string>
#include <vector>

inline constexpr const char* ProgramName = "tonecast-send";

struct TSendOptions
{
    TDeliverySettings Base;
    std::vector<std::string> Destinations;
    std::string PasswordFile;
    double Timeout = 0; // seconds; 0: no limit
    double Pause = 0;
    unsigned Parallel = 1;
    std::string Trace;
    bool Json = false;
    bool Quiet = false;
};

// What the command line asks for.
struct TParsed
{
    enum class TAction { Send, Help, Version, Usage } Action = TAction::Usage;
    TSendOptions Options;
    std::string Error; // for Usage: one line, without the program's name
};

TParsed ParseOptions(int argc, char** argv);

std::string UsageLine();
std::string HelpText();

// The password: the first line of the password file, else TONECAST_PASSWORD. False with
// Error set when it cannot be had.
bool ReadPassword(const TSendOptions& Options, std::string& Password, std::string& Error);
