// Quaternions and Packmol Euler angles. Reference numbers: a Packmol 20.14
// run (its restart angles and written coordinates) and SciPy's Rotation
// ("ZXZ" intrinsic angles (a1, a3, a2), transposed).
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "support/src/random.hpp"
#include "zodi-core/src/geom.hpp"

using zodi_core::geom::Mat3;
using zodi_core::geom::Quaternion;

namespace {

constexpr float kPi = std::numbers::pi_v<float>;

void expect_quat(const Quaternion& q, float x, float y, float z, float w, float tol, const char* what) {
  EXPECT_NEAR(q.x, x, tol) << what;
  EXPECT_NEAR(q.y, y, tol) << what;
  EXPECT_NEAR(q.z, z, tol) << what;
  EXPECT_NEAR(q.w, w, tol) << what;
}

// q and -q are the same rotation.
void expect_same_rotation(const Quaternion& q, const Quaternion& r, float tol, const char* what) {
  const float sign = (q.x * r.x + q.y * r.y + q.z * r.z + q.w * r.w) < 0 ? -1.0f : 1.0f;
  expect_quat(q, sign * r.x, sign * r.y, sign * r.z, sign * r.w, tol, what);
}

}  // namespace

TEST(PackmolEuler, SpecialAnglesReachEveryConversionCase) {
  expect_quat(Quaternion::from_packmol_euler(0, 0, 0), 0, 0, 0, 1, 0, "identity");
  expect_quat(Quaternion::from_packmol_euler(0, 0, kPi), 1, 0, 0, 0, 1e-6f, "x half turn");
  expect_quat(Quaternion::from_packmol_euler(kPi, 0, 0), 0, 0, 1, 0, 1e-6f, "z half turn");
  expect_quat(Quaternion::from_packmol_euler(kPi / 2, -kPi / 2, kPi), 0, 1, 0, 0, 1e-6f, "y half turn");
  const auto e0 = Quaternion::identity().to_packmol_euler();
  EXPECT_EQ(e0, (std::array<float, 3>{0, 0, 0}));
  const auto ex = Quaternion::to_packmol_euler(Quaternion{1, 0, 0, 0});
  EXPECT_EQ(ex[0], 0.0f);
  EXPECT_EQ(ex[1], 0.0f);
  EXPECT_FLOAT_EQ(ex[2], kPi);
  // Not normalised first.
  EXPECT_EQ((Quaternion{0, 0, 0, 2}.to_packmol_euler()), (std::array<float, 3>{0, 0, 0}));
}

TEST(PackmolEuler, MatchesScipyAndRoundTrips) {
  struct Case {
    std::array<float, 3> in;
    Quaternion scipy;           // SciPy's quaternion (x, y, z, w) of the same matrix
    std::array<float, 3> back;  // to_packmol_euler(from_packmol_euler(in))
  } cases[] = {
      {{0.3f, 0.7f, 1.1f}, {-0.51226828f, 0.10384192f, -0.40872203f, 0.74816065f}, {0.3f, 0.7f, 1.1f}},
      {{3.5f, -4.0f, 2.0f}, {0.69047689f, 0.48095227f, 0.13367293f, 0.52350562f}, {3.5f - 2 * kPi, -4.0f + 2 * kPi, 2.0f}},
      {{0.5f, 0.2f, -1.0f}, {0.47404211f, 0.07164446f, -0.30092114f, 0.82437711f}, {0.5f - kPi, 0.2f - kPi, 1.0f}},
  };
  for (const Case& c : cases) {
    const Quaternion q = Quaternion::from_packmol_euler(c.in[0], c.in[1], c.in[2]);
    expect_same_rotation(q, c.scipy, 2e-6f, "scipy");
    EXPECT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1.0f, 1e-6f);
    const auto e = q.to_packmol_euler();
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(e[k], c.back[k], 2e-5f) << c.in[0] << " angle " << k;
    // The quaternion's matrix is the Euler matrix.
    const Mat3 r = q.to_matrix();
    const Mat3 m = zodi_core::geom::packmol_euler_matrix(c.in[0], c.in[1], c.in[2]);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) EXPECT_NEAR(r[i][j], m[i][j], 2e-6f);
  }
  // sin a3 = 0: the second angle folds into the first (a3 = 0), or the
  // degenerate formula applies (a3 = pi).
  const auto f0 = Quaternion::from_packmol_euler(0.5f, 0.2f, 0).to_packmol_euler();
  EXPECT_NEAR(f0[0], 0.7f, 1e-6f);
  EXPECT_EQ(f0[1], 0.0f);
  EXPECT_EQ(f0[2], 0.0f);
  const auto fpi = Quaternion::from_packmol_euler(0.5f, 0.2f, kPi).to_packmol_euler();
  EXPECT_NEAR(fpi[0], -0.3f, 1e-6f);
  EXPECT_EQ(fpi[1], 0.0f);
  EXPECT_NEAR(fpi[2], kPi, 1e-6f);
}

TEST(PackmolEuler, PlacesMoleculesLikePackmol) {
  // Template (its geometric centre is subtracted, as Packmol does), two
  // restart lines (centre, three angles) and the coordinates Packmol wrote.
  const double tmpl[4][3] = {{0, 0, 0}, {1.3, 0.2, -0.1}, {-0.4, 1.5, 0.3}, {0.2, -0.6, 1.9}};
  const double restart[2][6] = {
      {1.4927207799108588E+01, 1.7211234980141348E+00, 4.4808170086050918E+00, 4.2234817398000359E+00,
       6.2585131372598060E+00, 4.2358086233970527E+00},
      {1.9259031679655251E+01, 1.0977511161735478E+01, 7.3017100611235222E+00, 3.0690652874932463E+00,
       7.1439838692206825E-01, 4.7180644152148554E+00}};
  const double packmol[2][4][3] = {{{15.286240, 2.248765, 4.620693},
                                    {14.509084, 1.834915, 5.602913},
                                    {14.144788, 2.439274, 3.543292},
                                    {15.768720, 0.361540, 4.156370}},
                                   {{19.796239, 11.208757, 7.592930},
                                    {18.892059, 12.123023, 7.298690},
                                    {19.977757, 10.643234, 6.127586},
                                    {18.370073, 9.935031, 8.187634}}};
  double c[3] = {0, 0, 0};
  for (const auto& p : tmpl)
    for (int k = 0; k < 3; ++k) c[k] += p[k] / 4;
  for (int m = 0; m < 2; ++m) {
    const Quaternion q = Quaternion::from_packmol_euler(float(restart[m][3]), float(restart[m][4]), float(restart[m][5]));
    const Mat3 r = q.to_matrix();
    for (int a = 0; a < 4; ++a)
      for (int i = 0; i < 3; ++i) {
        double v = restart[m][i];
        for (int j = 0; j < 3; ++j) v += r[i][j] * (tmpl[a][j] - c[j]);
        EXPECT_NEAR(v, packmol[m][a][i], 1e-5) << "molecule " << m << " atom " << a;
      }
    // Angles of the quaternion give the same placement again.
    const auto e = q.to_packmol_euler();
    const Quaternion q2 = Quaternion::from_packmol_euler(e[0], e[1], e[2]);
    expect_same_rotation(q2, q, 2e-6f, "re-converted");
  }
}

TEST(QuaternionRandom, UnitAndUniformOverRotations) {
  auto rng = vorn_support::rng::ChaCha12::from_seed(42);
  const int n = 20000;
  double mean[3][3] = {};
  for (int s = 0; s < n; ++s) {
    const Quaternion q = Quaternion::random(rng);
    ASSERT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1.0f, 1e-5f);
    const Mat3 r = q.to_matrix();
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) mean[i][j] += r[i][j] / n;
  }
  // Haar-distributed rotations average to the zero matrix (each element has
  // variance 1/3, so the mean's standard error is about 0.004).
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(mean[i][j], 0.0, 0.02) << i << "," << j;
  // Three words per draw.
  auto a = vorn_support::rng::ChaCha12::from_seed(7);
  (void)Quaternion::random(a);
  EXPECT_EQ(a.buffer_index(), 3u);
}

TEST(PackmolEuler, AnglesOfRandomRotationsGiveTheRotationBack) {
  auto rng = vorn_support::rng::ChaCha12::from_seed(5);
  for (int s = 0; s < 2000; ++s) {
    const Quaternion q = Quaternion::random(rng);
    const auto e = q.to_packmol_euler();
    ASSERT_GE(e[2], 0.0f);
    ASSERT_LE(e[2], kPi);
    for (int k = 0; k < 2; ++k) {
      ASSERT_GE(e[k], -kPi);
      ASSERT_LE(e[k], kPi);
    }
    if (std::sin(e[2]) < 1e-2f) continue;  // near the poles the angles lose precision
    expect_same_rotation(Quaternion::from_packmol_euler(e[0], e[1], e[2]), q, 2e-4f, "random");
  }
}
