#include <gtest/gtest.h>

#include <utility>

#include "numeric/Array.hpp"

namespace quellix::numeric {
namespace {

TEST(Array1D, DefaultIsEmptyAndTakesTheSourceCountOnAssignment) {
  Array1D<double> a;
  EXPECT_EQ(a.size(), 0);
  Array1D<double> b(3, 2.5);
  a = b;
  ASSERT_EQ(a.size(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a[i], 2.5);
  b[0] = 7.0;
  EXPECT_EQ(a[0], 2.5) << "assignment must copy, not share";
}

TEST(Array1D, ResizeKeepsBlockOnlyForTheSameCount) {
  Array1D<double> a(4, 1.0);
  const double *block = a.begin();
  a.resize(4);
  EXPECT_EQ(a.begin(), block);
  EXPECT_EQ(a[3], 1.0);
  a.resize(6);
  EXPECT_EQ(a.size(), 6);
}

TEST(Array1D, AssignmentReusesTheBlockForTheSameCount) {
  Array1D<double> a(3, 0.0), same(3, 4.0), other(5, 9.0);
  const double *block = a.begin();
  a = same;
  EXPECT_EQ(a.begin(), block);
  EXPECT_EQ(a[2], 4.0);
  a = other;
  EXPECT_EQ(a.size(), 5);
  EXPECT_EQ(a[4], 9.0);
}

TEST(Array1D, NegativeCountFailsAsAnAllocationFailure) {
  EXPECT_THROW(Array1D<double>(-1), std::bad_alloc);
  Array1D<double> a;
  EXPECT_THROW(a.resize(-5), std::bad_alloc);
  EXPECT_EQ(a.size(), 0);
}

TEST(Array2D, RowsAndElementsAreContiguous) {
  Array2D<double> t(4, 2);
  EXPECT_EQ(t.rows(), 4);
  EXPECT_EQ(t.columns(), 2);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(&t[i][1], &t[i][0] + 1);
    if (i + 1 < 4) {
      EXPECT_EQ(&t[i + 1][0], &t[i][1] + 1);
    }
  }
}

TEST(Array2D, MovesItsRowsAndLeavesNone) {
  Array2D<double> t(3, 2);
  t[2][1] = 7.5;
  const double *row = t[2];
  Array2D<double> moved(std::move(t));
  EXPECT_EQ(moved.rows(), 3);
  EXPECT_EQ(moved.columns(), 2);
  EXPECT_EQ(moved[2], row);
  EXPECT_EQ(moved[2][1], 7.5);
  EXPECT_EQ(t.rows(), 0);
  Array2D<double> assigned(1, 1);
  assigned = std::move(moved);
  EXPECT_EQ(assigned.rows(), 3);
  EXPECT_EQ(assigned[2][1], 7.5);
  EXPECT_EQ(moved.rows(), 0);
}

}  // namespace
}  // namespace quellix::numeric
