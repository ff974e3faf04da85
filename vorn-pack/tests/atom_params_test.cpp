// Per-atom radii, weights and close-range settings of the overlap penalty.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn-pack/src/atom_params.hpp"

using namespace vorn_pack;
using namespace vorn_pack::config;
using namespace vorn_pack::atom_params;

namespace {

// Builds the smallest configuration that normalizes (a 10 by 10 by 10 box and one structure entry,
// since an empty structures list is refused), so each test sees the defaults that normalized()
// fills in.
PackConfig normalized_config(bool use_short_tol = false) {
  PackConfig c;
  c.box.size = {10, 10, 10};
  c.structures.push_back(StructureSpec{});
  c.structures[0].path = "m.pdb";
  c.use_short_tol = use_short_tol;
  return c.normalized().value();
}

// Only indices are set and every optional field stays unset, so each test sets just the field it
// checks.
AtomOverride override_of(std::vector<std::uint64_t> idx) {
  AtomOverride o;
  o.indices = std::move(idx);
  return o;
}

// When the build wrongly succeeds, EXPECT_FALSE records the failure and "" is returned, so the
// caller's EXPECT_EQ fails too instead of reading error() from a success.
std::string error_of(const PackConfig& c, const StructureSpec& s, std::size_t n) {
  auto r = build_atom_params(c, s, n);
  EXPECT_FALSE(r.ok());
  return r.ok() ? "" : r.error().to_string();
}

}  // namespace

// Expected defaults are radius 1, fscale 1, short radius 0, short scale 1 and the short radius
// off; each of the three atoms gets the same values.
TEST(AtomParams, BaseValues) {
  const PackConfig c = normalized_config();
  StructureSpec s;
  auto r = build_atom_params(c, s, 3);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value().size(), 3u);
  for (const AtomParams& p : r.value()) EXPECT_EQ(p, (AtomParams{1.0f, 1.0f, 0.0f, 1.0f, false}));

  // A negative radius is taken by magnitude (-1.5 gives 1.5); with radius unset, min_distance -3
  // gives half its magnitude, 1.5.
  s.radius = -1.5f;
  EXPECT_EQ(build_atom_params(c, s, 1).value()[0].radius, 1.5f);
  s.radius.reset();
  s.min_distance = -3.0f;
  EXPECT_EQ(build_atom_params(c, s, 1).value()[0].radius, 1.5f);

  // With use_short_tol set, short_tol_dist 1 gives a short radius of 0.5, half the distance, and
  // the short radius is switched on.
  PackConfig t = c;
  t.short_tol_dist = 1.0f;
  t.short_tol_scale = -2.0f;
  t.use_short_tol = true;
  StructureSpec plain;
  const AtomParams p = build_atom_params(t, plain, 1).value()[0];
  EXPECT_EQ(p.short_radius, 0.5f);
  EXPECT_EQ(p.short_radius_scale, 1.0f);  // not positive: replaced without an error
  EXPECT_TRUE(p.use_short_radius);

  // Zero atoms with no overrides gives an empty list, not an error.
  EXPECT_TRUE(build_atom_params(c, s, 0).value().empty());
}

// Overrides apply in list order, later ones winning field by field, and indices are 1-based (index
// 1 is v[0]); atom 3 takes radius 2 and fscale 3 from a, then radius 1.25 from b while keeping
// fscale 3.
TEST(AtomParams, OverridesInOrder) {
  const PackConfig c = normalized_config();
  StructureSpec s;
  AtomOverride a = override_of({2, 3});
  a.radius = -2.0f;
  a.fscale = 3.0f;
  AtomOverride b = override_of({3});
  b.radius = 1.25f;
  AtomOverride only_scale = override_of({1});
  only_scale.short_radius_scale = -4.0f;
  AtomOverride short_r = override_of({1});
  short_r.short_radius = 0.5f;
  s.atom_overrides = {a, b, only_scale, short_r};
  auto r = build_atom_params(c, s, 3);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const auto& v = r.value();
  // Atom 1 gets scale 4 (the magnitude of -4) from one override and short radius 0.5 from another;
  // checks run only after all overrides, since the scale alone fails in the Errors test.
  EXPECT_EQ(v[0], (AtomParams{1.0f, 1.0f, 0.5f, 4.0f, true}));
  EXPECT_EQ(v[1], (AtomParams{2.0f, 3.0f, 0.0f, 1.0f, false}));
  EXPECT_EQ(v[2], (AtomParams{1.25f, 3.0f, 0.0f, 1.0f, false}));
}

// Index 0 and indices above the atom count are refused; error messages report 1-based atom
// indices.
TEST(AtomParams, Errors) {
  const PackConfig c = normalized_config();
  StructureSpec s;
  s.atom_overrides = {override_of({0})};
  EXPECT_EQ(error_of(c, s, 3), "invalid config: atom override index 0 out of range");
  s.atom_overrides = {override_of({4})};
  EXPECT_EQ(error_of(c, s, 3), "invalid config: atom override index 4 out of range");
  s.atom_overrides = {override_of({1})};
  EXPECT_EQ(error_of(c, s, 0), "invalid config: atom override index 1 out of range");

  // Short tolerance on with no short_tol_dist leaves a short radius of 0, and the first failing
  // atom, index 1, is reported.
  EXPECT_EQ(error_of(normalized_config(true), StructureSpec{}, 2), "invalid config: short radius must be positive (index 1)");

  StructureSpec zero;
  AtomOverride z = override_of({2});
  z.radius = 0.0f;
  zero.atom_overrides = {z};
  EXPECT_EQ(error_of(c, zero, 2), "invalid config: atom radius must be positive (index 2)");

  StructureSpec eq;
  AtomOverride e = override_of({2});
  e.short_radius = 1.0f;
  eq.atom_overrides = {e};
  // A short radius equal to the radius (1.0) fails: it must be strictly smaller.
  EXPECT_EQ(error_of(c, eq, 3), "invalid config: short radius must be smaller than radius (index 2)");

  StructureSpec scale_only;
  AtomOverride so = override_of({1});
  so.short_radius_scale = 2.0f;
  scale_only.atom_overrides = {so};
  // A short scale alone switches the short radius on but leaves it at 0, so it fails.
  EXPECT_EQ(error_of(c, scale_only, 1), "invalid config: short radius must be positive (index 1)");

  StructureSpec weight;
  weight.fscale = -1.0f;
  // Unlike a negative radius, a negative fscale is an error, not taken by magnitude.
  EXPECT_EQ(error_of(c, weight, 1), "invalid config: fscale must be positive (index 1)");
}

// Scaling multiplies radius and short radius only; fscale, short scale and the flag are kept, and
// a short radius of 0 stays 0.
TEST(AtomParams, Scaling) {
  const std::vector<AtomParams> base = {{1.0f, 2.0f, 0.5f, 3.0f, true}, {2.0f, 1.0f, 0.0f, 1.0f, false}};
  EXPECT_EQ(scale_atom_params(base, 1.0f), base);
  // 1 + 5e-8 rounds to exactly 1.0f in float, so the result must equal the input.
  EXPECT_EQ(scale_atom_params(base, 1.0f + 5e-8f), base);
  const auto s = scale_atom_params(base, 1.1f);
  EXPECT_EQ(s[0], (AtomParams{1.0f * 1.1f, 2.0f, 0.5f * 1.1f, 3.0f, true}));
  EXPECT_EQ(s[1], (AtomParams{2.0f * 1.1f, 1.0f, 0.0f, 1.0f, false}));
}
