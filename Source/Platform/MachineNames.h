#pragma once
// Names of kernel objects across the processes of one machine (HX_PLATFORM_ROOT). A process holds
// a name by a lock on a file of the machine's "objects" folder, named by the object's kind and a
// digest of the name; the lock goes with the file's descriptor, so a process that ends gives its
// names back.
#include <string>

namespace Platform {

// The held file's descriptor (close it to give the name back), or -1: busy set when another
// process holds the name, clear when the folder cannot be used.
int HoldMachineName(const char* kind, const std::u16string& name, bool& busy);

// Whether another process holds the name now.
bool IsMachineNameHeld(const char* kind, const std::u16string& name);

// The key of an object name: "Local\\" is the namespace of unprefixed names, "Global\\" another
// one; any other folder of the object namespace does not exist (false).
bool ObjectNameKey(std::u16string& name);

}  // namespace Platform
