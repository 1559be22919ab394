// The local SIP service of scripts/sip-service.sh for a test: Kamailio as registrar and
// proxy (over UDP, TCP, both, or TLS with a CA and certificate made at start), baresip as
// the called party recording what it hears. Brought up in a folder of the test's own and
// taken down (by the pids the script recorded) when the object goes.
#pragma once

#include "Process.h"
#include "delivery/Delivery.h"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

struct TSipService
{
    TestProcess::TTempDir Dir;
    // service.env's values (TC_SERVER_ADDR, TC_SERVER_PORT, TC_CA_FILE, TC_VETH...).
    std::map<std::string, std::string> Env;
    bool Up = false;
    std::string Log; // what the script said, for a failed start

    // Options for "sip-service.sh up": {"--transport", "tls"}, {"--netns"}, ...
    explicit TSipService(const std::vector<std::string>& Options, int Lifetime = 300)
    {
        std::string Command = "bash '" TONECAST_SIP_SERVICE "' up --dir '" + Dir.Path.string()
            + "/service' --lifetime " + std::to_string(Lifetime);
        for (const std::string& Option : Options)
            Command += " '" + Option + "'";
        Up = std::system((Command + " >'" + Dir / "up.log" + "' 2>&1").c_str()) == 0;
        Log = TestProcess::ReadFile(Dir / "up.log");
        if (!Up)
            return;
        // service.env: NAME=value lines, values quoted by printf %q (none of ours needs
        // unquoting but a path with blanks, which the folder never has).
        std::istringstream Lines(TestProcess::ReadFile(Dir / "service/service.env"));
        for (std::string Line; std::getline(Lines, Line);)
            if (const size_t Equals = Line.find('='); Equals != std::string::npos)
                Env[Line.substr(0, Equals)] = Line.substr(Equals + 1);
    }
    ~TSipService()
    {
        if (Up)
            std::system(("bash '" TONECAST_SIP_SERVICE "' down --dir '" + Dir.Path.string()
                         + "/service' >/dev/null 2>&1")
                            .c_str());
    }
    TSipService(const TSipService&) = delete;
    TSipService& operator=(const TSipService&) = delete;

    std::string operator[](const std::string& Name) const
    {
        const auto Found = Env.find(Name);
        return Found == Env.end() ? std::string() : Found->second;
    }

    // A delivery of Message from the caller to the A-law callee, on free local ports.
    // The domain names the server's address and its port (unless WithPort is false).
    TDeliverySettings Settings(std::shared_ptr<const TSoundMessage> Message,
                               bool WithPort = true) const
    {
        TDeliverySettings Result;
        Result.AccountId = (*this)["TC_CALLER_USER"];
        Result.Password = (*this)["TC_CALLER_PASS"];
        Result.Destination = (*this)["TC_CALLEE_USER"];
        Result.Domain = (*this)["TC_SERVER_ADDR"];
        if (WithPort)
            Result.Domain += ":" + (*this)["TC_SERVER_PORT"];
        Result.Message = std::move(Message);
        return Result;
    }
};

// Whether this process may make network namespaces (root), for tests that need one.
inline bool CanMakeNamespaces()
{
    return ::geteuid() == 0 && std::system("command -v ip >/dev/null 2>&1") == 0;
}
