#include "time/frame_bias.h"

namespace velmor {

Matrix3 frame_bias_matrix() {
  // The three angles in radians: dalpha0, xi0 and -eta0.
  constexpr double kDalpha0 = -7.078279744199226e-8;
  constexpr double kXi0 = -8.056148938997159e-8;
  constexpr double kMinusEta0 = 3.3060414542221477e-8;
  return matrix_multiply(rotation_x(kMinusEta0), matrix_multiply(rotation_y(kXi0), rotation_z(kDalpha0)));
}

}  // namespace velmor
