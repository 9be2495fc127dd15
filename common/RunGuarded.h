#pragma once

#include <exception>
#include <string_view>
#include <utility>

namespace Common {

namespace Detail {
// Writes the one "Error" line of a guarded call that threw; what is null for an exception that
// is no std::exception. Never throws.
void LogGuardedFailure(std::string_view name, const char* what) noexcept;
// The same line for a thread's whole body, saying that the thread ended.
void LogGuardedThreadEnd(std::string_view name, const char* what) noexcept;
}  // namespace Detail

// Runs fn() on the calling thread and returns true when it returned normally. An exception
// that escapes fn is caught here, logged as one line on the "Error" logger naming `name` (what
// the code was doing: a thread loop, a queue's task, a periodic job), and reported as false;
// it is never rethrown. Every thread loop and every task of a background worker runs inside
// one, so that a throwing task costs that task only, never the thread or the process.
//
// fn is used only during the call; name is only read.
template <class Fn>
bool RunGuarded(std::string_view name, Fn&& fn) noexcept {
    try {
        std::forward<Fn>(fn)();
        return true;
    } catch (const std::exception& e) {
        Detail::LogGuardedFailure(name, e.what());
    } catch (...) {
        Detail::LogGuardedFailure(name, nullptr);
    }
    return false;
}

// RunGuarded for the whole body of a thread, around the loop whose turns run inside RunGuarded
// themselves: an exception that gets this far leaves the loop in no state to go on, so the
// thread ends, and its one "Error" line says so ("<name> ended: <what>"). True when fn returned
// normally.
template <class Fn>
bool RunGuardedThread(std::string_view name, Fn&& fn) noexcept {
    try {
        std::forward<Fn>(fn)();
        return true;
    } catch (const std::exception& e) {
        Detail::LogGuardedThreadEnd(name, e.what());
    } catch (...) {
        Detail::LogGuardedThreadEnd(name, nullptr);
    }
    return false;
}

}  // namespace Common
