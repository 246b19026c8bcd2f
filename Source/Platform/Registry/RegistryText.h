#pragma once
// The registry's key trees and their REGEDIT4 text: the form of the registry file and of the
// export and import (Registry.h). Only the registry of the stand-in uses it.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Core/Types.h"

namespace Platform::RegistryText {

typedef std::basic_string<WCHAR> Name;

// Indexes of the roots in a tree, in the order of their HKEY values.
constexpr int kClassesRoot = 0;
constexpr int kCurrentUser = 1;
constexpr int kLocalMachine = 2;
constexpr int kRootCount = 3;

struct Value {
    Name name;  // empty: the default value
    DWORD type;
    std::vector<BYTE> data;
};

struct Key {
    Name name;
    std::map<Name, std::unique_ptr<Key>> subkeys;  // by case-folded name
    std::vector<Value> values;                     // in the order they were first set
    std::string security;                          // SDDL text given when the key was created
    FILETIME lastWrite{};

    Key* Find(const Name& child) const;
    Key* Add(const Name& child);  // a new empty subkey (the caller knows it is absent)
    bool Remove(const Name& child);
    const Value* FindValue(const Name& value) const;
    void SetValue(const Name& value, DWORD type, const std::vector<BYTE>& data);
    bool RemoveValue(const Name& value);
};

struct Tree {
    Key roots[kRootCount];
};

// Names compare after this folding (ASCII and Latin-1 letters to upper case).
Name Fold(const Name& name);

std::string Format(const Tree& tree);
// Adds what the text says to the tree; false on a malformed text, and then the tree is unchanged.
bool Apply(const std::string& text, Tree& tree);
// A fresh tree from a text.
bool Parse(const std::string& text, Tree& tree);

}  // namespace Platform::RegistryText
