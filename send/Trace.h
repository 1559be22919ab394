// The SIP trace of tonecast-send: each datagram with its time and addresses, then its
// text.
#pragma once

#include "delivery/Delivery.h"

#include <cstdio>
#include <string>

class TTraceWriter
{
public:
    TTraceWriter() = default;
    ~TTraceWriter();
    TTraceWriter(const TTraceWriter&) = delete;
    TTraceWriter& operator=(const TTraceWriter&) = delete;

    // Opens Name: "-" is standard output, or standard error when the JSON lines take
    // standard output. A file is created 0600 and never through a symlink; an existing
    // one is emptied (and set to 0600) only when it is the user's own regular file.
    // False with Error set when it cannot.
    bool Open(const std::string& Name, bool JsonOnStdout, std::string& Error);
    bool Enabled() const { return File != nullptr; }
    void Write(const std::string& Destination, const TTraceRecord& Record);

private:
    FILE* File = nullptr;
    bool Owned = false;
};
