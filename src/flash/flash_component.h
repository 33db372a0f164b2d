// The engine's one concrete component: updates the server's firmware through
// the management processor.
#pragma once

#include "component/tarnel_component.h"

class FlashComponent : public qxsrv::TarnelComponent {
 public:
  FlashComponent();
  ~FlashComponent() override;

  void Initialize() override;
};
