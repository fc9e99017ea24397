#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "Setup.Crypto/Sha256.h"
#include "support/TempDir.h"

using namespace Setup::Crypto;

TEST(Sha256, KnownDigestsPiecewiseAndFromDescriptor)
{
    EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    std::string big(3 * 1024 * 1024 + 17, 'x');
    Sha256Stream stream;
    for (std::size_t at = 0; at < big.size(); at += 4099) stream.Update(big.substr(at, 4099));
    std::string piecewise = stream.FinalHex();
    EXPECT_EQ(piecewise, Sha256Hex(big));
    // The stream starts over after Final.
    stream.Update("abc");
    EXPECT_EQ(stream.FinalHex(), Sha256Hex("abc"));

    TempDir dir;
    std::string path = dir.Path() + "/f";
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(big.data(), 1, big.size(), f);
    std::fclose(f);
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Sha256HexOfFd(fd), piecewise);
    ::close(fd);
}
