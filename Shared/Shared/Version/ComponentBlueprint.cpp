/*
 * Holds the components a product is expected to have and finds the version record of each by
 * trying its locators in turn. A blueprint owns its locators and clones them when copied, so
 * blueprints can be stored by value. The registry fills itself on construction from the builder
 * for its product and gives readers copies. One registry serves the process through g_registry,
 * and its product stays fixed until ReleaseBlueprintRegistry is called.
 */
#include "Shared/Version/ComponentBlueprint.h"

#include <memory>

#include "Shared/Version/ProductBlueprints.h"
#include "System/Thread/Sync.h"

namespace Version {
namespace {

BlueprintRegistry* g_registry = nullptr;

// Indexed by product index, so the order must follow the registry's product enum; an index of 3 or
// more gets an empty code.
const char* const kProgramCodes[] = {"Dml", "K2", "K2"};

}  // namespace

ComponentBlueprint::ComponentBlueprint(const ComponentCode& product, const ComponentCode& component,
                                       ComponentLocator* first, ComponentLocator* second, ComponentLocator* third)
    : m_product(product), m_component(component) {
    AddLocator(first);
    AddLocator(second);
    AddLocator(third);
}

ComponentBlueprint::ComponentBlueprint(const ComponentBlueprint& other)
    : m_product(other.m_product), m_component(other.m_component) {
    // Each blueprint deletes its own locators, so sharing the pointers would delete them twice.
    for (const ComponentLocator* locator : other.m_locators)
        m_locators.push_back(locator->Clone());
}

ComponentBlueprint& ComponentBlueprint::operator=(const ComponentBlueprint& other) {
    // Without this test, Clear would delete the very locators about to be cloned.
    if (this == &other)
        return *this;
    m_product = other.m_product;
    m_component = other.m_component;
    Clear();
    for (const ComponentLocator* locator : other.m_locators)
        m_locators.push_back(locator->Clone());
    return *this;
}

ComponentBlueprint::~ComponentBlueprint() {
    Clear();
}

void ComponentBlueprint::Clear() {
    for (ComponentLocator* locator : m_locators)
        delete locator;
    m_locators.clear();
}

void ComponentBlueprint::AddLocator(ComponentLocator* locator) {
    if (locator && locator->IsDefined())
        m_locators.push_back(locator);
    else
        delete locator;  // ownership was handed over either way
}

// Puts the locator where FindComponent tries it before those already there.
void ComponentBlueprint::AddLocatorFront(ComponentLocator* locator) {
    if (locator && locator->IsDefined())
        m_locators.push_front(locator);
    else
        delete locator;
}

bool ComponentBlueprint::FindComponent(ComponentRecord** out) const {
    *out = nullptr;
    const uint32_t product = CodeToInt(m_product), component = CodeToInt(m_component);
    for (const ComponentLocator* locator : m_locators) {
        ComponentRecords records;
        // A source that cannot be read does not end the search; the next locator may still have
        // the component.
        if (!locator->Decode(records))
            continue;
        for (const ComponentRecord& record : records) {
            if (CodeToInt(record.GetProduct()) == product && CodeToInt(record.GetComponent()) == component) {
                *out = new ComponentRecord(record);
                return true;
            }
        }
    }
    return false;
}

ComponentBlueprints::~ComponentBlueprints() {
    for (ComponentBlueprint* blueprint : *this)
        delete blueprint;
}

BlueprintRegistry::BlueprintRegistry(uint32_t productIndex) : m_productIndex(productIndex) {
    // The lock must exist before Fill, which takes it.
    CriticalSection::Init(&m_lock);
    Fill();
}

BlueprintRegistry::~BlueprintRegistry() {
    m_blueprints.clear();
    CriticalSection::Delete(&m_lock);
}

void BlueprintRegistry::Fill() {
    // Add enters the same lock again below, which a critical section allows to the thread that
    // holds it.
    CriticalSection::ScopeLock hold(&m_lock);
    m_blueprints.clear();
    ComponentBlueprints built;
    if (m_productIndex == kProductDunmoral)
        BuildDmlBlueprints(m_productIndex, built);
    else if (m_productIndex == kProductKelmspire || m_productIndex == kProductKelmspireTest)
        BuildKM2Blueprints(m_productIndex, built);
    // Add stores copies; built deletes the originals on return. For any other product index the
    // registry stays empty.
    for (const ComponentBlueprint* blueprint : built)
        Add(*blueprint);
}

bool BlueprintRegistry::Add(const ComponentBlueprint& blueprint) {
    CriticalSection::ScopeLock hold(&m_lock);
    m_blueprints.push_back(blueprint);
    return true;
}

std::string BlueprintRegistry::GetProgramCode() const {
    return m_productIndex < 3 ? kProgramCodes[m_productIndex] : "";
}

BlueprintRegistry* GetBlueprintRegistry(uint32_t productIndex) {
    if (!g_registry)
        g_registry = new BlueprintRegistry(productIndex);
    return g_registry;
}

// Pointers from GetBlueprintRegistry are invalid after this. The next call there creates a new
// registry, for the index it is given.
void ReleaseBlueprintRegistry() {
    delete g_registry;
    g_registry = nullptr;
}

}  // namespace Version
