/*
 * Pins the byte layout of request and reply frames, the checksum arithmetic and the filling of the
 * fixed receive store. Expected frames are written as hex text, which Hex turns into bytes and
 * HexText back, so a failure prints readable bytes. The store test feeds AppendReceived from a
 * scripted line.
 */
#include "protocol/Frames.h"
#include "protocol/ReceiveStore.h"
#include "tests/support/ScriptedLine.h"

#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::testing;

TEST(Frames, WorkedExamplesCarryTheirChecksumAndSumToZero) {
    for (const char* frame : {"AB CD 01 FF 88", "DC BA 01 01 F4 00 FA 00 7A", "AB CD 01 01 86",
                              "DC BA 01 00 69", "00 00 00 00 00"}) {
        SCOPED_TRACE(frame);
        Bytes bytes = Hex(frame);
        EXPECT_TRUE(ChecksumHolds(bytes.data(), bytes.size()));
        unsigned sum = 0;
        for (Byte b : bytes)
            sum += b;
        // All bytes, the checksum included, sum to 0 modulo 256: AB+CD+01+FF+88 is 0x300.
        EXPECT_EQ(sum % 256, 0u);
        Bytes rebuilt(bytes.begin(), bytes.end() - 1);
        rebuilt.push_back(0);
        SealFrame(rebuilt.data(), rebuilt.size());
        EXPECT_EQ(HexText(rebuilt), HexText(bytes));
        // Flipping the lowest bit changes the sum by 1, so the check must fail.
        bytes[2] ^= 0x01;
        EXPECT_FALSE(ChecksumHolds(bytes.data(), bytes.size()));
    }
}

TEST(Frames, BuildersMakeTheWorkedExamples) {
    auto text = [](const auto& frame) { return HexText(Bytes(frame.begin(), frame.end())); };
    EXPECT_EQ(text(PollRequest(0x01)), "AB CD 01 FF 88");
    EXPECT_EQ(text(CommandRequest(0x01, 0x01)), "AB CD 01 01 86");
    // 500 is 01 F4 and 250 is 00 FA, high byte first.
    EXPECT_EQ(text(StatusReply(0x01, 500, 250, 0x00)), "DC BA 01 01 F4 00 FA 00 7A");
    EXPECT_EQ(text(AckReply(0x01, 0x00)), "DC BA 01 00 69");
}

TEST(Frames, StartValuesAndConstants) {
    EXPECT_EQ(HexText(Bytes(InitialRequestFrame.begin(), InitialRequestFrame.end())),
              "AB CD 00 00 00");
    EXPECT_EQ(HexText(Bytes(InitialStatusFrame.begin(), InitialStatusFrame.end())),
              "DC BA 00 00 00 00 00 00 00");
    EXPECT_EQ(PollCommand, 0xFF);
    EXPECT_EQ(ModuleLine.BaudRate, 38400);
    Byte wire[2];
    PutBigEndian16(wire, 0xFFFFFFCEu); // -5 * 10 keeps its low 16 bits
    EXPECT_EQ(wire[0], 0xFF);
    EXPECT_EQ(wire[1], 0xCE);
    EXPECT_EQ(GetBigEndian16(wire), 0xFFCE);
}

TEST(ReceiveStore, TakesWhatFitsAndReadsTheRestAway) {
    ScriptedLine line;
    RxBufferBytes store{};
    std::int32_t held = 250;
    Bytes flood(5000, 0x5A);
    flood[0] = 0x11;
    line.Arrive(flood);
    // 250 bytes held leave room for 6; the other 4994 must still be taken off the line, so that
    // Waiting ends at 0.
    AppendReceived(line, 5000, store, held);
    EXPECT_EQ(held, 256);
    EXPECT_EQ(line.Waiting(), 0);
    EXPECT_EQ(store[250], 0x11);
    AppendReceived(line, 0, store, held);
    EXPECT_EQ(held, 256);
}
