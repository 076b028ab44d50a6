#include "import/TagTree.hpp"

#include <cmath>

namespace quellix::import {

namespace {

using host::TagGroup;

// "Data Type" of the "Items" entries: the host's code for text.
constexpr std::int32_t kTextItem = 20;

// Values the tree always carries, whatever the file says.
constexpr double kEnergyCutOff = 0.0;  // V
constexpr double kLiveTimeMultiplier = 10.0;
constexpr double kFanoFactor = 0.1132;   // silicon
constexpr double kIncidentAngle = 90.0;  // degrees
constexpr double kZeroFwhm = 0.08049;    // keV

TagGroup makeItem(const char *label, const char *path) {
  TagGroup item = host::NewTagGroup();
  host::TagGroupSetTagAsLong(item, "Data Type", kTextItem);
  host::TagGroupSetTagAsString(item, "Label", label);
  host::TagGroupSetTagAsString(item, "Tag path", path);
  return item;
}

TagGroup makeItems() {
  TagGroup specimen = makeItem("Specimen", "Microscope Info:Specimen");
  TagGroup operatorItem = makeItem("Operator", "Microscope Info:Operator");
  TagGroup microscope = makeItem("Microscope", "Microscope Info:Microscope");
  TagGroup items = host::NewTagList();
  host::TagGroupInsertTagAsTagGroup(items, DMHOST_LIST_END, specimen);
  host::TagGroupInsertTagAsTagGroup(items, DMHOST_LIST_END, operatorItem);
  host::TagGroupInsertTagAsTagGroup(items, DMHOST_LIST_END, microscope);
  return items;
}

// Updates an existing "Microscope Info" in place (tags it does not name
// stay) or fills a new one, and stores it back.
void writeMicroscopeInfo(const TagGroup &root, const emsa::EMSASpectrum &r, const TagGroup *items) {
  TagGroup info = host::NewTagGroup();
  host::TagGroupGetTagAsTagGroup(root, "Microscope Info", info);
  if (items) host::TagGroupSetTagAsTagGroup(info, "Items", *items);
  host::TagGroupSetTagAsString(info, "Microscope", "");
  host::TagGroupSetTagAsString(info, "Operator", r.owner);
  host::TagGroupSetTagAsString(info, "Specimen", "");
  host::TagGroupSetTagAsDouble(info, "Emission current (uA)", r.emission);
  host::TagGroupSetTagAsString(info, "Illumination Mode", r.illuminationMode());
  host::TagGroupSetTagAsString(info, "Imaging Mode", r.imagingMode());
  host::TagGroupSetTagAsDouble(info, "Indicated Magnification", r.magCam);
  host::TagGroupSetTagAsString(info, "Operation Mode", r.operationMode());
  host::TagGroupSetTagAsDouble(info, "Probe Current (nA)", r.probeCurrent);
  host::TagGroupSetTagAsDouble(info, "Probe Size (nm)", r.beamDiameter);
  host::TagGroupSetTagAsDouble(info, "Voltage", r.beamKV);
  host::TagGroupSetTagAsTagGroup(root, "Microscope Info", info);
}

TagGroup makeAcquisition(const emsa::EMSASpectrum &r) {
  TagGroup a = host::NewTagGroup();
  host::TagGroupSetTagAsLong(a, "Channels", r.nPoints);
  host::TagGroupSetTagAsString(a, "Date", r.dateString());
  host::TagGroupSetTagAsDouble(a, "Dispersion (kV)", r.xPerChannel);
  host::TagGroupSetTagAsString(a, "End time", r.endTimeString());
  host::TagGroupSetTagAsDouble(a, "Energy cut off (V)", kEnergyCutOff);
  host::TagGroupSetTagAsDouble(a, "Energy Range (kV)", r.energyRange());
  host::TagGroupSetTagAsDouble(a, "Exposure (s)", r.liveTime);
  host::TagGroupSetTagAsDouble(a, "Live Time multiplier", kLiveTimeMultiplier);
  host::TagGroupSetTagAsString(a, "Start time", r.startTimeString());
  return a;
}

TagGroup makeDetectorInfo(const emsa::EMSASpectrum &r) {
  TagGroup d = host::NewTagGroup();
  host::TagGroupSetTagAsDouble(d, "Active layer", r.activeLayer);
  host::TagGroupSetTagAsDouble(d, "Azimuthal angle", r.azimAngle);
  host::TagGroupSetTagAsDouble(d, "Dead layer", r.deadLayer);
  host::TagGroupSetTagAsString(d, "Detector type", r.detectorType());
  host::TagGroupSetTagAsDouble(d, "Elevation angle", r.elevAngle);
  // Only a width a top-hat can use: a file without one leaves the filters
  // to ask for it.
  if (std::isfinite(r.fwhmMnKa) && r.fwhmMnKa > 0.0) {
    host::TagGroupSetTagAsDouble(d, "Energy resolution", r.fwhmMnKa);
  }
  host::TagGroupSetTagAsDouble(d, "Fano factor", kFanoFactor);
  host::TagGroupSetTagAsDouble(d, "Gold layer", r.auWindow);
  host::TagGroupSetTagAsDouble(d, "Incident angle", kIncidentAngle);
  host::TagGroupSetTagAsDouble(d, "Solid angle", r.solidAngle);
  host::TagGroupSetTagAsDouble(d, "Stage x-tilt", r.xTilt);
  host::TagGroupSetTagAsDouble(d, "Stage y-tilt", r.yTilt);
  host::TagGroupSetTagAsDouble(d, "Window thickness", r.windowThickness());
  host::TagGroupSetTagAsLong(d, "Window type", static_cast<std::int32_t>(r.windowType));
  host::TagGroupSetTagAsDouble(d, "Zero fwhm", kZeroFwhm);
  return d;
}

// "EDS": the acquisition block only for a single spectrum.
void writeEDS(const TagGroup &root, const emsa::EMSASpectrum &r, const TagGroup *acquisition,
              const TagGroup &detector) {
  TagGroup eds = host::NewTagGroup();
  if (acquisition) host::TagGroupSetTagAsTagGroup(eds, "Acquisition", *acquisition);
  host::TagGroupSetTagAsTagGroup(eds, "Detector info", detector);
  host::TagGroupSetTagAsDouble(eds, "Count rate", r.countRate());
  host::TagGroupSetTagAsDouble(eds, "Live time", r.liveTime);
  host::TagGroupSetTagAsDouble(eds, "Real time", r.realTime);
  host::TagGroupSetTagAsTagGroup(root, "EDS", eds);
}

// "Meta Data", last: the host's own readers take the kind of spectrum from
// it. What is not ELS or CLS is X-ray, as saved files say without it.
void writeMetaData(const TagGroup &root, const emsa::EMSASpectrum &r, const char *format) {
  const char *signal = "X-ray";
  if (r.signalType == emsa::SignalType::ELS) signal = "EELS";
  if (r.signalType == emsa::SignalType::CLS) signal = "CL";
  TagGroup meta = host::NewTagGroup();
  host::TagGroupSetTagAsString(meta, "Format", format);
  host::TagGroupSetTagAsString(meta, "Signal", signal);
  host::TagGroupSetTagAsTagGroup(root, "Meta Data", meta);
}

}  // namespace

void writeSpectrumTags(const host::ImageRef &image, const emsa::EMSASpectrum &record) {
  const TagGroup root = host::ImageGetTagGroup(image);
  const TagGroup items = makeItems();
  writeMicroscopeInfo(root, record, &items);
  const TagGroup acquisition = makeAcquisition(record);
  const TagGroup detector = makeDetectorInfo(record);
  writeEDS(root, record, &acquisition, detector);
  writeMetaData(root, record, "Spectrum");
}

void writeLineProfileTags(const host::ImageRef &image, const emsa::EMSASpectrum &record) {
  const TagGroup root = host::ImageGetTagGroup(image);
  writeMicroscopeInfo(root, record, nullptr);

  TagGroup dataBar = host::NewTagGroup();
  host::TagGroupSetTagAsString(dataBar, "Acquisition Date", record.dateString());
  host::TagGroupSetTagAsString(dataBar, "Acquisition Time", record.endTimeString());
  host::TagGroupSetTagAsTagGroup(root, "DataBar", dataBar);

  const TagGroup detector = makeDetectorInfo(record);
  writeEDS(root, record, nullptr, detector);

  const TagGroup acquisition = makeAcquisition(record);
  TagGroup si = host::NewTagGroup();
  host::TagGroupSetTagAsTagGroup(si, "Acquisition", acquisition);
  host::TagGroupSetTagAsTagGroup(root, "SI", si);
  writeMetaData(root, record, "Spectrum image");
}

}  // namespace quellix::import
