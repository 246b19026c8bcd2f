/*
 * Decides which folder holds the machine state and makes it on demand. Unless SetRootFolder gave a
 * path first, the first getter call works one out from the environment and keeps it. Only
 * GetRootFolder creates the directory, and one lock guards the path and the made flag.
 */
#include "Platform/Core/Root.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace Platform {
namespace {

std::mutex g_rootLock;
std::string* g_root;  // leaked on purpose: used by static destructors of other modules
// Set once mkdir was tried for the current path; SetRootFolder clears it so that the new path gets
// its turn.
bool g_made = false;

std::string DefaultRoot() {
    if (const char* configured = std::getenv("HX_PLATFORM_ROOT"); configured && *configured)
        return configured;
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/tmp") + "/.halvorix-machine";
}

// "/tmp/x//" becomes "/tmp/x", but a lone "/" is kept.
void Strip(std::string& path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
}

// Lock held.
const std::string& Root() {
    if (!g_root) {
        g_root = new std::string(DefaultRoot());
        Strip(*g_root);
    }
    return *g_root;
}

}  // namespace

const char* GetRootFolder() {
    std::lock_guard<std::mutex> hold(g_rootLock);
    const std::string& root = Root();
    if (!g_made) {
        mkdir(root.c_str(), 0700);
        g_made = true;
    }
    // The pointer is into the shared string, so it holds only until the next SetRootFolder.
    return root.c_str();
}

const char* GetRootFolderName() {
    std::lock_guard<std::mutex> hold(g_rootLock);
    return Root().c_str();
}

void SetRootFolder(const char* path) {
    std::lock_guard<std::mutex> hold(g_rootLock);
    if (!g_root)
        g_root = new std::string;
    *g_root = path ? path : "";
    Strip(*g_root);
    g_made = false;
}

}  // namespace Platform
