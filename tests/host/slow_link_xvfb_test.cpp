// Phones on slow links while the whole screen moves, on Xvfb with x264, over the real secure
// session on TCP and through the TLS relay: a phone that reads 100 KB/s through a 32 KB receive
// buffer sees the present, not a growing past, and the still screen soon after the motion ends;
// a phone at full speed beside it keeps its pictures and its pongs. Each picture's age is read
// from a time code drawn into it, after ffmpeg decoded what the phone could decode.

#include <gtest/gtest.h>

#include "tests/host/slow_link.h"

#include <iostream>

namespace {

// `worstAge`: the oldest picture the slow phone may get from 10 s on; `pongWithin`: the slowest
// pong the fast phone may see.
void expectThePresent(const slow_link::Figures& f, double worstAge, double pongWithin) {
    std::cout << "slow phone: " << f.slowPictures << " pictures (" << f.unreadable << " unreadable), " << f.ages.size() << " after 10 s; age median "
              << f.median() << " s, worst " << f.worst() << " s; still screen after "
              << (f.stillAfter ? std::to_string(*f.stillAfter) : "never") << " s; fast phone "
              << f.fastPicturesPerSecond << " pictures/s, slowest pong " << f.worstPing << " s\n";
    // A picture whose time code cannot be read is rare (at the lowest bit rate a picture may
    // blur it); its age is not known.
    EXPECT_LE(f.unreadable * 50, f.slowPictures);
    EXPECT_GE(f.ages.size(), 5u);
    EXPECT_LE(f.worst(), worstAge);
    EXPECT_LE(f.median(), 3.0);
    ASSERT_TRUE(f.stillAfter);
    EXPECT_LE(*f.stillAfter, 6.0);
    EXPECT_GE(f.fastPicturesPerSecond, 25.0);
    EXPECT_LE(f.worstPing, pongWithin);
}

TEST(SlowLinkXvfb, APhoneReadingSlowlyOverTcpSeesThePresentAndAFastPhoneBesideItKeepsItsPace) {
    if (!test_support::haveProgram("ffmpeg")) GTEST_SKIP();
    expectThePresent(slow_link::watchMovingScreen({slow_link::Road::tcp}), 5.0, 0.5);
}

TEST(SlowLinkXvfb, AComputerWhoseRelayConnectionIsSlowShowsThePhoneThePresent) {
    if (!test_support::haveProgram("ffmpeg") || !test_support::haveProgram("python3")) GTEST_SKIP();
    // The test relay, one Python process that also notes every message it carries, stands
    // between both phones and the computer, both ways: its pauses on a loaded machine are its
    // own, and add to the ages and the pongs.
    expectThePresent(slow_link::watchMovingScreen({slow_link::Road::relay}), 8.0, 1.0);
}

}  // namespace
