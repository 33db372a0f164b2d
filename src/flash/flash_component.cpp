#include "flash/flash_component.h"

#include "support/debug_log.h"

FlashComponent::FlashComponent() { DEBUG_LOG(6, "FlashComponent::FlashComponent()\n"); }

FlashComponent::~FlashComponent() { DEBUG_LOG(6, "FlashComponent::~FlashComponent()\n"); }

void FlashComponent::Initialize() {
  TarnelComponent::Initialize();
  if (commandLineError || initFailed) {
    SetInstallNotAllowed();
    return;
  }
  DEBUG_LOG(6, "FlashComponent::Initialize()\n");
}
