// The terminal's canvas and PNG files, read back with Qt's decoder.
#include "png_image.h"

#include <QImage>

#include <gtest/gtest.h>

namespace {

using emterm::GreyImage;

QImage decode(const std::vector<std::uint8_t>& png)
{
    QImage image;
    image.loadFromData(png.data(), (int)png.size(), "PNG");
    return image;
}

TEST(Png, EveryPixelComesBack)
{
    // Odd sizes, so that no row length is a multiple of anything handy.
    GreyImage image(7, 3, 0);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 7; ++x)
            image.pixels[(std::size_t)(y * 7 + x)] = (std::uint8_t)(x * 36 + y * 5);
    std::vector<std::uint8_t> png = emterm::encode_png(image);
    ASSERT_GE(png.size(), 8u);
    EXPECT_EQ(std::vector<std::uint8_t>(png.begin(), png.begin() + 8),
              (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
    QImage back = decode(png);
    ASSERT_FALSE(back.isNull());
    EXPECT_EQ(back.width(), 7);
    EXPECT_EQ(back.height(), 3);
    EXPECT_TRUE(back.isGrayscale());
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 7; ++x)
            EXPECT_EQ(qGray(back.pixel(x, y)), image.at(x, y)) << x << "," << y;
}

TEST(Png, ACorruptedChunkIsRefused)
{
    GreyImage image(16, 16, 200);
    std::vector<std::uint8_t> png = emterm::encode_png(image);
    ASSERT_FALSE(decode(png).isNull());
    png[8 + 8 + 4] ^= 0x01;  // the width inside IHDR: its CRC no longer fits
    EXPECT_TRUE(decode(png).isNull());
}

TEST(Png, EmptyImageGivesNoFile)
{
    EXPECT_TRUE(emterm::encode_png(GreyImage()).empty());
    EXPECT_TRUE(emterm::encode_png(GreyImage(0, 10, 0)).empty());
}

TEST(Png, AScreenOfOneColourStaysSmall)
{
    std::vector<std::uint8_t> png = emterm::encode_png(GreyImage(1280, 800, 230));
    EXPECT_LT(png.size(), 16384u);
    QImage back = decode(png);
    ASSERT_EQ(back.size(), QSize(1280, 800));
    EXPECT_EQ(qGray(back.pixel(1279, 799)), 230);
}

struct SegmentCase {
    const char* name;
    int x0, y0, x1, y1;
    float width;
    int inked;  // pixels inked on a 40 x 20 canvas
};

class SegmentTest : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(SegmentTest, InksWhatThePenCovers)
{
    const SegmentCase& c = GetParam();
    GreyImage image(40, 20, 255);
    image.segment(c.x0, c.y0, c.x1, c.y1, c.width, 0);
    int inked = 0;
    for (std::uint8_t p : image.pixels)
        inked += p == 0;
    EXPECT_EQ(inked, c.inked);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SegmentTest,
    ::testing::Values(
        // One row from x 5 to 25.
        SegmentCase{"ThinHorizontal", 5, 10, 25, 10, 1.0f, 21},
        // Below 1 still draws one pixel wide.
        SegmentCase{"PenBelowOne", 5, 10, 25, 10, 0.3f, 21},
        SegmentCase{"ThinVertical", 3, 2, 3, 17, 1.0f, 16},
        // Width 3: three rows of 11, and round ends adding the three pixels
        // within 1.5 beyond each end.
        SegmentCase{"WideHorizontal", 10, 10, 20, 10, 3.0f, 3 * 11 + 2 * 3},
        SegmentCase{"OnePoint", 8, 8, 8, 8, 1.0f, 1},
        // Half outside the canvas: clipped, 10 pixels remain on row 0.
        SegmentCase{"Clipped", -10, 0, 9, 0, 1.0f, 10},
        SegmentCase{"Outside", 100, 100, 200, 100, 5.0f, 0}),
    [](const ::testing::TestParamInfo<SegmentCase>& p) { return std::string(p.param.name); });

}  // namespace
