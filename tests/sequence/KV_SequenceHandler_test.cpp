#include "sequence/KV_SequenceHandler.h"

#include <gtest/gtest.h>

TEST(CodeTables, Placeholder)
{
    EXPECT_EQ(RevCompOfKmer[0xFFFE], 0x4000);
}
