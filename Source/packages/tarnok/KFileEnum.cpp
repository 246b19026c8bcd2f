#include "KFileEnum.h"
