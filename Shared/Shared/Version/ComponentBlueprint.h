#pragma once
// A component a product is expected to have, with the locators that say where its version
// information may lie; and the process-wide registry of one product's blueprints.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "Platform/Process/Sync.h"
#include "Shared/Version/ComponentLocator.h"

namespace Version {

class ComponentBlueprint {
public:
    // Each locator that is not null and is defined is kept (and owned), in argument order; an
    // undefined one is deleted.
    ComponentBlueprint(const ComponentCode& product, const ComponentCode& component, ComponentLocator* first,
                       ComponentLocator* second = nullptr, ComponentLocator* third = nullptr);
    ComponentBlueprint(const ComponentBlueprint& other);
    ComponentBlueprint& operator=(const ComponentBlueprint& other);
    virtual ~ComponentBlueprint();

    void AddLocator(ComponentLocator* locator);
    void AddLocatorFront(ComponentLocator* locator);

    // The first record of the first locator that holds one with this blueprint's codes, as a new
    // record the caller deletes; null and false when none does.
    bool FindComponent(ComponentRecord** out) const;

    ComponentCode GetProduct() const { return m_product; }
    ComponentCode GetComponent() const { return m_component; }
    const std::deque<ComponentLocator*>& GetLocators() const { return m_locators; }

private:
    void Clear();

    ComponentCode m_product;
    ComponentCode m_component;
    std::deque<ComponentLocator*> m_locators;
};

// Owns its blueprints.
class ComponentBlueprints : public std::vector<ComponentBlueprint*> {
public:
    ComponentBlueprints() = default;
    ComponentBlueprints(const ComponentBlueprints&) = delete;
    ComponentBlueprints& operator=(const ComponentBlueprints&) = delete;
    virtual ~ComponentBlueprints();
};

class BlueprintRegistry {
public:
    enum : uint32_t { kProductDunmoral = 0, kProductKelmspire = 1, kProductKelmspireTest = 2 };
    explicit BlueprintRegistry(uint32_t productIndex);
    ~BlueprintRegistry();
    BlueprintRegistry(const BlueprintRegistry&) = delete;
    BlueprintRegistry& operator=(const BlueprintRegistry&) = delete;

    void Fill();
    bool Add(const ComponentBlueprint& blueprint);
    std::string GetProgramCode() const;
    uint32_t GetProductIndex() const { return m_productIndex; }
    // A copy, for readers to search by product and component code.
    std::vector<ComponentBlueprint> GetBlueprints() const { return m_blueprints; }

private:
    CRITICAL_SECTION m_lock;
    uint32_t m_productIndex;
    std::vector<ComponentBlueprint> m_blueprints;
};

// Creates and fills the registry on the first call (the index of later calls is ignored). A first
// call must not run at the same time as another.
BlueprintRegistry* GetBlueprintRegistry(uint32_t productIndex);
void ReleaseBlueprintRegistry();

}  // namespace Version
