// Compensation: raw values times the inverse of the spillover matrix.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include <tessel/cytometry.hpp>
#include <tessel/number_text.hpp>
#include <tessel/text.hpp>

#include "system/parallel.hpp"

namespace tessel::cytometry {
namespace {

using tessel::lower;

std::string list_names(std::span<const std::string> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i == 8 && names.size() > 10) return out + ", ... (" + std::to_string(names.size()) + " in all)";
    out += (i ? ", " : "") + names[i];
  }
  return out;
}

std::size_t find_column(const std::string& name, std::span<const std::string> columns) {
  std::vector<std::size_t> exact, folded;
  const std::string key = lower(name);
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (columns[c] == name) exact.push_back(c);
    if (lower(columns[c]) == key) folded.push_back(c);
  }
  const auto& hits = exact.empty() ? folded : exact;
  if (hits.size() == 1) return hits[0];
  if (hits.empty()) {
    throw std::invalid_argument("spillover matrix names channel \"" + name +
                                "\", which the data lacks (its channels: " + list_names(columns) + ")");
  }
  std::string candidates;
  for (const auto c : hits) candidates += (candidates.empty() ? "" : ", ") + ("column " + std::to_string(c + 1) + " \"" + columns[c] + "\"");
  throw std::invalid_argument("spillover matrix channel \"" + name + "\" matches more than one data column: " +
                              candidates);
}

}  // namespace

Compensation::Compensation(const Spillover& spillover, std::span<const std::string> column_names,
                           double max_condition)
    : spillover_(spillover), n_cols_(column_names.size()) {
  const std::size_t n = spillover_.channels.size();
  if (n == 0) throw std::invalid_argument("spillover matrix names no channels");
  if (spillover_.values.size() != n * n) {
    throw std::invalid_argument("spillover matrix is not square: " + std::to_string(n) + " channels but " +
                                std::to_string(spillover_.values.size()) + " values (need " +
                                std::to_string(n * n) + ")");
  }
  for (std::size_t k = 0; k < n * n; ++k) {
    if (!std::isfinite(spillover_.values[k])) {
      throw std::invalid_argument("spillover matrix value at row " + std::to_string(k / n + 1) + ", column " +
                                  std::to_string(k % n + 1) + " is " + format_double(spillover_.values[k]) +
                                  ", not a finite number");
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (spillover_.channels[i] == spillover_.channels[j]) {
        throw std::invalid_argument("spillover matrix names channel \"" + spillover_.channels[i] + "\" twice");
      }
    }
  }
  for (const auto& name : spillover_.channels) columns_.push_back(find_column(name, column_names));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (columns_[i] == columns_[j]) {
        throw std::invalid_argument("spillover matrix channels \"" + spillover_.channels[j] + "\" and \"" +
                                    spillover_.channels[i] + "\" both match data column \"" +
                                    column_names[columns_[i]] + "\"");
      }
    }
  }
  const auto N = static_cast<Eigen::Index>(n);
  Eigen::MatrixXd S(N, N);
  for (Eigen::Index i = 0; i < N; ++i) {
    for (Eigen::Index j = 0; j < N; ++j) S(i, j) = spillover_.values[static_cast<std::size_t>(i * N + j)];
  }
  const Eigen::JacobiSVD<Eigen::MatrixXd> svd(S);
  const auto& sigma = svd.singularValues();
  const double largest = sigma(0), smallest = sigma(N - 1);
  if (!(smallest > 0) || !(largest > 0)) throw std::invalid_argument("spillover matrix is singular (condition number inf)");
  condition_ = largest / smallest;
  if (!(condition_ <= max_condition)) {
    throw std::invalid_argument("spillover matrix is " +
                                std::string(condition_ * std::numeric_limits<double>::epsilon() >= 1
                                                ? "singular"
                                                : "ill-conditioned") +
                                ": condition number " + format_double(condition_) + " exceeds " +
                                format_double(max_condition));
  }
  const Eigen::MatrixXd inverse = S.fullPivLu().inverse();
  inverse_.resize(n * n);
  for (Eigen::Index i = 0; i < N; ++i) {
    for (Eigen::Index j = 0; j < N; ++j) inverse_[static_cast<std::size_t>(i * N + j)] = inverse(i, j);
  }
}

void Compensation::apply_row(std::span<float> row) const {
  if (row.size() != n_cols_) {
    throw std::invalid_argument("compensation: a row of " + std::to_string(row.size()) + " values for " +
                                std::to_string(n_cols_) + " columns");
  }
  apply(row.data(), 1, n_cols_);
}

void Compensation::apply(FloatMatrix& rows) const { apply(rows.data(), rows.rows(), rows.cols()); }

void Compensation::apply(float* rows, std::size_t n_rows, std::size_t n_cols) const {
  if (n_cols != n_cols_) {
    throw std::invalid_argument("compensation was set up for " + std::to_string(n_cols_) +
                                " columns, the data has " + std::to_string(n_cols));
  }
  const std::size_t n = columns_.size();
  constexpr std::int64_t block = 2048;
  const auto total = static_cast<std::int64_t>(n_rows);
  parallel_for(
      (total + block - 1) / block,
      [&](std::int64_t b) {
        std::vector<double> raw(n), out(n);
        const std::int64_t end = std::min(total, (b + 1) * block);
        for (std::int64_t r = b * block; r < end; ++r) {
          float* row = rows + static_cast<std::size_t>(r) * n_cols;
          for (std::size_t i = 0; i < n; ++i) raw[i] = row[columns_[i]];
          std::fill(out.begin(), out.end(), 0.0);
          for (std::size_t i = 0; i < n; ++i) {
            const double v = raw[i];
            const double* inv = inverse_.data() + i * n;
            for (std::size_t j = 0; j < n; ++j) out[j] += v * inv[j];
          }
          for (std::size_t j = 0; j < n; ++j) row[columns_[j]] = static_cast<float>(out[j]);
        }
      },
      2);
}

}  // namespace tessel::cytometry
