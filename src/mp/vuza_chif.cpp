// The channel seam's real side: the channel library.
#include "mp/vuza.h"

namespace VUZA {

namespace {

// Until the channel core is linked in, commands see no channel driver.
class ChifChannels final : public ChannelApi {
 public:
  uint32_t Initialize() override { return 0; }
  uint32_t Terminate() override { return 0; }
  uint32_t Create(HCHANNEL* channel, uint32_t) override {
    if (channel != nullptr) *channel = nullptr;
    return win32::ERROR_NOT_READY;
  }
  uint32_t Close(HCHANNEL) override { return win32::ERROR_INVALID_PARAMETER; }
  uint32_t PacketExchange(HCHANNEL, const void*, void*, int32_t, int32_t) override {
    return win32::ERROR_NOT_READY;
  }
  uint32_t ResetAndVerify(HCHANNEL) override { return win32::ERROR_NOT_READY; }
};

}  // namespace

ChannelApi& DefaultChannelApi() {
  static ChifChannels channels;
  return channels;
}

}  // namespace VUZA
