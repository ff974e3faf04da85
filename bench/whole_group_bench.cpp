// Microseconds per call of FrameImage::whole_group on the groups users make
// whole: villin's protein split by its cell's faces, all waters of a run as
// one group, the protein copies of a replica as one group, and the worst
// cases of a group's shape: thousands of atoms at one point, thousands of
// atoms apart from each other, waters strewn thin over a large cube. Each
// group is timed with nothing kept between calls (every frame from scratch)
// and with a keep of its own (the same frame again: what a run of a rigid
// group costs).
//
//   bench_whole_group [villin.gro] [replica.gro] [repeats] [only]
//
// The GRO files are optional (villin's run and a whole-molecule replica,
// vilw_n2.gro of bench/make_replicas.sh); the scenes of made-up atoms run
// without them.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "support/src/random.hpp"
#include "zodi-core/src/neighbors/periodic_cell.hpp"
#include "zodi-core/src/pdb_gro.hpp"

namespace {

using zodi_core::CellBox;
using zodi_core::neighbors::FrameImage;
using zodi_core::neighbors::WholeKeep;
using zodi_core::neighbors::WholeScratch;
using Vec = std::array<double, 3>;

struct Gro {
  std::vector<std::string> resname, name;
  std::vector<Vec> x;  // A
  CellBox box;
};

// A GRO file's atoms and box (the project's own reader), in A.
bool read_gro(const char* path, Gro& g) {
  auto reader = zodi_core::pdb_gro::LineReader::open(path);
  if (!reader) return false;
  auto parsed = zodi_core::pdb_gro::parse_gro_reader(std::move(*reader), false);
  if (!parsed || !parsed->box_vectors) return false;
  for (const auto& a : parsed->atoms) {
    g.resname.push_back(a.resname);
    g.name.push_back(a.name);
    g.x.push_back({10.0 * double(a.x), 10.0 * double(a.y), 10.0 * double(a.z)});
  }
  std::array<float, 9> m = *parsed->box_vectors;
  for (float& v : m) v *= 10.0f;
  if (m[1] == 0 && m[2] == 0 && m[3] == 0 && m[5] == 0 && m[6] == 0 && m[7] == 0)
    g.box = CellBox::Orthorhombic(m[0], m[4], m[8]);
  else
    g.box = CellBox::Triclinic(m);
  return true;
}

// Each point wrapped into the cell (fractional coordinates in [0, 1)), after
// a shift: the molecules the cell's faces cut come apart.
std::vector<Vec> wrapped(const std::vector<Vec>& x, const FrameImage& image, const Vec& shift) {
  const auto& h = image.cell();
  const auto& inv = image.inverse();
  std::vector<Vec> out;
  for (const Vec& p : x) {
    const double q[3] = {p[0] + shift[0], p[1] + shift[1], p[2] + shift[2]};
    double f[3];
    for (std::size_t j = 0; j < 3; ++j) {
      f[j] = q[0] * inv[j] + q[1] * inv[3 + j] + q[2] * inv[6 + j];
      f[j] -= std::floor(f[j]);
    }
    Vec w{};
    for (std::size_t j = 0; j < 3; ++j) w[j] = f[0] * h[j] + f[1] * h[3 + j] + f[2] * h[6 + j];
    out.push_back(w);
  }
  return out;
}

struct Scene {
  std::string name;
  CellBox box;
  std::vector<std::array<float, 3>> x;
};

Scene scene(std::string name, const CellBox& box, const std::vector<Vec>& pts) {
  Scene s{std::move(name), box, {}};
  for (const Vec& p : pts) s.x.push_back({float(p[0]), float(p[1]), float(p[2])});
  return s;
}

// A random walk of n steps of 1.53 A that never folds back on itself
// closer than 2.5 A to the atom two before (a coil).
std::vector<Vec> coil(std::size_t n, const Vec& from, vorn_support::rng::ChaCha12& rng) {
  std::vector<Vec> c = {from};
  while (c.size() < n) {
    Vec d{};
    double r = 0.0;
    for (double& v : d) v = rng.standard_f64() - 0.5, r += v * v;
    r = std::sqrt(r);
    Vec p{};
    for (std::size_t a = 0; a < 3; ++a) p[a] = c.back()[a] + 1.53 * d[a] / r;
    if (c.size() >= 2) {
      const Vec& q = c[c.size() - 2];
      const double e = (p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]) + (p[2] - q[2]) * (p[2] - q[2]);
      if (e < 2.5 * 2.5) continue;
    }
    c.push_back(p);
  }
  return c;
}

double time_us(const Scene& s, int repeats, bool keep) {
  const FrameImage image = FrameImage::of(s.box).value();
  WholeScratch scratch;
  WholeKeep kept;
  std::vector<Vec> out(s.x.size());
  const auto once = [&] {
    image.whole_group(
        s.x.size(),
        [&](std::size_t k, double* d) {
          for (std::size_t a = 0; a < 3; ++a) d[a] = double(s.x[k][a]) - double(s.x[0][a]);
        },
        [&](std::size_t k, const double* d) { out[k] = {d[0], d[1], d[2]}; }, &scratch, keep ? &kept : nullptr);
  };
  once();
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    once();
    best = std::min(best, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// Microseconds per call of FrameImage::pair_vectors from atom 1 to atom
// 367 (RotAcf's anchors across a villin), or a negative time where it
// leaves them to the group made whole.
double pairs_us(const Scene& s, int repeats) {
  const FrameImage image = FrameImage::of(s.box).value();
  WholeScratch scratch;
  const std::array<uint32_t, 2> pair[1] = {{0, 366}};
  std::array<double, 3> v[1];
  const auto once = [&] {
    return image.pair_vectors(
        s.x.size(),
        [&](std::size_t k, double* d) {
          for (std::size_t a = 0; a < 3; ++a) d[a] = double(s.x[k][a]) - double(s.x[0][a]);
        },
        std::span<const std::array<uint32_t, 2>>(pair, 1), v, &scratch);
  };
  const bool found = once();
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    once();
    best = std::min(best, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  return found ? best : -best;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 7;
  const std::string only = argc > 4 ? argv[4] : "";
  std::vector<Scene> scenes;
  auto rng = vorn_support::rng::ChaCha12::from_seed(71);
  for (int f = 1; f <= 2 && f < argc; ++f) {
    Gro g;
    if (!read_gro(argv[f], g)) {
      std::fprintf(stderr, "%s: not read\n", argv[f]);
      continue;
    }
    const FrameImage image = FrameImage::of(g.box).value();
    const std::string tag = f == 1 ? "villin" : "replica";
    const auto& h = image.cell();
    const auto all = wrapped(g.x, image, {0.5 * h[0], 0.5 * h[1], 0.5 * h[2]});
    std::vector<Vec> protein, water;
    for (std::size_t i = 0; i < g.x.size(); ++i) {
      if (g.resname[i] == "SOL") water.push_back(all[i]);
      else if (g.resname[i] != "NA" && g.resname[i] != "CL") protein.push_back(all[i]);
    }
    scenes.push_back(scene(tag + " protein", g.box, protein));
    scenes.push_back(scene(tag + " waters", g.box, water));
    // The same atoms in a random order.
    std::vector<Vec> shuffled = protein;
    for (std::size_t k = shuffled.size(); k > 1; --k) std::swap(shuffled[k - 1], shuffled[rng.next_u32() % k]);
    scenes.push_back(scene(tag + " protein, random order", g.box, shuffled));
  }
  const CellBox cube = CellBox::Orthorhombic(80.0f, 80.0f, 80.0f);
  {
    // A 2,000-atom coil across a face and 8,000 atoms at one point.
    auto c = coil(2000, {75.0, 40.0, 40.0}, rng);
    c.resize(10000, Vec{0.0, 0.0, 0.0});
    scenes.push_back(scene("coil + 8000 coincident", cube, wrapped(c, FrameImage::of(cube).value(), {0, 0, 0})));
  }
  {
    // A 5,000-atom coil and 8,000 atoms on a lattice 8 A apart (ions).
    auto c = coil(5000, {75.0, 40.0, 40.0}, rng);
    for (int i = 0; i < 20; ++i)
      for (int j = 0; j < 20; ++j)
        for (int k = 0; k < 20; ++k) c.push_back({8.0 * i + 2.0, 8.0 * j + 2.0, 8.0 * k + 2.0});
    scenes.push_back(scene("coil + 8000 apart", CellBox::Orthorhombic(160.0f, 160.0f, 160.0f),
                           wrapped(c, FrameImage::of(CellBox::Orthorhombic(160.0f, 160.0f, 160.0f)).value(), {0, 0, 0})));
  }
  {
    // 852 waters strewn over a 90 A cube.
    const CellBox big = CellBox::Orthorhombic(90.0f, 90.0f, 90.0f);
    std::vector<Vec> w;
    for (int m = 0; m < 852; ++m) {
      const Vec o = {90.0 * rng.standard_f64(), 90.0 * rng.standard_f64(), 90.0 * rng.standard_f64()};
      w.push_back(o);
      w.push_back({o[0] + 0.9572, o[1], o[2]});
      w.push_back({o[0] - 0.24, o[1] + 0.927, o[2]});
    }
    scenes.push_back(scene("852 waters in a 90 A cube", big, wrapped(w, FrameImage::of(big).value(), {0, 0, 0})));
  }
  std::printf("%-34s %8s %12s %12s %10s\n", "group", "atoms", "fresh us", "kept us", "ns/atom");
  for (const Scene& s : scenes) {
    if (!only.empty() && s.name.find(only) == std::string::npos) continue;
    const double fresh = time_us(s, repeats, false), kept = time_us(s, repeats, true);
    std::printf("%-34s %8zu %12.1f %12.1f %10.1f\n", s.name.c_str(), s.x.size(), fresh, kept,
                1e3 * fresh / double(s.x.size()));
    if (s.name.size() > 8 && s.name.ends_with(" protein") && s.x.size() > 366) {
      // RotAcf's anchors: the part of the group that joins them, or (a
      // time below zero) the group made whole after.
      const double t = pairs_us(s, repeats);
      std::printf("%-34s %8zu %12.1f %12s %10.1f\n", (s.name + ", atoms 1 -> 367").c_str(), s.x.size(), t, "-",
                  1e3 * t / double(s.x.size()));
    }
  }
  return 0;
}
