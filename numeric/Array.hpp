// Dense owning arrays for spectra and tables. Element access is unchecked:
// the filters and fits index them in their inner loops.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace quellix::numeric {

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
