// The whole-series time-lag correlators against double-precision references
// that follow the lag binning literally (every frame pair, its bin computed
// in single precision as the operations define it): sums accurate to
// single-precision rounding where one float accumulator would take millions
// of additions, no float added atomically, the same result in every run and
// over windows of the series, bins that follow irregular, reset, decreasing
// and missing times, the conductivity split rebuilt from per-type sums, and
// 65,536 frames, groups and items.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "zodi-gpu/src/cuda/context.hpp"
#include "zodi-gpu/tests/support/emulated_gpu.hpp"
#include "zodi-gpu/tests/support/emulator_backend.hpp"

using namespace zodi_gpu::cuda;
using zodi_gpu::testing::EmulatorBackend;

namespace {

constexpr double kUlp = 1.0 / (1 << 24);

using zodi_gpu::testing::EmulatedGpu;
using Emu = EmulatedGpu;

EmulatedGpu with_memory(std::size_t capacity) {
  return EmulatedGpu([capacity](EmulatorBackend& b) { b.memory_capacity = capacity; });
}

struct Series {
  std::size_t frames = 0, groups = 0, types = 0;
  std::vector<float> com, times;
  std::vector<std::uint32_t> type_ids, type_counts;
};

// Random walks of group centres around distinct origins, types in turn.
Series walks(std::size_t frames, std::size_t groups, std::size_t types, float dt, std::uint32_t seed) {
  Series s;
  s.frames = frames, s.groups = groups, s.types = types;
  s.type_counts.assign(types, 0);
  for (std::size_t g = 0; g < groups; ++g) {
    s.type_ids.push_back(static_cast<std::uint32_t>(g % types));
    ++s.type_counts[g % types];
  }
  std::uint32_t r = seed;
  auto next = [&r] {
    r = r * 1664525u + 1013904223u;
    return static_cast<float>(r >> 8) / static_cast<float>(1u << 24) - 0.5f;
  };
  std::vector<float> pos(3 * groups);
  for (std::size_t g = 0; g < groups; ++g)
    for (int k = 0; k < 3; ++k) pos[3 * g + k] = 20.0f * next() + static_cast<float>(k);
  for (std::size_t f = 0; f < frames; ++f) {
    s.times.push_back(static_cast<float>(f) * dt);
    for (std::size_t g = 0; g < groups; ++g)
      for (int k = 0; k < 3; ++k) {
        pos[3 * g + k] += next();
        s.com.push_back(pos[3 * g + k]);
      }
  }
  return s;
}

struct Binning {
  float eps_num = 1e-5f, eps_add = 1e-4f;
  GpuContext::FrameDecimation frames;
  GpuContext::LagDecimation lags;
};

// The bin of the pair (i, j) exactly as the operations define it, or -1.
int ref_bin(const std::vector<float>& t, std::size_t i, std::size_t j, std::size_t ndframe, const Binning& b) {
  if (b.frames) {
    const std::size_t i1 = i + 1;
    if (i1 > (*b.frames)[0] && i1 % (*b.frames)[1] != 0) return -1;
  }
  const float dt0 = t[1] - t[0];
  const float dt = t[j] - t[i];
  const float q = std::floor((dt + b.eps_num) / dt0 + b.eps_add);
  if (!(q >= 1.0f && q <= static_cast<float>(ndframe))) return -1;
  const std::size_t idt = static_cast<std::size_t>(q);
  if (b.lags) {
    const auto& l = *b.lags;
    if (idt > l[2] && idt % l[3] != 0) return -1;
    if (idt > l[0] && idt % l[1] != 0) return -1;
  }
  return static_cast<int>(idt);
}

struct MsdRef {
  std::vector<double> sums;  // layout of MsdTimeLag::sums
  std::vector<std::uint32_t> n_diff;
};

// `reach`: later frames looked at per origin (all of them unless given).
MsdRef msd_reference(const Series& s, std::size_t ndframe, const Binning& b, std::size_t reach = SIZE_MAX) {
  const std::size_t cols = s.types + 1;
  MsdRef r{std::vector<double>((ndframe + 1) * 4 * cols, 0.0), std::vector<std::uint32_t>(ndframe + 1, 0)};
  for (std::size_t i = 0; i < s.frames; ++i)
    for (std::size_t j = i + 1; j < s.frames && j - i <= reach; ++j) {
      const int bin = ref_bin(s.times, i, j, ndframe, b);
      if (bin < 0) continue;
      ++r.n_diff[bin];
      for (std::size_t g = 0; g < s.groups; ++g) {
        const float* a = &s.com[3 * (i * s.groups + g)];
        const float* c = &s.com[3 * (j * s.groups + g)];
        const double d[3] = {double(a[0]) - c[0], double(a[1]) - c[1], double(a[2]) - c[2]};
        const double comp[4] = {d[0] * d[0], d[1] * d[1], d[2] * d[2], d[0] * d[0] + d[1] * d[1] + d[2] * d[2]};
        const std::uint32_t t = s.type_ids[g];
        const double wt = s.type_counts[t] == 0 ? 0.0 : 1.0 / s.type_counts[t];
        for (int k = 0; k < 4; ++k) {
          r.sums[(bin * 4 + k) * cols + t] += comp[k] * wt;
          r.sums[(bin * 4 + k) * cols + s.types] += comp[k] / static_cast<double>(s.groups);
        }
      }
    }
  return r;
}

ZResult<MsdTimeLag> msd(const Emu& e, const Series& s, std::size_t ndframe, const Binning& b = {}) {
  return e.ctx.msd_time_lag(s.com, s.times, b.eps_num, b.eps_add, s.type_ids, s.type_counts, s.groups, s.types,
                            ndframe, std::nullopt, b.frames, b.lags);
}

void expect_msd(const MsdTimeLag& got, const MsdRef& want, double rel) {
  ASSERT_EQ(got.sums.size(), want.sums.size());
  EXPECT_EQ(got.n_diff, want.n_diff);
  for (std::size_t k = 0; k < want.sums.size(); ++k)
    EXPECT_LE(std::abs(got.sums[k] - want.sums[k]), rel * std::abs(want.sums[k]) + 1e-30)
        << "entry " << k << ": " << got.sums[k] << " vs " << want.sums[k];
}

void expect_no_float_atomics(const EmulatorBackend& b) {
  for (const auto& l : b.launches)
    EXPECT_EQ(l.max_float_atomics_per_address, 0u) << l.name << " adds floats atomically";
}

}  // namespace

TEST(TimeLag, AccurateToSinglePrecisionWhereOneFloatWouldTakeMillionsOfAdditions) {
  // 2,048 frames × 1,024 groups, three lags: one accumulator per lag would
  // add two million terms (then off by 1e-5 to 1e-4 of the sum, and more
  // with longer runs); each sum here stays within a few units in the last
  // place of the double reference.
  Emu e;
  const Series s = walks(2048, 1024, 2, 0.5f, 7);
  auto got = msd(e, s, 3);
  ASSERT_TRUE(got) << got.error().to_string();
  expect_msd(*got, msd_reference(s, 3, {}), 8 * kUlp);
  expect_no_float_atomics(*e.backend);

  // The time correlation of a series of items, the same way.
  std::vector<float> v(s.com.begin(), s.com.end());
  for (auto& x : v) x = std::sin(x);
  auto tc = e.ctx.timecorr_series_lag(v, v, s.frames, s.groups, 2);
  ASSERT_TRUE(tc) << tc.error().to_string();
  for (std::size_t lag = 1; lag <= 2; ++lag) {
    double want = 0.0, magnitude = 0.0;
    for (std::size_t i = 0; i + lag < s.frames; ++i)
      for (std::size_t g = 0; g < s.groups; ++g)
        for (int k = 0; k < 3; ++k) {
          const double p = double(v[3 * ((i + lag) * s.groups + g) + k]) * v[3 * (i * s.groups + g) + k];
          want += p, magnitude += std::abs(p);
        }
    EXPECT_EQ(tc->n_diff[lag], s.frames - lag);
    EXPECT_LE(std::abs(tc->sums[lag] - want), 8 * kUlp * magnitude) << tc->sums[lag] << " vs " << want;
  }
  expect_no_float_atomics(*e.backend);
}

TEST(TimeLag, BinsFollowTheTimesWhereverTheyRun) {
  const Series base = walks(40, 5, 2, 1.0f, 11);
  struct Case {
    const char* what;
    std::vector<float> times;
    Binning binning;
  };
  std::vector<Case> cases;
  cases.push_back({"even times, both decimations", base.times, {}});
  cases.back().binning.frames = std::array<std::size_t, 2>{3, 2};
  cases.back().binning.lags = std::array<std::size_t, 4>{4, 2, 9, 3};
  std::vector<float> jitter = base.times;
  for (std::size_t f = 2; f < jitter.size(); ++f) jitter[f] += 0.37f * static_cast<float>(f % 3) - 0.2f;
  cases.push_back({"uneven times", jitter, {}});
  std::vector<float> reset = base.times;
  for (std::size_t f = 20; f < reset.size(); ++f) reset[f] = static_cast<float>(f - 15);
  reset[30] = reset[29];  // and one time repeated
  cases.push_back({"times that start again", reset, {}});
  std::vector<float> falling(base.times.rbegin(), base.times.rend());
  cases.push_back({"decreasing times", falling, {}});
  std::vector<float> missing = base.times;
  missing[7] = std::nanf("");
  missing[25] = std::numeric_limits<float>::infinity();
  cases.push_back({"a time that is not a number, one infinite", missing, {}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Emu e;
    Series s = base;
    s.times = c.times;
    auto got = msd(e, s, 12, c.binning);
    ASSERT_TRUE(got) << got.error().to_string();
    expect_msd(*got, msd_reference(s, 12, c.binning), 8 * kUlp);

    // The orientation and the charge correlators bin the same way.
    auto rot = e.ctx.rotacf_time_lag(s.com, s.times, c.binning.eps_num, c.binning.eps_add, s.type_ids, s.type_counts,
                                     s.groups, s.types, 12, c.binning.frames, c.binning.lags);
    const std::vector<float> q = {1.0f, -1.0f, 2.0f, 0.5f, -2.5f}, tq = {1.0f, 1.0f};
    auto cond = e.ctx.conductivity_time_lag(s.com, s.times, c.binning.eps_num, c.binning.eps_add, q, s.type_ids, tq,
                                            s.groups, s.types, 12, false, c.binning.frames, c.binning.lags);
    ASSERT_TRUE(rot && cond);
    EXPECT_EQ(rot->n_diff, got->n_diff);
    EXPECT_EQ(cond->n_diff, got->n_diff);
    for (std::size_t bin = 1; bin <= 12; ++bin) {
      double corr = 0.0, total = 0.0, magnitude = 0.0;
      for (std::size_t i = 0; i < s.frames; ++i)
        for (std::size_t j = i + 1; j < s.frames; ++j) {
          if (ref_bin(s.times, i, j, 12, c.binning) != static_cast<int>(bin)) continue;
          double m[3] = {0, 0, 0};
          for (std::size_t g = 0; g < s.groups; ++g)
            for (int k = 0; k < 3; ++k) {
              const double a = s.com[3 * (i * s.groups + g) + k], b = s.com[3 * (j * s.groups + g) + k];
              corr += a * b / static_cast<double>(s.groups);
              m[k] += q[g] * (a - b);
            }
          total += m[0] * m[0] + m[1] * m[1] + m[2] * m[2];
          magnitude += m[0] * m[0] + m[1] * m[1] + m[2] * m[2];
        }
      EXPECT_NEAR(rot->corr[bin * 3 + 2], corr, 1e-5 * (1.0 + std::abs(corr))) << bin;
      EXPECT_NEAR(cond->sums[bin], total, 1e-5 * (1.0 + magnitude)) << bin;
    }
  }
}

TEST(TimeLag, SameResultEveryRunAndOverWindowsOfTheSeries) {
  const Series s = walks(120, 16, 3, 0.25f, 5);
  Emu e;
  auto first = msd(e, s, 119);
  auto second = msd(e, s, 119);
  ASSERT_TRUE(first && second);
  // No atomics, a fixed order of additions: the same bits, whatever the
  // order in which blocks ran.
  EXPECT_EQ(first->sums, second->sums);
  const MsdRef want = msd_reference(s, 119, {});
  expect_msd(*first, want, 8 * kUlp);

  // A device with room for half the series: windows of it.
  const std::size_t series_bytes = s.com.size() * sizeof(float);
  Emu small = with_memory(series_bytes / 2);
  auto windowed = msd(small, s, 119);
  ASSERT_TRUE(windowed) << windowed.error().to_string();
  expect_msd(*windowed, want, 8 * kUlp);
  EXPECT_LE(small.backend->peak_bytes, series_bytes / 2);
  std::size_t launches = 0;
  for (const auto& l : small.backend->launches) launches += l.name == "msd_time_lag" ? 1 : 0;
  EXPECT_GT(launches, 5u);
}

TEST(TimeLag, ConductivitySplitFromPerTypeChargeSums) {
  // 600 ions in three types, one of them uncharged as a type: the split by
  // type pairs equals the sum over group pairs (the lower group number
  // first, each cross pair twice), filed under both cells of a cross pair.
  const Series s = walks(200, 600, 3, 1.0f, 3);
  std::vector<float> q(s.groups);
  for (std::size_t g = 0; g < s.groups; ++g) q[g] = s.type_ids[g] == 0 ? 1.0f : (s.type_ids[g] == 1 ? -1.0f : 0.5f);
  const std::vector<float> type_charge = {1.0f, -1.0f, 0.0f};
  Emu e;
  auto got = e.ctx.conductivity_time_lag(s.com, s.times, 1e-5f, 1e-4f, q, s.type_ids, type_charge, s.groups, 3, 199,
                                         true, std::nullopt, std::nullopt);
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(got->cols, 10u);
  for (std::size_t lag : {std::size_t{1}, std::size_t{17}, std::size_t{199}}) {
    std::array<double, 10> want{}, magnitude{};
    for (std::size_t i = 0; i + lag < s.frames; ++i) {
      std::array<std::array<double, 3>, 3> v{};  // per type
      std::array<double, 3> all{};
      for (std::size_t g = 0; g < s.groups; ++g)
        for (int k = 0; k < 3; ++k) {
          const double d = q[g] * (double(s.com[3 * (i * s.groups + g) + k]) - s.com[3 * ((i + lag) * s.groups + g) + k]);
          v[s.type_ids[g]][k] += d;
          all[k] += d;
        }
      for (std::size_t a = 0; a < 2; ++a)
        for (std::size_t b = 0; b < 2; ++b) {
          want[a * 3 + b] += v[a][0] * v[b][0] + v[a][1] * v[b][1] + v[a][2] * v[b][2];
          magnitude[a * 3 + b] += std::sqrt((v[a][0] * v[a][0] + v[a][1] * v[a][1] + v[a][2] * v[a][2]) *
                                            (v[b][0] * v[b][0] + v[b][1] * v[b][1] + v[b][2] * v[b][2]));
        }
      want[9] += all[0] * all[0] + all[1] * all[1] + all[2] * all[2];
      magnitude[9] = want[9];
    }
    for (std::size_t k = 0; k < 10; ++k)
      EXPECT_NEAR(got->sums[lag * 10 + k], want[k], 4e-6 * magnitude[k] + 1e-6) << "lag " << lag << " col " << k;
  }
  // The work is per frame pair and type pair, not per group pair: at most
  // one block row per tile of 256 origins.
  for (const auto& l : e.backend->launches)
    if (l.name == "conductivity_transference") {
      EXPECT_EQ(l.grid.x, 1u);
    }
  expect_no_float_atomics(*e.backend);
}

TEST(TimeLag, SixtyFiveThousandFramesGroupsAndItems) {
  Emu e([](EmulatorBackend& b) { b.check_orders = false; });
  // 65,536 frames of one group.
  const Series long_run = walks(65536, 1, 1, 1.0f, 13);
  auto a = msd(e, long_run, 2);
  ASSERT_TRUE(a) << a.error().to_string();
  expect_msd(*a, msd_reference(long_run, 2, {}, 3), 8 * kUlp);
  // 65,536 groups of three frames.
  const Series wide = walks(3, 65536, 2, 1.0f, 17);
  auto b = msd(e, wide, 2);
  ASSERT_TRUE(b) << b.error().to_string();
  expect_msd(*b, msd_reference(wide, 2, {}), 8 * kUlp);
  // 65,536 items of a velocity series, three frames.
  auto c = e.ctx.timecorr_series_lag(wide.com, wide.com, 3, 65536, 2);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->n_diff, (std::vector<std::uint32_t>{0, 2, 1}));
  double lag2 = 0.0;
  for (std::size_t k = 0; k < 3 * 65536; ++k) lag2 += double(wide.com[2 * 3 * 65536 + k]) * wide.com[k];
  EXPECT_NEAR(c->sums[2], lag2, 1e-6 * std::abs(lag2));
  // The charge current over 65,536 frames.
  const float q[1] = {2.0f}, tq[1] = {2.0f};
  auto d = e.ctx.conductivity_time_lag(long_run.com, long_run.times, 1e-5f, 1e-4f, q, long_run.type_ids, tq, 1, 1, 1,
                                       true, std::nullopt, std::nullopt);
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(d->n_diff[1], 65535u);
  EXPECT_NEAR(d->sums[1 * 2 + 1], 4.0 * a->sums[1 * 4 * 2 + 3 * 2 + 0], 1e-5 * d->sums[1 * 2 + 1]);
  EXPECT_FLOAT_EQ(d->sums[1 * 2 + 0], d->sums[1 * 2 + 1]);
}
