/*
 * Builds patch files for the archive tests from an old and a new version of the same bytes. Bsdiff
 * makes the difference data, which MakePatch wraps as it is and MakePackedPatch run-length packs
 * first; Wrap puts the headers and both digests before it. PatchMember then sets a member header
 * before a finished patch.
 */
#include "packages/tarnok/PatchTestData.h"

#include <algorithm>

#include "System/Hash/Hash.h"

namespace TnkTest {

namespace {

void Put(Bytes* out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out->push_back(uint8_t(value >> (8 * i)));
}
void Put(Bytes* out, const Bytes& more) {
    out->insert(out->end(), more.begin(), more.end());
}

}  // namespace

Bytes MD5Of(const Bytes& data) {
    Bytes digest(16);
    Hash::MD5(data.size(), data.data(), digest.data());
    return digest;
}

namespace {

// BSDIFF40 data: the common length as differences, the rest as extra bytes.
Bytes Bsdiff(const Bytes& oldData, const Bytes& newData) {
    const size_t common = std::min(oldData.size(), newData.size());
    Bytes bsdiff = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
    // Each header number takes eight bytes, its high half zero; 12 is the size of the single
    // control entry below.
    for (uint32_t value : {12u, uint32_t(common), uint32_t(newData.size())}) {
        Put(&bsdiff, value);
        Put(&bsdiff, 0);
    }
    for (uint32_t value : {uint32_t(common), uint32_t(newData.size() - common), 0u})
        Put(&bsdiff, value);
    // Differences wrap modulo 256: old 250 and new 4 give 10, and 250 + 10 is 4 again in a byte.
    for (size_t i = 0; i < common; ++i)
        bsdiff.push_back(uint8_t(newData[i] - oldData[i]));
    bsdiff.insert(bsdiff.end(), newData.begin() + std::ptrdiff_t(common), newData.end());
    return bsdiff;
}

Bytes Wrap(const Bytes& oldData, const Bytes& newData, const char (&transform)[5], const Bytes& payload) {
    Bytes out = {'P', 'T', 'C', 'H'};
    for (uint32_t value : {0u, uint32_t(oldData.size()), uint32_t(newData.size())})
        Put(&out, value);
    // The 40 counts the whole chunk: tag, size and two digests of 16 bytes.
    Put(&out, {'M', 'D', '5', '_', 40, 0, 0, 0});
    Put(&out, MD5Of(oldData));
    Put(&out, MD5Of(newData));
    Put(&out, {'X', 'F', 'R', 'M'});
    Put(&out, uint32_t(12 + payload.size()));
    Put(&out, Bytes(transform, transform + 4));
    Put(&out, payload);
    return out;
}

}  // namespace

Bytes MakePatch(const Bytes& oldData, const Bytes& newData) {
    return Wrap(oldData, newData, "BSDP", Bsdiff(oldData, newData));
}

Bytes MakePackedPatch(const Bytes& oldData, const Bytes& newData) {
    const Bytes bsdiff = Bsdiff(oldData, newData);
    Bytes packed;
    Put(&packed, uint32_t(bsdiff.size()));
    for (size_t i = 0; i < bsdiff.size();) {
        size_t run = 0;
        // A control byte holds the run length less one in seven bits, hence the limit of 128; the
        // high bit marks literal bytes. So 5 6 0 0 0 packs to 81 05 06 02.
        while (i + run < bsdiff.size() && run < 128 && bsdiff[i + run] == 0)
            ++run;
        if (run != 0) {
            packed.push_back(uint8_t(run - 1));
        } else {
            while (i + run < bsdiff.size() && run < 128 && bsdiff[i + run] != 0)
                ++run;
            packed.push_back(uint8_t(0x80 | (run - 1)));
            packed.insert(packed.end(), bsdiff.begin() + std::ptrdiff_t(i), bsdiff.begin() + std::ptrdiff_t(i + run));
        }
        i += run;
    }
    return Wrap(oldData, newData, "BSD0", packed);
}

Bytes PatchMember(const Bytes& patch, const Bytes& newData, Bytes digest) {
    Bytes out;
    Put(&out, 28);
    Put(&out, 0x80000000u);
    Put(&out, uint32_t(newData.size()));
    Put(&out, digest.empty() ? MD5Of(newData) : digest);
    Put(&out, patch);
    return out;
}

}  // namespace TnkTest
