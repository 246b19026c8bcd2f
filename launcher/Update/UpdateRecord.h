#pragma once
// One needed update as the launcher holds it.
#include <string>

struct UpdateRecord {
    std::string url;            // the update's file
    std::string targetVersion;  // the component's version after it
    std::string md5;            // 32 hexadecimal digits, or "0" for no check
    std::string localPath;      // where the file is kept, relative to the game folder
    std::string payloadPath;    // what the downloader will produce (the extract pass fills it)
    std::string product;        // the component's four-character codes as text
    std::string component;
};
