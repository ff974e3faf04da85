// Microseconds per call of FrameImage::whole_group on the groups users make
// whole: villin's protein split by its cell's faces, all waters of a run as
// one group, the protein copies of a replica as one group, and the worst
// cases of a group's shape: thousands of atoms at one point, thousands of
// atoms apart from each other, waters strewn thin over a large cube, a coil
// in a slab or a tube with atoms far out along the axes that do not wrap. Each
// group is timed with nothing kept between calls (every frame from scratch)
// and with a keep of its own (the same frame again, its first cut taken
// from the frame before: what each frame of a run costs).
//
// Then, each in a process of its own (its peak memory and the thread's
// scratch start from nothing): crowds, thousands of atoms within 1e-3 A of
// one point of the cell's corner beside a coil or villin's protein, 5,000 to
// 100,000 atoms at one point or spread evenly over +-0.005 to +-0.05 A past
// the end of a rod (where their own spacing may set the cut), and two crowds
// of 50,000 about a cut apart, one group, timed fresh with the peak growth
// of resident memory; and a small
// group (the coil, villin's protein) timed alone, after one crowd or one
// group of 10^6 atoms, and again, each with the thread's own scratch (where
// a caller that keeps none works), with the resident memory all along.
//
//   bench_whole_group [villin.gro] [replica.gro] [repeats] [only]
//
// The GRO files are optional (villin's run and a whole-molecule replica,
// vilw_n2.gro of bench/make_replicas.sh; "" for none); the scenes of
// made-up atoms run without them. WHOLE_BENCH_SKIP_HUGE=1 leaves out the
// crowd of 50,000 atoms (tens of GB where a crowd costs the square of its
// atoms); each process of its own may take WHOLE_BENCH_MAX_GB (16 unless
// told) of address space, past which it fails alone. WHOLE_BENCH_FRAMES
// sets how many frames the runs of jittered frames hold (20 unless told).
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The scene's group made whole into out, in the room and keep given.
void make_whole(const FrameImage& image, const Scene& s, std::vector<Vec>& out, WholeScratch* scratch,
                WholeKeep* keep) {
  image.whole_group(
      s.x.size(),
      [&](std::size_t k, double* d) {
        for (std::size_t a = 0; a < 3; ++a) d[a] = double(s.x[k][a]) - double(s.x[0][a]);
      },
      [&](std::size_t k, const double* d) { out[k] = {d[0], d[1], d[2]}; }, scratch, keep);
}

double time_us(const Scene& s, int repeats, bool keep) {
  const FrameImage image = FrameImage::of(s.box).value();
  WholeScratch scratch;
  WholeKeep kept;
  std::vector<Vec> out(s.x.size());
  const auto once = [&] { make_whole(image, s, out, &scratch, keep ? &kept : nullptr); };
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

// A coil of n atoms that fits in a cube of side `fits` (drawn anew until
// it does), the middle of its extent at c.
std::vector<Vec> coil_within(std::size_t n, double fits, const Vec& c, vorn_support::rng::ChaCha12& rng) {
  for (;;) {
    std::vector<Vec> x = coil(n, {0.0, 0.0, 0.0}, rng);
    Vec lo = x[0], hi = x[0];
    for (const Vec& p : x)
      for (std::size_t a = 0; a < 3; ++a) lo[a] = std::min(lo[a], p[a]), hi[a] = std::max(hi[a], p[a]);
    if (hi[0] - lo[0] > fits || hi[1] - lo[1] > fits || hi[2] - lo[2] > fits) continue;
    for (Vec& p : x)
      for (std::size_t a = 0; a < 3; ++a) p[a] += c[a] - 0.5 * (lo[a] + hi[a]);
    return x;
  }
}

// n atoms at p, each moved at random within 1e-3 A of it, after `base`.
std::vector<Vec> crowded(std::vector<Vec> base, std::size_t n, const Vec& p, vorn_support::rng::ChaCha12& rng) {
  while (n > 0) {
    Vec d{};
    double r2 = 0.0;
    for (double& v : d) v = 2e-3 * (rng.standard_f64() - 0.5), r2 += v * v;
    if (r2 > 1e-6) continue;
    base.push_back({p[0] + d[0], p[1] + d[1], p[2] + d[2]});
    --n;
  }
  return base;
}

// n atoms spread evenly at random over a cube of side 2 half about p (at p
// itself where half is 0), after `base`.
std::vector<Vec> spread(std::vector<Vec> base, std::size_t n, const Vec& p, double half,
                        vorn_support::rng::ChaCha12& rng) {
  for (std::size_t k = 0; k < n; ++k)
    base.push_back({p[0] + half * (2.0 * rng.standard_f64() - 1.0), p[1] + half * (2.0 * rng.standard_f64() - 1.0),
                    p[2] + half * (2.0 * rng.standard_f64() - 1.0)});
  return base;
}

// nx by ny by nz waters on a 3.1 A lattice (liquid density), each oxygen
// moved at random by up to 0.45 A and its hydrogens 0.9572 A from it in
// random directions, in a block 3.1 nx by 3.1 ny by 3.1 nz from the origin.
std::vector<Vec> water_block(std::size_t nx, std::size_t ny, std::size_t nz, vorn_support::rng::ChaCha12& rng) {
  std::vector<Vec> w;
  w.reserve(3 * nx * ny * nz);
  for (std::size_t i = 0; i < nx; ++i)
    for (std::size_t j = 0; j < ny; ++j)
      for (std::size_t k = 0; k < nz; ++k) {
        const std::size_t at[3] = {i, j, k};
        Vec o{};
        for (std::size_t a = 0; a < 3; ++a) o[a] = 3.1 * (double(at[a]) + 0.5 + 0.3 * (rng.standard_f64() - 0.5));
        w.push_back(o);
        for (int h = 0; h < 2; ++h) {
          Vec d{};
          double r = 0.0;
          for (double& v : d) v = rng.standard_f64() - 0.5, r += v * v;
          r = std::sqrt(r) + 1e-9;
          w.push_back({o[0] + 0.9572 * d[0] / r, o[1] + 0.9572 * d[1] / r, o[2] + 0.9572 * d[2] / r});
        }
      }
  return w;
}

// side^3 waters in a cube of side 3.1 side (water_block).
std::vector<Vec> water_box(std::size_t side, vorn_support::rng::ChaCha12& rng) {
  return water_block(side, side, side, rng);
}

// Resident memory of this process in MB: now (VmRSS) and at its peak
// (VmHWM).
struct Resident {
  double now = 0.0, peak = 0.0;
};

Resident resident() {
  Resident r;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, "VmRSS:", 6) == 0) r.now = std::atof(line + 6) / 1024.0;
      if (std::strncmp(line, "VmHWM:", 6) == 0) r.peak = std::atof(line + 6) / 1024.0;
    }
    std::fclose(f);
  }
  return r;
}

// Runs a row in a child process: its peak memory and the thread's scratch
// start from nothing, and a row that runs out of memory ends only itself.
void apart(const std::string& name, const std::function<void()>& row) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    const char* gb = std::getenv("WHOLE_BENCH_MAX_GB");
    const rlim_t cap = rlim_t((gb ? std::atof(gb) : 16.0) * 1073741824.0);
    const rlimit limit{cap, cap};
    setrlimit(RLIMIT_AS, &limit);
    row();
    std::fflush(stdout);
    std::_Exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status))
    std::printf("%-44s failed: %s\n", name.c_str(), strsignal(WTERMSIG(status)));
  else if (WEXITSTATUS(status) != 0)
    std::printf("%-44s failed: exit %d\n", name.c_str(), WEXITSTATUS(status));
}

// Microseconds per call of whole_group on s from scratch with the thread's
// own scratch: the median of `calls` calls (after one untimed where
// calls > 1).
double thread_us(const Scene& s, int calls) {
  const FrameImage image = FrameImage::of(s.box).value();
  std::vector<Vec> out(s.x.size());
  const auto once = [&] { make_whole(image, s, out, nullptr, nullptr); };
  if (calls > 1) once();
  std::vector<double> us;
  for (int c = 0; c < calls; ++c) {
    const auto t0 = std::chrono::steady_clock::now();
    once();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::nth_element(us.begin(), us.begin() + calls / 2, us.end());
  return us[calls / 2];
}

// Microseconds per frame of whole_group over a run of `frames` frames of
// s, each atom moved at random by up to `jitter` A along each axis from
// where it lies in s, one keep from frame to frame (what each frame of a
// run costs): the median frame and the worst.
std::pair<double, double> run_us(const Scene& s, int frames, double jitter) {
  const FrameImage image = FrameImage::of(s.box).value();
  auto rng = vorn_support::rng::ChaCha12::from_seed(73);
  std::vector<Scene> run(static_cast<std::size_t>(frames), s);
  for (Scene& f : run)
    for (auto& p : f.x)
      for (float& v : p) v += float(jitter * (2.0 * rng.standard_f64() - 1.0));
  WholeScratch scratch;
  WholeKeep kept;
  std::vector<Vec> out(s.x.size());
  std::vector<double> us;
  for (const Scene& f : run) {
    const auto t0 = std::chrono::steady_clock::now();
    make_whole(image, f, out, &scratch, &kept);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::vector<double> sorted = us;
  std::sort(sorted.begin(), sorted.end());
  return {sorted[sorted.size() / 2], sorted.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 7;
  const std::string only = argc > 4 ? argv[4] : "";
  std::vector<Scene> scenes;
  std::optional<Scene> villin;  // villin's protein, split by its cell's faces
  auto rng = vorn_support::rng::ChaCha12::from_seed(71);
  for (int f = 1; f <= 2 && f < argc; ++f) {
    if (argv[f][0] == '\0') continue;  // "": none, to reach the arguments after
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
    if (f == 1) villin = scenes.back();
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
  {
    // A 600-atom coil across a face of a slab 30 A across (its z of 0 does
    // not wrap) or of a tube (x alone wraps), and atoms above and below it
    // along z, at random across the slab: one, or 30 spread evenly in the
    // exponent of their distance, within 40 A or out to 10^3 to 10^30 A.
    const std::vector<Vec> c = coil(600, {28.0, 15.0, 0.0}, rng);
    const auto slab_scene = [&](bool tube, int n, double far) {
      std::vector<Vec> x = c;
      for (int k = 0; k < n; ++k) {
        const double t = n == 1 ? 1.0 : double(k) / (n - 1);
        const double out = far <= 40.0 ? 20.0 + 20.0 * t : std::pow(10.0, 3.0 + (std::log10(far) - 3.0) * t);
        x.push_back({30.0 * rng.standard_f64(), 30.0 * rng.standard_f64(), k % 2 ? -out : out});
      }
      for (Vec& p : x)
        for (std::size_t a = 0; a < (tube ? 1u : 2u); ++a) p[a] -= 30.0 * std::floor(p[a] / 30.0);
      char name[64];
      std::snprintf(name, sizeof name, "%s coil + %d %s %g A", tube ? "tube" : "slab", n, far <= 40.0 ? "within" : "to",
                    far);
      scenes.push_back(scene(name, tube ? CellBox::Orthorhombic(30.0f, 0.0f, 0.0f)
                                        : CellBox::Orthorhombic(30.0f, 30.0f, 0.0f), x));
    };
    for (const double far : {40.0, 1e5, 1e7, 1e10, 1e30}) slab_scene(false, 1, far);
    for (const double far : {40.0, 1e5, 1e7, 1e30}) slab_scene(false, 30, far);
    for (const double far : {40.0, 1e30}) slab_scene(true, 30, far);
  }
  // Whole solvated slabs and tubes with atoms far out along the axes that
  // do not wrap, each against the same atoms near, over a jittered run:
  // waters 40.3 A across in a slab of 12,000 to 48,000 atoms, one atom
  // 40 A or 10^8 A above it and listed first; 2,700 waters' atoms in a tube
  // (x alone wraps), the first oxygen moved 10^7 or 10^12 A along
  // (0, 0.6, 0.8); the coil in a tube, 14 atoms out to 40 A or 10^10 A
  // along y and z, one listed first; a tall slab of 27,000 or 47,430
  // atoms, 15.5 by 18.6 A across, 10 or 36 atoms out to 40 A or to 1.5e8 A
  // and 3e12 A along z (spread evenly in the exponent of their distance,
  // either way), listed after.
  std::vector<Scene> runs;
  {
    auto far_rng = vorn_support::rng::ChaCha12::from_seed(74);
    for (const std::size_t layers : {std::size_t{24}, std::size_t{47}, std::size_t{95}}) {
      const std::vector<Vec> w = water_block(13, 13, layers, far_rng);
      const Vec at = {40.3 * far_rng.standard_f64(), 40.3 * far_rng.standard_f64(), 3.1 * double(layers)};
      for (const double far : {40.0, 1e8}) {
        std::vector<Vec> x = {{at[0], at[1], at[2] + far}};
        x.insert(x.end(), w.begin(), w.end());
        char name[80];
        std::snprintf(name, sizeof name, "slab %zu + 1 at %g A, first", x.size(), far);
        runs.push_back(scene(name, CellBox::Orthorhombic(40.3f, 40.3f, 0.0f), x));
      }
    }
    const std::vector<Vec> t = water_block(10, 10, 9, far_rng);
    for (const double far : {0.0, 1e7, 1e12}) {
      std::vector<Vec> x = t;
      x[0][1] += 0.6 * far;
      x[0][2] += 0.8 * far;
      char name[80];
      std::snprintf(name, sizeof name, "tube %zu, first moved %g A", x.size(), far);
      runs.push_back(scene(name, CellBox::Orthorhombic(31.0f, 0.0f, 0.0f), x));
    }
    const std::vector<Vec> c = coil(600, {28.0, 15.0, 15.0}, far_rng);
    for (const double far : {40.0, 1e10}) {
      std::vector<Vec> x;
      for (int k = 0; k < 14; ++k) {
        const double out = far <= 40.0 ? 20.0 + 20.0 * k / 13.0 : std::pow(10.0, 3.0 + (std::log10(far) - 3.0) * k / 13.0);
        const double turn = 2.0 * M_PI * far_rng.standard_f64();
        x.push_back({30.0 * far_rng.standard_f64(), 15.0 + out * std::cos(turn), 15.0 + out * std::sin(turn)});
      }
      x.insert(x.end(), c.begin(), c.end());
      for (Vec& p : x) p[0] -= 30.0 * std::floor(p[0] / 30.0);
      char name[80];
      std::snprintf(name, sizeof name, "tube coil + 14 to %g A, one first", far);
      runs.push_back(scene(name, CellBox::Orthorhombic(30.0f, 0.0f, 0.0f), x));
    }
    for (const auto& [layers, n, reach] : {std::tuple{std::size_t{300}, 10, 1.5e8}, std::tuple{std::size_t{527}, 36, 3e12}}) {
      const std::vector<Vec> w = water_block(5, 6, layers, far_rng);
      for (const double far : {40.0, reach}) {
        std::vector<Vec> x = w;
        for (int k = 0; k < n; ++k) {
          const double f = double(k) / (n - 1);
          const double out = far <= 40.0 ? 20.0 + 20.0 * f : std::pow(10.0, 3.0 + (std::log10(far) - 3.0) * f);
          x.push_back({15.5 * far_rng.standard_f64(), 18.6 * far_rng.standard_f64(),
                       k % 2 ? -out : 3.1 * double(layers) + out});
        }
        char name[80];
        std::snprintf(name, sizeof name, "slab %zu + %d %s %g A", x.size(), n, far <= 40.0 ? "within" : "to", far);
        runs.push_back(scene(name, CellBox::Orthorhombic(15.5f, 18.6f, 0.0f), x));
      }
    }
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

  const char* frames_told = std::getenv("WHOLE_BENCH_FRAMES");
  const int frames = frames_told ? std::max(1, std::atoi(frames_told)) : 20;
  std::printf("\n%-44s %8s %12s %12s\n", ("run of " + std::to_string(frames) + " jittered frames, kept").c_str(),
              "atoms", "median us", "worst us");
  for (const Scene& s : runs) {
    if (!only.empty() && s.name.find(only) == std::string::npos) continue;
    const auto [median, worst] = run_us(s, frames, 0.01);
    std::printf("%-44s %8zu %12.1f %12.1f\n", s.name.c_str(), s.x.size(), median, worst);
  }

  // Crowds: a 300-atom coil that fits in 40 A, cut by a face of a 45 A cube
  // (or villin's protein in its cell), and atoms within 1e-3 A of the cell's
  // corner, which its faces cut in eight. Best of 3 from scratch, and the peak of resident
  // memory above what the process held before.
  auto more = vorn_support::rng::ChaCha12::from_seed(72);
  const CellBox cube45 = CellBox::Orthorhombic(45.0f, 45.0f, 45.0f);
  const FrameImage image45 = FrameImage::of(cube45).value();
  const std::vector<Vec> coil300 = coil_within(300, 40.0, {45.0, 22.5, 22.5}, more);
  const Scene small = scene("coil 300", cube45, wrapped(coil300, image45, {0, 0, 0}));
  std::vector<Scene> crowds;
  crowds.push_back(scene("coil 300 + 8000 within 1e-3 A", cube45,
                         wrapped(crowded(coil300, 8000, {0, 0, 0}, more), image45, {0, 0, 0})));
  if (villin) {
    std::vector<Vec> v;
    for (const auto& p : villin->x) v.push_back({p[0], p[1], p[2]});
    const FrameImage image = FrameImage::of(villin->box).value();
    crowds.push_back(scene("villin protein + 10000 within 1e-3 A", villin->box,
                           wrapped(crowded(v, 10000, {0, 0, 0}, more), image, {0, 0, 0})));
  }
  crowds.push_back(scene("coil 300 + 50000 within 1e-3 A", cube45,
                         wrapped(crowded(coil300, 50000, {0, 0, 0}, more), image45, {0, 0, 0})));
  // Crowds whose own spacing may set the cut: a rod of 22 atoms 1.5 A apart
  // along x in a 40 A cube and n atoms spread evenly over +-h of a point
  // 1.5 A past its end (or all at that point); a 300-atom coil beside 8,000
  // of them; two crowds of 50,000 within 1e-3 A of points 4.4 A apart
  // (about the cut the coil beside them sets: their atoms' nearest pairs
  // looked for across); 10^5 atoms at one point beside the rod.
  const CellBox cube40 = CellBox::Orthorhombic(40.0f, 40.0f, 40.0f);
  const FrameImage image40 = FrameImage::of(cube40).value();
  std::vector<Vec> rod;
  for (int k = 0; k < 22; ++k) rod.push_back({4.0 + 1.5 * k, 20.0, 20.0});
  const Vec past = {4.0 + 1.5 * 22, 20.0, 20.0};
  const auto half_name = [](double h) {
    char b[32];
    std::snprintf(b, sizeof b, h > 0.0 ? "+-%g A" : "at one point", h);
    return std::string(b);
  };
  for (const std::size_t n : {std::size_t{5000}, std::size_t{20000}, std::size_t{50000}})
    for (const double h : {0.0, 0.005, 0.01, 0.03, 0.05}) {
      if (n == 20000 && h != 0.0 && h != 0.01) continue;
      crowds.push_back(scene("rod 22 + " + std::to_string(n) + " " + half_name(h), cube40,
                             wrapped(spread(rod, n, past, h, more), image40, {0, 0, 0})));
    }
  crowds.push_back(scene("coil 300 + 8000 +-0.01 A", cube45,
                         wrapped(spread(coil300, 8000, {0.0, 0.0, 0.0}, 0.01, more), image45, {0, 0, 0})));
  {
    auto two = spread(spread(coil300, 50000, {10.0, 10.0, 10.0}, 1e-3, more), 50000, {14.4, 10.0, 10.0}, 1e-3, more);
    crowds.push_back(scene("coil 300 + two crowds of 50000 4.4 A apart", cube45, wrapped(two, image45, {0, 0, 0})));
  }
  crowds.push_back(scene("rod 22 + 100000 at one point", cube40,
                         wrapped(spread(rod, 100000, past, 0.0, more), image40, {0, 0, 0})));
  const char* skip = std::getenv("WHOLE_BENCH_SKIP_HUGE");
  const bool skip_huge = skip && std::atoi(skip) != 0;
  std::printf("\n%-44s %8s %12s %12s\n", "crowd (own process)", "atoms", "fresh us", "peak +MB");
  for (const Scene& s : crowds) {
    if (!only.empty() && s.name.find(only) == std::string::npos) continue;
    if (skip_huge && s.x.size() > 50000 && s.name.starts_with("coil 300 + 50000")) {
      std::printf("%-44s %8zu %12s\n", s.name.c_str(), s.x.size(), "skipped");
      continue;
    }
    apart(s.name, [&] {
      const Resident before = resident();
      const double us = time_us(s, std::min(repeats, 3), false);
      std::printf("%-44s %8zu %12.1f %12.1f\n", s.name.c_str(), s.x.size(), us, resident().peak - before.now);
    });
  }

  // A small group after a large one, all with the thread's own scratch: the
  // small group's median of 20 calls alone, the large group's one call, the
  // small group's 20 calls again, and resident memory before, after the
  // large call and after the small calls again. The group of 10^6 atoms:
  // 70^3 waters at liquid density in a 217 A cube, cut by its faces.
  const CellBox cube217 = CellBox::Orthorhombic(217.0f, 217.0f, 217.0f);
  const Scene waters = scene("10^6 waters' atoms", cube217,
                             wrapped(water_box(70, more), FrameImage::of(cube217).value(), {0, 0, 0}));
  struct After {
    std::string name;
    const Scene *small, *large;
  };
  std::vector<After> afters = {{"coil 300 after a crowd of 8000", &small, &crowds[0]},
                               {"coil 300 after 10^6 atoms", &small, &waters}};
  if (villin) {
    afters.push_back({"villin protein after a crowd of 10000", &*villin, &crowds[1]});
    afters.push_back({"villin protein after 10^6 atoms", &*villin, &waters});
  }
  std::printf("\n%-44s %10s %12s %10s %8s %8s %8s\n", "small group after a large (thread's scratch)", "alone us",
              "large us", "again us", "MB", "large MB", "again MB");
  for (const After& a : afters) {
    if (!only.empty() && a.name.find(only) == std::string::npos) continue;
    apart(a.name, [&] {
      const double start = resident().now;
      const double alone = thread_us(*a.small, 20);
      const double large = thread_us(*a.large, 1);
      const double after_large = resident().now;
      const double again = thread_us(*a.small, 20);
      std::printf("%-44s %10.1f %12.1f %10.1f %8.1f %8.1f %8.1f\n", a.name.c_str(), alone, large, again, start,
                  after_large, resident().now);
    });
  }
  return 0;
}
