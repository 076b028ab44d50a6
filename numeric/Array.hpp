// Dense owning arrays for spectra and tables. Element access is unchecked:
// the filters and fits index them in their inner loops.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace quellix::numeric {

// Failure texts of the shape checks. The combining operations they belong
// to are not provided; the texts stay so that callers and reports can use
// one wording.
namespace ArrayMessages {
inline constexpr const char *countDiffers =
    "failure: number of compornents of A is \n\t         different from that of B...";
inline constexpr const char *rowsDiffer =
    "failure: number of row (1st) compornents of A is \n\t         different from that of B...";
inline constexpr const char *columnsDiffer =
    "failure: number of column (2nd) compornents of A is \n\t         different from that of B...";
inline constexpr const char *depthDiffers =
    "failure: number of depth (3rd) compornents of A is \n\t         different from that of B...";
inline constexpr const char *fourthDiffers =
    "failure: number of 4th compornents of A is \n\t         different from that of B...";
inline constexpr const char *productShape =
    "failure: number of column (2nd) compornents of A is \n\t         different from number of row "
    "(1st) components of B...";
inline constexpr const char *matrixVectorShape =
    "failure: number of column (2nd) compornents of Array2D is \n\t         different from number "
    "of components of Array1D...";
inline constexpr const char *subarrayRange = "failure: indices for new subarray are out of ranges";
inline constexpr const char *slicePosition =
    "failure: input position to extract from array is out of ranges";
inline constexpr const char *sliceDimension =
    "failure: input dimention to extract from array is out of ranges";
}  // namespace ArrayMessages

// Carries one of the ArrayMessages texts.
class ArrayError : public std::runtime_error {
 public:
  explicit ArrayError(const char *message) : std::runtime_error(message) {}
};

template <typename T>
class Array1D {
 public:
  Array1D() : data(new T[0]), count(0) {}
  explicit Array1D(std::int32_t n, const T &fill = T()) : data(allocate(n)), count(n) {
    for (std::int32_t i = 0; i < n; ++i) data[i] = fill;
  }
  Array1D(const Array1D &other) : data(allocate(other.count)), count(other.count) {
    copyFrom(other);
  }
  Array1D(Array1D &&other) noexcept : data(std::move(other.data)), count(other.count) {
    other.data.reset(new (std::nothrow) T[0]);
    other.count = 0;
  }
  Array1D &operator=(const Array1D &other) {
    if (this != &other) {
      resize(other.count);
      copyFrom(other);
    }
    return *this;
  }
  Array1D &operator=(Array1D &&other) noexcept {
    if (this != &other) {
      data.swap(other.data);
      std::swap(count, other.count);
    }
    return *this;
  }
  ~Array1D() = default;

  // A new count gives a new block whose elements are not set; the same
  // count keeps block and contents.
  void resize(std::int32_t n) {
    if (n == count) return;
    data.reset(allocate(n));
    count = n;
  }

  T &operator[](std::int32_t i) { return data[i]; }
  const T &operator[](std::int32_t i) const { return data[i]; }
  std::int32_t size() const { return count; }
  T *begin() { return data.get(); }
  T *end() { return data.get() + count; }
  const T *begin() const { return data.get(); }
  const T *end() const { return data.get() + count; }

  std::unique_ptr<T[]> data;
  std::int32_t count;

 private:
  static T *allocate(std::int32_t n) {
    // A negative count cannot be allocated; it fails like any other
    // allocation failure.
    if (n < 0) throw std::bad_array_new_length();
    return new T[static_cast<std::size_t>(n)];
  }
  void copyFrom(const Array1D &other) {
    for (std::int32_t i = 0; i < count; ++i) data[i] = other.data[i];
  }
};

// Rows of one contiguous block, row i at i x columns; the row table points
// into the block, so that t[i][j] costs no multiplication.
template <typename T>
class Array2D {
 public:
  Array2D(std::int32_t r, std::int32_t c) : rowCount(r), columnCount(c) {
    if (r < 1 || c < 0) throw std::bad_array_new_length();
    block.reset(new T[static_cast<std::size_t>(r) * static_cast<std::size_t>(c)]);
    rowTable.reset(new T *[static_cast<std::size_t>(r)]);
    for (std::int32_t i = 0; i < r; ++i) rowTable[i] = block.get() + rowStart(i);
  }
  Array2D(const Array2D &other) : Array2D(other.rowCount, other.columnCount) {
    std::copy(other.block.get(), other.block.get() + rowStart(rowCount), block.get());
  }
  // A moved-from table has no rows.
  Array2D(Array2D &&other) noexcept
      : block(std::move(other.block)),
        rowTable(std::move(other.rowTable)),
        rowCount(std::exchange(other.rowCount, 0)),
        columnCount(std::exchange(other.columnCount, 0)) {}
  Array2D &operator=(const Array2D &) = delete;
  Array2D &operator=(Array2D &&other) noexcept {
    if (this != &other) {
      block = std::move(other.block);
      rowTable = std::move(other.rowTable);
      rowCount = std::exchange(other.rowCount, 0);
      columnCount = std::exchange(other.columnCount, 0);
    }
    return *this;
  }
  ~Array2D() = default;

  T *operator[](std::int32_t i) { return rowTable[i]; }
  const T *operator[](std::int32_t i) const { return rowTable[i]; }
  std::int32_t rows() const { return rowCount; }
  std::int32_t columns() const { return columnCount; }

 private:
  std::size_t rowStart(std::int32_t i) const {
    return static_cast<std::size_t>(i) * static_cast<std::size_t>(columnCount);
  }

  std::unique_ptr<T[]> block;
  std::unique_ptr<T *[]> rowTable;
  std::int32_t rowCount;
  std::int32_t columnCount;
};

}  // namespace quellix::numeric
