// The channel core against the simulator: exchanges, time-outs, faults and
// recovery.
#include "component/chif_fixture.h"

#include "support/win32_status.h"

namespace {

TEST_F(ChifVmpTest, PingAndGetStatusOnCommandChannel) {
  StartWith(kGen4Scenario);
  HCHANNEL h = nullptr;
  ASSERT_EQ(ChifCreate(&h, CHIF_TYPE_COMMAND), 0u);
  EXPECT_EQ(ChifPing(h), 0u);
  std::vector<uint8_t> reply;
  EXPECT_EQ(GetStatus(h, &reply), 0u);
  EXPECT_EQ(LoadU16(reply.data() + CHIF_HDR_OFF_SEQUENCE), 0x1234);
  EXPECT_EQ(LoadU32(reply.data() + 8), 0u);
  EXPECT_EQ(ChifClose(h), 0u);
}

}  // namespace
