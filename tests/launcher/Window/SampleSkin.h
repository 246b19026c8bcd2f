#pragma once
// The sample launcher skin (tests/launcher/Skin, packed at build time) opened as the process's
// skin, with a bitmap manager, for the widget and message box tests.
#include <gtest/gtest.h>

#include <string>

#include "Shared/SkinHandling/SkinArchive.h"
#include "Shared/SkinHandling/SkinBitmaps.h"

namespace SampleSkin {

class Opened {
public:
    Opened() {
        const std::string path = HX_SAMPLE_SKIN;
        const std::string folder = path.substr(0, path.rfind('/'));
        SkinArchive::Instance()->SetName("SkinLauncher.tnk");
        m_open = SkinArchive::Instance()->Open(folder.c_str(), true);
        SetSkinBitmapManager(&m_manager);
    }
    ~Opened() {
        SetSkinBitmapManager(nullptr);
        m_manager.Clear();
        SkinArchive::Release();
    }
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;
    bool IsOpen() const { return m_open; }

private:
    CSkinResMng m_manager;
    bool m_open = false;
};

}  // namespace SampleSkin
