// Recognisable payloads for the terminal's tests: byte i is i * 7 + seed.
#ifndef TAVRO_EMULATED_TERMINAL_TEST_BYTE_PATTERN_H
#define TAVRO_EMULATED_TERMINAL_TEST_BYTE_PATTERN_H

#include "link_frame.h"

inline emterm::Bytes pattern(std::size_t n, unsigned seed = 1)
{
    emterm::Bytes b(n);
    for (std::size_t i = 0; i < n; i++)
        b[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return b;
}

#endif
