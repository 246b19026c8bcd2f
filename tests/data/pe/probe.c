/* Run under wine on the fixtures: prints what Windows' own version.dll and resource calls find,
   one line per file: the file and product versions, then the component resource in hex. */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

static void Probe(const wchar_t* path) {
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(path, &handle);
    printf("%ls", path);
    /* A size of zero means that no version information was found. */
    if (size) {
        void* block = malloc(size);
        VS_FIXEDFILEINFO* fixed = NULL;
        UINT length = 0;
        /* The query for the root block returns a pointer into block, so fixed is valid only until
           the free below. Each version is two DWORDs of two 16-bit halves: 0x00010005 and
           0x00000014 print as 1.5.0.20. */
        if (GetFileVersionInfoW(path, 0, size, block) && VerQueryValueW(block, L"\\", (void**)&fixed, &length) &&
            length >= sizeof(VS_FIXEDFILEINFO))
            printf(" file=%lu.%lu.%lu.%lu product=%lu.%lu.%lu.%lu", HIWORD(fixed->dwFileVersionMS),
                   LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS),
                   HIWORD(fixed->dwProductVersionMS), LOWORD(fixed->dwProductVersionMS),
                   HIWORD(fixed->dwProductVersionLS), LOWORD(fixed->dwProductVersionLS));
        free(block);
    } else {
        printf(" file=none");
    }
    /* Mapping the file as data runs none of its code and needs no matching processor type. */
    HMODULE module = LoadLibraryExW(path, NULL, LOAD_LIBRARY_AS_DATAFILE);
    HRSRC found = module ? FindResourceExW(module, L"HALVORIXCOMPONENT", L"HALVORIXCOMPONENT", 0) : NULL;
    if (found) {
        /* The bytes belong to the mapped module and are not freed on their own, so they are
           printed before FreeLibrary. */
        const unsigned char* bytes = (const unsigned char*)LockResource(LoadResource(module, found));
        DWORD count = SizeofResource(module, found);
        printf(" resource=");
        for (DWORD i = 0; i < count; ++i)
            printf("%02x", bytes[i]);
    } else {
        printf(" resource=none");
    }
    if (module)
        FreeLibrary(module);
    printf("\n");
}

int wmain(int argc, wchar_t** argv) {
    for (int i = 1; i < argc; ++i)
        Probe(argv[i]);
    return 0;
}
