/*
 * Decodes Ogg Vorbis data held in memory to WAV through OggConverter and turns the converter's
 * failure code into an installer error text. The decoded bytes go straight into the caller's
 * buffer, and the returned status alone says whether they may be used.
 */
#include "Patching/InstallerOgg.h"

#include "Services/Localization.h"
#include "Shared/OggConverter/OggToWav.h"

InstallerStatus InstallerDecompressOgg(const uint8_t* data, uint32_t size,
                                       Halvorix::Util::Buffer<0, unsigned char>& out) {
    using OggConverter::Failure;
    // The result carries up to two numbers besides the failure code: value is the library result
    // or channel count a text prints, and other is the second half of a pair such as the two
    // sample rates.
    const OggConverter::DecodeResult result = OggConverter::Decode(data, size, out);
    switch (result.failure) {
    case Failure::kNone:
        return InstallerStatus();
    case Failure::kOpen:
        return InstallerStatus::Error(FormatLocalized(
            "Couldn't decompress Ogg data: ov_open_callbacks=%d. {ContactTechSupport} (InstallerDecompressOgg)",
            result.value));
    case Failure::kNoInfo:
        return InstallerStatus::Error(FormatLocalized(
            "Couldn't decompress Ogg data: ov_info=NULL. {ContactTechSupport} (InstallerDecompressOgg)"));
    case Failure::kChannels:
        return InstallerStatus::Error(FormatLocalized(
            "Couldn't decompress Ogg data: channels=%d. {ContactTechSupport} (InstallerDecompressOgg)", result.value));
    case Failure::kRead:
        return InstallerStatus::Error(FormatLocalized(
            "Couldn't decompress Ogg data: ov_read=%d. {ContactTechSupport} (InstallerDecompressOgg)", result.value));
    case Failure::kRate:
        return InstallerStatus::Error(
            FormatLocalized("Couldn't decompress Ogg data: sample rate not constant, %d:%d. {ContactTechSupport} "
                            "(InstallerDecompressOgg)",
                            result.value, result.other));
    // Leaves the switch for the return below, which also gives any unlisted failure code an error
    // instead of a success.
    case Failure::kChannelCount:
        break;
    }
    return InstallerStatus::Error(
        FormatLocalized("Couldn't decompress Ogg data: channel count not constant, %d:%d. {ContactTechSupport} "
                        "(InstallerDecompressOgg)",
                        result.value, result.other));
}
