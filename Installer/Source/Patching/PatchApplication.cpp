/*
 * Turns one patch, plus the old file where the patch type needs one, into the new file in a
 * caller's buffer. ApplyPatchToBuffer parses the bytes, sizes the output from the patch and hands
 * both to KVUpdate::PTCApply, which picks the method by transform type and then sends the result
 * through VerifyPatchResult. Sizing has to come before applying, because the COPY and BSDiff paths
 * take the buffer's size as the size of the new file. Failures come back as an InstallerStatus
 * whose text names the game file.
 */
#include "Patching/PatchApplication.h"

#include <cstring>
#include <memory>

#include "Patching/InstallerOgg.h"
#include "Services/Localization.h"
#include "System/Hash/Hash.h"
#include "packages/util/Patch/Patch.h"

using Halvorix::Patch::Patch;

namespace {

// Takes ownership of the parsed patch. Null bytes give null without calling the parser, so callers
// test one pointer for both a missing and an unreadable patch.
std::unique_ptr<Patch> MakePatch(const uint8_t* bytes, uint32_t size) {
    return std::unique_ptr<Patch>(bytes ? Halvorix::Patch::CreatePatchFromBuffer(bytes, size) : nullptr);
}

// Ends with a space, since callers append the detail directly behind it.
std::string ApplyingPatch(const std::string& fileName) {
    return FormatLocalized("{ErrorApplyingPatch%s} ", fileName.c_str());
}

// The detail is placed as it is between the file name and the failed step, so a non-empty one has
// to bring its own brackets and trailing space.
InstallerStatus PatchFailure(const std::string& fileName, const std::string& detail, const char* tag) {
    return InstallerStatus::Error(ApplyingPatch(fileName) + detail +
                                  FormatLocalized("(%s failed.) {ContactTechSupport} (KVUpdate::PTCApply)", tag));
}

// 16 bytes make 32 hex digits; the 33rd char is for the terminator.
std::string HexOf(const uint8_t digest[16]) {
    char text[33];
    Halvorix::Patch::MD5::ToHexString(digest, text);
    return text;
}

}  // namespace

// Only the argument order differs: here the old data comes before the patch, below it comes last.
InstallerStatus ApplyPatchForJob(const std::string& fileName, const uint8_t* oldData, uint32_t oldSize,
                                 const uint8_t* patch, uint32_t patchSize, ByteBuffer& output) {
    return ApplyPatchToBuffer(fileName, patch, patchSize, output, oldData, oldSize);
}

InstallerStatus ApplyPatchToBuffer(const std::string& fileName, const uint8_t* patchBytes, uint32_t patchSize,
                                   ByteBuffer& output, const uint8_t* oldData, uint32_t oldSize) {
    std::unique_ptr<Patch> patch = MakePatch(patchBytes, patchSize);
    if (!patch) {
        // Installing the bytes as they are would put whatever a damaged download holds in the game.
        return InstallerStatus::Error(ApplyingPatch(fileName) +
                                      FormatLocalized("(Not a patch.) {ContactTechSupport} (ApplyPatchToBuffer)"));
    }
    // An empty new file ends here with SUCCESS, before the old file or a digest is looked at.
    if (patch->GetSizeAfter() == 0) {
        return InstallerStatus();
    }
    // Drops the previous contents first; PTCApply reads the expected size from the buffer and does
    // not set it itself.
    output.Release();
    output.Resize(patch->GetSizeAfter());
    InstallerStatus status = KVUpdate::PTCApply(fileName, *patch, output, oldData, oldSize);
    if (status.IsFailure()) {
        // A transform or digest failure may leave written bytes behind; releasing them keeps a
        // caller from using them.
        output.Release();
    }
    return status;
}

InstallerStatus KVUpdate::PTCApply(const std::string& fileName, Patch& patch, ByteBuffer& output,
                                   const uint8_t* oldData, uint32_t oldSize) {
    InstallerStatus status;
    const uint32_t tag = patch.GetTransformType();
    switch (tag) {
    case Halvorix::Patch::kTransformBSD0:
    case Halvorix::Patch::kTransformBSDP:
    case Halvorix::Patch::kTransformCOUP:
        status = PTCApply_BSDiff(fileName, patch, output, oldData, oldSize);
        break;
    case Halvorix::Patch::kTransformCPOG: {
        uint32_t payloadSize = 0;
        const uint8_t* payload = patch.GetPayload(&payloadSize);
        status = InstallerDecompressOgg(payload, payload ? payloadSize : 0, output);
        break;
    }
    case Halvorix::Patch::kTransformCOPY: {
        uint32_t payloadSize = 0;
        const uint8_t* payload = patch.GetPayload(&payloadSize);
        // A longer payload is accepted and its tail ignored: for a 100-byte file, 120 payload
        // bytes pass and 80 are refused, as the copy below would read past their end.
        if (!payload || payloadSize < output.Size()) {
            return PatchFailure(fileName,
                                FormatLocalized("(Payload of %u bytes for a file of %u bytes.) ",
                                                payload ? payloadSize : 0u, unsigned(output.Size())),
                                "COPY");
        }
        std::memcpy(output.Data(), payload, output.Size());
        break;
    }
    default:
        return InstallerStatus::Error(
            ApplyingPatch(fileName) +
            FormatLocalized("(Unknown patch type: %d.) {ContactTechSupport} (KVUpdate::PTCApply)", int32_t(tag)));
    }
    // Returns the transform's own error, rather than a digest mismatch that would only follow from
    // it.
    if (status.IsFailure()) {
        return status;
    }
    return status.Merge(VerifyPatchResult(fileName, patch, output.Data(), uint32_t(output.Size())));
}

InstallerStatus PTCApply_BSDiff(const std::string& fileName, Patch& patch, ByteBuffer& output, const uint8_t* oldData,
                                uint32_t oldSize) {
    std::string mismatch;
    // Verify has to come first: the short circuit keeps Apply from running against an old file
    // that does not match, and mismatch carries Verify's explanation into the message.
    if (!patch.Verify(oldData, oldSize, &mismatch) ||
        !patch.Apply(oldData, oldSize, output.Data(), uint32_t(output.Size()))) {
        return PatchFailure(fileName, mismatch, "PTCApply_BSDiff");
    }
    return InstallerStatus();
}

InstallerStatus VerifyPatchResult(const std::string& fileName, Patch& patch, const uint8_t* data, uint32_t size) {
    uint8_t expected[16];
    if (!patch.GetDigestAfter(expected)) {
        return InstallerStatus();
    }
    uint8_t actual[16];
    Hash::MD5Context context;
    Hash::MD5Init(&context);
    // Empty data may come with a null pointer, so it is not passed on; the digest is then that of
    // no input.
    if (size) {
        Hash::MD5Update(&context, data, size);
    }
    Hash::MD5Final(&context, actual);
    if (std::memcmp(expected, actual, 16) == 0) {
        return InstallerStatus();
    }
    return PatchFailure(
        fileName,
        "(MD5 mismatch of the patched file: expected 0x" + HexOf(expected) + ", actual 0x" + HexOf(actual) + ".) ",
        "Result check");
}

bool PatchNeedsOldFile(const uint8_t* bytes, uint32_t size) {
    std::unique_ptr<Patch> patch = MakePatch(bytes, size);
    if (!patch) {
        return false;
    }
    const uint32_t tag = patch->GetTransformType();
    // Unknown transform types also answer true here; PTCApply is what refuses them.
    return tag != Halvorix::Patch::kTransformCOPY && tag != Halvorix::Patch::kTransformCPOG;
}
