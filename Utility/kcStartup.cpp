#include "kcStartup.h"

#include "kcXMLutils.h"

TStartup::TStartup() {
  zXMLLock = std::make_unique<std::shared_mutex>();
  XMLLock = zXMLLock.get();
}

TStartup::~TStartup() {
  XMLLock = nullptr;
}
