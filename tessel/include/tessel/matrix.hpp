// Owning row-major matrix shared by the whole library: data matrices, layouts,
// gradients and pair arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tessel {

template <class T>
class Matrix {
 public:
  using value_type = T;

  // An empty 0 x 0 matrix.
  Matrix() = default;
  // rows x cols, zero-filled.
  Matrix(std::size_t rows, std::size_t cols) : rows_(rows), cols_(cols), values_(rows * cols) {}
  // rows x cols taking row-major `values`; their count must be rows * cols.
  Matrix(std::size_t rows, std::size_t cols, std::vector<T> values)
      : rows_(rows), cols_(cols), values_(std::move(values)) {
    if (values_.size() != rows * cols) {
      throw std::invalid_argument("Matrix of " + std::to_string(rows) + " x " + std::to_string(cols) +
                                  " needs " + std::to_string(rows * cols) + " values, got " +
                                  std::to_string(values_.size()));
    }
  }

  std::size_t rows() const noexcept { return rows_; }
  std::size_t cols() const noexcept { return cols_; }
  std::size_t size() const noexcept { return values_.size(); }
  bool empty() const noexcept { return values_.empty(); }

  T* data() noexcept { return values_.data(); }
  const T* data() const noexcept { return values_.data(); }

  T& operator()(std::size_t r, std::size_t c) noexcept { return values_[r * cols_ + c]; }
  const T& operator()(std::size_t r, std::size_t c) const noexcept { return values_[r * cols_ + c]; }

  std::span<T> row(std::size_t r) noexcept { return {values_.data() + r * cols_, cols_}; }
  std::span<const T> row(std::size_t r) const noexcept { return {values_.data() + r * cols_, cols_}; }

  // The row-major values, for bulk work.
  std::vector<T>& values() noexcept { return values_; }
  const std::vector<T>& values() const noexcept { return values_; }

  friend bool operator==(const Matrix& a, const Matrix& b) {
    return a.rows_ == b.rows_ && a.cols_ == b.cols_ && a.values_ == b.values_;
  }

 private:
  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
  std::vector<T> values_;
};

using FloatMatrix = Matrix<float>;         // data matrices, layouts, gradients
using PairArray = Matrix<std::int32_t>;    // m x 2 pair arrays; also the n x k candidate table
using Snapshots = std::vector<FloatMatrix>;  // 13 layouts, slot k = checkpoint k

// Single-precision copy of any arithmetic matrix.
template <class T>
FloatMatrix to_float(const Matrix<T>& X) {
  FloatMatrix out(X.rows(), X.cols());
  const T* src = X.data();
  float* dst = out.data();
  for (std::size_t i = 0, e = X.size(); i < e; ++i) dst[i] = static_cast<float>(src[i]);
  return out;
}

}  // namespace tessel
