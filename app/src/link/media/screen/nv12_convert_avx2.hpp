#pragma once
// The row-pair conversion of nv12_convert on 32 columns at once with AVX2: the same integer formulas,
// the same bytes. Built for x86 only, called only where the processor runs AVX2.

#include <cstddef>
#include <cstdint>

namespace velorn::app::link::media::screen {

// Whether this processor runs the AVX2 form (false off x86).
bool nv12_avx2_supported();

// Converts the first `columns` columns (a multiple of 32) of one row pair: BGRA rows `top` and
// `bottom`, luma rows `y0` and `y1`, the chroma row `uv` (Cb then Cr per block).
void nv12_pair_columns_avx2(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* y0,
                            std::uint8_t* y1, std::uint8_t* uv, std::size_t columns);

}  // namespace velorn::app::link::media::screen
