// A grey canvas for the terminal's pictures (signatures, screen captures)
// and its PNG encoding.
#ifndef TAVRO_TERMINAL_PNG_IMAGE_H
#define TAVRO_TERMINAL_PNG_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace emterm {

// 8-bit grey pixels, row by row from the top.
struct GreyImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;

    GreyImage() = default;
    GreyImage(int w, int h, std::uint8_t fill);

    std::uint8_t at(int x, int y) const { return pixels[(std::size_t)y * (std::size_t)width + (std::size_t)x]; }

    // A segment with round ends of the given width between two pixel
    // centres; width below 1 draws a one-pixel line. Clipped to the canvas.
    void segment(int x0, int y0, int x1, int y1, float pen_width, std::uint8_t ink);
};

// The image as a PNG file: 8-bit greyscale, no interlace, one zlib
// stream. Empty when the image is empty or does not compress.
std::vector<std::uint8_t> encode_png(const GreyImage& image);

}  // namespace emterm

#endif
