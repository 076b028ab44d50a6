// quellix._native: a session of the stand-alone host with the module loaded,
// the module's script functions called as the tool calls them, and image
// files read and written by the host's own readers and writers.
//
// An image crosses into Python as a raw tuple (name, data, axes,
// intensity unit, tags as image-JSON text); the package's Spectrum wraps
// it. Data go as numpy arrays in storage order, dimension 0 as the last
// numpy axis; tags go as the "tags" value of a JSON image so that their
// types are those of the image files. The NiOx results go as the text of
// the tool's JSON object. Texts from Python come as bytes where they may be
// file names, and go back decoded as os.fsdecode does, so that a name that
// is not UTF-8 goes out and back unchanged.
#include <dlfcn.h>
#include <limits.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "emsa/EMSASpectrum.hpp"
#include "emsa/LineReader.hpp"
#include "numeric/TagPaths.hpp"
#include "numeric/Units.hpp"
#include "plots/SpectrumPlot.hpp"
#include "records/NiOxResults.hpp"
#include "standalone/ImageFiles.hpp"
#include "standalone/Module.hpp"
#include "standalone/OutputFile.hpp"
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

// Bytes as Python text, as os.fsdecode gives a file name: a message or a
// name holding a file name that is not UTF-8 cannot fail to convert.
py::str pythonText(const std::string &text) {
  PyObject *decoded =
      PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (!decoded) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(decoded);
}

[[noreturn]] void raise(PyObject *type, const std::string &text) {
  PyErr_SetObject(type, pythonText(text).ptr());
  throw py::error_already_set();
}

// ------------------------------------------------------------ calls

// One call runs in the module at a time, whichever Python thread makes it:
// the host is one per process.
// A thread waits for the lock with the interpreter released, so that the
// call it waits for can go on running its result sink; the thread holding
// it is the one inside the module, and may not close the session under
// itself or start another call.
std::mutex &callMutex() {
  static std::mutex mutex;
  return mutex;
}
thread_local bool tInCall = false;

class CallLock {
 public:
  // `what` says what was refused, for the message: "close the session".
  explicit CallLock(const char *what) {
    if (tInCall)
      throw std::runtime_error(std::string("cannot ") + what +
                               " from inside a call of the quellix module (a result sink): "
                               "the module is running on this thread");
    if (!callMutex().try_lock()) {
      py::gil_scoped_release released;
      callMutex().lock();
    }
    tInCall = true;
  }
  ~CallLock() {
    tInCall = false;
    callMutex().unlock();
  }
  CallLock(const CallLock &) = delete;
  CallLock &operator=(const CallLock &) = delete;
};

// ------------------------------------------------------------ images

// An axis as the package gives it: size, origin, scale, unit.
using RawAxis = std::tuple<std::int64_t, double, double, std::string>;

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
      raise(PyExc_ValueError, "an image of unknown data type " + std::to_string(dataType));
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

// An image as the package's Spectrum takes it, texts decoded as file names.
struct RawImage {
  py::str name;
  py::array data;  // the host's dimensions in reverse, the first one varying fastest
  py::list axes;   // (size, origin, scale, unit) of each of data's axes, in its order
  py::str intensityUnit;
  py::str tags;  // the "tags" value of a JSON image
};

RawImage toRaw(const Image &image) {
  const std::size_t n = image.dimensions.size();
  std::vector<py::ssize_t> shape(n);
  py::list axes;
  for (std::size_t i = 0; i < n; ++i) {
    const Dimension &d = image.dimensions[n - 1 - i];
    shape[i] = static_cast<py::ssize_t>(d.size);
    axes.append(py::make_tuple(d.size, d.origin, d.scale, pythonText(d.unit)));
  }
  py::array data(dtypeOf(image.dataType()), shape);
  if (image.dataType() == DMHOST_BINARY) {
    const auto *from = static_cast<const unsigned char *>(image.data());
    auto *to = static_cast<bool *>(data.mutable_data());
    for (std::int64_t i = 0; i < image.count(); ++i) to[i] = from[i] != 0;
  } else {
    std::memcpy(data.mutable_data(), image.data(), image.byteSize());
  }
  return RawImage{pythonText(image.name), data, axes, pythonText(image.intensityUnit),
                  pythonText(tagsJson(image))};
}

// An image from the package's parts; the tags text is the "tags" value of
// a JSON image.
std::unique_ptr<Image> fromRaw(const std::string &name, const py::array &data,
                               const std::vector<RawAxis> &axes, const std::string &intensityUnit,
                               const std::string &tags) {
  const std::int32_t dataType = dataTypeOf(data.dtype());
  if (dataType == 0)
    raise(PyExc_TypeError, "Spectrum data of dtype " + py::str(data.dtype()).cast<std::string>() +
                               " has no host data type");
  if (!(data.flags() & py::array::c_style))
    raise(PyExc_ValueError, "Spectrum data must be C-contiguous");
  if (static_cast<std::size_t>(data.ndim()) != axes.size() || axes.empty())
    raise(PyExc_ValueError, "Spectrum data and axes disagree in their number of dimensions");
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
    raise(PyExc_ValueError, e.what());
  }
  std::unique_ptr<Image> image;
  try {
    image = std::make_unique<Image>(name, dataType, sizes);
  } catch (const HostFailure &e) {
    raise(PyExc_ValueError, e.what());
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

// The package has refused what is not a regular file before these open it.
RawImage readJson(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throwOpenError(path);
  std::unique_ptr<Image> image;
  try {
    image = readJsonImage(in, path);
  } catch (const ImageFileError &e) {
    raise(PyExc_ValueError, e.what());
  } catch (const std::ios_base::failure &) {
    raise(PyExc_OSError, path + ": cannot read the file");
  }
  return toRaw(*image);
}

RawImage readDM(const std::string &path) {
  std::unique_ptr<Image> image;
  try {
    image = readDMFile(path);
  } catch (const Error &e) {
    raise(PyExc_ValueError, e.what());
  }
  return toRaw(*image);
}

// The keyword lines of an EMSA/MAS header as (keyword, unit, value), in file
// order, split and ended as the import's header reader does, so that the
// package can tell which keywords a file gave and keep what the import's
// tags do not hold (the file's own SIGNALTYPE, TITLE, YUNITS).
py::list readEmsaKeywords(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throwOpenError(path);
  py::list keywords;
  quellix::emsa::LineReader lines(in, 0, quellix::emsa::LineReader::kHeaderBlockSize);
  std::string_view line;
  bool terminated = false;
  std::string keyword;
  std::string unit;
  std::string value;
  try {
    while (lines.next(line, terminated) && terminated) {
      if (line.empty()) continue;
      quellix::emsa::EMSASpectrum::splitLine(std::string(line), keyword, unit, value);
      if (keyword == "SPECTRUM") break;
      keywords.append(py::make_tuple(pythonText(keyword), pythonText(unit), pythonText(value)));
    }
  } catch (const std::ios_base::failure &) {
    raise(PyExc_OSError, path + ": cannot read the file");
  }
  return keywords;
}

// Writes by format: "json", "csv", "dm3", "dm4", whole or not at all, as
// the tool writes its files.
void writeImage(const std::string &name, const py::array &data, const std::vector<RawAxis> &axes,
                const std::string &intensityUnit, const std::string &tags, const std::string &path,
                const std::string &format) {
  const std::unique_ptr<Image> image = fromRaw(name, data, axes, intensityUnit, tags);
  const int version = format == "dm3" ? 3 : format == "dm4" ? 4 : 0;
  if (version == 0 && format != "json" && format != "csv")
    raise(PyExc_ValueError, "unknown image format " + format);
  try {
    OutputFile file(path);
    const ByteSink sink = [&file](const char *bytes, std::size_t size) { file.write(bytes, size); };
    if (version != 0)
      writeDM(*image, version, sink);
    else if (format == "csv")
      writeCsvImage(*image, sink, Host::defaultWorkerThreads());
    else
      writeJsonImage(*image, sink, Host::defaultWorkerThreads());
    file.commit();
  } catch (const OutputFileError &e) {
    raise(PyExc_OSError, e.what());
  } catch (const Error &e) {
    // What the format cannot hold, refused before the first byte.
    raise(PyExc_ValueError, e.what());
  }
}

// The Ni K region of a spectrum as the tool's niox --plot draws it, with
// the fitted curve when given; each a Spectrum's raw parts.
std::string plotNiK(const py::tuple &spectrum, const std::optional<py::tuple> &fit) {
  const auto image = [](const py::tuple &raw) {
    return fromRaw(raw[0].cast<std::string>(), raw[1].cast<py::array>(),
                   raw[2].cast<std::vector<RawAxis>>(), raw[3].cast<std::string>(),
                   raw[4].cast<std::string>());
  };
  const std::unique_ptr<Image> counts = image(spectrum);
  const std::unique_ptr<Image> curve = fit ? image(*fit) : nullptr;
  try {
    return quellix::plots::plotNiKRegion(*counts, curve.get());
  } catch (const quellix::plots::EmptyPlot &e) {
    raise(PyExc_ValueError, e.what());
  }
}

// ------------------------------------------------------------ session

class NativeSession {
 public:
  NativeSession(const std::optional<std::string> &modulePath, py::object resultSink)
      : path_(modulePath.value_or(defaultModulePath())),
        ownModule_(realPath(path_) == realPath(defaultModulePath())),
        sink_(std::move(resultSink)) {
    CallLock lock("open a session");
    try {
      session_ = std::make_unique<Session>(path_);
    } catch (const HostInUse &) {
      throw std::runtime_error("another quellix session is open: close it first");
    }
    host().setResultSink([this](const std::string &text) { deliver(text); });
    host().setDiagnosticSink([this](const std::string &text) { log(text); });
    if (auto error = host().takeScriptError()) {
      session_.reset();
      throw ScriptError(*error);
    }
  }

  // Never while a call is inside the module: from another thread, after
  // the call; from the call's own thread (its sink), refused.
  void close() {
    CallLock lock("close the session");
    session_.reset();
  }
  bool closed() const { return !session_; }
  py::str modulePath() const { return pythonText(path_); }
  bool ownModule() const { return ownModule_; }

  // Only under a CallLock.
  Host &host() {
    if (!session_) throw std::runtime_error("the quellix session is closed");
    return session_->host();
  }

  // Runs `f` on the host under the call lock: the test hooks.
  template <typename F>
  auto locked(F f) {
    CallLock lock("call the module");
    return f(host());
  }

  py::str version() {
    CallLock lock("call the module");
    return pythonText(host().stringText(call("Quellix_version", {}).string()));
  }

  double memory(std::uint32_t selector) {
    CallLock lock("call the module");
    return std::get<double>(call("Quellix_GetMemorySize", {selector}).value);
  }

  RawImage emsaToDM(const std::string &path) {
    CallLock lock("call the module");
    Strings s(host());
    return takeImage(call("Quellix_EMSAtoDM", {s(path)}), "Quellix_EMSAtoDM");
  }

  RawImage emsasToDMLP(const std::string &folder, const std::string &prefix,
                       const std::string &extension, std::int32_t first, std::int32_t last,
                       double step, const std::string &unit) {
    CallLock lock("call the module");
    Strings s(host());
    return takeImage(call("Quellix_EMSAstoDMLP",
                          {s(folder), s(prefix), s(extension), first, last, step, s(unit)}),
                     "Quellix_EMSAstoDMLP");
  }

  RawImage spectrumFilter(const std::string &name, const py::array &data,
                          const std::vector<RawAxis> &axes, const std::string &intensityUnit,
                          const std::string &tags, std::uint32_t type,
                          std::optional<double> resolution) {
    CallLock lock("call the module");
    std::unique_ptr<Image> image = fromRaw(name, data, axes, intensityUnit, tags);
    if (resolution)
      image->tags->setPath(quellix::numeric::kEnergyResolutionTag, TagValue::real(*resolution));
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
  py::tuple niox(const std::string &name, const py::array &data, const std::vector<RawAxis> &axes,
                 const std::string &intensityUnit, const std::string &tags, bool resolution,
                 bool holeCount, bool fiori, bool total, bool solidAngle, bool calibration,
                 bool lowEnergy, std::optional<double> thickness, const std::string &file) {
    CallLock lock("call the module");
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
        const quellix::records::FileResults evaluated = quellix::records::evaluateImage(
            file, host().image(input.get()), selection, thickness, {calibration, lowEnergy});
        const py::object stderrFile = py::module_::import("sys").attr("stderr");
        for (const std::string &note : evaluated.facts.notes)
          stderrFile.attr("write")("note: " + note + "\n");
        // The package writes "file" itself; a name that is not UTF-8 must
        // not stop the rest.
        results = quellix::records::jsonText(quellix::records::resultsJson(evaluated));
      } catch (const std::runtime_error &e) {
        error = e.what();
      }
    }
    const py::object curve =
        fit && !error ? py::cast(toRaw(host().image(fit.get()))) : py::object(py::none());
    return py::make_tuple(pythonText(report), curve,
                          error ? py::object(pythonText(*error)) : py::none(),
                          results ? py::object(pythonText(*results)) : py::none());
  }

  // The threads the module may use in a call, as the tool's --threads.
  void setWorkerThreads(std::int32_t count) {
    CallLock lock("set the worker threads");
    host().setWorkerThreads(count);
  }
  std::int32_t workerThreads() {
    CallLock lock("call the module");
    return host().workerThreads();
  }

  std::vector<std::string> functions() {
    CallLock lock("call the module");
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
    ScriptResult result = runReleased(name, args);
    if (pending_) {
      // The sink raised: its error is the call's, after the module is done.
      py::error_already_set error = std::move(*pending_);
      pending_.reset();
      throw error;
    }
    if (result.error) throw ScriptError(*result.error);
    return result;
  }

  // The module runs without the interpreter, so that other Python threads
  // go on meanwhile; the sinks take it back for each line. The call lock
  // keeps every other call out of the host.
  ScriptResult runReleased(const std::string &name, const std::vector<ScriptArg> &args) {
    Host &h = host();
    py::gil_scoped_release released;
    return callScriptFunction(h, name, args);
  }

  RawImage takeImage(const ScriptResult &result, const std::string &function) {
    if (!result.image()) throw ScriptError(function + " returned no image");
    return toRaw(host().image(result.image()));
  }

  // Results lines go to the Python sink; an exception there must not cross
  // into the module, so it waits for the end of the call.
  void deliver(const std::string &text) {
    py::gil_scoped_acquire gil;
    if (sink_.is_none() || pending_) return;
    try {
      sink_(pythonText(text));
    } catch (py::error_already_set &e) {
      pending_.emplace(std::move(e));
    }
  }

  // The module's diagnostic line goes to the "quellix" logger as a debug
  // record, without the line ends the module writes around it. The sink
  // may run on a thread without the interpreter: it takes it.
  void log(const std::string &text) {
    py::gil_scoped_acquire gil;
    if (pending_) return;
    try {
      const py::object logger = py::module_::import("logging").attr("getLogger")("quellix");
      if (!logger.attr("isEnabledFor")(kDebug).cast<bool>()) return;
      const std::size_t first = text.find_first_not_of('\n');
      const std::size_t last = text.find_last_not_of('\n');
      const std::string line =
          first == std::string::npos ? "" : text.substr(first, last - first + 1);
      logger.attr("debug")("%s", pythonText(line));
    } catch (py::error_already_set &e) {
      pending_.emplace(std::move(e));
    }
  }
  static constexpr int kDebug = 10;  // logging.DEBUG

  std::string path_;
  bool ownModule_;
  py::object sink_;
  std::optional<py::error_already_set> pending_;
  std::unique_ptr<Session> session_;
};

}  // namespace

PYBIND11_MODULE(_native, m) {
  m.doc() = "The stand-alone host with the DMQuellix module, for the quellix package";
  static auto &scriptError =
      py::register_exception<ScriptError>(m, "ScriptError", PyExc_RuntimeError);
  // Messages may hold file names that are not UTF-8: decoded as file names.
  // Arguments the host refuses are a ValueError, as for std::invalid_argument;
  // pybind11's own and the other standard exceptions go on to its translator.
  py::register_exception_translator([](std::exception_ptr thrown) {
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const py::builtin_exception &) {
      throw;
    } catch (const std::range_error &) {
      throw;
    } catch (const std::overflow_error &) {
      throw;
    } catch (const ScriptError &e) {
      PyErr_SetObject(scriptError.ptr(), pythonText(e.what()).ptr());
    } catch (const ArgumentError &e) {
      PyErr_SetObject(PyExc_ValueError, pythonText(e.what()).ptr());
    } catch (const std::runtime_error &e) {
      PyErr_SetObject(PyExc_RuntimeError, pythonText(e.what()).ptr());
    }
  });

  // The tag paths and the unit factor the module's side uses, for the
  // package's own tables.
  m.attr("ENERGY_RESOLUTION_TAG") = quellix::numeric::kEnergyResolutionTag;
  m.attr("STAGE_X_TILT_TAG") = quellix::numeric::kStageXTiltTag;
  m.attr("STAGE_Y_TILT_TAG") = quellix::numeric::kStageYTiltTag;
  m.attr("VOLTAGE_TAG") = quellix::numeric::kVoltageTag;
  m.attr("PROBE_CURRENT_TAG") = quellix::numeric::kProbeCurrentTag;
  m.attr("LIVE_TIME_TAG") = quellix::numeric::kLiveTimeTag;
  m.attr("EV_PER_KEV") = quellix::numeric::kEvPerKeV;

  py::class_<RawImage>(m, "RawImage")
      .def_readonly("name", &RawImage::name)
      .def_readonly("data", &RawImage::data)
      .def_readonly("axes", &RawImage::axes)
      .def_readonly("intensity_units", &RawImage::intensityUnit)
      .def_readonly("tags", &RawImage::tags);

  m.def("default_module_path", [] { return pythonText(defaultModulePath()); });
  m.def("read_json", &readJson, py::arg("path"));
  m.def("read_dm", &readDM, py::arg("path"));
  m.def("emsa_keywords", &readEmsaKeywords, py::arg("path"));
  m.def("write_image", &writeImage);
  m.def("plot_ni_k", &plotNiK, py::arg("spectrum"), py::arg("fit"));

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
      .def_property("worker_threads", &NativeSession::workerThreads,
                    &NativeSession::setWorkerThreads)
      .def_property_readonly(
          "live_references",
          [](NativeSession &s) { return s.locked([](Host &h) { return h.liveReferences(); }); })
      .def_property_readonly(
          "held_locks",
          [](NativeSession &s) { return s.locked([](Host &h) { return h.heldLocks(); }); })
      .def_property_readonly(
          "misuses", [](NativeSession &s) { return s.locked([](Host &h) { return h.misuses(); }); })
      .def(
          "fail_operation",
          [](NativeSession &s, std::uint64_t k) { s.locked([k](Host &h) { h.failOperation(k); }); })
      .def_property_readonly(
          "operation_count",
          [](NativeSession &s) { return s.locked([](Host &h) { return h.operationCount(); }); })
      .def("reset_operation_count",
           [](NativeSession &s) { s.locked([](Host &h) { h.resetOperationCount(); }); });
}
