#pragma once

#include <cstdint>

// Enumerators over the names below one folder of an open archive.
namespace Halvorix::Tarnok {
class Enumerator;
}
