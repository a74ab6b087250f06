#include <tessel/tessel.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "linalg/linalg.hpp"
#include "linalg/products.hpp"
#include "support.hpp"

namespace {

using tessel::FloatMatrix;
using Columns = std::vector<std::vector<double>>;  // column vectors

// `count` orthonormal columns of length `len` (Gram-Schmidt on normal draws),
// optionally orthogonal to the all-ones vector so that they are centred.
Columns orthonormal_columns(std::size_t len, std::size_t count, tessel::Rng& rng, bool centred) {
  Columns basis;
  if (centred) basis.emplace_back(len, 1.0 / std::sqrt(static_cast<double>(len)));
  const std::size_t skip = basis.size();
  while (basis.size() < count + skip) {
    std::vector<double> v(len);
    for (double& x : v) x = rng.normal();
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& b : basis) {
        double dot = 0;
        for (std::size_t i = 0; i < len; ++i) dot += v[i] * b[i];
        for (std::size_t i = 0; i < len; ++i) v[i] -= dot * b[i];
      }
    }
    double norm = 0;
    for (double x : v) norm += x * x;
    for (double& x : v) x /= std::sqrt(norm);
    basis.push_back(v);
  }
  basis.erase(basis.begin(), basis.begin() + static_cast<std::ptrdiff_t>(skip));
  return basis;
}

// X = U diag(s) V^T + offsets, with known singular vectors; the expected
// scores of component j are s_j U_j, signed so that V_j's entry of largest
// magnitude is positive.
struct Known {
  FloatMatrix X;
  Columns expected_scores;
};

Known known_matrix(std::size_t n, std::size_t d, const std::vector<double>& s, std::uint64_t seed, bool centred,
                   double offset = 0.0) {
  tessel::Rng rng(seed);
  const Columns U = orthonormal_columns(n, s.size(), rng, centred);
  const Columns V = orthonormal_columns(d, s.size(), rng, false);
  Known k{FloatMatrix(n, d), {}};
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t c = 0; c < d; ++c) {
      double v = offset * static_cast<double>(c % 7);
      for (std::size_t j = 0; j < s.size(); ++j) v += U[j][i] * s[j] * V[j][c];
      k.X(i, c) = static_cast<float>(v);
    }
  for (std::size_t j = 0; j < s.size(); ++j) {
    std::size_t arg = 0;
    for (std::size_t c = 1; c < d; ++c)
      if (std::abs(V[j][c]) > std::abs(V[j][arg])) arg = c;
    const double sign = V[j][arg] < 0 ? -1.0 : 1.0;
    std::vector<double> col(n);
    for (std::size_t i = 0; i < n; ++i) col[i] = sign * s[j] * U[j][i];
    k.expected_scores.push_back(col);
  }
  return k;
}

void expect_scores(const FloatMatrix& got, const Known& k, std::size_t comps, double rel_tol) {
  ASSERT_EQ(got.cols(), comps);
  ASSERT_EQ(got.rows(), k.X.rows());
  for (std::size_t j = 0; j < comps; ++j) {
    double scale = 0;
    for (double v : k.expected_scores[j]) scale = std::max(scale, std::abs(v));
    for (std::size_t i = 0; i < got.rows(); ++i) {
      ASSERT_NEAR(got(i, j), k.expected_scores[j][i], rel_tol * scale) << "component " << j << ", row " << i;
    }
  }
}

const std::vector<double> spectrum = {90, 60, 40, 25, 15, 10, 6, 3};

struct Case {
  const char* name;
  std::size_t n, d;
  double tolerance;
};

class TruncatedSvd : public ::testing::TestWithParam<Case> {};

// Narrow data takes the exact solver, data of more than 1000 columns the
// randomised one; both must reproduce the known leading components.
TEST_P(TruncatedSvd, MatchesKnownDecompositionWithSignRule) {
  const Case& c = GetParam();
  const Known k = known_matrix(c.n, c.d, spectrum, 17, false);
  expect_scores(tessel::truncated_svd_scores(k.X, 5, 3), k, 5, c.tolerance);
}

TEST_P(TruncatedSvd, PcaCentresFirst) {
  const Case& c = GetParam();
  const Known k = known_matrix(c.n, c.d, spectrum, 18, true, 5.0);
  expect_scores(tessel::pca_scores(k.X, 4, 9), k, 4, c.tolerance);
  expect_scores(tessel::pca_scores(k.X, 4, std::nullopt), k, 4, c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(Solvers, TruncatedSvd,
                         ::testing::Values(Case{"exact", 300, 40, 1e-4}, Case{"exact_more_columns_than_rows", 30, 200, 1e-4},
                                           Case{"randomised", 200, 1300, 1e-3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TruncatedSvdNoise, RandomisedSolverFindsLeadingComponentsUnderNoise) {
  Known k = known_matrix(400, 1500, spectrum, 19, false);
  tessel::Rng rng(5);
  for (float& v : k.X.values()) v += static_cast<float>(0.002 * rng.normal());
  expect_scores(tessel::truncated_svd_scores(k.X, 6, 4), k, 6, 2e-2);
}

TEST(TruncatedSvdThreads, ResultsIdenticalForOneAndTwoThreads) {
  for (const std::size_t d : {std::size_t{60}, std::size_t{1100}}) {
    const Known k = known_matrix(2600, d, spectrum, 20, false);
    test_support::ThreadCount threads(1);
    const FloatMatrix one = tessel::truncated_svd_scores(k.X, 6, 11);
    const FloatMatrix pca_one = tessel::pca_scores(k.X, 2, 11);
    threads.set(2);
    EXPECT_EQ(one, tessel::truncated_svd_scores(k.X, 6, 11)) << d << " columns";
    EXPECT_EQ(pca_one, tessel::pca_scores(k.X, 2, 11)) << d << " columns";
  }
}

// A block's Gram matrix is defined by its order of operations: each entry
// summed over the rows in order, in single precision from zero, then added in
// double. Both kernels must give exactly that, on shapes that leave partial
// panels and tiles and that run past one packed slice of rows.
TEST(GramBlock, BothKernelsGiveTheRowOrderSingleSum) {
  struct Shape {
    std::int64_t count, d;
  };
  for (const Shape shape : {Shape{1, 1}, Shape{7, 5}, Shape{300, 19}, Shape{1024, 40}, Shape{600, 131}}) {
    tessel::Rng rng(static_cast<std::uint64_t>(shape.count * 1000 + shape.d));
    std::vector<float> rows(static_cast<std::size_t>(shape.count * shape.d)), mean(static_cast<std::size_t>(shape.d));
    for (float& v : rows) v = static_cast<float>(3.0 + rng.normal());
    for (float& m : mean) m = static_cast<float>(3.0 + 0.1 * rng.normal());
    const auto at = [&](std::int64_t r, std::int64_t c) { return static_cast<std::size_t>(r * shape.d + c); };
    std::vector<double> expected(static_cast<std::size_t>(shape.d * shape.d), 0.5);
    for (std::int64_t i = 0; i < shape.d; ++i)
      for (std::int64_t j = 0; j <= i; ++j) {
        float sum = 0.0f;
        for (std::int64_t r = 0; r < shape.count; ++r) {
          const float a = rows[at(r, i)] - mean[static_cast<std::size_t>(i)];
          const float b = rows[at(r, j)] - mean[static_cast<std::size_t>(j)];
          const float product = a * b;
          sum += product;
        }
        expected[at(i, j)] += static_cast<double>(sum);
      }
    for (const bool portable : {true, false}) {
      std::vector<double> G(expected.size(), 0.5);
      tessel::detail::add_gram_block(rows.data(), shape.count, shape.d, mean.data(), G.data(), portable);
      for (std::int64_t i = 0; i < shape.d; ++i)
        for (std::int64_t j = 0; j <= i; ++j)
          ASSERT_EQ(G[at(i, j)], expected[at(i, j)])
              << shape.count << " x " << shape.d << (portable ? " portable" : " widest") << " kernel, entry " << i
              << ", " << j;
      for (std::int64_t i = 0; i < shape.d; ++i)
        for (std::int64_t j = i + 1; j < shape.d; ++j) ASSERT_EQ(G[at(i, j)], 0.5) << "upper entry " << i << ", " << j;
    }
  }
}

// Scores of rows on components follow the same rule along the columns: each
// entry summed over the columns in order, in single precision from zero.
TEST(RowsTimes, BothKernelsGiveTheColumnOrderSingleSum) {
  struct Shape {
    std::int64_t count, d, k;
  };
  for (const Shape shape : {Shape{1, 1, 1}, Shape{5, 7, 3}, Shape{9, 40, 17}, Shape{6, 131, 100}}) {
    tessel::Rng rng(static_cast<std::uint64_t>(shape.count * 10000 + shape.d * 100 + shape.k));
    std::vector<float> rows(static_cast<std::size_t>(shape.count * shape.d)), mean(static_cast<std::size_t>(shape.d));
    std::vector<double> W(static_cast<std::size_t>(shape.d * shape.k));
    for (float& v : rows) v = static_cast<float>(3.0 + rng.normal());
    for (float& m : mean) m = static_cast<float>(3.0 + 0.1 * rng.normal());
    for (double& w : W) w = rng.normal();
    std::vector<float> expected(static_cast<std::size_t>(shape.count * shape.k));
    for (std::int64_t r = 0; r < shape.count; ++r)
      for (std::int64_t j = 0; j < shape.k; ++j) {
        float sum = 0.0f;
        for (std::int64_t c = 0; c < shape.d; ++c) {
          const float centred = rows[static_cast<std::size_t>(r * shape.d + c)] - mean[static_cast<std::size_t>(c)];
          const float product = centred * static_cast<float>(W[static_cast<std::size_t>(c * shape.k + j)]);
          sum += product;
        }
        expected[static_cast<std::size_t>(r * shape.k + j)] = sum;
      }
    for (const bool portable : {true, false}) {
      std::vector<float> out(expected.size(), -1.0f);
      tessel::detail::rows_times(rows.data(), shape.count, shape.d, mean.data(), W.data(), shape.k, out.data(),
                                 portable);
      for (std::size_t e = 0; e < out.size(); ++e)
        ASSERT_EQ(out[e], expected[e]) << shape.count << " x " << shape.d << " times " << shape.k
                                       << (portable ? ", portable" : ", widest") << " kernel, entry " << e;
    }
  }
}

// The randomised solver's other product, X^T Q, sums over the rows: in order,
// in single precision from zero, across slices of rows as within one.
TEST(ColumnsTimes, BothKernelsGiveTheRowOrderSingleSum) {
  struct Shape {
    std::int64_t n, d, l;
  };
  for (const Shape shape : {Shape{1, 1, 1}, Shape{7, 5, 3}, Shape{300, 19, 17}, Shape{600, 9, 120}}) {
    tessel::Rng rng(static_cast<std::uint64_t>(shape.n * 10000 + shape.d * 100 + shape.l));
    std::vector<float> X(static_cast<std::size_t>(shape.n * shape.d));
    std::vector<double> Q(static_cast<std::size_t>(shape.n * shape.l));
    for (float& v : X) v = static_cast<float>(3.0 + rng.normal());
    for (double& q : Q) q = rng.normal();
    std::vector<float> expected(static_cast<std::size_t>(shape.d * shape.l));
    for (std::int64_t c = 0; c < shape.d; ++c)
      for (std::int64_t j = 0; j < shape.l; ++j) {
        float sum = 0.0f;
        for (std::int64_t r = 0; r < shape.n; ++r) {
          const float q = static_cast<float>(Q[static_cast<std::size_t>(r * shape.l + j)]);
          const float product = X[static_cast<std::size_t>(r * shape.d + c)] * q;
          sum += product;
        }
        expected[static_cast<std::size_t>(c * shape.l + j)] = sum;
      }
    for (const bool portable : {true, false}) {
      std::vector<float> out(expected.size(), -1.0f);
      tessel::detail::columns_times(X.data(), shape.n, shape.d, Q.data(), shape.l, out.data(), portable);
      for (std::size_t e = 0; e < out.size(); ++e)
        ASSERT_EQ(out[e], expected[e]) << shape.n << " x " << shape.d << " against " << shape.l
                                       << (portable ? ", portable" : ", widest") << " kernel, entry " << e;
    }
  }
}

TEST(TruncatedSvdErrors, RefusesMoreComponentsThanTheMatrixHas) {
  const FloatMatrix X(10, 4);
  EXPECT_THROW(tessel::truncated_svd_scores(X, 5, 0), std::invalid_argument);
  EXPECT_THROW(tessel::truncated_svd_scores(FloatMatrix(3, 8), 4, 0), std::invalid_argument);
  EXPECT_THROW(tessel::pca_scores(X, 0, 0), std::invalid_argument);
}

}  // namespace
