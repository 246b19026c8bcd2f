#pragma once
#include <string>

namespace TestSupport {

// A file or folder that no one may change, not even root (the file system's immutable mark):
// what an installer meets as a file another program holds, or a folder the user may not write.
// The mark goes when the guard goes.
class Unchangeable {
public:
    explicit Unchangeable(const std::string& path);
    ~Unchangeable();
    Unchangeable(const Unchangeable&) = delete;
    Unchangeable& operator=(const Unchangeable&) = delete;

    // False when the file system or the process's rights do not allow the mark.
    bool IsSet() const { return m_set; }

private:
    std::string m_path;
    bool m_set;
};

}  // namespace TestSupport
