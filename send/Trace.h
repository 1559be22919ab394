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

    // Opens Name ("-": standard output). False with Error set when it cannot.
    bool Open(const std::string& Name, std::string& Error);
    bool Enabled() const { return File != nullptr; }
    void Write(const std::string& Destination, const TTraceRecord& Record);

private:
    FILE* File = nullptr;
    bool Owned = false;
};
