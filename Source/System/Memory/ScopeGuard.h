#pragma once
// Runs a clean-up function with its argument when the guard leaves its scope, unless it was
// dismissed first. An exception thrown by the clean-up is swallowed: it runs from a destructor.
//
// The guard takes any function of one argument; functions of the Windows calling convention
// (FreeLibrary, FreeResource) are such functions too.
//
//   HMODULE module = LoadLibraryW(path);
//   auto unload = MakeScopeGuard(FreeLibrary, module);
#include <utility>

template <class Result, class Argument>
class ScopeGuard {
public:
    using Function = Result (*)(Argument);

    ScopeGuard(Function function, Argument argument)
        : m_dismissed(0), m_function(function), m_argument(std::move(argument)) {}
    ~ScopeGuard() {
        if (m_dismissed || !m_function) {
            return;
        }
        try {
            m_function(m_argument);
        } catch (...) {
        }
    }
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;

    void Dismiss() { m_dismissed = 1; }

private:
    int m_dismissed;  // 0 = armed
    Function m_function;
    Argument m_argument;
};

template <class Result, class Argument, class Value>
ScopeGuard<Result, Argument> MakeScopeGuard(Result (*function)(Argument), Value&& argument) {
    return ScopeGuard<Result, Argument>(function, Argument(std::forward<Value>(argument)));
}
