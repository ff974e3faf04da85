#include "zodi-engine/src/plans/matrix/lapack.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <exception>
#include <string>

namespace {

// The Fortran routines called (LP64: 32-bit integers; each character
// argument is followed by its length, passed by value at the end).
extern "C" {
void dsyrk_(const char* uplo, const char* trans, const int* n, const int* k, const double* alpha, const double* a,
            const int* lda, const double* beta, double* c, const int* ldc, std::size_t uplo_len,
            std::size_t trans_len);
void dsyevr_(const char* jobz, const char* range, const char* uplo, const int* n, double* a, const int* lda,
             const double* vl, const double* vu, const int* il, const int* iu, const double* abstol, int* m,
             double* w, double* z, const int* ldz, int* isuppz, double* work, const int* lwork, int* iwork,
             const int* liwork, int* info, std::size_t jobz_len, std::size_t range_len, std::size_t uplo_len);
}

}  // namespace

// LAPACK and BLAS report an argument they refuse through xerbla_, whose
// library versions print and stop the process. This one returns, so the
// routine returns its negative info instead (the arguments are checked
// before every call; this only keeps a slip from ending the process).
extern "C" void xerbla_(const char*, const int*, std::size_t) {}

namespace zodi_engine::plans::matrix::lapack {

using zodi_core::ZodiError;

namespace {

// A row-major lower triangle is the column-major upper one.
constexpr char kUpper = 'U';

// LAPACK's workspaces reach 26 m entries, counted in 32-bit integers.
constexpr std::size_t kMaxOrder = static_cast<std::size_t>(INT_MAX) / 26;

ZStatus check_order(std::size_t m) {
  if (m <= kMaxOrder) return {};
  return vorn_support::Err(ZodiError::Invalid("a symmetric matrix of order " + std::to_string(m) +
                                              " is beyond the eigen solver (at most " + std::to_string(kMaxOrder) +
                                              ")"));
}

// dsyevr for eigenpairs il .. iu (1-based, ascending) into w and z (column
// c of z, contiguous, the eigenvector of w[c]); returns LAPACK's info.
int syevr(std::span<double> a, int n, int il, int iu, std::vector<double>& w, std::vector<double>& z) {
  const char jobz = 'V';
  const char range = il == 1 && iu == n ? 'A' : 'I';
  const double vl = 0.0, vu = 0.0, abstol = 0.0;
  const int count = iu - il + 1;
  int found = 0, info = 0;
  w.assign(static_cast<std::size_t>(n), 0.0);
  z.assign(static_cast<std::size_t>(n) * static_cast<std::size_t>(count), 0.0);
  std::vector<int> isuppz(2 * static_cast<std::size_t>(count));
  double work_size = 0.0;
  int iwork_size = 0;
  const int query = -1;
  dsyevr_(&jobz, &range, &kUpper, &n, a.data(), &n, &vl, &vu, &il, &iu, &abstol, &found, w.data(), z.data(), &n,
          isuppz.data(), &work_size, &query, &iwork_size, &query, &info, 1, 1, 1);
  if (info != 0) return info;
  const int lwork = static_cast<int>(std::min(work_size, static_cast<double>(INT_MAX)));
  const int liwork = iwork_size;
  std::vector<double> work(static_cast<std::size_t>(std::max(lwork, 1)));
  std::vector<int> iwork(static_cast<std::size_t>(std::max(liwork, 1)));
  dsyevr_(&jobz, &range, &kUpper, &n, a.data(), &n, &vl, &vu, &il, &iu, &abstol, &found, w.data(), z.data(), &n,
          isuppz.data(), work.data(), &lwork, iwork.data(), &liwork, &info, 1, 1, 1);
  if (info == 0 && found != count) return INT_MAX;  // fewer eigenpairs than asked for
  return info;
}

}  // namespace

ZStatus add_outer_products(std::span<double> c, std::span<const double> rows, std::size_t n_rows, std::size_t m) {
  if (m == 0 || n_rows == 0) return {};
  VORN_TRY(check_order(m));
  const char trans = 'N';
  const double one = 1.0;
  const int n = static_cast<int>(m);
  // Frames in blocks whose count fits LAPACK's integers.
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  for (std::size_t start = 0; start < n_rows; start += kBlock) {
    const int k = static_cast<int>(std::min(kBlock, n_rows - start));
    dsyrk_(&kUpper, &trans, &n, &k, &one, rows.data() + start * m, &n, &one, c.data(), &n, 1, 1);
  }
  return {};
}

ZResult<Eigenpairs> largest_eigenpairs(std::span<double> a, std::size_t m, std::size_t k) {
  VORN_TRY(check_order(m));
  if (k == 0 || k > m || a.size() < m * m)
    return vorn_support::Err(ZodiError::Invalid("eigenpair request out of range"));
  const int n = static_cast<int>(m);
  const int count = static_cast<int>(k);
  std::vector<double> w, z;
  int info = 0;
  try {
    info = syevr(a, n, n - count + 1, n, w, z);
  } catch (const std::exception&) {  // bad_alloc, length_error of the workspaces
    return vorn_support::Err(ZodiError::Invalid("cannot allocate the eigen solver's workspace for order " +
                                                std::to_string(m)));
  }
  if (info != 0) return vorn_support::Err(ZodiError::Invalid("covariance eigen decomposition did not converge"));

  // LAPACK gives them ascending; the largest first, equal ones keeping the
  // solver's order among themselves.
  std::vector<std::size_t> order(k);
  for (std::size_t r = 0; r < k; ++r) order[r] = r;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return w[x] > w[y]; });
  Eigenpairs out;
  out.values.resize(k);
  out.vectors.resize(k * m);
  for (std::size_t r = 0; r < k; ++r) {
    const std::size_t c = order[r];
    out.values[r] = w[c];
    const double* v = z.data() + c * m;
    std::size_t big = 0;
    for (std::size_t i = 1; i < m; ++i)
      if (std::fabs(v[i]) > std::fabs(v[big])) big = i;
    const double sign = v[big] < 0.0 ? -1.0 : 1.0;
    double* row = out.vectors.data() + r * m;
    for (std::size_t i = 0; i < m; ++i) row[i] = sign * v[i];
  }
  return out;
}

}  // namespace zodi_engine::plans::matrix::lapack
