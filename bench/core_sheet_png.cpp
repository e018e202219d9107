// The deflate settings of the sheet's signature pictures, measured on the
// 30 masks of a signed 30-line week (the sheet benchmark's gesture): the
// time and the bytes of each setting, and the ratio of each to level 9,
// the slowest and smallest, taken in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <zlib.h>

#include "core/emargement/png.hpp"
#include "core/emargement/signing.hpp"
#include "tests/core/signature/gesture_maker.hpp"

namespace {

namespace em = velk_core::emargement;

constexpr std::size_t kWeekLines = 30;

std::uint32_t be32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

const em::signing::SignedColumn& week_column() {
  static const em::signing::SignedColumn column = [] {
    const auto gesture = velk_test::make_gesture({
        {100, 200, 0, 700, {{120, 0.00, -1.7, 0.30, 0.2, 0.9}, {90, 0.18, -1.5, 0.25, 1.6, 2.6}}},
        {300, 150, 900, 1500, {{80, 0.90, -1.6, 0.28, -0.4, 0.3}, {110, 1.08, -1.4, 0.22, 2.2, 1.4}}},
    });
    auto signed_week = em::signing::sign_column({gesture}, "u1", "20250915", kWeekLines);
    if (!signed_week) std::abort();
    return std::move(*signed_week);
  }();
  return column;
}

// The Up-filtered rows of each picture, read back from the writer's IDAT.
const std::vector<std::string>& week_rows() {
  static const std::vector<std::string> rows = [] {
    std::vector<std::string> out;
    for (const auto& image : week_column().images) {
      const std::uint32_t idat = be32(image.png, 33);
      std::string raw((std::size_t{image.width} * 2 + 1) * image.height, '\0');
      uLongf size = raw.size();
      if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &size,
                     reinterpret_cast<const Bytef*>(image.png.data() + 41), idat) != Z_OK ||
          size != raw.size())
        std::abort();
      out.push_back(std::move(raw));
    }
    return out;
  }();
  return rows;
}

std::size_t deflate_all(int level, int strategy) {
  std::size_t bytes = 0;
  std::string out;
  for (const auto& raw : week_rows()) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, 15, 8, strategy) != Z_OK) std::abort();
    out.resize(deflateBound(&z, static_cast<uLong>(raw.size())));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
    bytes += z.total_out;
    deflateEnd(&z);
  }
  return bytes;
}

// Arguments: level, strategy. Counters: the setting's own time and
// kilobytes for the week, and both against level 9's, taken in turn.
void BM_WeekSignaturesDeflate(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const int level = static_cast<int>(state.range(0));
  const int strategy = static_cast<int>(state.range(1));
  std::size_t bytes = 0;
  std::size_t reference_bytes = 0;
  Clock::duration ours{};
  Clock::duration level9{};
  for (auto _ : state) {
    const auto a = Clock::now();
    bytes = deflate_all(level, strategy);
    const auto b = Clock::now();
    reference_bytes = deflate_all(9, Z_DEFAULT_STRATEGY);
    ours += b - a;
    level9 += Clock::now() - b;
  }
  const auto per_week_ms = [&](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["ms"] = per_week_ms(ours);
  state.counters["level9_ms"] = per_week_ms(level9);
  state.counters["time_ratio"] = per_week_ms(ours) / per_week_ms(level9);
  state.counters["kb"] = static_cast<double>(bytes) / 1000;
  state.counters["size_ratio"] = static_cast<double>(bytes) / static_cast<double>(reference_bytes);
}
BENCHMARK(BM_WeekSignaturesDeflate)
    ->ArgNames({"level", "strategy"})
    ->Args({9, Z_DEFAULT_STRATEGY})
    ->Args({6, Z_DEFAULT_STRATEGY})
    ->Args({3, Z_DEFAULT_STRATEGY})
    ->Args({1, Z_DEFAULT_STRATEGY})
    ->Args({6, Z_RLE})
    ->Args({9, Z_RLE})
    ->Unit(benchmark::kMillisecond);

// The writer itself on the same 30 masks, filtering included. Goal: the
// pictures of a week well inside the sheet's 200 ms.
void BM_WeekSignaturesEncode(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const auto& image : week_column().images) {
      const auto png = em::png::encode({image.width, image.height, image.ink});
      bytes += png->size();
    }
  }
  state.counters["kb"] = static_cast<double>(bytes) / 1000;
}
BENCHMARK(BM_WeekSignaturesEncode)->Unit(benchmark::kMillisecond);

}  // namespace
