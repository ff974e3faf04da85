// Element data, vector and geometry utilities. Reference numbers marked
// "NumPy" / "MDAnalysis" / "SciPy" were computed with those libraries.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "zodi-core/src/centers.hpp"
#include "zodi-core/src/elements.hpp"
#include "zodi-core/src/geometry_utils.hpp"
#include "zodi-core/src/inertia.hpp"
#include "zodi-core/src/vec3_math.hpp"

namespace el = zodi_core::elements;
namespace gu = zodi_core::geometry_utils;
using gu::Vec3d;
using zodi_core::vec3_math::Vec3;

namespace {
// The tolerance is relative when |want| is above 1 and absolute below it: for want 76.33 and rel
// 1e-6 it allows about 7.6e-5, and for want 0.07 it allows 1e-6.
void expect_rel(double got, double want, double rel, const char* what = "") {
  EXPECT_LE(std::fabs(got - want), rel * std::max(1.0, std::fabs(want))) << what << " got " << got << " want " << want;
}
std::string opt(const std::optional<std::string>& s) { return s ? *s : "<none>"; }
}  // namespace

TEST(Elements, MassTable) {
  EXPECT_FLOAT_EQ(el::mass_for_element("Cl"), 35.45f);
  EXPECT_FLOAT_EQ(el::mass_for_element("Ca"), 40.078f);
  EXPECT_FLOAT_EQ(el::mass_for_element("I"), 126.904f);
  // The table lookup matches the exact symbol spelling: a wrong case, padding, an unknown symbol
  // and the empty string all give 0.0f, not an error.
  for (const char* s : {"CL", "cl", " Cl", "Xx", ""}) EXPECT_EQ(el::mass_for_element(s), 0.0f) << s;
}

TEST(Elements, NormalizeElement) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{" cl ", "Cl"}, {"CA", "Ca"}, {"1H", "H"}, {"C1", "C"}, {"H-W", "Hw"},
               {"", "<none>"}, {"123", "<none>"}, {"\u00A0fe\u2003", "Fe"}, {"é N", "N"}};
  // The cases show the normalisation: surrounding whitespace, including Unicode no-break and em
  // spaces, is trimmed, and digits and "-" are dropped. The result is title-cased, a leading
  // non-ASCII letter is not kept, and input with no letters gives none.
  for (const Case& c : cases) EXPECT_EQ(opt(el::normalize_element(c.in)), c.want) << c.in;
}

// The residue name decides between a two-letter and a one-letter element. "CA" is calcium only in
// residue CA or CAL, "NA" is nitrogen in HEM, and ion residue names such as SOD, CLA and POT map
// to Na, Cl and K only where the residue matches; "SOD" in LIG gives S. An empty residue falls
// back to the first letter.
TEST(Elements, InferFromAtomNameUsesResidueContext) {
  struct Case {
    const char* name;
    const char* resname;
    const char* want;
  } cases[] = {
      {"CA", "ALA", "C"},  {"CA", "CA", "Ca"},  {"CB", "ALA", "C"},  {"CB", "LIG", "C"},
      {"OW", "SOL", "O"},  {"HW1", "SOL", "H"}, {"1HB", "LEU", "H"}, {"CL", "CL", "Cl"},
      {"NA", "NA", "Na"},  {"NA", "HEM", "N"},  {"FE", "HEM", "Fe"}, {"HE", "ARG", "H"},
      {"HE", "HOH", "H"},  {"ZN", "ZN2", "Zn"}, {"MG", "MG", "Mg"},  {"O", "HOH", "O"},
      {"CA", "", "C"},     {"C1'", "DA", "C"},  {"123", "ALA", "<none>"}, {"ca", "cala", "C"},
      {"CA", "NALA", "C"}, {"O5'", "U", "O"},   {"BR", "BR", "Br"},
      // Names in residues no table knows (polymers, lipids, ligands) and
      // CHARMM / Amber ion residues.
      {"CA", "PEG", "C"},  {"HE1", "LIG", "H"}, {"SOD", "SOD", "Na"}, {"SOD", "LIG", "S"},
      {"CLA", "CLA", "Cl"}, {"POT", "POT", "K"}, {"CAL", "CAL", "Ca"}, {"CA", "CAL", "Ca"},
      {"Na+", "Na+", "Na"}, {"CL1", "CCL4", "Cl"}, {"NA", "SOD", "Na"}, {"C1", "CLA", "C"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(opt(el::infer_element_from_atom_name(c.name, c.resname)), c.want) << c.name << " in " << c.resname;
}

// Here the position within the four columns also counts: "CA  " in LIG gives Ca but " CA " gives
// C, while "CA  " in ALA still gives C, so a known residue takes precedence over the column
// placement. An unknown two-letter name such as "XY  " falls back to its first letter.
TEST(Elements, InferFromPdbNameColumns) {
  // Columns 13-16 as they stand in the record: a symbol is right-justified
  // in columns 13-14.
  struct Case {
    const char* columns;
    const char* resname;
    const char* want;
  } cases[] = {
      {" CA ", "LIG", "C"},  {"CA  ", "LIG", "Ca"}, {" HE1", "LIG", "H"}, {"HE21", "LIG", "H"},
      {"CL12", "LIG", "Cl"}, {"SOD ", "SOD", "Na"}, {"CLA ", "CLA", "Cl"}, {" ZN ", "ZN", "Zn"},
      {"POT ", "POT", "K"},  {"FE  ", "HEM", "Fe"}, {" NA ", "HEM", "N"}, {"1HB ", "LEU", "H"},
      {"CA  ", "ALA", "C"},  {"  CA", "LIG", "C"},  {"  NA", "NA", "Na"}, {" C1'", "DA", "C"},
      {"XY  ", "LIG", "X"},  {" W  ", "W", "W"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(opt(el::infer_element_from_pdb_name(c.columns, c.resname)), c.want)
        << "'" << c.columns << "' in " << c.resname;
}

// The mass inference covers fewer elements than the mass table: 126.9 is within 0.004 of iodine's
// tabulated 126.904, yet it gives none, as do 2.5 and 55.8.
TEST(Elements, InferFromMass) {
  struct Case {
    float m;
    const char* want;
  } cases[] = {{12.0f, "C"}, {15.0f, "N"}, {39.5f, "K"}, {0.5f, "H"}, {35.5f, "Cl"},
               {2.5f, "<none>"}, {55.8f, "<none>"}, {126.9f, "<none>"}};
  for (const Case& c : cases) EXPECT_EQ(opt(el::infer_element_from_mass(c.m)), c.want) << c.m;
}

TEST(Geometry, AngleFromVectors) {
  EXPECT_FLOAT_EQ(gu::angle_from_vectors({1, 0, 0}, {0, 1, 0}, true), 90.0f);
  EXPECT_FLOAT_EQ(gu::angle_from_vectors({1, 0, 0}, {0, 1, 0}, false), static_cast<float>(M_PI / 2));
  // A zero-length vector gives 0 rather than NaN from a division by zero.
  EXPECT_EQ(gu::angle_from_vectors({0, 0, 0}, {0, 1, 0}, true), 0.0f);
  // Antiparallel vectors must give exactly 180, which needs the cosine clipped to [-1, 1] before
  // arccos.
  EXPECT_FLOAT_EQ(gu::angle_from_vectors({1, 0, 0}, {-2, 0, 0}, true), 180.0f);
  // NumPy: degrees(arccos(clip(a.b / |a||b|))).
  struct Case {
    Vec3d a, b;
    double deg;
  } cases[] = {
      {{0.0036904600724477227, 0.89623661252540965, -0.82241356608665273},
       {-2.6717755162718229, -1.3640123555151678, -2.9749396649893871}, 76.332510337858153},
      {{0.18043080779231546, 4.0206457366636004, -1.4766195556539889},
       {-1.8614246994598211, 1.4695261505555948, 1.0706610244801822}, 69.033013584365193},
      {{0.3162427469936957, -2.7914041341246141, -0.087755467389820471},
       {2.0859095833748635, -4.0326436418552456, -1.3728472831206546}, 25.458488966771462},
      {{-5.7036682194025321, -3.8686132193549283, -5.5252051133751969},
       {-0.70527339322404381, -3.8023394443311096, 0.81379307646510457}, 65.932238816735776},
  };
  for (const Case& c : cases) {
    expect_rel(gu::angle_from_vectors(c.a, c.b, true), c.deg, 1e-6, "deg");
    // The radian result is the degree result divided by kRadToDeg.
    expect_rel(gu::angle_from_vectors(c.a, c.b, false), c.deg / gu::kRadToDeg, 1e-6, "rad");
  }
}

TEST(Geometry, DihedralFromVectors) {
  // With b2 along z, the sign follows the turn of b3 relative to b1: +y gives +90 and -y gives
  // -90.
  EXPECT_FLOAT_EQ(gu::dihedral_from_vectors({1, 0, 0}, {0, 0, 1}, {0, 1, 0}, true, false), 90.0f);
  EXPECT_FLOAT_EQ(gu::dihedral_from_vectors({1, 0, 0}, {0, 0, 1}, {0, -1, 0}, true, false), -90.0f);
  // The last flag wraps negatives into [0, 360): -90 becomes 270, or 3 pi / 2 = 4.712389 in
  // radians.
  EXPECT_FLOAT_EQ(gu::dihedral_from_vectors({1, 0, 0}, {0, 0, 1}, {0, -1, 0}, true, true), 270.0f);
  EXPECT_FLOAT_EQ(gu::dihedral_from_vectors({1, 0, 0}, {0, 0, 1}, {0, -1, 0}, false, true), 4.712389f);
  EXPECT_FLOAT_EQ(gu::dihedral_from_vectors({1, 0, 0}, {0, 0, 1}, {1, 0, 0}, true, false), 0.0f);
  EXPECT_FLOAT_EQ(gu::dihedral_from_vectors({1, 0, 0}, {0, 0, 1}, {-1, 0, 0}, true, false), 180.0f);
  // A zero middle vector leaves no defined plane and gives 0.
  EXPECT_EQ(gu::dihedral_from_vectors({1, 0, 0}, {0, 0, 0}, {0, 1, 0}, true, true), 0.0f);
  // MDAnalysis calc_dihedrals(r1, r2, r3, r4), degrees.
  struct Case {
    Vec3d r1, r2, r3, r4;
    double deg;
  } cases[] = {
      {{0.31350217324845031, -0.37386188925990876, -5.0335194216410262},
       {-1.0773857916932732, -0.09700189080214397, 0.22661797200661513},
       {-3.0602715310107871, -0.95550655206786128, -1.957038156113279},
       {-1.6176744788511985, 2.1217972467721573, -1.615069350663793}, -65.209921874510769},
      {{-0.065043409891041196, 1.7687797347663479, -1.167200865486604},
       {-0.22340389916831926, 0.22092828649896118, 0.12756354851012391},
       {-2.4501116528353868, 0.15228046075401619, 2.7176468434830752},
       {-3.0942893562569647, 1.7187653760431965, 0.23870805139316248}, 28.475990464872147},
      {{-1.2829407882144428, 4.0008330926848457, 1.5245194241694235},
       {-2.3985778042104466, 0.14903245754292685, 1.1533791673403706},
       {-0.37756425070149863, 1.365820534390412, -0.13303464029883114},
       {1.3344951216686558, 2.8770451833123039, -1.3513245020113056}, -31.676990941389324},
      {{0.40627722077921807, -0.92661515307683029, 0.25453682245166165},
       {-2.3743890557002798, -1.1586031930053464, -0.39239194560899338},
       {1.7975277442008155, 2.2904440149082639, -2.64705558496851},
       {-1.589284731974099, 1.2938068451468436, -3.9848395683489888}, 162.09745277124225},
      {{-0.9263397299047339, -0.19457385134017804, 2.5140299545736395},
       {1.3788078011415112, -0.6544268404443957, -0.73715178819991822},
       {-0.50039080103584987, 3.0470588009123203, -0.85604988514573443},
       {-0.60736077672945876, 0.70517813457053069, -0.24154089017291025}, -35.008111560955641},
  };
  auto sub = [](const Vec3d& a, const Vec3d& b) { return Vec3d{a[0] - b[0], a[1] - b[1], a[2] - b[2]}; };
  for (const Case& c : cases) {
    // The bonds follow the MDAnalysis argument order: b1 and b2 both point away from r2, and b3
    // runs from r3 to r4.
    const Vec3d b1 = sub(c.r1, c.r2), b2 = sub(c.r3, c.r2), b3 = sub(c.r4, c.r3);
    expect_rel(gu::dihedral_from_vectors(b1, b2, b3, true, false), c.deg, 1e-6, "deg");
    // Only negative angles move under wrapping, for example -65.21 becomes 294.79.
    expect_rel(gu::dihedral_from_vectors(b1, b2, b3, true, true), c.deg < 0 ? c.deg + 360 : c.deg, 1e-6, "360");
    expect_rel(gu::dihedral_from_vectors(b1, b2, b3, false, false), c.deg / gu::kRadToDeg, 1e-6, "rad");
  }
}

// Each case applies to v the rotation that turns the direction of `from` onto the direction of
// `to`.
TEST(Geometry, RotateFromTo) {
  using zodi_core::vec3_math::rotate_from_to_vec3;
  auto near = [](const Vec3& got, const Vec3& want, float tol) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tol) << i;
  };
  near(rotate_from_to_vec3({1, 0, 0}, {1, 0, 0}, {0, 1, 0}), {0, 1, 0}, 1e-6f);
  near(rotate_from_to_vec3({0, 1, 0}, {1, 0, 0}, {0, 1, 0}), {-1, 0, 0}, 1e-6f);
  near(rotate_from_to_vec3({0, 0, 1}, {1, 0, 0}, {0, 1, 0}), {0, 0, 1}, 1e-6f);
  // Opposite directions still give a definite half turn: x to -x turns v about z, giving (-1, -2,
  // 3), and z to -z turns it about y.
  near(rotate_from_to_vec3({1, 2, 3}, {1, 0, 0}, {-1, 0, 0}), {-1, -2, 3}, 1e-6f);
  near(rotate_from_to_vec3({1, 2, 3}, {0, 0, 1}, {0, 0, -1}), {-1, 2, -3}, 1e-6f);
  // A zero `from` acts as the x axis here: the result is the quarter turn about z that x to y
  // gives.
  near(rotate_from_to_vec3({1, 2, 3}, {0, 0, 0}, {0, 1, 0}), {-2, 1, 3}, 1e-6f);
  // Parallel directions of different lengths give v unchanged exactly, with a tolerance of 0.
  near(rotate_from_to_vec3({1, 2, 3}, {2, 0, 0}, {5, 0, 0}), {1, 2, 3}, 0.0f);
  // SciPy Rotation.align_vectors (the minimal rotation of `from` onto `to`).
  struct Case {
    Vec3 v, from, to, want;
  } cases[] = {
      {{0.519907637f, -1.03367583f, -0.0791813186f}, {0.0352868487f, -1.05448462f, 0.259839101f},
       {-0.857956477f, 0.972066708f, 0.192745913f}, {-1.03884843f, 0.359761862f, 0.369357158f}},
      {{0.0893064858f, -0.591028353f, -0.118609824f}, {-1.99774629f, -1.13140747f, 0.362839799f},
       {-2.12856704f, 0.846608521f, -1.74609648f}, {-0.166941057f, -0.474521796f, -0.343974129f}},
      {{0.756738503f, -0.845497033f, 0.778991084f}, {0.130951208f, -1.53683494f, 1.24914875f},
       {1.44170716f, -0.065804906f, -0.273916272f}, {1.15018754f, 0.573906791f, -0.491980808f}},
  };
  for (const Case& c : cases) near(rotate_from_to_vec3(c.v, c.from, c.to), c.want, 2e-6f);
}

TEST(Geometry, PrincipalAxes) {
  using zodi_core::inertia::principal_axes_from_inertia;
  // The first three arguments are the diagonal. Values come back in ascending order, with axes[k]
  // the unit vector for values[k]: the smallest value, 1, sits in the second slot, so axes[0] lies
  // along y.
  auto d = principal_axes_from_inertia(3, 1, 2, 0, 0, 0);
  EXPECT_EQ(d.values, (std::array<float, 3>{1, 2, 3}));
  EXPECT_NEAR(std::fabs(d.axes[0][1]), 1.0, 1e-12);
  EXPECT_NEAR(std::fabs(d.axes[1][2]), 1.0, 1e-12);
  EXPECT_NEAR(std::fabs(d.axes[2][0]), 1.0, 1e-12);
  // NumPy eigh: eigenvalues ascending, eigenvectors as columns (compared up to sign).
  struct Case {
    double t[6];
    double w[3];
    double v[9];  // eigenvector k at v[3k..3k+3)
  } cases[] = {
      {{1.2801994102785506, 1.9831428841382837, 0.56282741849477214, -1.2191575993649511, -0.735942386897523,
        0.56816243305440339},
       {0.070816939321512354, 0.54844377649744636, 3.2069089970926461},
       {0.64236538021368128, 0.18884419363211991, 0.74276819320321397, -0.48782888329408503, -0.646729286112112,
        0.58631408912711946, -0.59109195471345954, 0.73897165102346929, 0.32331285167260038}},
      {{1.4473340005212767, 4.6366255690054992, 5.0451397820893344, -2.3449232216040663, -2.6647810759791164,
        4.0410978206667556},
       {0.0068817112633589436, 0.81479513437620288, 10.307422505976543},
       {0.91683884563096607, 0.13705156448631306, 0.37499786641250576, -0.14570254592750997, -0.75961032883883695,
        0.63384770760143638, -0.37172207259230577, 0.63577434439682123, 0.67647149515295357}},
      {{5.7576090824322597, 0.67455848563267862, 0.56698060432323327, -0.051328403899644402, -1.0754581055797938,
        0.41409210458251133},
       {0.085351378766907501, 0.93892156821525519, 5.9748752254060093},
       {0.14946650456683777, -0.55978851656504902, 0.81504391337796844, -0.1304461542514703, -0.82826226876832665,
        -0.54494533209831808, -0.98012425990461682, 0.02486827007747433, 0.19681972535744663}},
  };
  for (const Case& c : cases) {
    auto r = principal_axes_from_inertia(c.t[0], c.t[1], c.t[2], c.t[3], c.t[4], c.t[5]);
    for (int k = 0; k < 3; ++k) {
      expect_rel(r.values[k], static_cast<float>(c.w[k]), 1e-6, "eigenvalue");
      double dotp = 0;
      for (int i = 0; i < 3; ++i) dotp += r.axes[k][i] * c.v[3 * k + i];
      // Eigenvectors have no fixed sign, so each axis is matched by |dot| = 1 against NumPy's
      // column.
      expect_rel(std::fabs(dotp), 1.0, 1e-9, "axis");
    }
  }
  // A NaN in the tensor spreads into both the values and the axes, with no error raised.
  auto nan = principal_axes_from_inertia(NAN, 1, 1, 0, 0, 0);
  EXPECT_TRUE(std::isnan(nan.values[0]) && std::isnan(nan.axes[2][2]));
}

TEST(Geometry, Centres) {
  using namespace zodi_core::centers;
  using zodi_core::frame::Vec4f;
  const std::vector<Vec4f> pos = {{-1.59866965f, -9.75152302f, 10.9858675f, 1}, {-5.42891932f, -0.51190412f, -7.93296385f, 1},
                                  {-6.26073122f, -12.7772512f, 12.570693f, 1},  {-1.54087567f, 9.65921593f, 0.133245975f, 1},
                                  {-6.94403505f, -3.26685262f, -5.60231066f, 1}};
  const std::vector<float> mass = {12.011f, 1.008f, 15.999f, 14.007f, 32.06f};
  // The selection skips atom 1, so only four of the five positions and masses count.
  const std::vector<uint32_t> idx = {0, 2, 3, 4};
  // NumPy mean / average(weights=masses) in float64 of the float32 inputs.
  const Vec3d plain = {-4.0860778987407684, -4.034102737903595, 4.5218739584088326};
  const Vec3d weighted = {-4.9080804124386725, -3.9281752378543238, 2.0968188668878764};
  auto p = center_of_coords(pos, idx, mass, false);
  // The last flag switches to weights taken from mass at each selected index. The fourth component
  // of each position takes no part in either centre.
  auto w = center_of_coords(pos, idx, mass, true);
  for (int i = 0; i < 3; ++i) {
    expect_rel(p[i], plain[i], 1e-12);
    expect_rel(w[i], weighted[i], 1e-12);
  }
  // An empty selection gives the origin rather than 0 / 0.
  EXPECT_EQ(center_of_coords(pos, {}, mass, true), (Vec3d{0, 0, 0}));
  const std::vector<float> zero(5, 0.0f);
  // With weighting on, a total mass of zero also gives the origin instead of dividing by zero.
  EXPECT_EQ(center_of_coords(pos, idx, zero, true), (Vec3d{0, 0, 0}));
  // The chunk form reads frame k at k * n_atoms.
  zodi_core::FrameChunk chunk;
  chunk.n_atoms = 5;
  chunk.n_frames = 2;
  chunk.coords = pos;
  // Frame 1 is frame 0 moved by +1 in x, so its plain centre differs only by 1 in x.
  for (Vec4f q : pos) chunk.coords.push_back({q[0] + 1, q[1], q[2], 1});
  auto c1 = center_of_selection(chunk, 1, idx, mass, false);
  expect_rel(c1[0], plain[0] + 1, 1e-12);
  // Frame 0 of the chunk must give exactly the same weighted centre as the direct form over the
  // same positions.
  EXPECT_EQ(center_of_selection(chunk, 0, idx, mass, true), w);
}
