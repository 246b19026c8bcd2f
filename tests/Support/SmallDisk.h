#pragma once
// A real disk that fills up: a small tmpfs, mounted in a child process's own mount namespace so
// that nothing outside the child sees it.
#include <cstdint>
#include <functional>
#include <string>

namespace TestSupport {

// The exit code of OnASmallDisk when no small disk could be mounted.
constexpr int kNoSmallDisk = 99;

// Runs body in a child process with a tmpfs of the given size mounted at folder, which the
// caller made; the child's exit code (body's result), kNoSmallDisk, or -1 when the child did
// not exit by itself.
int OnASmallDisk(const std::string& folder, uint64_t bytes, const std::function<int()>& body);

}  // namespace TestSupport
