#pragma once
// The OLE side of a rich edit control: IRichEditOle, through which a program puts objects (the
// message list's status pictures) into the text, and the object list a rich edit keeps for it.
#include <vector>

#include "Platform/Ole/OleStream.h"

#define REO_CP_SELECTION (static_cast<LONG>(-1))
#define REO_GETOBJ_POLEOBJ 0x00000001u
#define REO_GETOBJ_PSTG 0x00000002u
#define REO_GETOBJ_POLESITE 0x00000004u
#define REO_GETOBJ_ALL_INTERFACES 0x00000007u

typedef struct _reobject {
    DWORD cbStruct;
    LONG cp;
    CLSID clsid;
    IOleObject* poleobj;
    IStorage* pstg;
    IOleClientSite* polesite;
    SIZEL sizel;
    DWORD dvaspect;
    DWORD dwFlags;
    DWORD dwUser;
} REOBJECT;

extern const IID IID_IRichEditOle;

// The methods of IRichEditOle that the programs use, in its slot order.
struct IRichEditOle : IUnknown {
    virtual HRESULT GetClientSite(IOleClientSite** site) = 0;
    virtual LONG GetObjectCount() = 0;
    virtual LONG GetLinkCount() = 0;
    virtual HRESULT GetObject(LONG index, REOBJECT* object, DWORD flags) = 0;
    virtual HRESULT InsertObject(REOBJECT* object) = 0;

protected:
    ~IRichEditOle() = default;
};

namespace Platform {

// What a rich edit needs to hold objects: where each sits in its text.
struct EmbeddedObject {
    LONG position = 0;  // character position in the text
    IOleObject* object = nullptr;
    IStorage* storage = nullptr;
    CLSID classId{};
};

class ObjectHost {
public:
    virtual ~ObjectHost() = default;
    // The character position of the caret (where REO_CP_SELECTION inserts).
    virtual LONG CaretPosition() = 0;
    // An object went into the text at the position (one character, as Windows counts it).
    virtual void ObjectInserted(const EmbeddedObject& object) = 0;
};

// A new IRichEditOle (one reference) for the host; its objects live until its last Release.
IRichEditOle* CreateRichEditOle(ObjectHost* host);
// The host goes (its window is destroyed) while others may still hold the interface: inserts
// from then on have no text to go into.
void DetachObjectHost(IRichEditOle* ole);
// The objects of an IRichEditOle made by CreateRichEditOle, in the order of their positions.
std::vector<EmbeddedObject> EmbeddedObjects(IRichEditOle* ole);
// Draws the object into the rectangle of the DC (IViewObject); false when it cannot draw.
bool DrawEmbeddedObject(IOleObject* object, HDC dc, const RECT& bounds);

}  // namespace Platform
