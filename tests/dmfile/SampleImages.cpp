/*
 * Builds three images with fixed pixels, calibrations and nested tags, so that repeated runs give
 * the same data to write and read back. The helpers fill parts of an image or return tag groups,
 * and the three public functions combine them. filteredSpectrum() starts from edsSpectrum() and
 * replaces its pixels, so a change to the plain spectrum's tags or calibration shows in both. Each
 * call builds a new image, which the caller owns and may alter freely.
 */
#include "SampleImages.hpp"

#include <cmath>

namespace quellix::standalone::samples {

namespace {

TagValue text(const char *s) { return TagValue::string(s); }
TagValue real(double x) { return TagValue::real(x); }

// Pixels are stored row by row, so i % n is the channel and i / n the row; the first dimension
// must not be 0. The peak moves up one channel per row, which makes swapped axes visible. Only the
// peak is rounded down: at channel 747 of the first row the value is 40 + 7.47 + 5000 = 5047.47.
void fillSpectrum(Image &image, double peakChannel) {
  const std::int64_t n = image.dimensions[0].size;
  for (std::int64_t i = 0; i < image.count(); ++i) {
    const double channel = static_cast<double>(i % n), row = static_cast<double>(i / n);
    const double peak = 5000.0 * std::exp(-0.5 * std::pow((channel - peakChannel - row) / 6.0, 2));
    image.setValue(i, 40.0 + 0.01 * channel + std::floor(peak));
  }
}

// The index is not checked, so `dimension` must be one the image was created with.
void setCalibration(Image &image, int dimension, float origin, float scale, const char *unit) {
  image.dimensions[static_cast<std::size_t>(dimension)].origin = origin;
  image.dimensions[static_cast<std::size_t>(dimension)].scale = scale;
  image.dimensions[static_cast<std::size_t>(dimension)].unit = unit;
}

// With `items` set, a list also describes three of the tags by label and path; each "Tag path"
// must match a tag set below.
void microscopeInfo(TagGroup &tags, bool items) {
  if (items) {
    auto list = TagGroup::make(true);
    const char *labels[] = {"Microscope", "Operator", "Specimen"};
    for (const char *label : labels) {
      auto entry = TagGroup::make();
      entry->setPath("Data Type", TagValue::integer(20));
      entry->setPath("Label", text(label));
      entry->setPath("Tag path", TagValue::string(std::string("Microscope Info:") + label));
      // The largest 32-bit int as index lies past the end of any list built here.
      list->insert(2147483647, TagValue::group(entry));
    }
    tags.setPath("Microscope Info:Items", TagValue::group(list));
  }
  tags.setPath("Microscope Info:Microscope", text(""));
  // The µ is not ASCII and is copied byte by byte from this source, so the file must stay saved as
  // UTF-8.
  tags.setPath("Microscope Info:Operator", text("Operator µ"));
  tags.setPath("Microscope Info:Specimen", text(""));
  tags.setPath("Microscope Info:Emission current (uA)", real(4.5));
  tags.setPath("Microscope Info:Illumination Mode", text("STEM"));
  tags.setPath("Microscope Info:Imaging Mode", text("IMG"));
  tags.setPath("Microscope Info:Indicated Magnification", real(320000));
  tags.setPath("Microscope Info:Operation Mode", text("SCIMG"));
  tags.setPath("Microscope Info:Probe Current (nA)", real(0.25));
  tags.setPath("Microscope Info:Probe Size (nm)", real(1.5));
  tags.setPath("Microscope Info:Voltage", real(200));
}

// Channels and Dispersion repeat the size and scale that edsSpectrum() uses, 2048 and 0.01, and
// have to be changed together with them.
TagGroupPtr acquisition() {
  auto g = TagGroup::make();
  g->setPath("Channels", TagValue::integer(2048));
  g->setPath("Date", text("03/14/2024"));
  g->setPath("Dispersion (kV)", real(0.01));
  g->setPath("End time", text("10:20:30 AM"));
  g->setPath("Energy cut off (V)", real(0));
  g->setPath("Energy Range (kV)", real(20));
  g->setPath("Exposure (s)", real(100.5));
  g->setPath("Live Time multiplier", real(10));
  g->setPath("Start time", text("10:18:50 AM"));
  return g;
}

TagGroupPtr detectorInfo() {
  auto g = TagGroup::make();
  g->setPath("Active layer", real(0.45));
  g->setPath("Azimuthal angle", real(45));
  g->setPath("Dead layer", real(0.01));
  g->setPath("Detector type", text("SIUTW"));
  g->setPath("Elevation angle", real(18));
  g->setPath("Fano factor", real(0.1132));
  g->setPath("Gold layer", real(0));
  g->setPath("Incident angle", real(90));
  g->setPath("Solid angle", real(0.7));
  g->setPath("Stage x-tilt", real(0));
  g->setPath("Stage y-tilt", real(0));
  g->setPath("Window thickness", real(0.3));
  g->setPath("Window type", TagValue::integer(0));
  g->setPath("Zero fwhm", real(0.08049));
  g->setPath("Energy resolution", real(130));
  return g;
}

// lineProfile() passes false because it puts its acquisition group under "SI" instead.
void eds(TagGroup &tags, bool withAcquisition) {
  auto g = TagGroup::make();
  if (withAcquisition) g->setPath("Acquisition", TagValue::group(acquisition()));
  g->setPath("Detector info", TagValue::group(detectorInfo()));
  g->setPath("Count rate", real(2500));
  g->setPath("Live time", real(100.5));
  g->setPath("Real time", real(120.25));
  tags.setPath("EDS", TagValue::group(g));
}

}  // namespace

std::unique_ptr<Image> edsSpectrum() {
  auto image = std::make_unique<Image>("NiOx 20kV", 2, std::vector<std::int64_t>{2048});
  fillSpectrum(*image, 747);  // Ni K-alpha, 7.47 keV
  setCalibration(*image, 0, 0.0f, 0.01f, "keV");
  image->intensityUnit = "Counts";
  microscopeInfo(*image->tags, true);
  eds(*image->tags, true);
  return image;
}

std::unique_ptr<Image> filteredSpectrum() {
  auto image = edsSpectrum();
  image->name += " (fixed tophat)";
  image->intensityUnit = "Counts/keV**2";
  // The pixels are a plain sine between -100 and 100, not the result of filtering the peak, so
  // this sample also brings negative values. Name, unit and pixels change; calibration and tags
  // carry over.
  for (std::int64_t i = 0; i < image->count(); ++i)
    image->setValue(i, std::sin(0.01 * static_cast<double>(i)) * 100.0);
  auto entry = TagGroup::make();
  entry->setPath("Operation", text("fixed tophat"));
  entry->setPath("Parameters:Fixed lobe width (eV)", real(130));
  entry->setPath("Time", text("03/14/2024, 11:02:03 AM"));
  // Processing is a list, so its single step is an entry without a label of its own.
  auto processing = TagGroup::make(true);
  processing->insert(2147483647, TagValue::group(entry));
  image->tags->setPath("Processing", TagValue::group(processing));
  return image;
}

std::unique_ptr<Image> lineProfile() {
  auto image = std::make_unique<Image>("line_", 2, std::vector<std::int64_t>{512, 20});
  fillSpectrum(*image, 300);
  // The one non-zero origin among the samples: -0.2 keV is ten channels of 0.02 below zero.
  setCalibration(*image, 0, -0.2f, 0.02f, "keV");
  setCalibration(*image, 1, 0.0f, 0.5f, "nm");
  image->intensityUnit = "Counts";
  microscopeInfo(*image->tags, false);
  image->tags->setPath("DataBar:Acquisition Date", text("03/14/2024"));
  image->tags->setPath("DataBar:Acquisition Time", text("10:20:30 AM"));
  eds(*image->tags, false);
  image->tags->setPath("SI:Acquisition", TagValue::group(acquisition()));
  return image;
}

}  // namespace quellix::standalone::samples
