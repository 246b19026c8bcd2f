// Arbitrary bytes as "ProductLocale.txt" through both of its readers, the installer's and the
// launcher's: each gives at most the four bytes of a locale code.
#include <cstdlib>
#include <string>

#include "Patching/ProductLayout.h"
#include "Product/Product.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (ReadLocaleCode(data, uint32_t(size)).size() > 4 || Launcher::LocaleCodeOfText(data, size).size() > 4)
        std::abort();
    return 0;
}
