#include "packages/tarnok/PatchTestData.h"

#include <algorithm>

#include "System/Hash/Hash.h"

namespace TnkTest {

namespace {

void Put(Bytes* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out->push_back(uint8_t(value >> (8 * i)));
}
void Put(Bytes* out, const Bytes& more) { out->insert(out->end(), more.begin(), more.end()); }

}  // namespace

Bytes MD5Of(const Bytes& data) {
    Bytes digest(16);
    Hash::MD5(data.size(), data.data(), digest.data());
    return digest;
}

Bytes MakePatch(const Bytes& oldData, const Bytes& newData) {
    const size_t common = std::min(oldData.size(), newData.size());
    Bytes bsdiff = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
    for (uint32_t value : {12u, uint32_t(common), uint32_t(newData.size())}) {
        Put(&bsdiff, value);
        Put(&bsdiff, 0);
    }
    for (uint32_t value : {uint32_t(common), uint32_t(newData.size() - common), 0u}) Put(&bsdiff, value);
    for (size_t i = 0; i < common; ++i) bsdiff.push_back(uint8_t(newData[i] - oldData[i]));
    bsdiff.insert(bsdiff.end(), newData.begin() + std::ptrdiff_t(common), newData.end());
    Bytes out = {'P', 'T', 'C', 'H'};
    for (uint32_t value : {0u, uint32_t(oldData.size()), uint32_t(newData.size())}) Put(&out, value);
    Put(&out, {'M', 'D', '5', '_', 40, 0, 0, 0});
    Put(&out, MD5Of(oldData));
    Put(&out, MD5Of(newData));
    Put(&out, {'X', 'F', 'R', 'M'});
    Put(&out, uint32_t(12 + bsdiff.size()));
    Put(&out, {'B', 'S', 'D', 'P'});
    Put(&out, bsdiff);
    return out;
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
