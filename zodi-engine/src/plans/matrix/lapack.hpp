#pragma once
// The dense symmetric linear algebra of the principal-component plans,
// done by LAPACK and BLAS (reference LAPACK over BLIS's single-threaded
// BLAS, both linked into the module, so no other BLAS loaded in the process
// stands in for them and no thread is started). Matrices are row-major
// m x m squares of doubles; only their lower triangle (entry i * m + j with
// j <= i) is written or read.
#include <cstddef>
#include <span>
#include <vector>

#include "zodi-core/src/error.hpp"

namespace zodi_engine::plans::matrix::lapack {

using zodi_core::ZResult;
using zodi_core::ZStatus;

// c += the sum over the n_rows rows x of `rows` (n_rows x m, row-major) of
// the outer product x x^T, lower triangle only (one symmetric rank update).
// Invalid when m or n_rows exceed what LAPACK's 32-bit counts address.
ZStatus add_outer_products(std::span<double> c, std::span<const double> rows, std::size_t n_rows, std::size_t m);

// The k largest eigenpairs of a symmetric matrix, largest eigenvalue first.
struct Eigenpairs {
  std::vector<double> values;   // k
  std::vector<double> vectors;  // k rows of m, row r the unit eigenvector of values[r]
};

// The k (1 <= k <= m) largest eigenpairs of the symmetric m x m matrix
// whose lower triangle `a` holds; `a` is overwritten. Each eigenvector's
// largest component (the first of equal magnitude) is made positive, so
// the same matrix gives the same vectors whatever k. Invalid when the
// decomposition fails to converge or m exceeds LAPACK's 32-bit counts.
ZResult<Eigenpairs> largest_eigenpairs(std::span<double> a, std::size_t m, std::size_t k);

}  // namespace zodi_engine::plans::matrix::lapack
