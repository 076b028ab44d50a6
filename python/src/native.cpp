// quellix._native: a session of the stand-alone host with the module loaded,
// the module's script functions called as the tool calls them, and image
// files read and written by the host's own readers and writers.
//
// An image crosses into Python as a raw tuple (name, data, axes,
// intensity unit, tags as image-JSON text); the package's Spectrum wraps
// it. Data go as numpy arrays in storage order, dimension 0 as the last
// numpy axis; tags go as the "tags" value of a JSON image so that their
// types are those of the image files. The NiOx results go as the text of
// the tool's JSON object.
#include <dlfcn.h>
#include <limits.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "standalone/ImageFiles.hpp"
#include "standalone/Module.hpp"
#include "standalone/NiOxResults.hpp"
#include "standalone/ScriptCall.hpp"
#include "standalone/StandaloneHost.hpp"
#include "standalone/dmfile/DMFile.hpp"

namespace py = pybind11;
using namespace quellix::standalone;

namespace {

// A script error raised by a call; Python's quellix.ScriptError.
class ScriptError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The module file beside this extension, as the tool finds it beside itself.
std::string defaultModulePath() {
  Dl_info info{};
  std::string dir = ".";
  if (dladdr(reinterpret_cast<void *>(&defaultModulePath), &info) && info.dli_fname) {
    const std::string self = info.dli_fname;
    const std::size_t slash = self.find_last_of('/');
    if (slash != std::string::npos) dir = self.substr(0, slash);
  }
  return dir + "/libDMQuellix.so";
}

std::string realPath(const std::string &path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// While the module runs, the process's standard output points at standard
// error: the module's diagnostic line must not mix into the user's output.
class StandardOutputDiverted {
 public:
  StandardOutputDiverted() {
    std::cout.flush();
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    if (saved_ >= 0 && dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
      close(saved_);
      saved_ = -1;
    }
  }
  ~StandardOutputDiverted() {
    if (saved_ < 0) return;
    std::cout.flush();
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  StandardOutputDiverted(const StandardOutputDiverted &) = delete;
  StandardOutputDiverted &operator=(const StandardOutputDiverted &) = delete;

 private:
  int saved_ = -1;
};

// ------------------------------------------------------------ images

using RawAxis = std::tuple<std::int64_t, double, double, std::string>;
using RawImage = std::tuple<std::string, py::array, std::vector<RawAxis>, std::string, std::string>;

py::dtype dtypeOf(std::int32_t dataType) {
  switch (dataType) {
    case DMHOST_INT16:
      return py::dtype::of<std::int16_t>();
    case DMHOST_REAL4:
      return py::dtype::of<float>();
    case DMHOST_UINT8:
      return py::dtype::of<std::uint8_t>();
    case DMHOST_INT32:
      return py::dtype::of<std::int32_t>();
    case DMHOST_INT8:
      return py::dtype::of<std::int8_t>();
    case DMHOST_UINT16:
      return py::dtype::of<std::uint16_t>();
    case DMHOST_UINT32:
      return py::dtype::of<std::uint32_t>();
    case DMHOST_REAL8:
      return py::dtype::of<double>();
    case DMHOST_BINARY:
      return py::dtype::of<bool>();
    default:
      throw std::invalid_argument("an image of unknown data type " + std::to_string(dataType));
  }
}

// The host data type of a numpy dtype, or 0.
std::int32_t dataTypeOf(const py::dtype &dtype) {
  const char kind = dtype.kind();
  const auto size = dtype.itemsize();
  if (kind == 'f') return size == 4 ? DMHOST_REAL4 : size == 8 ? DMHOST_REAL8 : 0;
  if (kind == 'b') return size == 1 ? DMHOST_BINARY : 0;
  if (kind == 'i')
    return size == 1 ? DMHOST_INT8 : size == 2 ? DMHOST_INT16 : size == 4 ? DMHOST_INT32 : 0;
  if (kind == 'u')
    return size == 1 ? DMHOST_UINT8 : size == 2 ? DMHOST_UINT16 : size == 4 ? DMHOST_UINT32 : 0;
  return 0;
}

std::string tagsJson(const Image &image) {
  // The tag tree as a one-value image writes it.
  Image carrier("", DMHOST_REAL8, {1});
  carrier.tags = image.tags;
  std::ostringstream text;
  writeJsonImage(carrier, text);
  return text.str();
}

RawImage toRaw(const Image &image) {
  const std::size_t n = image.dimensions.size();
  std::vector<py::ssize_t> shape(n);
  std::vector<RawAxis> axes;
  for (std::size_t i = 0; i < n; ++i) {
    const Dimension &d = image.dimensions[n - 1 - i];
    shape[i] = static_cast<py::ssize_t>(d.size);
    axes.emplace_back(d.size, d.origin, d.scale, d.unit);
  }
  py::array data(dtypeOf(image.dataType()), shape);
  if (image.dataType() == DMHOST_BINARY) {
    const auto *from = static_cast<const unsigned char *>(image.data());
    auto *to = static_cast<bool *>(data.mutable_data());
    for (std::int64_t i = 0; i < image.count(); ++i) to[i] = from[i] != 0;
  } else {
    std::memcpy(data.mutable_data(), image.data(), image.byteSize());
  }
  return {image.name, data, axes, image.intensityUnit, tagsJson(image)};
}

// An image from the package's parts; the tags text is the "tags" value of
// a JSON image.
std::unique_ptr<Image> fromRaw(const std::string &name, const py::array &data,
                               const std::vector<RawAxis> &axes, const std::string &intensityUnit,
                               const std::string &tags) {
  const std::int32_t dataType = dataTypeOf(data.dtype());
  if (dataType == 0)
    throw py::type_error("Spectrum data of dtype " + py::str(data.dtype()).cast<std::string>() +
                         " has no host data type");
  if (!(data.flags() & py::array::c_style))
    throw py::value_error("Spectrum data must be C-contiguous");
  if (static_cast<std::size_t>(data.ndim()) != axes.size() || axes.empty())
    throw py::value_error("Spectrum data and axes disagree in their number of dimensions");
  std::vector<std::int64_t> sizes;
  for (py::ssize_t i = data.ndim() - 1; i >= 0; --i) sizes.push_back(data.shape(i));

  std::istringstream json(
      "{\"name\":\"\",\"dataType\":12,\"dimensions\":[{\"size\":1}],"
      "\"data\":[0],\"tags\":" +
      tags + "}");
  std::unique_ptr<Image> carrier;
  try {
    carrier = readJsonImage(json, "Spectrum.tags");
  } catch (const std::exception &e) {
    throw py::value_error(e.what());
  }
  std::unique_ptr<Image> image;
  try {
    image = std::make_unique<Image>(name, dataType, sizes);
  } catch (const HostFailure &e) {
    throw py::value_error(e.what());
  }
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const RawAxis &axis = axes[axes.size() - 1 - i];
    Dimension &d = image->dimensions[i];
    d.origin = static_cast<float>(std::get<1>(axis));
    d.scale = static_cast<float>(std::get<2>(axis));
    d.unit = std::get<3>(axis);
  }
  image->intensityUnit = intensityUnit;
  image->tags = carrier->tags;
  if (dataType == DMHOST_BINARY) {
    const auto *from = static_cast<const bool *>(data.data());
    auto *to = static_cast<unsigned char *>(image->data());
    for (std::int64_t i = 0; i < image->count(); ++i) to[i] = from[i] ? 1 : 0;
  } else {
    std::memcpy(image->data(), data.data(), image->byteSize());
  }
  return image;
}

// The OSError subclass of errno (FileNotFoundError, PermissionError, ...).
[[noreturn]] void throwOpenError(const std::string &path) {
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
  throw py::error_already_set();
}

RawImage readJson(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throwOpenError(path);
  try {
    return toRaw(*readJsonImage(in, path));
  } catch (const ImageFileError &e) {
    throw py::value_error(e.what());
  }
}

RawImage readDM(const std::string &path) {
  try {
    return toRaw(*readDMFile(path));
  } catch (const Error &e) {
    throw py::value_error(e.what());
  }
}

// Writes by format: "json", "csv", "dm3", "dm4".
void writeImage(const std::string &name, const py::array &data, const std::vector<RawAxis> &axes,
                const std::string &intensityUnit, const std::string &tags, const std::string &path,
                const std::string &format) {
  const std::unique_ptr<Image> image = fromRaw(name, data, axes, intensityUnit, tags);
  if (format == "dm3" || format == "dm4") {
    try {
      writeDMFile(*image, path, format == "dm3" ? 3 : 4);
    } catch (const Error &e) {
      throw py::value_error(e.what());
    }
    return;
  }
  if (format != "json" && format != "csv") throw py::value_error("unknown image format " + format);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) throwOpenError(path);
  if (format == "csv")
    writeCsvImage(*image, file, Host::defaultWorkerThreads());
  else
    writeJsonImage(*image, file, Host::defaultWorkerThreads());
  file.flush();
  if (!file) throwOpenError(path);
}

// ------------------------------------------------------------ session

class NativeSession {
 public:
  NativeSession(const std::optional<std::string> &modulePath, py::object resultSink)
      : path_(modulePath.value_or(defaultModulePath())),
        ownModule_(realPath(path_) == realPath(defaultModulePath())),
        sink_(std::move(resultSink)) {
    try {
      StandardOutputDiverted diverted;
      session_ = std::make_unique<Session>(path_);
    } catch (const HostInUse &) {
      throw std::runtime_error("another quellix session is open: close it first");
    }
    host().setResultSink([this](const std::string &text) { deliver(text); });
    if (auto error = host().takeScriptError()) {
      session_.reset();
      throw ScriptError(*error);
    }
  }

  void close() { session_.reset(); }
  bool closed() const { return !session_; }
  const std::string &modulePath() const { return path_; }
  bool ownModule() const { return ownModule_; }

  Host &host() {
    if (!session_) throw std::runtime_error("the quellix session is closed");
    return session_->host();
  }

  std::string version() { return host().stringText(call("Quellix_version", {}).string()); }

  double memory(std::uint32_t selector) {
    return std::get<double>(call("Quellix_GetMemorySize", {selector}).value);
  }

  RawImage emsaToDM(const std::string &path) {
    Strings s(host());
    return takeImage(call("Quellix_EMSAtoDM", {s(path)}), "Quellix_EMSAtoDM");
  }

  RawImage emsasToDMLP(const std::string &folder, const std::string &prefix,
                       const std::string &extension, std::int32_t first, std::int32_t last,
                       double step, const std::string &unit) {
    Strings s(host());
    return takeImage(call("Quellix_EMSAstoDMLP",
                          {s(folder), s(prefix), s(extension), first, last, step, s(unit)}),
                     "Quellix_EMSAstoDMLP");
  }

  RawImage spectrumFilter(const std::string &name, const py::array &data,
                          const std::vector<RawAxis> &axes, const std::string &intensityUnit,
                          const std::string &tags, std::uint32_t type,
                          std::optional<double> resolution) {
    std::unique_ptr<Image> image = fromRaw(name, data, axes, intensityUnit, tags);
    if (resolution)
      image->tags->setPath("EDS:Detector info:Energy resolution", TagValue::real(*resolution));
    const OwnedImage input = host().addImage(std::move(image));
    OwnedImage output;
    call("Quellix_SpectrumFilter", {input.get(), type, output.variable()});
    if (!output) throw ScriptError("Quellix_SpectrumFilter made no image");
    return toRaw(host().image(output.get()));
  }

  // The report text as the tool prints it, the fitted curve, the script
  // error if the call raised one (the report written so far still comes),
  // and the results as the tool's JSON object for `file` (none on another
  // module than the package's own, whose analyses may differ from those
  // linked in here).
  std::tuple<std::string, std::optional<RawImage>, std::optional<std::string>,
             std::optional<std::string>>
  niox(const std::string &name, const py::array &data, const std::vector<RawAxis> &axes,
       const std::string &intensityUnit, const std::string &tags, bool resolution, bool holeCount,
       bool fiori, bool total, bool solidAngle, std::optional<double> thickness,
       const std::string &file) {
    const OwnedImage input = host().addImage(fromRaw(name, data, axes, intensityUnit, tags));
    OwnedImage fit;
    const std::size_t windowsBefore = host().windows().size();
    std::optional<std::string> error;
    try {
      call("Quellix_NiOx", {input.get(), resolution, holeCount, fiori, total, solidAngle,
                            thickness.value_or(0.0), fit.variable()});
    } catch (const ScriptError &e) {
      error = e.what();
    }
    std::string report;
    const auto &windows = host().windows();
    for (std::size_t i = windowsBefore; i < windows.size(); ++i)
      report += windows[i].title + "\n" + windows[i].text;
    std::optional<std::string> results;
    if (!error && ownModule_) {
      try {
        const quellix::niox::Selection selection{resolution, holeCount, fiori, total, solidAngle};
        const FileResults evaluated =
            evaluateImage(file, host().image(input.get()), selection, thickness);
        const py::object stderrFile = py::module_::import("sys").attr("stderr");
        for (const std::string &note : evaluated.facts.notes)
          stderrFile.attr("write")("note: " + note + "\n");
        results = resultsJson(evaluated).dump();
      } catch (const std::runtime_error &e) {
        error = e.what();
      }
    }
    std::optional<RawImage> curve;
    if (fit && !error) curve = toRaw(host().image(fit.get()));
    return {report, curve, error, results};
  }

  std::vector<std::string> functions() {
    std::vector<std::string> texts;
    for (const auto &f : host().functions()) texts.push_back(f.signatureText);
    return texts;
  }

 private:
  // Host strings for the arguments of one call, given back afterwards.
  class Strings {
   public:
    explicit Strings(Host &host) : host_(host) {}
    DMHostString *operator()(const std::string &text) {
      held_.push_back(host_.newString(text));
      return held_.back().get();
    }

   private:
    Host &host_;
    std::vector<OwnedString> held_;
  };

  ScriptResult call(const std::string &name, const std::vector<ScriptArg> &args) {
    ScriptResult result;
    {
      StandardOutputDiverted diverted;
      result = callScriptFunction(host(), name, args);
    }
    if (pending_) {
      // The sink raised: its error is the call's, after the module is done.
      py::error_already_set error = std::move(*pending_);
      pending_.reset();
      throw error;
    }
    if (result.error) throw ScriptError(*result.error);
    return result;
  }

  RawImage takeImage(const ScriptResult &result, const std::string &function) {
    if (!result.image()) throw ScriptError(function + " returned no image");
    return toRaw(host().image(result.image()));
  }

  // Results lines go to the Python sink; an exception there must not cross
  // into the module, so it waits for the end of the call.
  void deliver(const std::string &text) {
    if (sink_.is_none() || pending_) return;
    try {
      sink_(text);
    } catch (py::error_already_set &e) {
      pending_.emplace(std::move(e));
    }
  }

  std::string path_;
  bool ownModule_;
  py::object sink_;
  std::optional<py::error_already_set> pending_;
  std::unique_ptr<Session> session_;
};

}  // namespace

PYBIND11_MODULE(_native, m) {
  m.doc() = "The stand-alone host with the DMQuellix module, for the quellix package";
  py::register_exception<ScriptError>(m, "ScriptError", PyExc_RuntimeError);
  // Arguments the host refuses are a ValueError, as for std::invalid_argument.
  py::register_exception_translator([](std::exception_ptr thrown) {
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const ArgumentError &e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    }
  });

  m.def("default_module_path", &defaultModulePath);
  m.def("read_json", &readJson, py::arg("path"));
  m.def("read_dm", &readDM, py::arg("path"));
  m.def("write_image", &writeImage);

  py::class_<NativeSession>(m, "NativeSession")
      .def(py::init<const std::optional<std::string> &, py::object>(), py::arg("module_path"),
           py::arg("result_sink"))
      .def("close", &NativeSession::close)
      .def_property_readonly("closed", &NativeSession::closed)
      .def_property_readonly("module_path", &NativeSession::modulePath)
      .def_property_readonly("own_module", &NativeSession::ownModule)
      .def("version", &NativeSession::version)
      .def("memory", &NativeSession::memory)
      .def("emsa_to_dm", &NativeSession::emsaToDM)
      .def("emsas_to_dmlp", &NativeSession::emsasToDMLP)
      .def("spectrum_filter", &NativeSession::spectrumFilter)
      .def("niox", &NativeSession::niox)
      .def("functions", &NativeSession::functions)
      .def_property_readonly("live_references",
                             [](NativeSession &s) { return s.host().liveReferences(); })
      .def_property_readonly("held_locks", [](NativeSession &s) { return s.host().heldLocks(); })
      .def_property_readonly("misuses", [](NativeSession &s) { return s.host().misuses(); })
      .def("fail_operation", [](NativeSession &s, std::uint64_t k) { s.host().failOperation(k); })
      .def_property_readonly("operation_count",
                             [](NativeSession &s) { return s.host().operationCount(); })
      .def("reset_operation_count", [](NativeSession &s) { s.host().resetOperationCount(); });
}
