#pragma once
// Ogg Vorbis to WAV with the installer's failure texts.
#include <cstdint>

#include "Services/InstallerStatus.h"
#include "System/Memory/Buffer.h"

InstallerStatus InstallerDecompressOgg(const uint8_t* data, uint32_t size,
                                       Halvorix::Util::Buffer<0, unsigned char>& out);
