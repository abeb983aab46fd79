// Without COM there is nothing to initialise.
#include "kcComInit.h"

TComInit::TComInit() : zInitialized(true) {}

TComInit::~TComInit() = default;
