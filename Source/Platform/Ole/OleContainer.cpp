// The rich edit's object list and the client site its objects get.
#include "Platform/Ole/OleContainer.h"

#include <algorithm>

// Keeps the objects placed in a rich edit's text as a list sorted by character position.
// InsertObject takes references on an object and its storage, makes room for it in the positions
// and tells the host, while GetObject and EmbeddedObjects read the list back. The host is a
// borrowed pointer that DetachObjectHost clears when its window goes, after which the list lives
// on for whoever still holds the interface. The last Release closes and releases the objects.
// DrawEmbeddedObject stands apart from the list and draws an object through its IViewObject.
const IID IID_IRichEditOle = {0x00020D00, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace {

// The site every object of the list is given; it has no container of its own to show.
class ObjectSite final : public IOleClientSite {
public:
    ObjectSite() = default;
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object)
            return E_POINTER;
        if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IOleClientSite)) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        *object = static_cast<IOleClientSite*>(this);
        return S_OK;
    }
    // The site lives as long as the list, which closes its objects (they drop the site) before
    // it goes: counting the objects' references would keep the list alive for ever.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT SaveObject() override { return S_OK; }
    HRESULT GetMoniker(DWORD, DWORD, IUnknown** moniker) override {
        if (moniker)
            *moniker = nullptr;
        return E_NOTIMPL;
    }
    // The caller's pointer is cleared although the call fails, so no stale value is left in it to
    // be used or released.
    HRESULT GetContainer(IUnknown** container) override {
        if (container)
            *container = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT ShowObject() override { return S_OK; }
    HRESULT OnShowWindow(BOOL) override { return S_OK; }
    HRESULT RequestNewObjectLayout() override { return E_NOTIMPL; }
};

class RichEditOle final : public Platform::ComObject<IRichEditOle> {
public:
    explicit RichEditOle(Platform::ObjectHost* host) : m_host(host) {}

    const std::vector<Platform::EmbeddedObject>& Objects() const { return m_objects; }
    // Only the host pointer goes; the objects stay listed and can still be read, and InsertObject
    // tests for null before it calls the host.
    void DetachHost() { m_host = nullptr; }

    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object)
            return E_POINTER;
        if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IRichEditOle)) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        *object = static_cast<IRichEditOle*>(this);
        return S_OK;
    }
    // Hands out the one site embedded in this list. The pointer does not keep the list alive,
    // because the site's AddRef counts nothing, so it must not be used after the list is
    // destroyed.
    HRESULT GetClientSite(IOleClientSite** site) override {
        if (!site)
            return E_INVALIDARG;
        m_site.AddRef();
        *site = &m_site;
        return S_OK;
    }
    LONG GetObjectCount() override { return LONG(m_objects.size()); }
    LONG GetLinkCount() override { return 0; }
    // The index counts objects in position order, from 0 to GetObjectCount() - 1. The interface
    // pointers are filled only when their flag is set; the caller must release the object and
    // storage it asked for.
    HRESULT GetObject(LONG index, REOBJECT* object, DWORD flags) override {
        if (!object || index < 0 || size_t(index) >= m_objects.size())
            return E_INVALIDARG;
        const Platform::EmbeddedObject& held = m_objects[size_t(index)];
        object->cp = held.position;
        object->clsid = held.classId;
        object->dvaspect = DVASPECT_CONTENT;
        // Cleared first, so that an interface not asked for, or a storage the object lacks, reads
        // as null.
        object->poleobj = nullptr;
        object->pstg = nullptr;
        object->polesite = nullptr;
        if (flags & REO_GETOBJ_POLEOBJ) {
            held.object->AddRef();
            object->poleobj = held.object;
        }
        if ((flags & REO_GETOBJ_PSTG) && held.storage) {
            held.storage->AddRef();
            object->pstg = held.storage;
        }
        if (flags & REO_GETOBJ_POLESITE)
            GetClientSite(&object->polesite);
        return S_OK;
    }
    // Accepts only a structure whose cbStruct matches this REOBJECT. The list takes its own
    // references, so the caller keeps and releases its own as before.
    HRESULT InsertObject(REOBJECT* object) override {
        if (!object || !object->poleobj || object->cbStruct != sizeof(REOBJECT))
            return E_INVALIDARG;
        Platform::EmbeddedObject held;
        // REO_CP_SELECTION means the caret, which only the host knows; without a host it becomes
        // position 0.
        held.position = object->cp == REO_CP_SELECTION ? (m_host ? m_host->CaretPosition() : 0) : object->cp;
        held.object = object->poleobj;
        held.object->AddRef();
        held.storage = object->pstg;
        if (held.storage)
            held.storage->AddRef();
        held.classId = object->clsid;
        // Objects after the new one move one character on, as their text does.
        for (Platform::EmbeddedObject& other : m_objects) {
            // With objects at 2 and 5, inserting at 5 moves the second to 6, and the search below
            // then places the new one between them: 2, 5, 6. The shift has to come before the
            // search, or the new object would land behind the one it pushes on.
            if (other.position >= held.position)
                ++other.position;
        }
        const auto at = std::upper_bound(m_objects.begin(), m_objects.end(), held.position,
                                         [](LONG p, const Platform::EmbeddedObject& o) { return p < o.position; });
        m_objects.insert(at, held);
        // Told last, when the list already holds the object, so a host that reads the list from
        // this call finds it there.
        if (m_host)
            m_host->ObjectInserted(held);
        return S_OK;
    }

private:
    // Runs on the last Release. Each object is closed before its reference is dropped, since
    // others may still hold it and it must let go of the site; m_site is a member and so outlives
    // this body.
    ~RichEditOle() override {
        for (Platform::EmbeddedObject& held : m_objects) {
            held.object->Close(OLECLOSE_NOSAVE);
            held.object->Release();
            if (held.storage)
                held.storage->Release();
        }
    }

    Platform::ObjectHost* m_host;
    ObjectSite m_site;
    std::vector<Platform::EmbeddedObject> m_objects;
};

}  // namespace

IRichEditOle* Platform::CreateRichEditOle(ObjectHost* host) {
    return new RichEditOle(host);
}

void Platform::DetachObjectHost(IRichEditOle* ole) {
    if (auto* list = dynamic_cast<RichEditOle*>(ole))
        list->DetachHost();
}

// The vector is a copy but its pointers carry no references of their own: they hold only while the
// list keeps the objects. A null or foreign interface gives an empty vector.
std::vector<Platform::EmbeddedObject> Platform::EmbeddedObjects(IRichEditOle* ole) {
    auto* list = dynamic_cast<RichEditOle*>(ole);
    return list ? list->Objects() : std::vector<EmbeddedObject>();
}

// Asks the object for IViewObject just for this call and releases it whether or not the drawing
// succeeded.
bool Platform::DrawEmbeddedObject(IOleObject* object, HDC dc, const RECT& bounds) {
    IViewObject* view = nullptr;
    if (!object || FAILED(object->QueryInterface(IID_IViewObject, reinterpret_cast<void**>(&view))))
        return false;
    const RECTL box{bounds.left, bounds.top, bounds.right, bounds.bottom};
    const HRESULT result = view->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, dc, &box, nullptr, nullptr, 0);
    view->Release();
    return SUCCEEDED(result);
}
