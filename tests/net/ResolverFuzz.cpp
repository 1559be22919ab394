// DNS answers from the network, read as the resolver reads them: SRV records with the
// additional section's addresses, and NAPTR records, then ordered and selected.
#include "net/Resolver.h"

#include <algorithm>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    const int Length = static_cast<int>(std::min<size_t>(Size, 65535));
    TServiceAnswer Service = ReadServiceAnswer(Data, Length);
    for (const auto& Entry : Service.Additional)
        if (Entry.second.ss_family != AF_INET && Entry.second.ss_family != AF_INET6)
            std::abort();
    std::mt19937 Random(Length);
    const size_t Count = Service.Records.size();
    if (OrderServiceRecords(std::move(Service.Records), Random).size() != Count)
        std::abort();
    SelectNamingRecords(ReadNamingAnswer(Data, Length), TTransportSet::All());
    return 0;
}
