#pragma once
// The insert-medium prompt: it asks for an install disc or USB stick and recognises the medium
// by itself the moment the system reports its arrival. Also where a medium's product data comes
// from.
#include <string>

#include "Platform/Core/Types.h"

namespace MediaPrompt {
// The root of the medium found: at once when it is in a drive, else after the prompt (shown
// over the parent) saw it arrive or the user pressed OK with it inserted; then the medium's
// product data is loaded. Empty when the user cancelled, or when there is no one to ask: hidden
// by the launcher, or without a display, where the request is reported and counts as cancelled.
std::string Run(HINSTANCE instance, HWND parent, const std::string& label, const std::string& file,
                const std::string& number);
}  // namespace MediaPrompt

// Loads "ProductData.xml" of the medium's "Installer Tome.tnk" into the product data, once the
// tome's signature verified with the built-in key; failures are not reported.
void LoadProductDataFromMedium(const std::string& path);

// The volume check: "X:\" of the first drive from C: to Z: whose volume label equals the
// expected one ignoring case and on which the file, relative to the drive's root, opens; empty
// when none. A medium is known by both: an empty expected label accepts no drive, and a drive
// without a label is never one.
std::string FindMediumDrive(const std::string& label, const std::string& file);
