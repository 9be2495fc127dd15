#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "support/Run.h"

namespace mvtest {

// A TCP port on loopback that nothing listened on a moment ago.
inline int FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Starts a real MIT KDC on loopback in dir (realm TEST.LOCAL, tests/tools/kdc_start.sh: a
// krb5.conf, a service key table for host/localhost and a ticket cache for alice there).
// True when it started; dir/kdc.log says why not.
inline bool StartKdc(const std::string& dir) {
    const std::string script = std::string(MV_SOURCE_DIR) + "/tests/tools/kdc_start.sh";
    return RunCommand(script + " " + dir + " " + std::to_string(FreeLoopbackPort()) +
                      " && echo started") == "started\n";
}

inline void StopKdc(const std::string& dir) {
    const std::string pid = RunCommand("cat " + dir + "/kdc.pid");
    if (!pid.empty()) ::kill(std::stoi(pid), SIGTERM);
}

}  // namespace mvtest
