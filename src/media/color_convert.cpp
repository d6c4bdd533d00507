#include "media/color_convert.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VELTRUN_X86_KERNELS 1
#endif

namespace veltrun {
namespace {

struct RowPair {
  const std::uint8_t* src0;
  const std::uint8_t* src1;
  std::uint8_t* y0;
  std::uint8_t* y1;
  std::uint8_t* u;
  std::uint8_t* v;
};

inline std::uint8_t luma(const std::uint8_t* p) {
  return static_cast<std::uint8_t>((47 * p[2] + 157 * p[1] + 16 * p[0] + 4224) >> 8);
}

// Columns [x, width) of one pair of rows; x and width even.
void portable_row_pair(const RowPair& r, std::uint32_t x, std::uint32_t width) {
  for (; x < width; x += 2) {
    const std::uint8_t* a = r.src0 + std::size_t{x} * 4;
    const std::uint8_t* b = r.src1 + std::size_t{x} * 4;
    r.y0[x] = luma(a);
    r.y0[x + 1] = luma(a + 4);
    r.y1[x] = luma(b);
    r.y1[x + 1] = luma(b + 4);
    const int bs = a[0] + a[4] + b[0] + b[4];
    const int gs = a[1] + a[5] + b[1] + b[5];
    const int rs = a[2] + a[6] + b[2] + b[6];
    r.u[x / 2] = static_cast<std::uint8_t>((112 * bs - 86 * gs - 26 * rs + 131584) >> 10);
    r.v[x / 2] = static_cast<std::uint8_t>((112 * rs - 102 * gs - 10 * bs + 131584) >> 10);
  }
}

#ifdef VELTRUN_X86_KERNELS
#define VELTRUN_AVX2 __attribute__((target("avx2"), always_inline)) inline

// Luma: pmaddubsw with B·16 + G·64 + R·47 plus G·93 (157 does not fit a signed byte), summed in
// 16-bit lanes; the true sums stay below 65536, so wrapping 16-bit arithmetic is exact.
VELTRUN_AVX2 __m256i luma16(__m256i p) {
  const __m256i k_y1 = _mm256_set1_epi32(0x002F4010);  // bytes 16, 64, 47, 0
  const __m256i k_y2 = _mm256_set1_epi32(0x00005D00);  // bytes 0, 93, 0, 0
  return _mm256_add_epi16(_mm256_maddubs_epi16(p, k_y1), _mm256_maddubs_epi16(p, k_y2));
}

// 32 pixels of one row → 32 luma bytes in order.
VELTRUN_AVX2 void luma_row(const __m256i* p, std::uint8_t* out) {
  const __m256i k_y_offset = _mm256_set1_epi16(4224);
  const __m256i k_order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i ab = _mm256_hadd_epi16(luma16(p[0]), luma16(p[1]));
  const __m256i cd = _mm256_hadd_epi16(luma16(p[2]), luma16(p[3]));
  const __m256i yab = _mm256_srli_epi16(_mm256_add_epi16(ab, k_y_offset), 8);
  const __m256i ycd = _mm256_srli_epi16(_mm256_add_epi16(cd, k_y_offset), 8);
  const __m256i y = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(yab, ycd), k_order);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), y);
}

// Sums of B, G, R, X over the 2 × 2 blocks of 8 columns of two rows, as 16-bit words.
VELTRUN_AVX2 __m256i block_sums(__m256i top, __m256i bottom) {
  const __m256i k_pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15,  //
                                           0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i k_ones = _mm256_set1_epi8(1);
  return _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(top, k_pairs), k_ones),
                          _mm256_maddubs_epi16(_mm256_shuffle_epi8(bottom, k_pairs), k_ones));
}

// 16 blocks → 16 chroma values as 16-bit words (block order fixed up by the caller).
VELTRUN_AVX2 __m256i chroma16(const __m256i* sums, __m256i coeff) {
  const __m256i k_uv_offset = _mm256_set1_epi32(131584);
  const __m256i ab = _mm256_hadd_epi32(_mm256_madd_epi16(sums[0], coeff), _mm256_madd_epi16(sums[1], coeff));
  const __m256i cd = _mm256_hadd_epi32(_mm256_madd_epi16(sums[2], coeff), _mm256_madd_epi16(sums[3], coeff));
  return _mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(ab, k_uv_offset), 10),
                            _mm256_srai_epi32(_mm256_add_epi32(cd, k_uv_offset), 10));
}

// 32 columns of a row pair per step; returns the first column not converted.
__attribute__((target("avx2"))) std::uint32_t avx2_row_pair(const RowPair& r, std::uint32_t width) {
  const __m256i k_u = _mm256_setr_epi16(112, -86, -26, 0, 112, -86, -26, 0, 112, -86, -26, 0, 112, -86, -26, 0);
  const __m256i k_v = _mm256_setr_epi16(-10, -102, 112, 0, -10, -102, 112, 0, -10, -102, 112, 0, -10, -102, 112, 0);
  const __m256i k_order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i k_uv_order = _mm256_setr_epi8(0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15,  //
                                              0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15);
  std::uint32_t x = 0;
  for (; x + 32 <= width; x += 32) {
    __m256i a[4];
    __m256i b[4];
    __m256i sums[4];
    for (int k = 0; k < 4; ++k) {
      a[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r.src0 + std::size_t{x} * 4 + 32 * k));
      b[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r.src1 + std::size_t{x} * 4 + 32 * k));
      sums[k] = block_sums(a[k], b[k]);
    }
    luma_row(a, r.y0 + x);
    luma_row(b, r.y1 + x);
    const __m256i uv = _mm256_packus_epi16(chroma16(sums, k_u), chroma16(sums, k_v));
    const __m256i ordered = _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(uv, k_order), k_uv_order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r.u + x / 2), _mm256_castsi256_si128(ordered));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r.v + x / 2), _mm256_extracti128_si256(ordered, 1));
  }
  return x;
}

// GCC 12's own AVX-512 headers trip -Wmaybe-uninitialized (_mm512_undefined_epi32 initialises a
// variable from itself); the warning is about the header, not this code.
#pragma GCC diagnostic push
#ifndef __clang__  // a GCC-only warning group
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"

#define VELTRUN_AVX512_TARGET "avx512f,avx512bw,avx512vbmi,avx512vnni"
#define VELTRUN_AVX512 __attribute__((target(VELTRUN_AVX512_TARGET), always_inline)) inline

// Index tables for vpermt2b. Luma: byte 1 of every 32-bit sum (47R + 157G + 16B + 4224 < 65536,
// so byte 1 is Y). Chroma: byte 0 of the U and V dwords of 16 blocks, then the two halves merged
// into [32 U | 32 V].
struct Avx512Tables {
  alignas(64) std::uint8_t luma[64];
  alignas(64) std::uint8_t chroma[64];
  alignas(64) std::uint8_t merge[64];
  constexpr Avx512Tables() : luma{}, chroma{}, merge{} {
    for (int i = 0; i < 64; ++i) {
      luma[i] = static_cast<std::uint8_t>(4 * (i % 32) + 1);
      const int j = i % 32;
      chroma[i] = static_cast<std::uint8_t>(j < 16 ? 8 * j : 8 * (j - 16) + 4);
      const int half = i / 32, k = i % 32;  // output half 0: U, 1: V
      merge[i] = static_cast<std::uint8_t>((k < 16 ? 0 : 64) + 16 * half + k % 16);
    }
  }
};
constexpr Avx512Tables kAvx512Tables;

// vpdpbusd sums four byte products into 32 bits without saturation, so each pixel's weighted sum
// is exact; 157 does not fit a signed byte and is split into 127 + 30.
VELTRUN_AVX512 __m512i luma_sums512(__m512i p) {
  const __m512i k_y1 = _mm512_set1_epi32(0x002F7F10);  // bytes 16, 127, 47, 0
  const __m512i k_y2 = _mm512_set1_epi32(0x00001E00);  // bytes 0, 30, 0, 0
  return _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(_mm512_set1_epi32(4224), p, k_y1), p, k_y2);
}

VELTRUN_AVX512 void luma_row512(const __m512i* p, std::uint8_t* out) {
  const __m512i idx = _mm512_load_si512(kAvx512Tables.luma);
  const __m512i lo = _mm512_permutex2var_epi8(luma_sums512(p[0]), idx, luma_sums512(p[1]));
  const __m512i hi = _mm512_permutex2var_epi8(luma_sums512(p[2]), idx, luma_sums512(p[3]));
  _mm512_storeu_si512(out, _mm512_mask_blend_epi8(0xFFFFFFFF00000000ull, lo, hi));
}

// 8 blocks (16 columns of two rows) → dwords [U, V] per block, final values. Each column's two
// pixels are summed by the dot products, neighbouring columns by the 64-bit shifts; the start
// value 65792 per column gives the +131584 per block.
VELTRUN_AVX512 __m512i chroma512(__m512i top, __m512i bottom) {
  const __m512i k_u = _mm512_set1_epi32(0x00E6AA70);  // bytes 112, -86, -26, 0
  const __m512i k_v = _mm512_set1_epi32(0x00709AF6);  // bytes -10, -102, 112, 0
  const __m512i start = _mm512_set1_epi32(65792);
  const __m512i u = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(start, top, k_u), bottom, k_u);
  const __m512i v = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(start, top, k_v), bottom, k_v);
  const __m512i u_block = _mm512_add_epi32(u, _mm512_srli_epi64(u, 32));  // low dword of each qword
  const __m512i v_block = _mm512_add_epi32(v, _mm512_slli_epi64(v, 32));  // high dword of each qword
  return _mm512_srai_epi32(_mm512_mask_blend_epi32(0xAAAA, u_block, v_block), 10);
}

// 64 columns of a row pair per step; returns the first column not converted.
__attribute__((target(VELTRUN_AVX512_TARGET))) std::uint32_t avx512_row_pair(const RowPair& r, std::uint32_t width) {
  const __m512i chroma_idx = _mm512_load_si512(kAvx512Tables.chroma);
  const __m512i merge_idx = _mm512_load_si512(kAvx512Tables.merge);
  std::uint32_t x = 0;
  for (; x + 64 <= width; x += 64) {
    __m512i a[4];
    __m512i b[4];
    for (int k = 0; k < 4; ++k) {
      a[k] = _mm512_loadu_si512(r.src0 + std::size_t{x} * 4 + 64 * k);
      b[k] = _mm512_loadu_si512(r.src1 + std::size_t{x} * 4 + 64 * k);
    }
    luma_row512(a, r.y0 + x);
    luma_row512(b, r.y1 + x);
    const __m512i t01 = _mm512_permutex2var_epi8(chroma512(a[0], b[0]), chroma_idx, chroma512(a[1], b[1]));
    const __m512i t23 = _mm512_permutex2var_epi8(chroma512(a[2], b[2]), chroma_idx, chroma512(a[3], b[3]));
    const __m512i uv = _mm512_permutex2var_epi8(t01, merge_idx, t23);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(r.u + x / 2), _mm512_castsi512_si256(uv));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(r.v + x / 2), _mm512_extracti64x4_epi64(uv, 1));
  }
  return x;
}

#pragma GCC diagnostic pop

bool cpu_has_avx512() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512bw") != 0 && __builtin_cpu_supports("avx512vbmi") != 0 &&
           __builtin_cpu_supports("avx512vnni") != 0;
  }();
  return has;
}

bool cpu_has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}
#endif

RowPair row_pair(const std::uint8_t* src, std::size_t src_stride, const I420Planes& dst, std::uint32_t j) {
  const std::size_t row = std::size_t{j} * 2;
  return {src + row * src_stride,           src + (row + 1) * src_stride,
          dst.y + row * dst.y_stride,       dst.y + (row + 1) * dst.y_stride,
          dst.u + std::size_t{j} * dst.uv_stride, dst.v + std::size_t{j} * dst.uv_stride};
}

}  // namespace

void convert_bgra_to_i420_portable(const std::uint8_t* src, std::size_t src_stride, std::uint32_t width,
                                   std::uint32_t height, const I420Planes& dst) {
  for (std::uint32_t j = 0; j < height / 2; ++j) portable_row_pair(row_pair(src, src_stride, dst, j), 0, width);
}

namespace {

template <std::uint32_t (*kVector)(const RowPair&, std::uint32_t)>
void vector_convert(const std::uint8_t* src, std::size_t src_stride, std::uint32_t width, std::uint32_t height,
                    const I420Planes& dst) {
  for (std::uint32_t j = 0; j < height / 2; ++j) {
    const RowPair r = row_pair(src, src_stride, dst, j);
    portable_row_pair(r, kVector(r, width), width);
  }
}

}  // namespace

std::vector<BgraToI420Kernel> bgra_to_i420_kernels() {
  std::vector<BgraToI420Kernel> kernels;
#ifdef VELTRUN_X86_KERNELS
  if (cpu_has_avx512()) kernels.push_back({"avx512", &vector_convert<&avx512_row_pair>});
  if (cpu_has_avx2()) kernels.push_back({"avx2", &vector_convert<&avx2_row_pair>});
#endif
  kernels.push_back({"portable", &convert_bgra_to_i420_portable});
  return kernels;
}

namespace {
const BgraToI420Kernel& fastest_kernel() {
  static const BgraToI420Kernel kernel = bgra_to_i420_kernels().front();
  return kernel;
}
}  // namespace

void convert_bgra_to_i420(const std::uint8_t* src, std::size_t src_stride, std::uint32_t width, std::uint32_t height,
                          const I420Planes& dst) {
  fastest_kernel().convert(src, src_stride, width, height, dst);
}

const char* bgra_to_i420_kernel_name() { return fastest_kernel().name; }

}  // namespace veltrun
