#include "kcStartup.h"

TStartup::TStartup() {}

TStartup::~TStartup() {}
