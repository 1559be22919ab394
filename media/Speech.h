// Written text made into a message: a separate speech program renders it to a WAV file,
// which the sound loader then reads like any other. The program runs as a process of its
// own, bounded in time and in size; the text reaches it on its standard input only.
#pragma once

#include "media/Sound.h"

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

// The speech program could not be run, failed or gave no usable sound; what() is an
// English sentence that carries the program's own message when it printed one.
class ESpeechError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct TSpeechSettings
{
    std::string Text;
    // The voice for espeak-ng's -v; empty for the one of the user's language
    // (DefaultVoice).
    std::string Voice;
    // A command of the user's in place of espeak-ng, run by /bin/sh -c: the text on its
    // standard input, a WAV file of any format the loader reads on its standard output.
    std::string Command;
    // The speech program, run as "Program -v VOICE --stdout" when Command is empty.
    std::string Program = "espeak-ng";
    std::chrono::milliseconds Timeout { 30000 };
    size_t MaxBytes = 256u << 20; // of WAV read from the program
    double MaxSeconds = 3600; // of the message, as for a sound file
};

// The voice for a locale name such as "en_GB.UTF-8": "en" for English, otherwise "fr".
std::string DefaultVoiceFor(std::string_view Locale);
// The same for this process's locale: LC_ALL, else LC_MESSAGES, else LANG.
std::string DefaultVoice();

// Runs the speech program and writes what it prints on its standard output to the file
// descriptor Output. Throws ESpeechError: the program cannot be started, it ran past the
// timeout or printed more than MaxBytes (it is killed, with any process it started), it
// ended with a failure (its standard error in the message), or it printed nothing.
void RenderSpeechTo(const TSpeechSettings& Settings, int Output);

// Renders the text and reads it as a message (8 kHz mono, like a sound file). Throws
// ESpeechError, or ESoundError when the program's output is not a sound the loader takes.
TSoundMessage RenderSpeech(const TSpeechSettings& Settings);
