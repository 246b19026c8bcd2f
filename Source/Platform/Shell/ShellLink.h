#pragma once
// Shell links: CoCreateInstance(CLSID_ShellLink) gives an IShellLinkW, whose IPersistFile::Save
// writes a ".lnk" file in the documented binary shell link format: the 76-byte header, the link
// information (the target's volume and local path, for a target on a drive), then the string
// data (description, relative path, working folder, arguments, icon location) in UTF-16, and the
// terminal block. A target that is not a full path on a drive (an address, say) is kept as the
// relative path.
#include "Platform/Core/Com.h"

#define INFOTIPSIZE 1024

extern const CLSID CLSID_ShellLink;
extern const IID IID_IShellLinkW;
extern const IID IID_IPersistFile;

// Texts are taken as given and must be shorter than MAX_PATH characters (INFOTIPSIZE for the
// description and the arguments); longer ones are E_INVALIDARG.
struct IShellLinkW : IUnknown {
    virtual HRESULT SetPath(LPCWSTR file) = 0;
    virtual HRESULT SetArguments(LPCWSTR arguments) = 0;
    virtual HRESULT SetWorkingDirectory(LPCWSTR folder) = 0;
    virtual HRESULT SetDescription(LPCWSTR description) = 0;
    virtual HRESULT SetIconLocation(LPCWSTR iconPath, int index) = 0;
    virtual HRESULT SetShowCmd(int showCommand) = 0;

protected:
    ~IShellLinkW() = default;
};

struct IPersistFile : IUnknown {
    // Writes the link to the file (replacing one); remember is ignored. The file's folder must
    // exist. E_FAIL (with the Windows error of the file) when it cannot be written.
    virtual HRESULT Save(LPCOLESTR fileName, BOOL remember) = 0;

protected:
    ~IPersistFile() = default;
};

namespace Platform {

HRESULT CreateShellLink(REFIID iid, LPVOID* object);

}  // namespace Platform
