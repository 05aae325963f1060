/*
 * Checks the IAU 2006 CIP coordinates X and Y, the CIO locator s, and the
 * celestial-to-intermediate matrix built from them against ERFA reference rows for every date. It
 * also checks the matrix with pole offsets and the matrix at the pole.
 */
#include "time/intermediate_frame.h"

#include <gtest/gtest.h>

#include <cmath>

#include "time/erfa_reference.h"

namespace velmor {
namespace {

using erfa_reference::kDates;

// Oracle: pyerfa (ERFA 2.0.1) xys06a, s06 and c2ixys over years -3000 to +3000. Same series and formulas, so X, Y
// (up to 0.4 rad at 30 centuries) agree to 1e-14 and s and the matrices to rounding.
TEST(IntermediateFrame, MatchesErfa) {
  for (const auto& row : kDates) {
    SCOPED_TRACE(testing::Message() << row.day << " + " << row.fraction);
    const SplitJulianDate t{row.day, row.fraction};
    double x = 0, y = 0, s = 0;
    cip_xys_iau2006(t, &x, &y, &s);
    EXPECT_NEAR(x, row.xys06a[0], 1e-14);
    EXPECT_NEAR(y, row.xys06a[1], 1e-14);
    EXPECT_NEAR(s, row.xys06a[2], 1e-15);
    // The date is passed as two doubles, with X and Y taken from the s06 row; the result is
    // compared with ERFA's s06.
    EXPECT_NEAR(cio_locator_s(static_cast<double>(row.day), row.fraction, row.s06[0], row.s06[1]), row.s06[2], 1e-15);

    const Matrix3 c2i = cip_matrix_from_xys(row.xys06a[0], row.xys06a[1], row.xys06a[2]);
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(c2i.m[k], row.c2ixys[k], 1e-15) << "element " << k;

    Matrix3 offset;
    // Pole offsets from the reference data; ERFA's matrix for the offset pole is the oracle.
    ASSERT_TRUE(cio_matrix_with_pole_offsets(t, &offset, erfa_reference::kPoleOffset[0], erfa_reference::kPoleOffset[1]));
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(offset.m[k], row.c2i_offset[k], 1e-14) << "offset element " << k;

    Matrix3 plain;
    // With zero offsets the result must equal, bit for bit, the matrix built from this code's own
    // X, Y and s.
    ASSERT_TRUE(cio_matrix_with_pole_offsets(t, &plain, 0.0, 0.0));
    const Matrix3 direct = cip_matrix_from_xys(x, y, s);
    for (int k = 0; k < 9; ++k) EXPECT_EQ(plain.m[k], direct.m[k]);
  }
}

TEST(IntermediateFrame, MatrixAtThePole) {
  const Matrix3 identity = cip_matrix_from_xys(0.0, 0.0, 0.0);
  // Indices 0, 4 and 8 are the diagonal of the row-major 3x3 matrix.
  for (int k = 0; k < 9; ++k) EXPECT_EQ(identity.m[k], k % 4 == 0 ? 1.0 : 0.0);
  const double s = 1e-3;
  // With X = Y = 0 only s remains, so the matrix is a rotation by s about the z axis.
  const Matrix3 spin = cip_matrix_from_xys(0.0, 0.0, s);
  const double want[9] = {std::cos(s), -std::sin(s), 0, std::sin(s), std::cos(s), 0, 0, 0, 1};
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(spin.m[k], want[k], 1e-18);
  // A null output is refused.
  EXPECT_FALSE(cio_matrix_with_pole_offsets(kJ2000, nullptr, 0.0, 0.0));
}

}  // namespace
}  // namespace velmor
