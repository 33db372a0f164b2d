// The channel seam's real side: the channel library.
#include "mp/vuza.h"

namespace VUZA {

namespace {

// Passes every ChannelApi call unchanged to the matching channel-library function and returns its
// status, Reset and Ping included, which the base class would otherwise answer as not supported.
class ChifChannels final : public ChannelApi {
 public:
  uint32_t Initialize() override { return ChifInitialize(); }
  uint32_t Terminate() override { return ChifTerminate(); }
  uint32_t Create(HCHANNEL* channel, uint32_t type) override { return ChifCreate(channel, type); }
  uint32_t Close(HCHANNEL channel) override { return ChifClose(channel); }
  uint32_t PacketExchange(HCHANNEL channel, const void* request, void* response, int32_t responseLength,
                          int32_t receiveTimeout) override {
    return ChifPacketExchange(channel, request, response, responseLength, receiveTimeout);
  }
  uint32_t ResetAndVerify(HCHANNEL channel) override { return ChifResetAndVerify(channel); }
  uint32_t Reset(HCHANNEL channel) override { return ChifReset(channel); }
  uint32_t Ping(HCHANNEL channel) override { return ChifPing(channel); }
};

}  // namespace

ChannelApi& DefaultChannelApi() {
  // A function-local static: built once on first use, thread-safely, and kept until the process
  // exits; Channels() falls back to it whenever no test routing is set.
  static ChifChannels channels;
  return channels;
}

}  // namespace VUZA
