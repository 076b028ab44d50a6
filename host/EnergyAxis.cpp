#include "host/EnergyAxis.hpp"

namespace quellix::host {

EnergyAxis readEnergyAxis(const ImageRef &image) {
  EnergyAxis axis;
  axis.name = ImageGetName(image);
  axis.n = ImageGetDimensionSize(image, 0);
  axis.origin = ImageGetDimensionOrigin(image, 0);
  axis.scale = ImageGetDimensionScale(image, 0);
  axis.unit = ImageGetDimensionUnitString(image, 0);
  const numeric::KeVCalibration keV = numeric::calibrationInKeV(axis.origin, axis.scale, axis.unit);
  axis.kind = keV.kind;
  axis.originKeV = keV.origin;
  axis.scaleKeV = keV.scale;
  axis.unitKeV = keV.unit;
  return axis;
}

}  // namespace quellix::host
