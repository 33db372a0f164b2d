#include "component/self_discovery.h"

#include "component/tarnel_component.h"
#include "support/debug_log.h"

namespace qxsrv {

bool SelfDiscovery::Prepare(TarnelComponent* /*component*/) { return true; }

bool SelfDiscovery::WriteDiscoveryXml(TarnelComponent* /*component*/) {
  DEBUG_LOG(2, "SelfDiscovery::WriteDiscoveryXml: No report writer\n");
  return false;
}

std::string SelfDiscovery::RenderDiscoveryXml(TarnelComponent* /*component*/) { return {}; }

}  // namespace qxsrv
