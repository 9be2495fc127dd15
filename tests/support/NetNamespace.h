#pragma once

// A network namespace of the test's own with only lo up, and a guard that moves the calling
// thread into it: browsers and servers started there can reach nothing but loopback.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace mvtest {

// A network namespace with only lo up; removed, with every process still inside it, at the end.
class NetNamespace {
public:
    NetNamespace() : name_("mvrtc" + std::to_string(getpid())) {
        ok_ = Run("ip netns add " + name_) && Run("ip netns exec " + name_ + " ip link set lo up");
    }
    ~NetNamespace() {
        Run("ip netns pids " + name_ + " 2>/dev/null | xargs -r kill -9");
        Run("ip netns del " + name_ + " 2>/dev/null");
    }
    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }

private:
    static bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

    std::string name_;
    bool ok_ = false;
};

// Moves the calling thread into the namespace (sockets it opens, children it starts live
// there) and back out at scope end.
class InsideNamespace {
public:
    explicit InsideNamespace(const NetNamespace& ns) {
        home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
        ok_ = home_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) close(target);
    }
    ~InsideNamespace() {
        if (home_ >= 0) {
            if (setns(home_, CLONE_NEWNET) != 0) std::abort();  // never run on in the wrong net
            close(home_);
        }
    }
    bool ok() const { return ok_; }

private:
    int home_ = -1;
    bool ok_ = false;
};

}  // namespace mvtest
