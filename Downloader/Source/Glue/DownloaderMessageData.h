#pragma once
// The compiled-in message texts: pointers to entries, ended by an empty key. Each entry is the
// key and its fifteen texts, each followed by a zero byte.
const char* const* DownloaderMessageData();
