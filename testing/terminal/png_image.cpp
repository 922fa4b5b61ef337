/*
 * Draws round-ended pen lines on an 8-bit grey canvas and packs the canvas into a PNG held in
 * memory. Drawing changes the pixels in place; encoding only reads them, so it can be repeated
 * between strokes. The encoder puts a filter byte before each row, compresses all rows as one zlib
 * stream and wraps the result in chunks, each with its length and checksum.
 */
#include "png_image.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>

namespace emterm {

// Negative sizes become 0 and give an empty canvas, for which encode_png() returns no bytes. The
// sides are widened before multiplying so the product is not computed in int.
GreyImage::GreyImage(int w, int h, std::uint8_t fill)
    : width(std::max(w, 0)), height(std::max(h, 0)),
      pixels((std::size_t)std::max(w, 0) * (std::size_t)std::max(h, 0), fill)
{
}

void GreyImage::segment(int x0, int y0, int x1, int y1, float pen_width, std::uint8_t ink)
{
    // The radius is at least 0.5. A horizontal line of width 3 at y = 10 has radius 1.5 and so
    // inks rows 9 to 11.
    double r = std::max(1.0, (double)pen_width) / 2.0;
    int pad = (int)std::ceil(r);
    // Only the box around the segment is tested, clipped to the canvas. A segment wholly outside
    // leaves an empty range, and the loops do not run.
    int left = std::max(std::min(x0, x1) - pad, 0);
    int right = std::min(std::max(x0, x1) + pad, width - 1);
    int top = std::max(std::min(y0, y1) - pad, 0);
    int bottom = std::min(std::max(y0, y1) + pad, height - 1);
    double dx = x1 - x0;
    double dy = y1 - y0;
    // Zero when both ends coincide; t then stays 0, which avoids dividing by zero and draws a
    // round dot.
    double len2 = dx * dx + dy * dy;
    for (int y = top; y <= bottom; ++y) {
        for (int x = left; x <= right; ++x) {
            // Distance from the pixel centre to the nearest point of the segment.
            double t = len2 > 0 ? std::clamp(((x - x0) * dx + (y - y0) * dy) / len2, 0.0, 1.0) : 0.0;
            double ex = x0 + t * dx - x;
            double ey = y0 + t * dy - y;
            if (ex * ex + ey * ey <= r * r)
                pixels[(std::size_t)y * (std::size_t)width + (std::size_t)x] = ink;
        }
    }
}

namespace {

// PNG stores its integers with the highest byte first.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    out.push_back((std::uint8_t)(v >> 24));
    out.push_back((std::uint8_t)(v >> 16));
    out.push_back((std::uint8_t)(v >> 8));
    out.push_back((std::uint8_t)v);
}

// Length, type, data and the CRC over type and data.
void put_chunk(std::vector<std::uint8_t>& out, const char type[4], const std::uint8_t* data,
               std::size_t len)
{
    put_u32(out, (std::uint32_t)len);
    // Kept as an offset because the inserts below may move the buffer. The checksum starts here,
    // past the length field, and so covers len + 4 bytes.
    std::size_t type_at = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data, data + len);
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, out.data() + type_at, (uInt)(len + 4));
    put_u32(out, (std::uint32_t)crc);
}

}  // namespace

std::vector<std::uint8_t> encode_png(const GreyImage& image)
{
    if (image.width <= 0 || image.height <= 0)
        return {};
    // Each row is preceded by its filter type, 0 (none).
    std::size_t row = (std::size_t)image.width;
    std::vector<std::uint8_t> raw;
    // One extra byte per row for the filter type: 600 by 300 pixels take 601 * 300 = 180300 bytes.
    raw.reserve((row + 1) * (std::size_t)image.height);
    for (int y = 0; y < image.height; ++y) {
        raw.push_back(0);
        auto first = image.pixels.begin() + (long)(row * (std::size_t)y);
        raw.insert(raw.end(), first, first + (long)row);
    }
    // Goes in as the room available, the worst case for this input, and comes back from
    // compress2() as the size used. The IDAT chunk must therefore take packed_len and not
    // packed.size().
    uLongf packed_len = compressBound((uLong)raw.size());
    std::vector<std::uint8_t> packed(packed_len);
    if (compress2(packed.data(), &packed_len, raw.data(), (uLong)raw.size(), Z_BEST_SPEED) != Z_OK)
        return {};

    static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> png(signature, signature + 8);
    std::vector<std::uint8_t> ihdr;
    put_u32(ihdr, (std::uint32_t)image.width);
    put_u32(ihdr, (std::uint32_t)image.height);
    ihdr.push_back(8);  // bit depth
    ihdr.push_back(0);  // greyscale
    ihdr.push_back(0);  // deflate
    ihdr.push_back(0);  // adaptive filtering, each row says its filter
    ihdr.push_back(0);  // no interlace
    put_chunk(png, "IHDR", ihdr.data(), ihdr.size());
    put_chunk(png, "IDAT", packed.data(), packed_len);
    put_chunk(png, "IEND", nullptr, 0);
    return png;
}

}  // namespace emterm
