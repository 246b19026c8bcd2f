#pragma once
// The sample skin of the main window: every picture it asks for, drawn here (PNG through the
// stand-in, JPEG through cjpeg) and packed as "SkinLauncher.tnk".
#include <string>

namespace MainWindowSkin {

// Writes the archive into the folder; false with the reason.
bool WriteSkin(const std::string& folder, std::string& error);

}  // namespace MainWindowSkin
