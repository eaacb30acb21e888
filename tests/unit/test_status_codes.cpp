// The status codes are part of the host's plug-in interface: their values
// must never change.
#include <gtest/gtest.h>

#include "rtplg.h"

TEST(StatusCodes, ValuesAreFixed) {
    const struct {
        int code;
        int want;
    } cases[] = {
        {RTPLG_OK, 0},          {RTPLG_E_AUTH, -1},         {RTPLG_E_NOTFOUND, -2},
        {RTPLG_E_RATE, -3},     {RTPLG_E_NETWORK, -4},      {RTPLG_E_PROTOCOL, -5},
        {RTPLG_E_NOTSUPPORTED, -6}, {RTPLG_E_REFUSED_WRITE, -7}, {RTPLG_E_CONFIG, -8},
        {RTPLG_E_BUFFER, -9},
    };
    for (const auto &c : cases) EXPECT_EQ(c.code, c.want);
}
