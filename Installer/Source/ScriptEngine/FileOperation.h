#pragma once
// One element of the install script that does work. The engine calls the slots of every
// operation in list order, one pass at a time: Validate, CalculateDiskSpaceAndInstallDuration and
// ConflictCheck on the UI thread, then Preflight, Preload, Execute and Postflight on the install
// thread, each of those four inside the progress range that ReportProgress opens. Slots are never
// called concurrently.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Services/InstallerStatus.h"
#include "ScriptEngine/AttributeParser.h"

// SUCCESS with an empty text: the body of every empty hook.
InstallerStatus ReturnEmptyStatus();

class FileOperation {
public:
    // ExecuteMode bits.
    static constexpr int32_t kWaitBefore = 2;  // every job queued so far finishes before Execute
    static constexpr int32_t kWaitAfter = 4;   // and again after a successful Execute

    virtual ~FileOperation() = default;
    virtual InstallerStatus Validate() = 0;
    // Sets installDuration (in a unit of the operation's choosing) and diskSpace.
    virtual InstallerStatus CalculateDiskSpaceAndInstallDuration() { return ReturnEmptyStatus(); }
    virtual InstallerStatus ConflictCheck() { return ReturnEmptyStatus(); }
    virtual InstallerStatus Preflight() { return ReturnEmptyStatus(); }
    virtual InstallerStatus Preload() { return ReturnEmptyStatus(); }
    // Opens this operation's share of the pass: from the weight accumulated so far, of size
    // installDuration; handled says the runner must pop the range after the step.
    virtual void ReportProgress(bool& handled);
    // Counts one operation in the process-wide count that the executing pass starts at 0.
    virtual void CountOperation();
    virtual InstallerStatus Execute() = 0;
    virtual InstallerStatus Postflight() { return ReturnEmptyStatus(); }
    virtual int32_t ExecuteMode() { return kWaitBefore; }

    // The share of the install time: the operation's estimate until the engine divides every
    // estimate by their sum after the sizing pass.
    float installDuration = 0.0f;
    uint32_t diskSpace = 0;  // bytes
};

// The process-wide count of CountOperation.
uint32_t GetOperationCount();
void ResetOperationCount();

// The engine's operation list, in script order; it owns what is added.
class OperationList {
public:
    void Add(std::unique_ptr<FileOperation> operation) { m_operations.push_back(std::move(operation)); }
    size_t Size() const { return m_operations.size(); }
    FileOperation& operator[](size_t index) const { return *m_operations[index]; }
    void Clear() { m_operations.clear(); }

    auto begin() const { return m_operations.begin(); }
    auto end() const { return m_operations.end(); }

private:
    std::vector<std::unique_ptr<FileOperation>> m_operations;
};

// After the sizing pass: every weight divided by their sum, so that they add up to 1 (split
// evenly when they add up to 0); the disk space they need goes to the installer state.
void NormalizeOperationWeights(const OperationList& operations);

// Makes one operation of a class from an element's attributes. As a rule the operation is stored
// in out before its attributes are parsed, so it exists even when an attribute fails.
using OperationFactory = std::function<InstallerStatus(const char** attributes, std::unique_ptr<FileOperation>& out)>;

// The factory of each operation class, by class name ("Repack", "OpenTargetPath", ...).
class OperationFactories {
public:
    void Register(const char* className, OperationFactory factory) { m_factories[className] = std::move(factory); }
    // Null for a class without a factory.
    const OperationFactory* Find(const char* className) const;

private:
    std::unordered_map<std::string, OperationFactory> m_factories;
};

// The factories of the script engine's own operation classes; the repack operations are
// patching's (Patching/ScriptOperations.h has the installer's whole set).
void RegisterScriptOperations(OperationFactories& factories);

// The factory of an operation class T with a static `const AttributeParser<T>& Table()`.
template <class T>
InstallerStatus MakeOperation(const char** attributes, std::unique_ptr<FileOperation>& out) {
    auto made = std::make_unique<T>();
    T& operation = *made;
    out = std::move(made);
    return T::Table().ParseAttributes(operation, attributes);
}

// Paths that a script names never leave their folder. A path taken against a folder (folder not
// empty) must be relative: no root, no drive letter, no ".." name (nor one of dots and blanks,
// which Windows shortens to ".."). Against the empty folder of the "root" location it must be
// absolute (a drive root, a share or a host path) and hold no ".." name either. Refusals are
// ERRORs that name the element.
InstallerStatus CheckScriptPath(const char* element, const std::string& folder, const std::string& path);
// A path whose folder is not known yet (while parsing): fine under some folder, relative or the
// empty one, that is, no ".." name and no drive or stream after its root.
InstallerStatus CheckScriptPathNames(const char* element, const std::string& path);
// The folder joined directly with the path (no separator is inserted), once CheckScriptPath
// passes.
InstallerStatus ResolveScriptPath(const char* element, const std::string& folder, const std::string& path,
                                  std::string& full);
